# The guest test's steps (sourced by run). Each step says what it does and records its
# checks with check/pass/fail.

internet=internet
client_conf=/home/desk/vm-tunnel.conf

in_internet() { ip netns exec "$internet" "$@"; }
quietly() { "$@" >/dev/null; }
as_desk() { runuser -u desk -- env HOME=/home/desk LANG=C.UTF-8 "$@"; }
helper_client() { as_desk python3 "$guest/helper-client" "$@"; }
since() { date '+%Y-%m-%d %H:%M:%S'; }
# Whether the helper's journal since the time $1 has a line matching $2. Like the other
# conditions here it looks afresh each time, so within can wait for it.
helper_said_since() { journalctl -q --no-pager -o cat -u tirvo-tunneld --since "$1" | grep -q "$2"; }
wg0_gone() { ! ip link show wg0 >/dev/null 2>&1; }
same_link() { [ "$(cat /sys/class/net/wg0/ifindex 2>/dev/null)" = "$1" ]; }
# A restart left link $1 to the next helper (its journal since $2 says so).
left_for_next_helper() { same_link "$1" && helper_said_since "$2" 'the tunnel is left to the next helper'; }
# A reload kept the helper's process $1 and took the tunnel over (its journal since $2).
reloaded_in_place() { [ "$(systemctl show -P MainPID tirvo-tunneld)" = "$1" ] && helper_said_since "$2" 'wg0 taken over from its record'; }
admin() { in_internet /usr/local/lib/tirvo-vm/tirvo-devbackend admin --admin-port 8444 "$@"; }

# The "internet" behind eth0: 192.0.2.1 (the backend as api.tirvo.mn on 443, the WireGuard
# server on 51820, a name server that knows outside.tirvo.test), the tunnel's network
# 10.8.0.0/24 with a name server on 10.8.0.1 that alone knows inside.tirvo.test, and
# 203.0.113.1. The guest reaches it as a desktop reaches its router: eth0 192.0.2.2/24, the
# default route, and the router's name server given to the resolver for eth0.
set_up_internet() {
  say "the laboratory's internet: namespace $internet behind eth0"
  ip netns add "$internet" || return 1
  ip link add eth0 type veth peer name router || return 1
  ip link set router netns "$internet"
  ip addr add 192.0.2.2/24 dev eth0
  ip link set eth0 up
  ip route add default via 192.0.2.1 dev eth0
  in_internet ip link set lo up
  in_internet ip addr add 192.0.2.1/24 dev router
  in_internet ip link set router up
  in_internet ip addr add 203.0.113.1/32 dev lo

  umask 077
  mkdir -p /var/lib/tirvo-vm
  wg genkey >/var/lib/tirvo-vm/server.key
  umask 022
  in_internet ip link add wg-lab type wireguard || return 1
  in_internet wg set wg-lab listen-port 51820 private-key /var/lib/tirvo-vm/server.key || return 1
  in_internet ip addr add 10.8.0.1/24 dev wg-lab
  in_internet ip link set wg-lab up

  in_internet dnsmasq --no-resolv --no-hosts --bind-interfaces --listen-address=192.0.2.1 \
    --address=/outside.tirvo.test/203.0.113.8 --pid-file=/run/dnsmasq-outside.pid \
    --log-queries --log-facility="$out/dns-outside.log" || return 1
  in_internet dnsmasq --no-resolv --no-hosts --bind-interfaces --listen-address=10.8.0.1 \
    --address=/inside.tirvo.test/203.0.113.9 --address=/outside.tirvo.test/203.0.113.8 \
    --pid-file=/run/dnsmasq-tunnel.pid --log-queries --log-facility="$out/dns-tunnel.log" || return 1
  resolvectl dns eth0 192.0.2.1
  resolvectl default-route eth0 yes

  say "  the WireGuard server and the name servers are up"
  # The backend as api.tirvo.mn (the image names it in /etc/hosts and trusts its CA).
  mkdir -p /usr/local/lib/tirvo-vm
  cp "$share/backend/tirvo-devbackend" "$share/backend/sample-accounts.json" "$share/backend/tirvo-latency-probe" \
    /usr/local/lib/tirvo-vm/
  in_internet setsid /usr/local/lib/tirvo-vm/tirvo-devbackend serve \
    --accounts /usr/local/lib/tirvo-vm/sample-accounts.json \
    --cert "$share/backend/server.pem" --key "$share/backend/server.key" \
    --address 192.0.2.1 --port 443 --admin-port 8444 --data-dir /var/lib/tirvo-vm/backend \
    --wg-interface wg-lab --endpoint 192.0.2.1:51820 </dev/null >"$out/devbackend.log" 2>&1 &
  within 60 in_internet bash -c 'exec 3<>/dev/tcp/192.0.2.1/443' 2>/dev/null || { cat "$out/devbackend.log"; return 1; }
  say "  the development backend answers on api.tirvo.mn:443"
  check "the machine's own name server answers outside.tirvo.test" quietly getent hosts outside.tirvo.test
  check "inside.tirvo.test is unknown outside the tunnel" bash -c '! getent hosts inside.tirvo.test'
  # The kernel gives eth0 its IPv6 link-local address (and that address's local route) only
  # once duplicate address detection has ended, a second or two after the link came up: the
  # snapshot that later states are held against must not be taken before.
  within 10 eth0_link_local_settled || say "  eth0 has no settled IPv6 link-local address"
}
eth0_link_local_settled() {
  [ -n "$(ip -6 addr show dev eth0 scope link 2>/dev/null)" ] && ! ip -6 addr show dev eth0 | grep -q tentative
}

