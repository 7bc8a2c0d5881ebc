"""The tunnel's figures in the laboratory: throughput against the raw engine set up by hand
(bench/tunnel_floor.py), and the helper's CPU while connected. (Tap → connected is taken
through the window's power button: desktop.py.)"""
import json
import os
import signal
import subprocess

from .common import BUILD, TUNNEL_FLOOR, SampleFailed, idle_cpu, log, sampled, stop

CONNECT = str(BUILD / "bench/tunnel_connect")


class HeldTunnel:
    """The product's tunnel through the laboratory's helper, up until the end of the `with`
    (tunnel_connect stays while its input is open)."""

    def __init__(self, lab, config):
        self.process = subprocess.Popen([CONNECT, str(lab.socket), str(config)], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)

    def __enter__(self):
        line = self.process.stdout.readline()  # tunnel_connect gives up after 15 s of its own
        if not line.startswith("connected-ms "):
            self.__exit__()
            raise SampleFailed(f"tunnel_connect: not connected (status {self.process.poll()})")
        return self

    def __exit__(self, *exc):
        try:
            self.process.stdin.close()
            self.process.wait(30)
        except (OSError, subprocess.TimeoutExpired):
            stop(self.process)


def figures(table, args, lab):
    key, pub = lab.keys()
    config = lab.state / "wg0.conf"
    config.write_text(f"[Interface]\nPrivateKey = {key}\nAddress = 10.9.0.2/32\nDNS = 10.9.0.1\nMTU = 1420\n"
                      f"[Peer]\nPublicKey = {pub}\nEndpoint = 192.0.2.1:51820\nAllowedIPs = 0.0.0.0/0\n")
    os.chmod(config, 0o600)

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
            lab.in_client(TUNNEL_FLOOR, key, pub, "hold", check=True, capture_output=True, timeout=60)
            try:
                return iperf()
            finally:
                lab.in_client(TUNNEL_FLOOR, "down", capture_output=True)
                lab.check_down()

        def through_product():
            try:
                with HeldTunnel(lab, config):
                    return iperf()
            finally:
                lab.check_down()

        product, floor, failed = [], [], 0
        failed = [0, 0]
        for run in sampled(args):  # 0 is the warm-up, not counted
            for side, (who, samples, measure) in enumerate((("product", product, through_product),
                                                            ("raw engine", floor, raw))):
                try:
                    value = measure()
                    if run:
                        samples.append(value)
                except (SampleFailed, subprocess.CalledProcessError, subprocess.TimeoutExpired) as failure:
                    table.fail(f"throughput ({who})", failure)
                    failed[side] += 1
        table.add("throughput through the tunnel", "Mbit/s", product, floor, "≥ ×0.95", tuple(failed))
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
            table.add(figure, "% core", [idle_cpu(lab.helper_pid(), args.helper_idle)], None, "< 0.5 %")
    except SampleFailed as failure:
        table.fail(figure, failure)
        table.add(figure, "% core", [], None, "< 0.5 %", 1)
