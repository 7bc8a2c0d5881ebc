"""The core's timings (bench/bench_core, Google Benchmark), the memory of a large server
reply, and the window's event-loop stalls under a slow backend."""
import json
import os
import re
import subprocess

from .common import BUILD


def figures(table, args):
    out = subprocess.run([str(BUILD / "bench/bench_core"), "--benchmark_format=json",
                          f"--benchmark_min_time={0.01 if args.quick else 0.5}"],
                         capture_output=True, text=True, check=True)
    for bench in json.loads(out.stdout)["benchmarks"]:
        table.add(f"core: {bench['name']}", bench["time_unit"], [bench["real_time"]], None, "—")
    peaks, reply, failed = [], None, 0
    for _ in range(args.runs):
        # "reply-bytes N peak-bytes M records R"
        out = subprocess.run([str(BUILD / "bench/servers_memory"), "100000"], capture_output=True, text=True)
        found = re.fullmatch(r"reply-bytes (\d+) peak-bytes (\d+) records (\d+)\s*", out.stdout)
        if out.returncode != 0 or not found:
            table.fail("100,000-server reply", f"servers_memory: {out.stdout[-300:]}{out.stderr[-300:]}")
            failed += 1
            continue
        reply = int(found.group(1))
        peaks.append(int(found.group(2)) / reply)
    size = f"{reply / 1e6:.1f} MB" if reply else "size unknown"
    table.add(f"100,000-server reply ({size}): peak memory / reply size", "×", peaks, None, "< ×4", failed)


def slow_backend(table, args):
    """The longest event-loop stall of the real window while every answer of the backend takes
    ten seconds (start-up, a connect, a reload), measured by the main view's own test."""
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", QT_QUICK_BACKEND="software")
    stalls, failed = [], 0
    for _ in range(args.runs):
        out = subprocess.run([str(BUILD / "tests/ui/tst_main_view"), "slowBackendKeepsTheWindowResponsive"],
                             capture_output=True, text=True, env=env)
        found = re.search(r"longest event-loop stall with a backend answering in 10 s: (\d+) ms .*after start-up (\d+) ms",
                          out.stdout)
        if out.returncode != 0 or not found:
            table.fail("slow backend", f"the test failed\n{out.stdout[-2000:]}")
            failed += 1
            continue
        stalls.append((int(found.group(1)), int(found.group(2))))
    table.add("longest event-loop stall, backend answering in 10 s, software scene graph", "ms",
              [whole for whole, _ in stalls], None, "< 50 ms", failed)
    table.add("the same after start-up (taps, sheets, waits; no screen being built)", "ms",
              [after for _, after in stalls], None, "< 50 ms", failed)
