"""The window's figures, all under a display of their own (Xvfb) as users meet them: launches
timed to their milestones (src/app/startup_marks.h) and confirmed by the pixels arriving at
the display (bench/x_frames), the sign-in screen idling, and the signed-in main screen in the
laboratory, driven by its views' object names through bench/window_driver: connected with
its rings, hidden, a tap on the power button until connected, and revocations. Each figure
for the scene graph the client chooses by itself and for each forced one."""
import os
import re
import subprocess
import time

from .common import (BARE, BARE_RINGS, BARE_RINGS_BACKDROP, BUILD, PRODUCT, TUNNEL_FLOOR, Frames, Lines,
                     SampleFailed, idle_cpu, log, rss_mib, sampled, stop, wait_for_any_mark)
from .lab import STOPPED, STOPPING
from .table import percentiles

DRIVER = [str(BUILD / "bench/window_driver"), "--screenshots", str(BUILD)]
# An account of tools/devbackend/sample-accounts.json with a subscription.
EMAIL, PASSWORD = "demo@tirvo.mn", "tirvo-demo-2026"
# The client's own choice, then each forced (the floor runs on the scene graph the client
# ended on).
SCENE_GRAPHS = ((None, "automatic scene graph"), ("software", "software scene graph"), ("opengl", "OpenGL scene graph"))
TITLES = {"product": "TIRVO VPN", "floor": "bare", "rings": "bare rings"}
CONNECTED = re.compile(r"^tirvo-tunneld: wg0 connected \(\+(\d+) ms\)")
SPLIT = re.compile(r"^tirvo-tunneld: wg0 engine (\d+) ms, settings (\d+) ms, addresses and routes (\d+) ms, "
                   r"names (\d+) ms")
WRITTEN = re.compile(r"^tirvo-devbackend: device_revoked written to \d+ stream\(s\) at (\d+)")


def graph_env(env, backend):
    """`env` with the client forced to `backend` (None: its own choice)."""
    env = dict(env)
    env.pop("TIRVO_SCENE_GRAPH", None)
    if backend:
        env["TIRVO_SCENE_GRAPH"] = backend
    return env


def floor_env(env, backend):
    """`env` for the bare floors on `backend` (Qt's own switches; OpenGL is its default)."""
    env = dict(env)
    env.pop("QT_QUICK_BACKEND", None)
    if backend == "software":
        env["QT_QUICK_BACKEND"] = "software"
    return env


def chosen_graph(env):
    """The scene graph the client chooses by itself on this display."""
    process = subprocess.run(PRODUCT, env=dict(env, TIRVO_STARTUP_MARKS="first-frame"), capture_output=True, text=True,
                             timeout=30)
    found = re.search(r"^tirvo-scene-graph (\S+) \((.*)\)$", process.stderr, re.MULTILINE)
    if not found:
        raise RuntimeError(f"the client said nothing of its scene graph: {process.stderr[-400:]}")
    log(f"the client chooses the {found.group(1)} scene graph here ({found.group(2)})")
    return found.group(1)


def started(command, env, lab=None):
    """`command` started with its standard error piped, in the laboratory's client namespace
    when `lab` is given; (process, its standard error's lines)."""
    if lab:
        process = lab.client(command, env)
    else:
        process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return process, Lines(process.stderr)


def launch_marks(command, marks, env, lab=None):
    """Starts `command` and returns {mark: CLOCK_MONOTONIC ns} for each of `marks` and its
    start ("start"); it quits after the last."""
    start = time.monotonic_ns()
    process, lines = started(command, dict(env, TIRVO_STARTUP_MARKS=marks[-1]), lab)
    seen = {"start": start}
    try:
        while len(seen) <= len(marks):
            name, at = wait_for_any_mark(process, lines, tuple(m for m in marks if m not in seen))
            seen[name] = at
        process.wait(10)
    finally:
        stop(process)
    return seen