# What a tunnel may change and must give back: routes of every table, rules, links, the
# resolver's files and settings.
network_state() {
  ip -4 route show table all | grep -v ' linkdown' | sort
  ip -6 route show table all | sort
  ip rule; ip -6 rule
  ip -br link | awk '{ print $1 }' | sort
  echo "resolv.conf -> $(readlink /etc/resolv.conf)"
  grep -v '^#' /etc/resolv.conf
  if systemctl -q is-active systemd-resolved; then resolvectl dns; resolvectl domain; fi
  ls /run/resolvconf/interface 2>/dev/null
}
snapshot_network() { network_state >"$out/network-$1.txt" 2>&1; }
same_network() {
  network_state >"$out/network-now.txt" 2>&1
  diff -u "$out/network-$1.txt" "$out/network-now.txt" >"$out/network-$1.diff" && return 0
  [[ -n "${quiet:-}" ]] || sed 's/^/    /' "$out/network-$1.diff"
  return 1
}
# The same, allowing 10 s for a clean-up that is still going on.
network_settles() { quiet=1 within 10 same_network "$1" || same_network "$1"; }

# A tunnel configuration for desk, as the backend issues one, with its peer on the server.
make_config() {
  local key pub
  key=$(wg genkey)
  pub=$(wg pubkey <<<"$key")
  in_internet wg set wg-lab peer "$pub" allowed-ips 10.8.0.77/32
  install -m 0600 -o desk -g desk /dev/null "$client_conf"
  cat >"$client_conf" <<EOF
[Interface]
PrivateKey = $key
Address = 10.8.0.77/32
DNS = 10.8.0.1

[Peer]
PublicKey = $(in_internet wg show wg-lab public-key)
Endpoint = 192.0.2.1:51820
AllowedIPs = 0.0.0.0/0
EOF
}

# Traffic to 203.0.113.1 goes through wg0 and the tunnel's counters grow with it.
traffic_through_tunnel() {
  local before after
  ip route get 203.0.113.1 | grep -q 'dev wg0' || { say "  route: $(ip route get 203.0.113.1)"; return 1; }
  before=$(wg show wg0 transfer | awk '{ s += $2 } END { print s + 0 }')
  ping -c 3 -W 3 -q 203.0.113.1 >/dev/null || return 1
  after=$(wg show wg0 transfer | awk '{ s += $2 } END { print s + 0 }')
  say "  wg0 received $((after - before)) bytes for 3 pings"
  ((after - before >= 3 * 84))
}

