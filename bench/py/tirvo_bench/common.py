"""What every set of figures uses: the trees' paths, the log, running and stopping programs,
reading their lines as they come, and a process's memory and CPU."""
import os
import queue
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[3]
BUILD = ROOT / "build-release"
KEYRING = ROOT / "tests/fixtures/with-keyring"

PRODUCT = [str(BUILD / "src/app/tirvo-vpn")]
BARE = [str(BUILD / "bench/bare_window")]
BARE_RINGS = [str(BUILD / "bench/bare_window"), "--rings"]
BARE_RINGS_BACKDROP = [str(BUILD / "bench/bare_window"), "--rings", "--backdrop"]
# The helper's steps done by hand (root, in the laboratory's client namespace).
TUNNEL_FLOOR = str(ROOT / "bench/tunnel_floor.py")


def sampled(args):
    """The samples' numbers for a figure: 0 for its uncounted warm-up (none with --quick,
    where no figure is judged), then 1 to --runs."""
    return range(1 if args.quick else 0, args.runs + 1)


class SampleFailed(Exception):
    """One sample could not be taken: counted and shown, never retried."""


def log(text):
    print(f"bench: {text}", file=sys.stderr, flush=True)


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


class Lines:
    """A stream's lines as they come, read by a thread of its own so that waiting for one can
    time out; every line read is kept in `seen`, with the monotonic time it came in `times`."""

    def __init__(self, stream):
        self.seen = []
        self.times = []
        self._queue = queue.Queue()
        threading.Thread(target=self._pump, args=(stream,), daemon=True).start()

    def _pump(self, stream):
        for raw in stream:
            line = (raw.decode(errors="replace") if isinstance(raw, bytes) else raw).rstrip("\n")
            self.times.append(time.monotonic())
            self.seen.append(line)
            self._queue.put(line)
        self._queue.put(None)

    def next(self, timeout):
        """The next line, or None at the stream's end or after `timeout` seconds."""
        try:
            return self._queue.get(timeout=max(timeout, 0.01))
        except queue.Empty:
            return None


def wait_for_any_mark(process, lines, marks, timeout=30):
    """Reads `lines` (the program's standard error) until "tirvo-mark NAME NS" for one of
    `marks` (src/app/startup_marks.h); returns (NAME, NS)."""
    deadline = time.monotonic() + timeout
    while True:
        line = lines.next(deadline - time.monotonic())
        if line is None:
            raise SampleFailed(f"none of {', '.join(marks)} from {Path(process.args[-1]).name}"
                               + ("" if process.poll() is None else f" (it ended with status {process.returncode})"))
        words = line.split()
        if len(words) == 3 and words[0] == "tirvo-mark" and words[1] in marks:
            return words[1], int(words[2])


def stop(process):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """CPU time of the whole process `pid` as the kernel accounts it (/proc/PID/stat: user
    and system time of every thread, those that ended included)."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except (FileNotFoundError, ProcessLookupError):
        raise SampleFailed(f"process {pid} ended during the measurement")
    fields = stat[stat.rindex(")") + 2:].split()  # after the command's name, which may hold spaces
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime


def idle_cpu(pid, seconds, frames=None):
    """Per cent of one core that `pid` used over the next `seconds`; with `frames` (a Frames
    watching its window), also the frames a second that reached the display meanwhile."""
    c0, t0 = cpu_seconds(pid), time.monotonic_ns()
    time.sleep(seconds)
    c1, t1 = cpu_seconds(pid), time.monotonic_ns()
    cpu = 100 * (c1 - c0) / ((t1 - t0) / 1e9)
    if frames is None:
        return cpu
    return cpu, frames.count(t0, t1) / ((t1 - t0) / 1e9)


class Frames:
    """bench/x_frames on the window titled `title` of the display in `env`: when its pixels
    changed, as the X server reports them."""

    def __init__(self, title, env):
        self.process = subprocess.Popen([str(BUILD / "bench/x_frames"), title], env=env, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL)
        self.lines = Lines(self.process.stdout)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        stop(self.process)

    def _damage(self):
        return [int(line.split()[1]) for line in list(self.lines.seen) if line.startswith("damage ")]

    def count(self, since_ns, until_ns):
        return sum(1 for at in self._damage() if since_ns <= at < until_ns)

    def first_after(self, ns, timeout=2.0):
        """The first change that reached the display at or after `ns` (CLOCK_MONOTONIC). A frame
        is handed over just before its program takes the time, and a busy machine may keep the
        program from taking it for a while: up to half a frame (8 ms) earlier counts, which is
        still after the frame before."""
        deadline = time.monotonic() + timeout
        while True:
            later = [at for at in self._damage() if at >= ns - 8_000_000]
            if later:
                return later[0]
            if time.monotonic() > deadline:
                raise SampleFailed(f"no pixels reached the display within {timeout} s of the frame")
            time.sleep(0.005)


def rss_mib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    raise SampleFailed(f"no resident memory for process {pid}")
