#!/usr/bin/env bash
# The floor for tap → connected: the same interface, keys, addresses, routes and name server
# brought up by hand with the plain tools, timed until the first handshake, then taken down.
# usage: tunnel_floor.sh CLIENT_KEY SERVER_PUB [hold]   (inside the client namespace, as root)
# prints "connected-ms T"; with "hold" the tunnel stays up (for the throughput floor)
set -euo pipefail
key=$1 pub=$2 hold=${3:-}
umask 077
conf=$(mktemp)
printf '[Interface]\nPrivateKey = %s\n[Peer]\nPublicKey = %s\nEndpoint = 192.0.2.1:51820\nAllowedIPs = 0.0.0.0/0\nPersistentKeepalive = 25\n' \
    "$key" "$pub" > "$conf"
start=$(date +%s%N)
if ! ip link add wg0 type wireguard 2>/dev/null; then
    WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 wireguard-go wg0 2>/dev/null
fi
wg setconf wg0 "$conf"
ip -batch - <<IP
address add 10.9.0.2/32 dev wg0
link set dev wg0 mtu 1420 up
route add 0.0.0.0/1 dev wg0
route add 128.0.0.0/1 dev wg0
IP
printf 'nameserver 10.9.0.1\n' | resolvconf -a wg0 -m 0 -x
until [ "$(wg show wg0 latest-handshakes | cut -f2)" != "0" ]; do sleep 0.002; done
echo "connected-ms $(( ($(date +%s%N) - start) / 1000000 ))"
rm -f "$conf"
[[ "$hold" == hold ]] && exit 0
resolvconf -d wg0 -f
ip link del wg0