# The tunnel's name server is the one asked, with either resolver.
tunnel_dns_applied() {
  local resolver=$1
  if [[ $resolver == resolved ]]; then
    check "resolvectl: wg0 has the tunnel's name server 10.8.0.1" bash -c 'resolvectl dns wg0 | grep -q "10\.8\.0\.1"'
    check "resolvectl: wg0 takes every name (~.)" bash -c 'resolvectl domain wg0 | grep -q "~\."'
    check "resolvectl query inside.tirvo.test: answered by the tunnel's name server" \
      bash -c 'resolvectl query inside.tirvo.test 2>&1 | tee /dev/stderr | grep -q 203.0.113.9' 2>&1
  else
    check "/etc/resolv.conf: the tunnel's name server comes first" \
      bash -c 'awk "/^nameserver/ { print \$2; exit }" /etc/resolv.conf | grep -qx 10.8.0.1 || { cat /etc/resolv.conf; false; }'
  fi
  check "getent hosts inside.tirvo.test (only the tunnel's name server knows it)" \
    bash -c 'getent hosts inside.tirvo.test | grep -q 203.0.113.9'
}

# How many name queries leave on eth0 while names are asked (a capture of what leaves for
# port 53, of either family, while a name nobody has asked yet is looked up both ways).
queries_leaving_eth0() {
  local watch name="leak-$RANDOM.tirvo.test"
  python3 "$guest/port53-watch" eth0 4 >"$out/port53.txt" 2>&1 &
  watch=$!
  within 3 grep -q listening "$out/port53.txt"
  if systemctl -q is-active systemd-resolved; then resolvectl flush-caches; fi
  getent ahostsv4 "$name" >/dev/null
  getent ahostsv6 "$name" >/dev/null
  wait "$watch"
  grep '^  port 53' "$out/port53.txt" | sed 's/^/  /' >&2
  tail -1 "$out/port53.txt"
}
no_query_leaves() { [ "$(queries_leaving_eth0)" = 0 ]; }
queries_seen() { [ "$(queries_leaving_eth0)" -gt 0 ]; }

tunnel_undone() {
  local resolver=$1 snapshot=$2
  check "wg0 is gone" wg0_gone
  check "routes, rules, links and the resolver are as before the connect" same_network "$snapshot"
  check "inside.tirvo.test is unknown again" bash -c '! getent hosts inside.tirvo.test'
  check "the machine's own name server answers again" quietly getent hosts outside.tirvo.test
}

kernel_engine_checks() {
  local mark=$1
  check "ip -d link: wg0 is the kernel's WireGuard" bash -c 'ip -d link show wg0 | grep -qw wireguard'
  check "no wireguard-go process" bash -c '! pgrep -x wireguard-go'
  check "the helper's journal: link made over rtnetlink, the kernel's engine" \
    helper_said_since "$mark" 'wg0 engine: the kernel'
}

# One connect through the installed helper's socket as desk: the kernel's engine, traffic,
# the tunnel's name server; then the disconnect undoes it all.
kernel_connect() {
  local resolver=$1 mark
  say "connect on the kernel's engine, $resolver as the resolver (helper protocol, as desk)"
  snapshot_network "before-$resolver"
  make_config
  check "without a tunnel, the capture on eth0 sees name queries leave ($resolver)" queries_seen
  mark=$(since)
  sleep 1
  check "helper-client start: connected (a handshake on the kernel's engine, read over generic netlink)" \
    helper_client start "$client_conf" --timeout 60
  kernel_engine_checks "$mark"
  check "ping 203.0.113.1 through wg0" traffic_through_tunnel
  tunnel_dns_applied "$resolver"
  check "while connected, no name query leaves on eth0, IPv4 or IPv6 ($resolver)" no_query_leaves
  check "helper-client stop: disconnected" helper_client stop --timeout 30
  tunnel_undone "$resolver" "before-$resolver"
  check "the helper's journal: the kernel's link deleted" \
    helper_said_since "$mark" "wg0: the kernel's link deleted"
}

