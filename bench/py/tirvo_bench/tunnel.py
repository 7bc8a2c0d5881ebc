"""The tunnel's figures in the laboratory: tap → connected and throughput against the raw
engine set up by hand (bench/tunnel_floor.sh), and the helper's CPU while connected."""
import json
import os
import re
import signal
import subprocess

from .common import BUILD, ROOT, SampleFailed, idle_cpu, log, stop

CONNECT = str(BUILD / "bench/tunnel_connect")
FLOOR = str(ROOT / "bench/tunnel_floor.sh")


def connected_ms(output, who):
    """The one "connected-ms T" line of tunnel_connect or tunnel_floor.sh."""
    found = re.findall(r"^connected-ms (\d+)$", output.stdout, re.MULTILINE)
    if output.returncode != 0 or len(found) != 1:
        tail = (output.stdout + output.stderr).strip()[-600:]
        raise SampleFailed(f"{who} ended with status {output.returncode} after {len(found)} connected-ms lines: {tail}")
    return float(found[0])


class HeldTunnel:
    """The product's tunnel through the laboratory's helper, up until the end of the `with`
    (tunnel_connect stays while its input is open)."""

    def __init__(self, lab, config):
        self.process = subprocess.Popen([CONNECT, str(lab.socket), str(config), "hold"], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)

    def __enter__(self):
        line = self.process.stdout.readline()  # tunnel_connect gives up after 15 s of its own
        if not line.startswith("connected-ms "):
            self.__exit__()
            raise SampleFailed(f"tunnel_connect hold: not connected (status {self.process.poll()})")
        return self

    def __exit__(self, *exc):
        try:
            self.process.stdin.close()
            self.process.wait(30)
        except (OSError, subprocess.TimeoutExpired):
            stop(self.process)


def figures(table, args, lab):
    key = (lab.state / "client.key").read_text().strip()
    pub = (lab.state / "server.pub").read_text().strip()
    config = lab.state / "wg0.conf"
    config.write_text(f"[Interface]\nPrivateKey = {key}\nAddress = 10.9.0.2/32\nDNS = 10.9.0.1\nMTU = 1420\n"
                      f"[Peer]\nPublicKey = {pub}\nEndpoint = 192.0.2.1:51820\nAllowedIPs = 0.0.0.0/0\n")
    os.chmod(config, 0o600)

    # Tap → connected, interleaved with the shell floor.
    product, floor, failed = [], [], 0
    for _ in range(args.runs):
        for who, samples, command in (("tunnel_connect", product, [CONNECT, str(lab.socket), str(config), "1"]),
                                      ("tunnel_floor.sh", floor, [*lab.exec("client"), FLOOR, key, pub])):
            try:
                samples.append(connected_ms(subprocess.run(command, capture_output=True, text=True, timeout=120), who))
            except SampleFailed as failure:
                table.fail(f"tap → connected ({who})", failure)
                failed += who == "tunnel_connect"
            except subprocess.TimeoutExpired:
                table.fail(f"tap → connected ({who})", "no end within 120 s")
                failed += who == "tunnel_connect"
    table.add("tap → connected, namespaces", "ms", product, floor, "≤ ×1.2", failed)

    # Throughput: the product's tunnel, then the raw engine set up by hand, same keys and MTU.
    pid_file = lab.state / "iperf3.pid"
    pid_file.unlink(missing_ok=True)
    lab.in_server("iperf3", "-s", "-D", "-B", "10.9.0.1", "-I", str(pid_file), check=True)
    try:
        seconds = "2" if args.quick else "5"

        def iperf():
            out = lab.in_client("iperf3", "-c", "10.9.0.1", "-t", seconds, "-J", capture_output=True, text=True,
                                timeout=120)
            try:
                return json.loads(out.stdout)["end"]["sum_received"]["bits_per_second"] / 1e6
            except (ValueError, KeyError) as error:
                raise SampleFailed(f"iperf3 answered no throughput ({error}): {out.stdout[-400:]}{out.stderr[-400:]}")

        def raw():
            lab.in_client(FLOOR, key, pub, "hold", check=True, capture_output=True, timeout=60)
            try:
                return iperf()
            finally:
                lab.in_client("bash", "-c", "resolvconf -d wg0 -f; ip link del wg0", capture_output=True)

        def through_product():
            with HeldTunnel(lab, config):
                return iperf()

        product, floor, failed = [], [], 0
        for _ in range(args.runs):
            for who, samples, measure in (("product", product, through_product), ("raw engine", floor, raw)):
                try:
                    samples.append(measure())
                except (SampleFailed, subprocess.CalledProcessError, subprocess.TimeoutExpired) as failure:
                    table.fail(f"throughput ({who})", failure)
                    failed += who == "product"
        table.add("throughput through the tunnel", "Mbit/s", product, floor, "≥ ×0.95", failed)
    finally:
        # This server by its own pid: another iperf3 elsewhere on the machine is not ours.
        try:
            os.kill(int(pid_file.read_text().strip()), signal.SIGTERM)
        except (OSError, ValueError):
            log("iperf3's server left to the laboratory's end")

    # The helper's own CPU while connected and idle.
    figure = f"helper CPU, connected and idle over {args.helper_idle:.0f} s"
    try:
        with HeldTunnel(lab, config):
            table.add(figure, "% core", [idle_cpu(lab.helper.pid, args.helper_idle)], None, "< 0.5 %")
    except SampleFailed as failure:
        table.fail(figure, failure)
        table.add(figure, "% core", [], None, "< 0.5 %", 1)
