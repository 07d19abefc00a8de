"""What the Python bench drivers share: free loopback ports, JSON calls to the Studio, ending the
processes a run started (by their own handles, never by name) and the scent bridge a Studio
launched, which outlives the Studio by design."""
import json, os, signal, socket, subprocess, urllib.error, urllib.request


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
