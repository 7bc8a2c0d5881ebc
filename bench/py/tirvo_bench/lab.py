"""The benchmarks' laboratory (scripts/lab --profile bench): the development backend in its
server namespace, with every server online, and the helper in its client namespace, both of
the release tree, as scripts/run has them."""
import json
import os
import re
import subprocess
import time

from .common import BUILD, ROOT, TUNNEL_FLOOR, Lines, SampleFailed, log, run, stop

LAB = str(ROOT / "scripts/lab")
PROFILE = ["--profile", "bench"]
HOST = "192.0.2.1"  # the backend, the WireGuard server's endpoint (scripts/lab)
# The helper's journal (src/tunneld/core/tunnel_daemon.cpp): one line per stage.
STOPPING = re.compile(r"^tirvo-tunneld: \S+ disconnecting \(")
STOPPED = re.compile(r"^tirvo-tunneld: \S+ disconnected \(")


class Lab:
    def __init__(self):
        self.state = BUILD / "bench-lab"
        self.socket = BUILD / "tunneld/tunneld.sock"  # where the release tree's client looks
        self.backend = self.helper = self.journal = None

    def __enter__(self):
        try:
            self._start()
        except BaseException:
            self.__exit__()
            raise
        return self

    def _start(self):
        # A laboratory of this run's own, beside another run's (scripts/lab's "up" takes down
        # those whose run has ended).
        os.environ.setdefault("TIRVO_LAB_TAG", str(os.getpid()))
        run([LAB, "up", *PROFILE, str(self.state)], stdout=subprocess.DEVNULL)
        # The sample accounts with every server online: a launch must find its server usable.
        accounts = json.loads((ROOT / "tools/devbackend/sample-accounts.json").read_text())
        for server in accounts["servers"]:
            server["online"] = True
        (self.state / "accounts.json").write_text(json.dumps(accounts))
        with open(self.state / "backend.log", "wb") as backend_log:
            self.backend = subprocess.Popen(
                [LAB, "backend", *PROFILE, "--accounts", str(self.state / "accounts.json"), str(BUILD)],
                stdout=backend_log, stderr=subprocess.STDOUT)
        self.helper = subprocess.Popen([LAB, "helper", *PROFILE, str(BUILD)], stderr=subprocess.PIPE)
        self.journal = Lines(self.helper.stderr)
        deadline = time.monotonic() + 20
        while not (self.socket.exists() and self._admin("devices").returncode == 0):
            for name, process in (("backend", self.backend), ("helper", self.helper)):
                if process.poll() is not None:
                    raise RuntimeError(f"the laboratory's {name} ended with status {process.returncode}; "
                                       f"see {self.state / 'backend.log'} and the log above")
            if time.monotonic() > deadline:
                raise RuntimeError("the laboratory's backend or helper did not answer within 20 s")
            time.sleep(0.05)

    def helper_pid(self):
        """The running helper's own process id: scripts/lab supervises it, so the Popen is the
        supervisor, a shell that waits."""
        return int((BUILD / "tunneld/helper.pid").read_text())

    def __exit__(self, *exc):
        for process in (self.helper, self.backend):
            if process:
                stop(process)
        subprocess.run([LAB, "down", *PROFILE], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def _admin(self, *words):
        return subprocess.run([LAB, "admin", *PROFILE, str(BUILD), *words], capture_output=True, text=True)

    def admin(self, *words):
        """tirvo-devbackend's admin command against the laboratory's backend: what it prints."""
        done = self._admin(*words)
        if done.returncode != 0:
            raise SampleFailed(f"admin {' '.join(words)}: {done.stderr.strip()}")
        return done.stdout

    def device_keys(self, email):
        """The keys of the account's devices: "admin devices EMAIL" prints the admin API's
        answer, {"email": …, "max_devices": …, "devices": [{"device_key": …, "name": …, …}]}."""
        return [device["device_key"] for device in json.loads(self.admin("devices", email))["devices"]]

    def exec(self, where):
        """The words that run a command in the laboratory's `where` (server or client)."""
        return [LAB, "exec", *PROFILE, where]

    def client(self, command, env, **kw):
        """`command` started in the client namespace; its standard error is piped."""
        kw.setdefault("stdout", subprocess.DEVNULL)
        return subprocess.Popen([*self.exec("client"), *command], env=env, stderr=subprocess.PIPE, **kw)

    def in_client(self, *command, **kw):
        return subprocess.run([*self.exec("client"), *command], **kw)

    def in_server(self, *command, **kw):
        return subprocess.run([*self.exec("server"), *command], **kw)

    def journal_mark(self):
        """Where the helper's journal is now, for journal_line."""
        return len(self.journal.seen)

    def journal_match(self, pattern, since, timeout):
        """The first line the helper wrote after the mark `since` that matches `pattern`: (the
        monotonic time it came, the match); None if it wrote none within `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while True:
            for i in range(since, len(self.journal.seen)):
                if found := pattern.search(self.journal.seen[i]):
                    return self.journal.times[i], found
            if time.monotonic() > deadline:
                return None
            time.sleep(0.005)

    def journal_line(self, pattern, since, timeout):
        """The monotonic time at which the helper wrote a line matching `pattern` after the
        mark `since`; None if it wrote none within `timeout` seconds."""
        found = self.journal_match(pattern, since, timeout)
        return found and found[0]

    def keys(self):
        """The laboratory's own peer: the client's private key and the server's public key."""
        return ((self.state / "client.key").read_text().strip(), (self.state / "server.pub").read_text().strip())

    def check_down(self):
        """After a sample: no tunnel is left in the client namespace, else the next sample would
        measure on top of it."""
        deadline = time.monotonic() + 10
        while self.in_client("ip", "link", "show", "wg0", capture_output=True).returncode == 0:
            if time.monotonic() > deadline:
                self.in_client(TUNNEL_FLOOR, "down", capture_output=True)
                raise SampleFailed("a tunnel was still up 10 s after the sample (taken down by hand)")
            time.sleep(0.05)

    def backend_mark(self):
        """Where the backend's log is now, for backend_lines."""
        return (self.state / "backend.log").stat().st_size

    def backend_lines(self, since):
        with open(self.state / "backend.log", "rb") as log_file:
            log_file.seek(since)
            return log_file.read().decode(errors="replace").splitlines()

    def show_journal(self, lines=12):
        for line in self.journal.seen[-lines:]:
            log("helper: " + line)
