#!/usr/bin/env python3
"""Start alignment of a coordinated start: N simulated headsets with random clock offsets play one
clip; the spread of the true wall-clock instants at which they actually started (as the simulator
records them) is the figure.  Everything runs on loopback with a temporary data folder.

With --jitter-ms A-B every status report is held back a random A..B ms, as on a busy Wi-Fi, and
the run is made twice: once with each headset's clock offset taken from its latest report alone
(OLVANTA_CLOCK_OFFSET_SAMPLES=1, the reference) and once with the Studio's window of reports.

usage: start_alignment.py BUILD_DIR [--headsets 50] [--offset-ms 5000] [--rounds 3]
                          [--jitter-ms A-B]
"""
import argparse, json, os, random, signal, socket, subprocess, sys, tempfile, time, urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_support import bridge_pids, call, end_process, free_port, studio_env  # noqa: E402

# Reports the Studio needs before its window of clock offset samples is full.
WINDOW_REPORTS = 128


def run(build, args, extra_env, report_ms):
    """One Studio and one fleet; the start spread of each round in ms."""
    tmp = tempfile.mkdtemp(prefix="olv-start-bench-")
    os.makedirs(os.path.join(tmp, "run"), mode=0o700)
    port, udp = free_port(), free_port(socket.SOCK_DGRAM)
    env = studio_env(build, tmp, port, udp, "/nonexistent/tty")
    env.update(extra_env)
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
        sim_args = [os.path.join(build, "headset-sim"), "--studio", base,
                    "--count", str(args.headsets), "--report-ms", str(report_ms),
                    "--clock-offset-ms", ",".join(str(o) for o in offsets),
                    "--clip-s", "3600", "--events", events]
        if args.jitter_ms:
            sim_args += ["--report-jitter-ms", args.jitter_ms]
        sim = subprocess.Popen(sim_args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(sim)
        connected_at = None
        for _ in range(200):
            st = call(base, "GET", "/headsets/status")[1]
            connected = [h for h in st["headsets"].values() if h.get("connected")]
            if len(connected) == args.headsets and all(
                    h.get("quest_system_time_ms") is not None for h in connected):
                connected_at = time.monotonic()
                break
            time.sleep(0.1)
        if args.jitter_ms and connected_at is not None and "OLVANTA_CLOCK_OFFSET_SAMPLES" not in extra_env:
            # Let every headset's window fill before the first start.
            time.sleep(max(0.0, WINDOW_REPORTS * report_ms / 1000.0 + 1.0
                           - (time.monotonic() - connected_at)))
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
        return spreads
    finally:
        for p in reversed(procs):
            end_process(p)
        # The scent bridge outlives the Studio by design: end the one this run's Studio started.
        try:
            for pid in bridge_pids(open(os.path.join(tmp, "studio.out")).read()):
                os.kill(pid, signal.SIGTERM)
        except OSError:
            pass
        subprocess.run(["rm", "-rf", tmp])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--headsets", type=int, default=50)
    ap.add_argument("--offset-ms", type=float, default=5000.0)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--jitter-ms", default="", help="A-B: hold each report back A..B ms")
    ap.add_argument("--report-ms", type=int, default=None,
                    help="status report interval (default 1000, or 500 with --jitter-ms so that "
                         "the window fills in about a minute)")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    if args.report_ms is None:
        args.report_ms = 500 if args.jitter_ms else 1000
    if not args.jitter_ms:
        spreads = run(build, args, {}, args.report_ms)
        load = open("/proc/loadavg").read().split()[:3]
        print("start: %d headsets, clock offsets uniform in +-%g ms, %d rounds (load average %s)"
              % (args.headsets, args.offset_ms, args.rounds, " ".join(load)))
        print("start:   spread of actual start instants per round: %s ms"
              % ", ".join("%.3f" % s for s in spreads))
        worst = max(spreads)
        print("start: worst spread %.3f ms (target <= 2 ms: %s)" % (worst, "met" if worst <= 2.0 else "NOT met"))
        return
    single = run(build, args, {"OLVANTA_CLOCK_OFFSET_SAMPLES": "1"}, args.report_ms)
    window = run(build, args, {}, args.report_ms)
    load = open("/proc/loadavg").read().split()[:3]
    print("start: %d headsets, clock offsets uniform in +-%g ms, reports every %d ms held back "
          "%s ms, %d rounds (load average %s)"
          % (args.headsets, args.offset_ms, args.report_ms, args.jitter_ms, args.rounds,
             " ".join(load)))
    print("start:   offset from the latest report (reference), spread per round: %s ms"
          % ", ".join("%.3f" % s for s in single))
    print("start:   offset from a window of %d reports, spread per round:        %s ms"
          % (WINDOW_REPORTS, ", ".join("%.3f" % s for s in window)))
    worst_single, worst_window = max(single), max(window)
    print("start: worst spread %.3f ms with the window against %.3f ms from the latest report "
          "(ratio %.2f)" % (worst_window, worst_single,
                            worst_window / worst_single if worst_single > 0 else float("nan")))


if __name__ == "__main__":
    main()
