"""The window's figures: launches timed to their milestones (src/app/startup_marks.h), the
sign-in screen idling under a display, and the signed-in main screen in the laboratory,
driven by its views' object names through bench/window_driver."""
import os
import subprocess
import time

from .common import (BARE, BARE_RINGS, BARE_RINGS_BACKDROP, BUILD, PRODUCT, Lines, SampleFailed, idle_cpu, log,
                     rss_mib, stop, wait_for_any_mark)
from .lab import STOPPED, STOPPING

DRIVER = [str(BUILD / "bench/window_driver"), "--screenshots", str(BUILD)]
# An account of tools/devbackend/sample-accounts.json with a subscription.
EMAIL, PASSWORD = "demo@tirvo.mn", "tirvo-demo-2026"
SCENE_GRAPHS = ((None, "default scene graph"), ("software", "software scene graph"))


def started(command, env, lab=None):
    """`command` started with its standard error piped, in the laboratory's client namespace
    when `lab` is given; (process, its standard error's lines)."""
    if lab:
        process = lab.client(command, env)
    else:
        process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return process, Lines(process.stderr)


def launch_time(command, mark, env, lab=None):
    """Milliseconds from starting `command` until it prints the milestone `mark`; it quits
    after it."""
    start = time.monotonic_ns()
    process, lines = started(command, dict(env, TIRVO_STARTUP_MARKS=mark), lab)
    try:
        _, at = wait_for_any_mark(process, lines, (mark,))
        process.wait(10)
    finally:
        stop(process)
    return (at - start) / 1e6


def launch_figures(table, args, env):
    env = dict(env, QT_QPA_PLATFORM="offscreen")
    for mark, figure in (("first-frame", "launch → first frame, offscreen"),
                         ("sign-in-ready", "launch → sign-in form ready, offscreen")):
        product, floor, failed = [], [], 0
        for _ in range(args.runs):
            for command, samples in ((PRODUCT, product), (BARE, floor)):
                try:
                    samples.append(launch_time(command, mark, env))
                except SampleFailed as failure:
                    table.fail(figure, failure)
                    failed += 1
        table.add(figure, "ms", product, floor, "≤ ×1.2", failed)


def start_xvfb():
    """A display of its own (the first free number), for this run alone."""
    read_end, write_end = os.pipe()
    process = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24", "-nolisten",
                                "tcp"], pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as number:
        display = number.readline().strip()
    if not display:
        stop(process)
        raise RuntimeError("Xvfb did not start")
    return process, f":{display}"


def focus_window(title, env):
    """No window manager here: the keyboard focus is given by hand, so that the window is
    active and its field's caret blinks."""
    found = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", title], capture_output=True,
                           text=True, timeout=20, env=env)
    if not found.stdout.split():
        raise SampleFailed(f"no window \"{title}\" on the display")
    subprocess.run(["xdotool", "windowfocus", "--sync", found.stdout.split()[-1]], capture_output=True, env=env,
                   timeout=20)


def idle_sign_in_figures(table, args, env):
    """Resident memory and CPU of the sign-in screen (its field focused, caret blinking)
    against the bare window with a focused field, with both scene graphs."""
    for backend, label in SCENE_GRAPHS:
        benv = dict(env, TIRVO_STARTUP_MARKS="watch")
        if backend:
            benv["QT_QUICK_BACKEND"] = backend
        samples = {"product": ([], []), "floor": ([], [])}
        failed = 0
        for _ in range(args.runs):
            for who, command, title in (("product", PRODUCT, "TIRVO VPN"), ("floor", BARE, "bare")):
                process, lines = started(command, benv)
                try:
                    wait_for_any_mark(process, lines, ("sign-in-ready",))
                    focus_window(title, benv)
                    time.sleep(1.5)
                    memory = rss_mib(process.pid)
                    samples[who][1].append(idle_cpu(process.pid, args.idle))
                    samples[who][0].append(memory)
                except SampleFailed as failure:
                    table.fail(f"sign-in screen idle ({who}, {label})", failure)
                    failed += who == "product"
                finally:
                    stop(process)
        table.add(f"idle memory, sign-in screen, {label}", "MiB", samples["product"][0], samples["floor"][0],
                  "≤ ×1.3", failed)
        table.add(f"CPU, sign-in screen with its caret, {label}", "% core", samples["product"][1],
                  samples["floor"][1], "≤ ×1.0", failed)


