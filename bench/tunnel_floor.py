#!/usr/bin/env python3
"""The floor for tap → connected: the steps the helper takes, done by hand with the plain
tools (the engine, its keys, the addresses and routes, the name server, a table that keeps
name queries in the tunnel and traffic blocked should it drop), then the first handshake
awaited as the helper awaits it: the engine asked every 10 ms through its own control
socket, no process per look. Then taken down again unless told to hold.

usage: tunnel_floor.py CLIENT_KEY SERVER_PUB [hold]   (inside the client namespace, as root)
       tunnel_floor.py down                          (what "hold" left)
prints "connected-ms T" (T in milliseconds, fractional)"""
import os
import socket
import subprocess
import sys
import tempfile
import time

LINK = "wg0"
TABLES = f"""table inet tirvo_floor {{
    chain output {{
        type filter hook output priority 0; policy accept;
        oifname "lo" accept
        oifname "{LINK}" accept
        ip daddr 192.0.2.1 udp dport 51820 accept
        ip daddr 0.0.0.0/0 drop
    }}
}}
table inet tirvo_floor_dns {{
    chain output {{
        type filter hook output priority 0; policy accept;
        oifname != {{ "lo", "{LINK}" }} udp dport 53 reject
        oifname != {{ "lo", "{LINK}" }} tcp dport 53 reject
    }}
}}
"""


def run(*command, stdin=None):
    subprocess.run(command, input=stdin, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def handshake_seen():
    """Whether the engine has a handshake with its peer."""
    path = f"/run/wireguard/{LINK}.sock"
    if not os.path.exists(path):  # the kernel's engine: its own tool, as no socket exists
        out = subprocess.run(["wg", "show", LINK, "latest-handshakes"], capture_output=True, text=True).stdout
        return any(line.split()[-1] != "0" for line in out.splitlines() if line.split())
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(path)
        s.sendall(b"get=1\n\n")
        answer = b""
        while not answer.endswith(b"\n\n"):
            chunk = s.recv(4096)
            if not chunk:
                break
            answer += chunk
    return any(line.startswith(b"last_handshake_time_sec=") and line != b"last_handshake_time_sec=0"
               for line in answer.split(b"\n"))


def down():
    for command in (["nft", "delete", "table", "inet", "tirvo_floor"], ["nft", "delete", "table", "inet", "tirvo_floor_dns"],
                    ["resolvconf", "-d", LINK, "-f"], ["ip", "link", "del", LINK]):
        subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def main():
    if sys.argv[1:] == ["down"]:
        down()
        return
    key, pub = sys.argv[1], sys.argv[2]
    hold = sys.argv[3:] == ["hold"]
    with tempfile.NamedTemporaryFile("w", prefix="floor-") as conf:  # mode 0600
        conf.write(f"[Interface]\nPrivateKey = {key}\n[Peer]\nPublicKey = {pub}\nEndpoint = 192.0.2.1:51820\n"
                   "AllowedIPs = 0.0.0.0/0\nPersistentKeepalive = 25\n")
        conf.flush()
        start = time.monotonic_ns()
        if subprocess.run(["ip", "link", "add", LINK, "type", "wireguard"], stderr=subprocess.DEVNULL).returncode:
            run("wireguard-go", LINK)
        run("wg", "setconf", LINK, conf.name)
    run("ip", "-batch", "-", stdin=f"address add 10.9.0.2/32 dev {LINK}\nlink set dev {LINK} mtu 1420 up\n"
        f"route add 0.0.0.0/1 dev {LINK}\nroute add 128.0.0.0/1 dev {LINK}\n".encode())
    run("resolvconf", "-a", LINK, "-m", "0", "-x", stdin=b"nameserver 10.9.0.1\n")
    run("nft", "-f", "-", stdin=TABLES.encode())
    deadline = time.monotonic() + 15
    while not handshake_seen():
        if time.monotonic() > deadline:
            down()
            sys.exit("no handshake within 15 s")
        time.sleep(0.010)
    print(f"connected-ms {(time.monotonic_ns() - start) / 1e6:.1f}", flush=True)
    if not hold:
        down()


if __name__ == "__main__":
    main()