# systemd restarts, stops, a killed helper and an upgrade, each while connected.
helper_under_systemd() {
  local mark pid
  say "the helper under systemd while connected"
  snapshot_network before-systemd
  make_config
  check "connected" helper_client start "$client_conf" --timeout 60
  local ifindex
  ifindex=$(cat /sys/class/net/wg0/ifindex)

  mark=$(since); sleep 1
  systemctl restart tirvo-tunneld
  check "systemctl restart: the new helper takes the tunnel over from its record" \
    within 20 helper_said_since "$mark" 'wg0 taken over from its record'
  check "after the restart: the socket is there again, the stage is connected" helper_client wait connected --timeout 30
  check "after the restart: the same link (the old helper left it: its journal says so)" \
    left_for_next_helper "$ifindex" "$mark" &&
    check "after the restart: traffic" traffic_through_tunnel

  mark=$(since); sleep 1
  systemctl kill -s KILL tirvo-tunneld
  check "the helper killed (SIGKILL): systemd starts it again and it takes the tunnel over" \
    within 30 helper_said_since "$mark" 'wg0 taken over from its record'
  check "after the kill: connected" helper_client wait connected --timeout 30
  traffic_through_tunnel >/dev/null || fail "after the kill: traffic"

  pid=$(systemctl show -P MainPID tirvo-tunneld)
  mark=$(since); sleep 1
  say "apt-get install ./$(basename "$newer") (an upgrade while connected)"
  cp "$newer" /root/
  if (cd /root && apt-get install -y -q "./$(basename "$newer")" >"$out/upgrade.log" 2>&1); then
    pass "upgrade to $(dpkg-query -W -f '${Version}' tirvo-vpn)"
  else
    fail "upgrade"; tail -20 "$out/upgrade.log"
  fi
  check "upgrade: the helper reloaded in place (same process) and took the tunnel over" \
    within 20 reloaded_in_place "$pid" "$mark"
  check "upgrade: connected, the same link" \
    same_link "$ifindex" && check "after the upgrade: traffic" traffic_through_tunnel

  systemctl stop tirvo-tunneld
  check "systemctl stop: the tunnel is undone exactly" same_network before-systemd
  check "systemctl stop: wg0 is gone" wg0_gone
  systemctl start tirvo-tunneld
  check "systemctl start: the socket again" within 10 test -S /run/tirvo-vpn/tunneld.sock
}

# The link deleted under a connected client: the stage leaves "connected" within 1 s, and
# everything is undone.
link_deleted_under_client() {
  say "the kernel's link deleted under a connected client"
  snapshot_network before-deleted
  make_config
  check "connected" helper_client start "$client_conf" --timeout 60
  local log=/tmp/leaves.log
  helper_client leaves connected --timeout 30 >"$log" 2>&1 &
  local watcher=$!
  within 10 grep -q watching "$log"
  ip link del wg0
  wait "$watcher"
  local took
  took=$(sed -n 's/^left connected after \([0-9]*\) ms$/\1/p' "$log")
  cat "$log"
  check "the stage left connected ${took:-never} ms after the link was deleted (at most 1000)" test "${took:-99999}" -le 1000
  check "everything undone after the loss" network_settles before-deleted
}

# resolvconf instead of systemd-resolved, as a desktop without resolved has it: Debian's
# resolvconf package (it replaces systemd-resolved), the uplink's name server registered by
# the network's configuration as eth0.inet.
switch_to_resolvconf() {
  say "resolvconf instead of systemd-resolved"
  local rc
  rc=$(ls /var/cache/tirvo-vm/resolvconf_*.deb)
  if ! apt-get install -y -q "$rc" >"$out/resolvconf-install.log" 2>&1; then
    fail "installing resolvconf"; tail -20 "$out/resolvconf-install.log"; return 1
  fi
  printf 'nameserver 192.0.2.1\n' | resolvconf -a eth0.inet
  check "resolvconf in place: /etc/resolv.conf is its file and names the router" \
    bash -c 'readlink /etc/resolv.conf | grep -q resolvconf && grep -q "^nameserver 192.0.2.1" /etc/resolv.conf'
  check "resolvconf: outside.tirvo.test resolves" quietly getent hosts outside.tirvo.test
}