class Driver:
    """bench/window_driver in the laboratory's client namespace: the client's window, one
    step at a time (its usage is at the top of bench/window_driver.cpp)."""

    def __init__(self, lab, env):
        self.process = lab.client(DRIVER, env, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.pid = self.process.pid  # the laboratory's exec runs the driver in its own place
        self.answers = Lines(self.process.stdout)
        self.errors = Lines(self.process.stderr)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        try:
            self.process.stdin.close()  # the end of its steps: it quits
            self.process.wait(10)
        except (OSError, subprocess.TimeoutExpired):
            pass
        stop(self.process)

    def step(self, *words, timeout=90):
        """Runs one step; when it was done (CLOCK_MONOTONIC nanoseconds)."""
        name = words[0]
        try:
            self.process.stdin.write((" ".join(words) + "\n").encode())
            self.process.stdin.flush()
        except OSError:
            pass  # it has ended: said below
        answer = self.answers.next(timeout)
        if answer and answer.startswith(f"done {name} "):
            return int(answer.split()[2])
        if answer and answer.startswith(f"failed {name}: "):
            why = answer[len(f"failed {name}: "):]
        elif answer is None and self.process.poll() is None:
            why = f"no answer within {timeout} s"
        else:
            why = f"it ended (status {self.process.wait()})" if answer is None else f"it answered \"{answer}\""
        for line in self.errors.seen[-15:]:
            log("window_driver: " + line)
        raise SampleFailed(f"window_driver {name}: {why}")


def revocation_ms(lab):
    """The client's device revoked by the backend's admin while connected: milliseconds until
    the helper is asked to stop the tunnel; it must then go down."""
    keys = lab.device_keys(EMAIL)
    if len(keys) != 1:
        raise SampleFailed(f"{EMAIL} has {len(keys)} devices; only the client's was expected")
    since = lab.journal_mark()
    at = time.monotonic()
    lab.admin("revoke", keys[0])
    stopping = lab.journal_line(STOPPING, since, 5)
    if stopping is None:
        raise SampleFailed("the helper was not asked to stop the tunnel within 5 s of the revocation")
    if lab.journal_line(STOPPED, since, 15) is None:
        raise SampleFailed("the tunnel did not go down within 15 s of the revocation")
    return (stopping - at) * 1000


def main_screen_figures(table, args, env, lab):
    """The signed-in client against the laboratory's backend and helper: launch → main screen
    ready, then connected with its rings (memory, CPU, hidden CPU), and a revocation."""
    # Signed in once, through the form; every later launch opens on the main screen.
    try:
        with Driver(lab, env) as driver:
            driver.step("sign-in", EMAIL, PASSWORD)
    except SampleFailed as failure:
        table.fail("sign-in through the form", failure)
        log("main-screen figures left out: the client could not sign in")
        return

    offscreen = dict(env, QT_QPA_PLATFORM="offscreen")
    ready, ready_floor, failed = [], [], 0
    for _ in range(args.runs):
        for command, mark, samples in ((PRODUCT, "main-ready", ready), (BARE, "sign-in-ready", ready_floor)):
            try:
                samples.append(launch_time(command, mark, offscreen, lab))
            except SampleFailed as failure:
                table.fail(f"launch → {mark}", failure)
                failed += samples is ready
    table.add("launch → main screen ready (servers listed, power enabled), offscreen", "ms", ready, ready_floor,
              "≤ 300 ms + the backend's replies", failed)

    revocation, revocation_failed = [], 0
    for backend, label in SCENE_GRAPHS:
        benv = dict(env)
        if backend:
            benv["QT_QUICK_BACKEND"] = backend
        rss, cpu, hidden, failed = [], [], [], 0
        floors = {"memory": [], "rings": [], "backdrop": []}
        for _ in range(args.runs):
            step = "connected"
            try:
                with Driver(lab, benv) as driver:
                    driver.step("main")
                    driver.step("connect")
                    time.sleep(1.5)
                    rss.append(rss_mib(driver.pid))
                    cpu.append(idle_cpu(driver.pid, args.idle))
                    driver.step("hide")
                    time.sleep(1.0)
                    hidden.append(idle_cpu(driver.pid, args.idle))
                    driver.step("show")
                    if backend is None:
                        step = "revocation"
                        revocation.append(revocation_ms(lab))
                    else:
                        # The tunnel outlives the window by design: down for the next sample.
                        driver.step("disconnect")
            except SampleFailed as failure:
                table.fail(f"{step} main screen sample ({label})", failure)
                lab.show_journal()
                if step == "revocation":
                    revocation_failed += 1
                else:
                    failed += 1
            # Memory against the bare window, CPU against the bare rings (and, for reference,
            # the same rings over a full-window gradient).
            for command, samples in ((BARE, floors["memory"]), (BARE_RINGS, floors["rings"]),
                                     (BARE_RINGS_BACKDROP, floors["backdrop"])):
                process, lines = started(command, dict(benv, TIRVO_STARTUP_MARKS="watch"))
                try:
                    wait_for_any_mark(process, lines, ("sign-in-ready",))
                    time.sleep(1.5)
                    samples.append(rss_mib(process.pid) if command is BARE else idle_cpu(process.pid, args.idle))
                except SampleFailed as failure:
                    table.fail(f"floor {' '.join(command[1:]) or 'window'} ({label})", failure)
                finally:
                    stop(process)
        table.add(f"idle memory, connected main screen, {label}", "MiB", rss, floors["memory"], "≤ ×1.3", failed)
        table.add(f"CPU, connected with the rings, {label}", "% core", cpu, floors["rings"], "≤ ×1.2", failed)
        table.add(f"CPU, connected with the rings, {label}, against bare rings over a full-window gradient",
                  "% core", cpu, floors["backdrop"], "(reference)", failed)
        table.add(f"CPU, connected and hidden, {label}", "% core", hidden, None, "≈ 0", failed)
    table.add("revocation written → tunnel stop requested", "ms", revocation, None, "—", revocation_failed)


def figures(table, args, lab):
    """Everything that needs a display: the sign-in screen idling, then, with the laboratory
    (root), the main screen."""
    xvfb, display = start_xvfb()
    try:
        env = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb")
        idle_sign_in_figures(table, args, env)
        if lab:
            main_screen_figures(table, args, env, lab)
        else:
            log("main-screen figures left out: the laboratory's namespaces need root")
    finally:
        stop(xvfb)