def launch_figures(table, args, env, graphs):
    """Launch → first frame and → sign-in form, by the programs' own marks and by the form's
    pixels reaching the display, against the bare window on the same scene graph."""
    for backend, label in graphs:
        marks = ("first-frame", "sign-in-ready")
        samples = {(who, figure): [] for who in ("product", "floor") for figure in ("first", "ready", "pixels")}
        failed = [0, 0]
        for run in sampled(args):  # 0 is the warm-up, not counted
            for side, (who, command, penv) in enumerate((("product", PRODUCT, graph_env(env, backend)),
                                                         ("floor", BARE, floor_env(env, backend or args.chosen)))):
                try:
                    with Frames(TITLES[who], penv) as frames:
                        seen = launch_marks(command, marks, penv)
                        pixels = frames.first_after(seen["sign-in-ready"])
                except SampleFailed as failure:
                    table.fail(f"launch ({who}, {label})", failure)
                    failed[side] += 1
                    continue
                if run:
                    samples[(who, "first")].append((seen["first-frame"] - seen["start"]) / 1e6)
                    samples[(who, "ready")].append((seen["sign-in-ready"] - seen["start"]) / 1e6)
                    samples[(who, "pixels")].append((pixels - seen["start"]) / 1e6)
        for figure, text, goal in (("first", "launch → first frame", "≤ ×1.2"),
                                   ("ready", "launch → sign-in form, the program's mark", "(reference)"),
                                   ("pixels", "launch → sign-in form's pixels on the display", "≤ ×1.4")):
            table.add(f"{text}, {label}", "ms", samples[("product", figure)], samples[("floor", figure)], goal,
                      tuple(failed))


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


def window_id(title, env):
    """The X id of the shown window titled `title` (waited for)."""
    found = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", title], capture_output=True,
                           text=True, timeout=20, env=env)
    if not found.stdout.split():
        raise SampleFailed(f"no window \"{title}\" on the display")
    return found.stdout.split()[-1]


def focus_window(title, env):
    """No window manager here: the keyboard focus is given by hand, so that the window is
    active and its field's caret blinks."""
    subprocess.run(["xdotool", "windowfocus", "--sync", window_id(title, env)], capture_output=True, env=env,
                   timeout=20)


def idle_sign_in_figures(table, args, env, graphs):
    """Resident memory and CPU of the sign-in screen (its field focused, caret blinking)
    against the bare window with a focused field, and the frames that reached the display
    meanwhile (the caret's blinks: a screen that draws nothing would pass for a cheap one)."""
    for backend, label in graphs:
        samples = {who: ([], [], []) for who in ("product", "floor")}
        failed = [0, 0]
        for run in sampled(args):  # 0 is the warm-up, not counted
            for side, (who, command, penv) in enumerate((("product", PRODUCT, graph_env(env, backend)),
                                                         ("floor", BARE, floor_env(env, backend or args.chosen)))):
                penv = dict(penv, TIRVO_STARTUP_MARKS="watch")
                process, lines = started(command, penv)
                try:
                    with Frames(TITLES[who], penv) as frames:
                        wait_for_any_mark(process, lines, ("sign-in-ready",))
                        focus_window(TITLES[who], penv)
                        time.sleep(1.5)
                        memory = rss_mib(process.pid)
                        cpu, fps = idle_cpu(process.pid, args.idle, frames)
                    if fps == 0:
                        raise SampleFailed("no frame reached the display: the caret did not blink")
                    if run:
                        for i, value in enumerate((memory, cpu, fps)):
                            samples[who][i].append(value)
                except SampleFailed as failure:
                    table.fail(f"sign-in screen idle ({who}, {label})", failure)
                    failed[side] += 1
                finally:
                    stop(process)
        product, floor = samples["product"], samples["floor"]
        table.add(f"idle memory, sign-in screen, {label}", "MiB", product[0], floor[0], "≤ ×1.3", tuple(failed))
        table.add(f"CPU, sign-in screen with its caret, {label}", "% core", product[1], floor[1], "≤ ×1.0",
                  tuple(failed))
        table.add(f"frames a second on the display meanwhile, {label}", "fps", product[2], floor[2], "(check)",
                  tuple(failed))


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
        """Runs one step; when it was done (CLOCK_MONOTONIC nanoseconds), and for connect and
        disconnect ("done connect NS tapped NS reached NS") a dict of the three."""
        name = words[0]
        try:
            self.process.stdin.write((" ".join(words) + "\n").encode())
            self.process.stdin.flush()
        except OSError:
            pass  # it has ended: said below
        answer = self.answers.next(timeout)
        if answer and answer.startswith(f"done {name} "):
            fields = answer.split()
            if len(fields) == 7 and fields[3] == "tapped" and fields[5] == "reached":
                return {"done": int(fields[2]), "tapped": int(fields[4]), "reached": int(fields[6])}
            return int(fields[2])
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
    """The client's device revoked by the backend's admin while connected: milliseconds from
    the backend writing the event on the client's stream until the helper is asked to stop the
    tunnel; it must then go down. The client ends on its sign-in form."""
    keys = lab.device_keys(EMAIL)
    if len(keys) != 1:
        raise SampleFailed(f"{EMAIL} has {len(keys)} devices; only the client's was expected")
    since, backend_since = lab.journal_mark(), lab.backend_mark()
    lab.admin("revoke", keys[0])
    stopping = lab.journal_line(STOPPING, since, 5)
    if stopping is None:
        raise SampleFailed("the helper was not asked to stop the tunnel within 5 s of the revocation")
    if lab.journal_line(STOPPED, since, 15) is None:
        raise SampleFailed("the tunnel did not go down within 15 s of the revocation")
    lab.check_down()
    written = [int(m.group(1)) for m in map(WRITTEN.search, lab.backend_lines(backend_since)) if m]
    if len(written) != 1:
        raise SampleFailed(f"the backend wrote {len(written)} revocations; one was expected")
    return (stopping * 1e9 - written[0]) / 1e6