# The picker's round trips on Debian's kernel, whose links take netem delays: two servers in
# namespaces whose way back adds 20 ms and 80 ms, and an address where nothing answers.
# Debian keeps ping sockets closed (net.ipv4.ping_group_range "1 0"; its ping has the
# capability instead), so desk's figures come from the installed helper, which must refuse a
# second request within 10 s. Then, as on systems that open ping sockets to every group,
# desk's own ping socket.
round_trips() {
  say "round trips: 20 ms and 80 ms behind netem, through the helper and by ping socket"
  local ns d i
  for i in 1 2; do
    ns=lat$i; d=$((i == 1 ? 20 : 80))
    ip netns add $ns
    ip link add lat$i type veth peer name eth0 netns $ns
    ip addr add 10.231.$i.1/24 dev lat$i
    ip link set lat$i up
    ip -n $ns addr add 10.231.$i.2/24 dev eth0
    ip -n $ns link set eth0 up
    ip netns exec $ns tc qdisc add dev eth0 root netem delay ${d}ms || fail "netem on $ns"
  done
  local probe=/usr/local/lib/tirvo-vm/tirvo-latency-probe hosts="10.231.1.2 10.231.2.2 10.231.1.9"
  local range; range=$(sysctl -n net.ipv4.ping_group_range | tr '\t' ' ')
  # "near far none" within 5 ms of the delays, the near one first.
  figures_right() {
    awk 'NR==1 { near=$2 } NR==2 { far=$2 } NR==3 { silent=$2 }
         END { d1 = near - 20; d2 = far - 80; if (d1 < 0) d1 = -d1; if (d2 < 0) d2 = -d2
               exit !(NR == 3 && d1 <= 5 && d2 <= 5 && near < far && silent == "none") }' "$1"
  }
  ping_socket() { as_desk python3 -c 'import socket; socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_ICMP)' 2>/dev/null; }
  # The refusal below shows that these figures came through the helper.
  say "  ping_group_range is $range; desk's ping socket: $(ping_socket && echo allowed || echo refused)"
  as_desk $probe $hosts >"$out/round-trips-helper.txt" 2>&1
  sed 's/^/  through the helper: /' "$out/round-trips-helper.txt"
  check "round trips through the helper for desk: near 20 ms, far 80 ms (within 5 ms), none from the silent address" \
    figures_right "$out/round-trips-helper.txt"
  as_desk $probe --helper /run/tirvo-vpn/tunneld.sock 10.231.1.2 >"$out/round-trips-again.txt" 2>&1
  check "the helper refuses desk a second request within 10 s (so the figures above were its own)" grep -q 'one probe a user every 10 s' "$out/round-trips-again.txt"
  sysctl -qw net.ipv4.ping_group_range="0 2147483647"
  check "desk may open ping sockets once ping_group_range allows every group" ping_socket
  as_desk $probe $hosts >"$out/round-trips-ping.txt" 2>&1
  sed 's/^/  ping socket: /' "$out/round-trips-ping.txt"
  check "round trips by desk's own ping socket: the same within 5 ms" figures_right "$out/round-trips-ping.txt"
  sysctl -qw net.ipv4.ping_group_range="$range"
  # The links first: a namespace's deletion takes its veth pair down later, in the kernel's own
  # time, and the purge's look at the network that follows would still see this side.
  for i in 1 2; do ip link del lat$i; ip netns del lat$i; done
}

