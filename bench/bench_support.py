"""What the Python bench drivers share: free loopback ports, JSON calls to the Studio, ending the
processes a run started (by their own handles, never by name) and the scent bridge a Studio
launched, which outlives the Studio by design; and one Studio of a run with its data folder."""
import json, os, shutil, signal, socket, subprocess, tempfile, time, urllib.error, urllib.request


def free_port(kind=socket.SOCK_STREAM):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def call(base, method, path, body=None, timeout=30):
    """(status, answer) of one request; the answer is JSON when it parses, else its text."""
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(base + path, data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, json.loads(r.read() or b"null")
    except urllib.error.HTTPError as e:
        raw = e.read()
        try:
            return e.code, json.loads(raw or b"null")
        except ValueError:
            return e.code, raw.decode(errors="replace")


def end_process(p, timeout=10):
    """SIGTERM, then SIGKILL after `timeout` seconds, for a process this run started."""
    if p is None or p.poll() is not None:
        return
    p.send_signal(signal.SIGTERM)
    try:
        p.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


def bridge_pids(studio_output):
    """The scent bridges a Studio says it launched ("Bridge reset: launched … as pid N")."""
    pids = []
    for line in studio_output.splitlines():
        if "Bridge reset: launched" in line and " as pid " in line:
            try:
                pids.append(int(line.rsplit(" as pid ", 1)[1].split()[0]))
            except ValueError:
                pass
    return pids


def studio_env(build, tmp, port, udp, serial_port):
    """The environment of a Studio of one run: its data and runtime folders under `tmp`, loopback
    only (no advertisement, no display), the simulated scent bridge on `udp`."""
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    env.update({
        "PROGRAMDATA": os.path.join(tmp, "programdata"),
        "XDG_RUNTIME_DIR": os.path.join(tmp, "run"),
        "OLVANTA_HTTP_PORT": str(port),
        "OLVANTA_MDNS_INTERFACES": "none",
        "OLVANTA_MACHINE_KEY_FILE": os.path.join(tmp, "machine.key"),
        "OLVANTA_SCENT_BRIDGE_EXE": os.path.join(build, "scent-bridge-sim"),
        "OLVANTA_SCENT_UDP_PORT": str(udp),
        "OLVANTA_SCENT_SERIAL_PORT": serial_port,
        "SCENT_BRIDGE_SIM_PORT": str(udp),
    })
    return env


def wait_healthy(base, proc, out_path, timeout=30):
    """Waits until the Studio started as `proc` answers /health; raises with the end of its output
    when it exits first or does not answer within `timeout` seconds."""
    until = time.monotonic() + timeout
    while time.monotonic() < until:
        if proc.poll() is not None:
            try:
                with open(out_path, errors="replace") as f:
                    tail = f.read()[-3000:]
            except OSError:
                tail = ""
            raise RuntimeError("the Studio exited with %s:\n%s" % (proc.returncode, tail))
        try:
            if call(base, "GET", "/health", timeout=2)[0] == 200:
                return
        except OSError:
            pass
        time.sleep(0.02)
    raise RuntimeError("the Studio did not answer /health within %d s" % timeout)


class StudioRun:
    """One Studio of a bench run, as a context manager: a temporary data folder, free loopback
    ports, the Studio started and answering; on leaving, every process the run started is ended
    (the latest first), then the scent bridge the Studio launched, then the folder is removed."""

    def __init__(self, build, prefix, extra_env=None):
        self.build = build
        self.tmp = tempfile.mkdtemp(prefix=prefix)
        os.makedirs(os.path.join(self.tmp, "run"), mode=0o700)
        port, udp = free_port(), free_port(socket.SOCK_DGRAM)
        self.env = studio_env(build, self.tmp, port, udp, "/nonexistent/tty")
        self.env.update(extra_env or {})
        self.base = "http://127.0.0.1:%d" % port
        self.procs = []

    def __enter__(self):
        out_path = os.path.join(self.tmp, "studio.out")
        try:
            studio = subprocess.Popen([os.path.join(self.build, "olvanta-studio")], env=self.env,
                                      stdout=open(out_path, "w"), stderr=subprocess.STDOUT)
            self.procs.append(studio)
            wait_healthy(self.base, studio, out_path)
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def call(self, method, path, body=None, timeout=30):
        return call(self.base, method, path, body, timeout)

    def spawn(self, args):
        """Starts a process of this run (a simulator), quiet; it is ended with the run."""
        p = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(p)
        return p

    def wait_for_fleet(self, count, timeout_s):
        """The monotonic time at which `count` headsets were connected with a clock reported,
        or None when they were not within `timeout_s`."""
        deadline = time.monotonic() + timeout_s
        while time.monotonic() < deadline:
            headsets = self.call("GET", "/headsets/status")[1]["headsets"].values()
            if sum(1 for h in headsets
                   if h.get("connected") and h.get("quest_system_time_ms") is not None) == count:
                return time.monotonic()
            time.sleep(0.1)
        return None

    def __exit__(self, *exc):
        for p in reversed(self.procs):
            end_process(p)
        try:
            with open(os.path.join(self.tmp, "studio.out")) as f:
                for pid in bridge_pids(f.read()):
                    os.kill(pid, signal.SIGTERM)
        except OSError:
            pass
        shutil.rmtree(self.tmp, ignore_errors=True)
        return False
