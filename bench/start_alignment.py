#!/usr/bin/env python3
"""Start alignment of a coordinated start: N simulated headsets with random clock offsets play one
clip; the spread of the true wall-clock instants at which they actually started (as the simulator
records them) is the figure.  Everything runs on loopback with a temporary data folder.

usage: start_alignment.py BUILD_DIR [--headsets 50] [--offset-ms 5000] [--rounds 3]
"""
import argparse, json, os, random, signal, socket, subprocess, sys, tempfile, time, urllib.request


def free_port(kind=socket.SOCK_STREAM):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def call(base, method, path, body=None, timeout=30):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(base + path, data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, json.loads(r.read() or b"null")
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read() or b"null")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--headsets", type=int, default=50)
    ap.add_argument("--offset-ms", type=float, default=5000.0)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    tmp = tempfile.mkdtemp(prefix="olv-start-bench-")
    os.makedirs(os.path.join(tmp, "run"), mode=0o700)
    port, udp = free_port(), free_port(socket.SOCK_DGRAM)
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
        "OLVANTA_SCENT_SERIAL_PORT": "/nonexistent/tty",
        "SCENT_BRIDGE_SIM_PORT": str(udp),
    })
    base = "http://127.0.0.1:%d" % port
    procs = []
    try:
        studio = subprocess.Popen([os.path.join(build, "olvanta-studio")], env=env,
                                  stdout=open(os.path.join(tmp, "studio.out"), "w"),
                                  stderr=subprocess.STDOUT)
        procs.append(studio)
        for _ in range(300):
            try:
                if call(base, "GET", "/health", timeout=2)[0] == 200:
                    break
            except OSError:
                pass
            time.sleep(0.05)
        status, clip = call(base, "POST", "/clips", {
            "display_name": "Alignment", "projection": "equirect360", "stereo": "mono",
            "languages": [{"language": "EN", "source_path": "/media/EN_Alignment.mp4", "filename": "EN_Alignment.mp4"}],
            "cues": []})
        if status != 200:
            sys.exit("start: could not create the clip: %s %s" % (status, clip))
        number = clip.get("clip_number") or clip.get("clip", {}).get("clip_number")
        rng = random.Random(7)
        offsets = [round(rng.uniform(-args.offset_ms, args.offset_ms)) for _ in range(args.headsets)]
        events = os.path.join(tmp, "events.jsonl")
        sim = subprocess.Popen([os.path.join(build, "headset-sim"), "--studio", base,
                                "--count", str(args.headsets), "--report-ms", "1000",
                                "--clock-offset-ms", ",".join(str(o) for o in offsets),
                                "--clip-s", "3600", "--events", events],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(sim)
        for _ in range(200):
            st = call(base, "GET", "/headsets/status")[1]
            connected = [h for h in st["headsets"].values() if h.get("connected")]
            if len(connected) == args.headsets and all(
                    h.get("quest_system_time_ms") is not None for h in connected):
                break
            time.sleep(0.1)
        spreads = []
        for r in range(args.rounds):
            status, answer = call(base, "POST", "/program/play", {"clip_number": number})
            if status != 200 or not answer.get("ok"):
                sys.exit("start: play failed: %s %s" % (status, answer))
            time.sleep(0.5)
            starts = {}
            with open(events) as f:
                for line in f:
                    e = json.loads(line)
                    if e.get("event") == "started":
                        starts[e["headset"]] = e["ts"]  # the latest start of each headset
            call(base, "POST", "/program/stop")
            if len(starts) != args.headsets:
                sys.exit("start: only %d of %d headsets started" % (len(starts), args.headsets))
            ts = sorted(starts.values())
            spreads.append((ts[-1] - ts[0]) * 1000.0)
            time.sleep(1.0)
        load = open("/proc/loadavg").read().split()[:3]
        print("start: %d headsets, clock offsets uniform in +-%g ms, %d rounds (load average %s)"
              % (args.headsets, args.offset_ms, args.rounds, " ".join(load)))
        print("start:   spread of actual start instants per round: %s ms"
              % ", ".join("%.3f" % s for s in spreads))
        worst = max(spreads)
        print("start: worst spread %.3f ms (target <= 2 ms: %s)" % (worst, "met" if worst <= 2.0 else "NOT met"))
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        # The scent bridge outlives the Studio by design: end the one this run's Studio started.
        try:
            out = open(os.path.join(tmp, "studio.out")).read()
            for line in out.splitlines():
                if "Bridge reset: launched" in line and " as pid " in line:
                    os.kill(int(line.rsplit(" as pid ", 1)[1].split()[0]), signal.SIGTERM)
        except (OSError, ValueError):
            pass
        subprocess.run(["rm", "-rf", tmp])


if __name__ == "__main__":
    main()
