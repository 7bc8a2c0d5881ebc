# A clean Debian 12 root to install into, shared by the package check
# (tests/packaging/install-in-clean-root) and the virtual machine's image (tests/vm/build-image).
# Sourced, not run. The caller defines say and die, and sets root to the root's folder
# before it calls mount_root, in_root or apt_in_root.
#
# The root is debootstrap's minbase from the mirror this machine uses; the first use keeps it
# as a tarball in build-package/clean-root/ and later uses unpack that. Downloaded packages
# are kept there too (apt-archives/), and bound into every root as apt's cache.

clean_root_cache=build-package/clean-root
clean_root_tarball=$clean_root_cache/bookworm-minbase.tar
clean_root_archives=$clean_root_cache/apt-archives
clean_root_sources=/etc/apt/sources.list.d/debian.sources

# The URIs of this machine's bookworm stanza.
clean_root_mirror() {
  awk 'BEGIN { RS = ""; FS = "\n" }
    /(^|\n)Suites:[^\n]*[ \t]bookworm([ \t\n]|$)/ {
      for (i = 1; i <= NF; i++) if ($i ~ /^URIs:/) { sub(/^URIs:[ \t]*/, "", $i); split($i, u, /[ \t]+/); print u[1]; exit }
    }' "$clean_root_sources"
}

# Mounted inside a root while it is in use; undone on every way out, and before a root is
# deleted (rm -rf must never reach into a mount).
mounted() { awk -v r="$1" '$2 == r || index($2, r "/") == 1 { print $2 }' /proc/mounts | sort -r; }
unmount_all() {
  local m
  for m in $(mounted "$1"); do umount "$m" || umount -l "$m" || true; done
}
remove_tree() {
  unmount_all "$1"
  if [[ -n "$(mounted "$1")" ]]; then
    say "still mounted under $1, left in place: $(mounted "$1" | tr '\n' ' ')"
    return 1
  fi
  rm -rf --one-file-system "$1"
}

# Unpacks the clean root into the folder $1 (made afresh), running debootstrap first if no
# tarball is kept yet; apt there as on this machine, with a name server and nothing started.
unpack_clean_root() {
  local target=$1 mirror fresh t0
  mkdir -p "$clean_root_cache" "$clean_root_archives/partial"
  mirror=$(clean_root_mirror)
  [[ -n "$mirror" ]] || die "no bookworm mirror in $clean_root_sources"
  remove_tree "$target" || die "a former root under $target is still mounted"
  if [[ -f "$clean_root_tarball" ]]; then
    say "clean root: unpacking the cached bookworm minbase ($clean_root_tarball)"
  else
    say "clean root: debootstrap --variant=minbase bookworm from $mirror (first run; cached afterwards)"
    fresh=$clean_root_cache/debootstrap.tmp
    remove_tree "$fresh" || die "a former debootstrap under $fresh is still mounted"
    t0=$SECONDS
    debootstrap --variant=minbase bookworm "$fresh" "$mirror" >"$clean_root_cache/debootstrap.log" 2>&1 ||
      { tail -20 "$clean_root_cache/debootstrap.log"; die "debootstrap failed (log: $clean_root_cache/debootstrap.log)"; }
    tar -C "$fresh" --numeric-owner -cf "$clean_root_tarball.tmp" .
    mv "$clean_root_tarball.tmp" "$clean_root_tarball"
    remove_tree "$fresh" || true
    say "clean root: debootstrap took $((SECONDS - t0)) s; kept as $clean_root_tarball"
  fi
  mkdir -p "$target"
  t0=$SECONDS
  tar -C "$target" --numeric-owner -xpf "$clean_root_tarball"
  say "clean root: ready in $((SECONDS - t0)) s at $target"

  rm -f "$target/etc/apt/sources.list"
  cp "$clean_root_sources" "$target/etc/apt/sources.list.d/debian.sources"
  printf '#!/bin/sh\nexit 101\n' >"$target/usr/sbin/policy-rc.d"
  chmod 0755 "$target/usr/sbin/policy-rc.d"
  cp -L /etc/resolv.conf "$target/etc/resolv.conf"
}

# The kernel's file systems and apt's cache, in the root $root.
mount_root() {
  mount -t proc proc "$root/proc"
  mount -t tmpfs -o mode=0755,nosuid tmpfs "$root/dev"
  local node name major minor
  for node in null:1:3 zero:1:5 full:1:7 random:1:8 urandom:1:9 tty:5:0; do
    IFS=: read -r name major minor <<<"$node"
    mknod -m 0666 "$root/dev/$name" c "$major" "$minor"
  done
  mkdir "$root/dev/pts" "$root/dev/shm"
  mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts"
  ln -s pts/ptmx "$root/dev/ptmx"
  ln -s /proc/self/fd "$root/dev/fd"
  mount --bind "$clean_root_archives" "$root/var/cache/apt/archives"
}

in_root() {
  chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LC_ALL=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}
apt_in_root() { in_root apt-get -o Dpkg::Use-Pty=0 "$@"; }