purge_package() {
  say "apt-get purge tirvo-vpn"
  snapshot_network before-purge
  # A kill switch table that a crashed helper left behind goes with the package: the helper
  # is stopped first (a running one lifts its table itself when it stops).
  systemctl stop tirvo-tunneld
  check "the kill switch's and the name guard's tables left behind, as by a crashed helper" \
    bash -c 'nft add table inet tirvo && nft add table inet tirvo_dns && nft list table inet tirvo >/dev/null && nft list table inet tirvo_dns >/dev/null'
  if apt-get purge -y -q tirvo-vpn >"$out/purge.log" 2>&1; then pass "apt-get purge tirvo-vpn"
  else fail "apt-get purge"; tail -20 "$out/purge.log"; fi
  check "purge: the kill switch's table left behind is gone" bash -c '! nft list table inet tirvo 2>/dev/null'
  check "purge: the name guard's table left behind is gone" bash -c '! nft list table inet tirvo_dns 2>/dev/null'
  check "purge: no group tirvo-vpn" bash -c '! getent group tirvo-vpn'
  check "purge: the unit is neither enabled nor running" \
    bash -c '! systemctl -q is-enabled tirvo-tunneld 2>/dev/null && ! systemctl -q is-active tirvo-tunneld'
  check "purge: no state or runtime folders" \
    bash -c '! ls -d /var/lib/tirvo-vpn /run/tirvo-vpn /run/tirvo-tunneld 2>/dev/null'
  check "purge: routes, links and the resolver untouched by the purge" same_network before-purge
  [[ $mode == full ]] || check "purge: no wg0, routes and resolver as before the install" same_network before-install
  check "purge: nothing in /etc names the package, its helper or its group" \
    bash -c '! grep -rlsIE --exclude="*-" "tirvo-(vpn|tunneld)" /etc --exclude-dir=apt'
}

# The installed client's window on a virtual display, driven from the keyboard as a user
# would: desk signs in, connects, switches server, disconnects, connects again, and then the
# backend removes the device. Screenshots of each state go to the shared folder.
display=:1
window_key() { DISPLAY=$display xdotool key --delay 150 "$@"; }
window_type() { DISPLAY=$display xdotool type --delay 60 "$1"; }
client_window=
screenshot() { DISPLAY=$display xwd -id "$client_window" -silent >"$out/$1.xwd" && say "  screenshot $1"; }
# More conditions for within.
signed_in() { grep -q 'POST /api/v1/auth/login 200' "$out/devbackend.log" && grep -q 'GET /api/v1/servers 200' "$out/devbackend.log"; }
device_listed() { admin devices demo@tirvo.mn 2>/dev/null | grep -q '"name":"tirvo-desk"'; }

