"""What every set of figures uses: the trees' paths, the log, running and stopping programs,
reading their lines as they come, and a process's memory and CPU."""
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


def cpu_seconds(pid):
    """CPU time of every thread of `pid` (the render thread too), from the scheduler's own
    nanosecond account rather than the coarse tick counts."""
    total = 0
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            total += int((task / "schedstat").read_text().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass  # a thread that ended meanwhile
    return total / 1e9


def idle_cpu(pid, seconds):
    """Per cent of one core that `pid` used over the next `seconds`."""
    c0, t0 = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    c1, t1 = cpu_seconds(pid), time.monotonic()
    return 100 * (c1 - c0) / (t1 - t0)


def rss_mib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    raise SampleFailed(f"no resident memory for process {pid}")