def sign_in(lab, env):
    """Signed in through the form (a revocation leaves the client signed out); False if not."""
    try:
        with Driver(lab, env) as driver:
            driver.step("sign-in", EMAIL, PASSWORD)
        return True
    except SampleFailed as failure:
        log(f"sign-in through the form: {failure}")
        return False


def tap_and_revocation_figures(table, args, env, lab):
    """Through the window's power button with the client's own scene graph: tap → connected
    (configuration fetch, keyring and the helper's set-up), the helper's own part of it, each
    against the floor (bench/tunnel_floor.py) interleaved; then revocations."""
    key, pub = lab.keys()
    tap, helper, floor, failed = [], [], [], [0, 0]
    split = {"engine": [], "settings": [], "addresses and routes": [], "names": []}
    try:
        with Driver(lab, env) as driver:
            driver.step("main")
            for run in sampled(args):  # 0 is the warm-up, not counted
                try:
                    since = lab.journal_mark()
                    times = driver.step("connect")
                    connected = lab.journal_match(CONNECTED, since, 5)
                    driver.step("disconnect")
                    lab.check_down()
                    if connected is None:
                        raise SampleFailed("the helper's journal has no \"wg0 connected\" line")
                    # Written before "connected", so there by now if at all.
                    steps = lab.journal_match(SPLIT, since, 0)
                    if run:
                        tap.append((times["reached"] - times["tapped"]) / 1e6)
                        helper.append(float(connected[1].group(1)))
                        if steps:
                            for i, name in enumerate(split):
                                split[name].append(int(steps[1].group(i + 1)))
                except SampleFailed as failure:
                    table.fail("tap → connected (product)", failure)
                    lab.show_journal()
                    failed[0] += 1
                    lab.check_down()
                try:
                    out = lab.in_client(TUNNEL_FLOOR, key, pub, capture_output=True, text=True, timeout=60)
                    found = re.search(r"^connected-ms ([\d.]+)$", out.stdout, re.MULTILINE)
                    lab.check_down()
                    if out.returncode != 0 or not found:
                        raise SampleFailed(f"tunnel_floor.py ended with status {out.returncode}: {out.stderr[-400:]}")
                    if run:
                        floor.append(float(found.group(1)))
                except (SampleFailed, subprocess.TimeoutExpired) as failure:
                    table.fail("tap → connected (floor)", failure)
                    failed[1] += 1
    except SampleFailed as failure:
        table.fail("tap → connected (the window)", failure)
        failed[0] += 1
    table.add("tap → connected through the power button", "ms", tap, floor, "≤ ×1.2", tuple(failed))
    table.add("of it, the helper's set-up: start request → connected", "ms", helper, floor, "≤ 100 ms + the resolver",
              tuple(failed))
    for name, samples in split.items():
        table.add(f"the helper's step: {name}", "ms", samples, None, "(split)")

    # Revocations: each leaves the client signed out; it signs in again for the next.
    revocation, revocation_failed = [], 0
    for run in range(args.revocations):
        try:
            if not sign_in(lab, env):
                raise SampleFailed("the client could not sign in again")
            with Driver(lab, env) as driver:
                driver.step("main")
                driver.step("connect")
                revocation.append(revocation_ms(lab))
        except SampleFailed as failure:
            table.fail("revocation", failure)
            lab.show_journal()
            revocation_failed += 1
            lab.check_down()
    table.add("revocation written → tunnel stop requested, median", "ms", revocation, None, "—", revocation_failed)
    if revocation:
        p50, p90, p99 = percentiles(revocation, 50, 90, 99)
        log(f"revocation → stop: p50 {p50:.1f} ms, p90 {p90:.1f} ms, p99 {p99:.1f} ms, max {max(revocation):.1f} ms "
            f"over {len(revocation)}")
        table.add(f"revocation written → tunnel stop requested, p99 of {len(revocation)}", "ms", [p99], None, "< 20 ms")