client_road() {
  say "the installed client's window (Xvfb $display), as desk"
  snapshot_network before-client
  Xvfb "$display" -screen 0 640x800x24 -nolisten tcp -ac >"$out/xvfb.log" 2>&1 &
  # Ready once it answers, not when its socket appears.
  within 30 env DISPLAY="$display" xdotool getdisplaygeometry >/dev/null 2>&1 ||
    { fail "Xvfb did not start"; cat "$out/xvfb.log"; return; }
  install -d -m 0700 -o desk -g desk /run/user/1000
  # A session bus with an unlocked keyring, as a desktop session has them.
  as_desk env DISPLAY="$display" XDG_RUNTIME_DIR=/run/user/1000 QT_QUICK_BACKEND=software \
    dbus-run-session -- bash -c '
      eval "$(printf "\n" | gnome-keyring-daemon --unlock --replace --components=secrets 2>/dev/null)"
      exec tirvo-vpn' >"$out/client.log" 2>&1 &
  local session=$! t0 w mark
  t0=$(uptime_s)
  w=
  for ((i = 0; i < 240; i++)); do
    sleep 0.5
    w=$(DISPLAY=$display xdotool search --name '^TIRVO VPN$' 2>/dev/null | head -1)
    [[ -z "$w" ]] || break
    kill -0 "$session" 2>/dev/null || break # the client ended
  done
  [[ -n "$w" ]] || { fail "the client's window did not open"; cat "$out/client.log"; return; }
  client_window=$w
  pass "the client's window opened ($(awk -v a="$t0" -v b="$(uptime_s)" 'BEGIN { printf "%.0f", b - a }') s)"
  DISPLAY=$display xdotool mousemove 210 100 windowfocus "$w"
  sleep 20 # the splash gives way to the sign-in form
  screenshot vm-1-sign-in

  # Sign in: e-mail, Enter to the password, Tab past its visibility switch to "Нэвтрэх".
  window_type demo@tirvo.mn
  window_key Return
  window_type tirvo-demo-2026
  window_key Tab Tab space
  check "signed in: the backend answered the sign-in and the server list" within 60 signed_in
  sleep 10 # the main screen
  screenshot vm-2-signed-in

  # The start picks a server at random, and one of the backend's is offline: the first row of
  # the picker (Tab to the menu, then the server card; Up from wherever the picker starts).
  window_key Tab Tab Return
  sleep 5
  window_key Up Up Up Return
  sleep 3
  # Connect: Tab from the server card to the power button.
  mark=$(since); sleep 1
  window_key Tab space
  check "the power button: connected (the helper's journal)" \
    within 90 helper_said_since "$mark" 'wg0 connected'
  check "the backend lists the device tirvo-desk" device_listed
  kernel_engine_checks "$mark"
  check "ping 203.0.113.1 through wg0" traffic_through_tunnel
  tunnel_dns_applied resolved
  sleep 3
  screenshot vm-3-connected

  # Switch server: the server card (Shift+Tab from the power button), the picker's second row.
  mark=$(since); sleep 1
  window_key shift+Tab Return
  sleep 5
  screenshot vm-4-picker
  window_key Down Return
  check "switched server: the tunnel went down and up again, connected" \
    within 90 helper_said_since "$mark" 'wg0 connected'
  check "after the switch: ping 203.0.113.1 through wg0" traffic_through_tunnel
  sleep 3
  screenshot vm-5-switched

  # Disconnect from the power button (Tab from the server card).
  window_key Tab space
  check "disconnected: wg0 is gone" within 60 wg0_gone
  check "disconnected: routes, links and the resolver as before" network_settles before-client
  sleep 3
  screenshot vm-6-disconnected

  # Connect again; the helper is killed under the window and systemd starts it again: the
  # window follows the new helper with no tap (the revocation below reaches the tunnel only
  # through it), and the tunnel carries traffic throughout.
  mark=$(since); sleep 1
  window_key space
  check "connected again" within 90 helper_said_since "$mark" 'wg0 connected'
  mark=$(since); sleep 1
  systemctl kill -s KILL tirvo-tunneld
  sleep 1
  screenshot vm-6b-helper-killed
  check "the helper killed under the window: traffic through wg0 meanwhile" traffic_through_tunnel
  check "the helper killed under the window: systemd starts it again, it takes the tunnel over" \
    within 30 helper_said_since "$mark" 'wg0 taken over from its record'
  sleep 3
  screenshot vm-6c-helper-back
  local key
  key=$(admin devices demo@tirvo.mn | python3 -c 'import json, sys; print(json.load(sys.stdin)["devices"][0]["device_key"])')
  admin remove-device demo@tirvo.mn "$key" >/dev/null
  local removed
  removed=$(uptime_s)
  check "the device removed by the backend: the client cut the tunnel" within 60 wg0_gone
  say "  the tunnel was gone $(awk -v a="$removed" -v b="$(uptime_s)" 'BEGIN { printf "%.1f", b - a }') s after the removal"
  check "after the removal: routes, links and the resolver as before" network_settles before-client
  sleep 5
  screenshot vm-7-removed
  # The client stopped on its own, with the kill switch on: the block stands until the user
  # lifts it ("Салгах", a plain stop).
  check "after the removal: the kill switch keeps blocking" quietly nft list table inet tirvo
  check "the block lifted by a stop" helper_client stop --timeout 30
  check "the block is gone" bash -c '! nft list table inet tirvo 2>/dev/null'

  pkill -u desk -x tirvo-vpn
  within 10 bash -c '! pgrep -u desk -x tirvo-vpn' || pkill -9 -u desk -x tirvo-vpn
  pkill -u desk dbus-daemon || true
  pkill -x Xvfb || true
}
