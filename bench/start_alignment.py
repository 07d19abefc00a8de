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
import argparse, json, os, random, sys, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_support import StudioRun  # noqa: E402

# Reports the Studio needs before its window of clock offset samples is full.
WINDOW_REPORTS = 128


def run(build, args, extra_env, report_ms):
    """One Studio and one fleet; the start spread of each round in ms."""
    with StudioRun(build, "olv-start-bench-", extra_env) as studio:
        status, clip = studio.call("POST", "/clips", {
            "display_name": "Alignment", "projection": "equirect360", "stereo": "mono",
            "languages": [{"language": "EN", "source_path": "/media/EN_Alignment.mp4", "filename": "EN_Alignment.mp4"}],
            "cues": []})
        if status != 200:
            sys.exit("start: could not create the clip: %s %s" % (status, clip))
        number = clip.get("clip_number") or clip.get("clip", {}).get("clip_number")
        rng = random.Random(7)
        offsets = [round(rng.uniform(-args.offset_ms, args.offset_ms)) for _ in range(args.headsets)]
        events = os.path.join(studio.tmp, "events.jsonl")
        sim_args = [os.path.join(build, "headset-sim"), "--studio", studio.base,
                    "--count", str(args.headsets), "--report-ms", str(report_ms),
                    "--clock-offset-ms", ",".join(str(o) for o in offsets),
                    "--clip-s", "3600", "--events", events]
        if args.jitter_ms:
            sim_args += ["--report-jitter-ms", args.jitter_ms]
        studio.spawn(sim_args)
        connected_at = studio.wait_for_fleet(args.headsets, 20)
        if args.jitter_ms and connected_at is not None and "OLVANTA_CLOCK_OFFSET_SAMPLES" not in extra_env:
            # Let every headset's window fill before the first start.
            time.sleep(max(0.0, WINDOW_REPORTS * report_ms / 1000.0 + 1.0
                           - (time.monotonic() - connected_at)))
        spreads = []
        for r in range(args.rounds):
            status, answer = studio.call("POST", "/program/play", {"clip_number": number})
            if status != 200 or not answer.get("ok"):
                sys.exit("start: play failed: %s %s" % (status, answer))
            time.sleep(0.5)
            starts = {}
            with open(events) as f:
                for line in f:
                    e = json.loads(line)
                    if e.get("event") == "started":
                        starts[e["headset"]] = e["ts"]  # the latest start of each headset
            studio.call("POST", "/program/stop")
            if len(starts) != args.headsets:
                sys.exit("start: only %d of %d headsets started" % (len(starts), args.headsets))
            ts = sorted(starts.values())
            spreads.append((ts[-1] - ts[0]) * 1000.0)
            time.sleep(1.0)
        return spreads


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