def picture(env, path):
    """The client's window as the display shows it, for comparing the scene graphs by eye
    (scripts/bench puts them side by side at the end)."""
    subprocess.run(["import", "-window", window_id(TITLES["product"], env), str(path)], env=env, capture_output=True,
                   timeout=30)


def main_screen_figures(table, args, env, lab, graphs):
    """The signed-in client against the laboratory's backend and helper: launch → main screen
    ready, then connected with its rings (memory, CPU, frames on the display, hidden CPU)."""
    ready, ready_floor, failed = [], [], [0, 0]
    for run in sampled(args):  # 0 is the warm-up, not counted
        for side, (command, mark, samples, penv) in enumerate(((PRODUCT, "main-ready", ready, env),
                                                               (BARE, "sign-in-ready", ready_floor,
                                                                floor_env(env, args.chosen)))):
            try:
                seen = launch_marks(command, (mark,), penv, lab)
                if run:
                    samples.append((seen[mark] - seen["start"]) / 1e6)
            except SampleFailed as failure:
                table.fail(f"launch → {mark}", failure)
                failed[side] += 1
    table.add("launch → main screen ready (servers listed, power enabled), automatic scene graph", "ms", ready,
              ready_floor, "≤ 300 ms + the backend's replies", tuple(failed))

    for backend, label in graphs:
        benv = dict(graph_env(env, backend), TIRVO_STARTUP_MARKS="watch")
        fenv = dict(floor_env(env, backend or args.chosen), TIRVO_STARTUP_MARKS="watch")
        rss, cpu, fps, hidden, failed = [], [], [], [], [0, 0]
        floors = {"memory": [], "rings": [], "rings fps": [], "backdrop": [], "backdrop fps": []}
        for run in sampled(args):  # 0 is the warm-up, not counted
            try:
                with Driver(lab, benv) as driver, Frames(TITLES["product"], benv) as frames:
                    driver.step("main")
                    driver.step("connect")
                    time.sleep(1.5)
                    if run == 1:  # the first counted
                        picture(benv, BUILD / f"bench-connected-{backend or 'automatic'}.png")
                    memory = rss_mib(driver.pid)
                    busy, shown = idle_cpu(driver.pid, args.busy, frames)
                    driver.step("hide")
                    time.sleep(1.0)
                    away = idle_cpu(driver.pid, args.busy)
                    driver.step("show")
                    driver.step("disconnect")
                lab.check_down()
                if shown < 10:
                    raise SampleFailed(f"the rings showed {shown:.1f} frames a second: not animating")
                if run:
                    rss.append(memory)
                    cpu.append(busy)
                    fps.append(shown)
                    hidden.append(away)
            except SampleFailed as failure:
                table.fail(f"connected main screen sample ({label})", failure)
                lab.show_journal()
                lab.check_down()
                failed[0] += 1
            # Memory against the bare window, CPU against the bare rings (and, for reference,
            # the same rings over a full-window gradient).
            for command, title, memory_key, cpu_key in ((BARE, "floor", "memory", None),
                                                        (BARE_RINGS, "rings", None, "rings"),
                                                        (BARE_RINGS_BACKDROP, "rings", None, "backdrop")):
                process, lines = started(command, fenv)
                try:
                    with Frames(TITLES[title], fenv) as frames:
                        wait_for_any_mark(process, lines, ("sign-in-ready",))
                        time.sleep(1.5)
                        if memory_key:
                            value = rss_mib(process.pid)
                        else:
                            value, shown = idle_cpu(process.pid, args.busy, frames)
                            if shown < 10:
                                raise SampleFailed(f"the bare rings showed {shown:.1f} frames a second")
                    if run:
                        floors[memory_key or cpu_key].append(value)
                        if cpu_key:
                            floors[cpu_key + " fps"].append(shown)
                except SampleFailed as failure:
                    table.fail(f"floor {' '.join(command[1:]) or 'window'} ({label})", failure)
                    failed[1] += 1
                finally:
                    stop(process)
        table.add(f"idle memory, connected main screen, {label}", "MiB", rss, floors["memory"], "≤ ×1.3", tuple(failed))
        table.add(f"CPU, connected with the rings, {label}", "% core", cpu, floors["rings"], "≤ ×1.2", tuple(failed))
        table.add(f"CPU, connected with the rings, {label}, against bare rings over a full-window gradient",
                  "% core", cpu, floors["backdrop"], "≤ ×1.5 (OpenGL)", tuple(failed))
        table.add(f"frames a second on the display, connected, {label} (against bare rings)", "fps", fps,
                  floors["rings fps"], "(check)", tuple(failed))
        table.add(f"CPU, connected and hidden, {label}", "% core", hidden, None, "≈ 0", failed[0])
    pictures = [str(BUILD / f"bench-connected-{backend or 'automatic'}.png") for backend, _ in graphs]
    if all(os.path.exists(p) for p in pictures):
        joined = BUILD / "bench-connected.png"
        subprocess.run(["convert", *pictures, "+append", str(joined)], capture_output=True, timeout=30)
        log(f"the connected screen on each scene graph, side by side ({', '.join(label for _, label in graphs)}): "
            f"{joined}")


def figures(table, args, lab):
    """Everything that needs a display: launches and the sign-in screen idling, then, with the
    laboratory (root), the main screen, the power button and revocations."""
    xvfb, display = start_xvfb()
    try:
        env = dict(os.environ, DISPLAY=display, QT_QPA_PLATFORM="xcb")
        env.pop("QT_QUICK_BACKEND", None)
        args.chosen = chosen_graph(env)
        if "launch" in args.sets:
            launch_figures(table, args, env, SCENE_GRAPHS)
        if "desktop" not in args.sets:
            return
        idle_sign_in_figures(table, args, env, SCENE_GRAPHS)
        if not lab:
            log("main-screen figures left out: the laboratory's namespaces need root")
            return
        # Signed in once, through the form; every later launch opens on the main screen.
        if not sign_in(lab, env):
            table.fail("sign-in through the form", "the client could not sign in")
            return
        main_screen_figures(table, args, env, lab, SCENE_GRAPHS)
        tap_and_revocation_figures(table, args, env, lab)
    finally:
        stop(xvfb)
