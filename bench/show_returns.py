#!/usr/bin/env python3
"""Headsets back into a running show: N simulated headsets play one long show; R of them (each a
simulator process of its own) are killed at random moments and started again with the same id.
Figures: how many came back, the time from reconnecting to being back in the show, and the sync
error of the other headsets while the restarts happen against the same headsets' sync error in
the quiet first part of the same show (the reference), with their drift corrections.

Everything runs on loopback with a temporary data folder.

usage: show_returns.py BUILD_DIR [--headsets 100] [--restarts 10] [--seconds 300]
                       [--quiet-s 30] [--seed 7]
"""
import argparse, json, os, random, signal, sys, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_support import StudioRun, call  # noqa: E402


def percentile(values, q):
    if not values:
        return float("nan")
    s = sorted(values)
    return s[min(len(s) - 1, int(round(q * (len(s) - 1))))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--headsets", type=int, default=100)
    ap.add_argument("--restarts", type=int, default=10)
    ap.add_argument("--seconds", type=float, default=300.0, help="length of the show")
    ap.add_argument("--quiet-s", type=float, default=30.0,
                    help="first part of the show without restarts: the reference")
    ap.add_argument("--seed", type=int, default=7)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    rng = random.Random(args.seed)
    restarts = min(args.restarts, args.headsets)
    others_count = args.headsets - restarts
    # Restarts fall between the quiet part and 30 s before the end (room to come back).
    last = max(args.quiet_s + 1.0, args.seconds - 30.0)

    returning = {}  # id -> process
    sim = os.path.join(build, "headset-sim")
    clip_s = str(int(args.seconds + 60))

    # A restarted player keeps its headset's clock: each keeps its offset across relaunches.
    returning_offsets = [rng.randint(-3000, 3000) for _ in range(restarts)]

    with StudioRun(build, "olv-returns-bench-") as studio:
        base, tmp = studio.base, studio.tmp

        def start_returning(i):
            hid = "r%02d-01" % (i + 1)
            returning[hid] = studio.spawn([
                sim, "--studio", base, "--count", "1", "--id-prefix", "r%02d" % (i + 1),
                "--clip-s", clip_s, "--clock-offset-ms", str(returning_offsets[i]),
                "--events", os.path.join(tmp, "returning.jsonl")])
            return hid

        # The program runs until its one cue at the show's end.
        call(base, "POST", "/config/cartridge", {"scent_cartridge": {"01": "Rose"}})
        status, clip = call(base, "POST", "/clips", {
            "display_name": "Returns", "projection": "equirect360", "stereo": "mono",
            "languages": [{"language": "EN", "source_path": "/media/EN_Returns.mp4",
                           "filename": "EN_Returns.mp4"}],
            "cues": [{"time_s": args.seconds, "type": "scent", "scent": "Rose", "duration_s": 1}]})
        if status != 200:
            sys.exit("returns: could not create the clip: %s %s" % (status, clip))
        number = clip["clip_number"]
        offsets = [rng.randint(-3000, 3000) for _ in range(max(1, others_count))]
        studio.spawn([sim, "--studio", base, "--count", str(others_count), "--clip-s", clip_s,
                      "--clock-offset-ms", ",".join(str(o) for o in offsets)])
        ids = ["r%02d-01" % (i + 1) for i in range(restarts)]
        for i in range(restarts):
            start_returning(i)
        if studio.wait_for_fleet(args.headsets, 60) is None:
            sys.exit("returns: not every headset connected")
        time.sleep(2.0)
        status, answer = call(base, "POST", "/program/play", {"clip_number": number}, timeout=60)
        if status != 200 or not answer.get("ok"):
            sys.exit("returns: play failed: %s %s" % (status, answer))
        show_id = call(base, "GET", "/shows?limit=1")[1]["shows"][0]["show_id"]
        t0 = time.monotonic()

        plan = sorted((rng.uniform(args.quiet_s, last), hid) for hid in ids)
        pending = list(plan)
        killed_at, relaunched_at = {}, {}
        quiet, busy = [], []  # |sync error| of the other headsets, ms
        while True:
            elapsed = time.monotonic() - t0
            st = call(base, "GET", "/program/status")[1]
            if st.get("state") == "idle" or elapsed > args.seconds + 20:
                break
            while pending and pending[0][0] <= elapsed:
                _, hid = pending.pop(0)
                p = returning[hid]
                p.send_signal(signal.SIGKILL)
                p.wait()
                killed_at[hid] = time.time()
                time.sleep(rng.uniform(0.2, 2.0))  # off for a moment, as a headset that restarts
                start_returning(int(hid[1:3]) - 1)
                relaunched_at[hid] = time.time()
            hs = call(base, "GET", "/headsets/status")[1]["headsets"]
            for hid, h in hs.items():
                if hid.startswith("r") or not isinstance(h.get("sync_error_ms"), (int, float)):
                    continue
                (quiet if elapsed < args.quiet_s else busy).append(abs(h["sync_error_ms"]))
            time.sleep(1.0)

        # The Studio's account of each return.
        events = []
        logs = os.path.join(tmp, "programdata", "Olvanta", "logs")
        for day in sorted(os.listdir(logs)):
            path = os.path.join(logs, day, "events.jsonl")
            if os.path.exists(path):
                with open(path) as f:
                    events += [json.loads(line) for line in f if line.strip()]
        back_after = []
        back_ids = set()
        for hid in ids:
            backs = [e["ts"] for e in events if e.get("event") == "headset_return"
                     and e.get("device_id") == hid and e.get("phase") == "back"
                     and e["ts"] >= relaunched_at.get(hid, 1e18)]
            if backs:
                back_ids.add(hid)
                back_after.append(min(backs) - relaunched_at[hid])
        record = call(base, "GET", "/shows/" + show_id)[1]
        other_rows = [h for h in record["headsets"] if not h["headset_id"].startswith("r")]
        corrections = sum(h["drift_corrections"] for h in other_rows)
        failed = sum(h.get("returns_failed", 0) for h in record["headsets"])
        load = open("/proc/loadavg").read().split()[:3]
        print("returns: %d headsets, %d restarted once each at random moments of a %.0f s show "
              "(the first %.0f s quiet), load average %s"
              % (args.headsets, restarts, args.seconds, args.quiet_s, " ".join(load)))
        print("returns: back in the show: %d of %d (failed attempts %d); from relaunch to back "
              "median %.2f s, worst %.2f s"
              % (len(back_ids), restarts, failed, percentile(back_after, 0.5),
                 max(back_after) if back_after else float("nan")))
        q_worst, b_worst = max(quiet or [float("nan")]), max(busy or [float("nan")])
        print("returns: other headsets' |sync error|: quiet part (reference) p50 %.1f ms worst %.1f ms "
              "(%d samples); during the restarts p50 %.1f ms worst %.1f ms (%d samples); ratio of "
              "worst %.2f; their drift corrections %d (bound 500 ms)"
              % (percentile(quiet, 0.5), q_worst, len(quiet), percentile(busy, 0.5), b_worst,
                 len(busy), b_worst / q_worst if q_worst else float("nan"), corrections))
        reasons = sorted("%s: %s" % (e.get("device_id"), e.get("reason")) for e in events
                         if e.get("event") == "headset_return" and e.get("phase") == "failed")
        if reasons:
            print("returns: failed attempts: %s" % ", ".join(reasons))
        if len(back_ids) != restarts:
            sys.exit("returns: not every restarted headset came back: %s"
                     % sorted(set(ids) - back_ids))


if __name__ == "__main__":
    main()
