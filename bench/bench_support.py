"""What the Python bench drivers share: free loopback ports, JSON calls to the Studio, ending the
processes a run started (by their own handles, never by name) and the scent bridge a Studio
launched, which outlives the Studio by design."""
import json, signal, socket, subprocess, urllib.error, urllib.request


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
