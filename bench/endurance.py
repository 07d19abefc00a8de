#!/usr/bin/env python3
"""Endurance of the Studio: a show loop on a fleet of simulated headsets for many minutes while a
content sync of further simulated headsets runs the whole time, then a restart of the Studio with
a larger fleet connected.  Everything runs on loopback with a temporary data folder.

Show loop: one clip with chapters and scent cues; each cycle plays it, seeks to a chapter while
running, sends the audience to the waiting room and back, pauses, seeks to a chapter while paused,
resumes, and ends with a stop (odd cycles) or by playing to the end (even cycles, "complete").
Every action is checked against what it must produce, per participating headset in the
simulator's events file and on a dashboard WebSocket listener; anything missing is an event lost.

Content sync: the sync headsets (a language the show clip lacks, so they never take part in the
show) are assigned a catalogue with one large media file and download it at a limited rate; when
a run ends their copies are deleted and, once their next inventory shows it, a new run starts.

Resident memory (VmRSS) and open descriptors of the Studio are sampled throughout: at the start
of the loop, after its first cycle, at the peak and at the end.

Restart: the show and sync fleets are ended, a fleet of --restart-headsets connects (the time it
takes is the reference), every headset is given a label and a language through the API, the
Studio is shut down with POST /shutdown and started again on the same data folder and port, and
the time until every headset is registered again with its label and language is measured.

usage: endurance.py BUILD_DIR [--minutes 30] [--headsets 50] [--sync-headsets 10]
                              [--restart-headsets 100] [--sync-mib 16] [--sync-kbps 4000]
"""
import argparse, base64, hashlib, json, os, pty, random, signal, socket, struct, subprocess
import sys, tempfile, threading, time, urllib.error, urllib.request

SHOW_LANGUAGE = "EN"
SYNC_LANGUAGE = "DE"
CLIP_S = 40                                # length of the show clip on the simulated players
CHAPTERS = [("Intro", 0.0), ("Forest", 12.0), ("Sea", 24.0), ("Finale", 36.0)]
CUES = [(2.0, "Rose"), (14.0, "Pine"), (26.0, "Sea"), (38.0, "Smoke")]
CARTRIDGE = {"01": "Rose", "02": "Pine", "03": "Sea", "04": "Smoke"}
RESTART_LANGUAGES = ["EN", "DE", "FR", "ES", "IT"]
ACTION_TIMEOUT_S = 15.0

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_support import bridge_pids, call, end_process, free_port, studio_env, wait_healthy  # noqa: E402


def log(text):
    print("endurance: " + text, flush=True)


# ---------------------------------------------------------------- the Studio process

class Studio:
    def __init__(self, build, tmp, env, port, name):
        self.build, self.tmp, self.env, self.port = build, tmp, env, port
        self.base = "http://127.0.0.1:%d" % port
        self.out_path = os.path.join(tmp, name + ".out")
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen([os.path.join(self.build, "olvanta-studio")], env=self.env,
                                     stdout=open(self.out_path, "w"), stderr=subprocess.STDOUT)
        return self.proc.pid

    def wait_healthy(self, timeout=30):
        wait_healthy(self.base, self.proc, self.out_path, timeout)

    def output(self):
        try:
            return open(self.out_path, errors="replace").read()
        except OSError:
            return ""

    def bridge_pids(self):
        return bridge_pids(self.output())

    def sample(self):
        """(VmRSS in KiB, open descriptors, descriptors by kind) of the running Studio."""
        pid = self.proc.pid
        rss = 0
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
        kinds = {}
        fd_dir = "/proc/%d/fd" % pid
        for fd in os.listdir(fd_dir):
            try:
                target = os.readlink(os.path.join(fd_dir, fd))
            except OSError:
                continue
            kind = target.split(":", 1)[0] if ":" in target and not target.startswith("/") else (
                "file" if target.startswith("/") else target)
            kinds[kind] = kinds.get(kind, 0) + 1
        return rss, sum(kinds.values()), kinds


class Sampler(threading.Thread):
    """Samples the Studio every second; keeps the peaks."""

    def __init__(self, studio):
        super().__init__(daemon=True)
        self.studio = studio
        self.stop_flag = threading.Event()
        self.peak_rss = 0
        self.peak_fds = 0
        self.samples = 0

    def run(self):
        while not self.stop_flag.wait(1.0):
            try:
                rss, fds, _ = self.studio.sample()
            except OSError:
                continue
            self.peak_rss = max(self.peak_rss, rss)
            self.peak_fds = max(self.peak_fds, fds)
            self.samples += 1


# ---------------------------------------------------------------- dashboard listener

class Dashboard(threading.Thread):
    """A page's WebSocket on /ws/dashboard: keeps every event except the per-report ones, with the
    time it arrived, and answers the server's keep-alive pings as a browser does."""

    QUIET = ("headset_status", "headset_sync", "headset_inventory")

    def __init__(self, port):
        super().__init__(daemon=True)
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET /ws/dashboard HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                           "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
                           % (port, key)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise RuntimeError("the dashboard handshake was refused")
            head += chunk
        status_line = head.split(b"\r\n", 1)[0]
        if b" 101 " not in status_line:
            raise RuntimeError("dashboard handshake answered %r" % status_line)
        self.buf = head.split(b"\r\n\r\n", 1)[1]
        self.sock.settimeout(None)
        self.lock = threading.Lock()
        self.events = []          # (arrival monotonic, event object)
        self.counts = {}          # every event kind, the quiet ones included
        self.closed = None
        self.send_lock = threading.Lock()

    def _read(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("closed")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def _send(self, opcode, payload):
        mask = os.urandom(4)
        header = bytes([0x80 | opcode])
        n = len(payload)
        if n < 126:
            header += bytes([0x80 | n])
        elif n < 65536:
            header += bytes([0x80 | 126]) + struct.pack("!H", n)
        else:
            header += bytes([0x80 | 127]) + struct.pack("!Q", n)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        with self.send_lock:
            self.sock.sendall(header + mask + masked)

    def run(self):
        message = b""
        try:
            while True:
                b0, b1 = self._read(2)
                opcode, fin = b0 & 0x0F, b0 & 0x80
                n = b1 & 0x7F
                if n == 126:
                    n = struct.unpack("!H", self._read(2))[0]
                elif n == 127:
                    n = struct.unpack("!Q", self._read(8))[0]
                mask = self._read(4) if b1 & 0x80 else None
                payload = self._read(n)
                if mask:
                    payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
                if opcode == 0x9:
                    self._send(0xA, payload)
                    continue
                if opcode == 0x8:
                    self.closed = "closed by the Studio"
                    return
                if opcode in (0x1, 0x2, 0x0):
                    message += payload
                    if not fin:
                        continue
                    text, message = message, b""
                    try:
                        event = json.loads(text)
                    except ValueError:
                        continue
                    kind = event.get("event", "?")
                    with self.lock:
                        self.counts[kind] = self.counts.get(kind, 0) + 1
                        if kind not in self.QUIET:
                            self.events.append((time.monotonic(), event))
        except (OSError, EOFError) as e:
            self.closed = str(e)

    def mark(self):
        with self.lock:
            return len(self.events)

    def since(self, mark):
        with self.lock:
            return [e for _, e in self.events[mark:]]

    def close(self):
        try:
            self._send(0x8, struct.pack("!H", 1000))
            self.sock.close()
        except OSError:
            pass


# ---------------------------------------------------------------- simulator events

class SimEvents:
    """Follows a headset-sim events file; every parsed line is kept in order."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.partial = b""
        self.lines = []

    def poll(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except OSError:
            return len(self.lines)
        self.offset += len(data)
        data = self.partial + data
        complete, _, self.partial = data.rpartition(b"\n")
        if complete:
            for line in complete.split(b"\n"):
                try:
                    self.lines.append(json.loads(line))
                except ValueError:
                    pass
        return len(self.lines)

    def mark(self):
        return self.poll()

    def since(self, mark, event, **fields):
        """Headsets with `event` (and matching fields) recorded after the mark."""
        self.poll()
        out = set()
        for e in self.lines[mark:]:
            if e.get("event") != event:
                continue
            if all(e.get(k) == v for k, v in fields.items()):
                out.add(e["headset"])
        return out

    def commands_since(self, mark, name):
        self.poll()
        return [e for e in self.lines[mark:]
                if e.get("event") == "command" and e.get("command", {}).get("command") == name]


def start_fleet(build, tmp, base, prefix, count, extra):
    events = os.path.join(tmp, prefix + "-events.jsonl")
    args = [os.path.join(build, "headset-sim"), "--studio", base, "--count", str(count),
            "--id-prefix", prefix, "--events", events] + extra
    proc = subprocess.Popen(args, stdout=open(os.path.join(tmp, prefix + ".out"), "w"),
                            stderr=subprocess.STDOUT)
    return proc, SimEvents(events)


def fleet_ids(prefix, count):
    width = max(2, len(str(count)))
    return ["%s-%0*d" % (prefix, width, i + 1) for i in range(count)]


def wait_registered(base, ids, timeout, check=None, step=0.1):
    """Seconds until every id is connected (and passes `check`), or None."""
    t0 = time.monotonic()
    want = set(ids)
    while time.monotonic() - t0 < timeout:
        try:
            status, st = call(base, "GET", "/headsets/status", timeout=5)
        except OSError:
            status = 0
        if status == 200:
            hs = st.get("headsets", {})
            ok = {i for i in want if hs.get(i, {}).get("connected") and
                  hs[i].get("quest_system_time_ms") is not None and (check is None or check(i, hs[i]))}
            if ok == want:
                return time.monotonic() - t0
        time.sleep(step)
    return None


# ---------------------------------------------------------------- content sync kept running

class SyncKeeper(threading.Thread):
    """Keeps a content sync running on the sync headsets: a new run once the last has ended and
    the headsets' inventories show their copies gone."""

    def __init__(self, base, ids, storage, clip_id):
        super().__init__(daemon=True)
        self.base, self.ids, self.storage, self.clip_id = base, ids, storage, clip_id
        self.stop_flag = threading.Event()
        self.runs_started = 0
        self.runs_completed = 0
        self.jobs_verified = 0
        self.jobs_failed = []
        self.problems = []
        self.run_id = None
        self.transferring = 0

    def _ready(self):
        status, r = call(self.base, "POST", "/sync/readiness", {"headset_ids": self.ids})
        if status != 200:
            return False
        agg = r.get("aggregate", {})
        return agg.get("ready") == len(self.ids) and agg.get("assets_to_transfer", 0) >= len(self.ids)

    def run(self):
        try:
            self._run()
        except Exception as e:  # reported, never silently ends the keeper
            self.problems.append("sync keeper stopped: %r" % e)

    def _run(self):
        while not self.stop_flag.is_set():
            # Wait until every headset needs the asset again.
            while not self.stop_flag.is_set() and not self._ready():
                self.stop_flag.wait(2.0)
            if self.stop_flag.is_set():
                return
            status, r = call(self.base, "POST", "/sync/start",
                             {"headset_ids": self.ids, "acknowledge_warnings": True})
            if status != 200 or not r.get("run_id"):
                self.problems.append("sync start refused: %s %s" % (status, r))
                self.stop_flag.wait(5.0)
                continue
            self.run_id = r["run_id"]
            self.runs_started += 1
            if len(r.get("started", [])) != len(self.ids):
                self.problems.append("run %s started %d of %d headsets"
                                     % (self.run_id, len(r.get("started", [])), len(self.ids)))
            while not self.stop_flag.is_set():
                status, run = call(self.base, "GET", "/sync/runs/" + self.run_id)
                if status == 200:
                    states = [h.get("state") for h in run.get("headsets", {}).values()]
                    self.transferring = states.count("transferring")
                    if not run.get("active"):
                        break
                self.stop_flag.wait(2.0)
            if self.stop_flag.is_set():
                return
            # Ended: every job verified once the fresh inventories arrive.
            done = None
            until = time.monotonic() + 60
            while time.monotonic() < until and not self.stop_flag.is_set():
                status, done = call(self.base, "GET", "/sync/runs/" + self.run_id)
                if status == 200 and done.get("aggregate", {}).get("verified") == len(self.ids):
                    break
                self.stop_flag.wait(2.0)
            self.runs_completed += 1
            verified = [i for i, h in (done or {}).get("headsets", {}).items() if h.get("verified")]
            self.jobs_verified += len(verified)
            for i, h in (done or {}).get("headsets", {}).items():
                if not h.get("verified"):
                    self.jobs_failed.append((self.run_id, i, h.get("state"), h.get("error")))
            # Their copies go; the next inventory each headset reports shows it needs the asset.
            for i in self.ids:
                subprocess.run(["rm", "-rf", os.path.join(self.storage, i, self.clip_id)])


# ---------------------------------------------------------------- the show loop

class Ledger:
    """What every action should have produced and what arrived."""

    def __init__(self):
        self.rows = {}   # action → [done, sim expected, sim lost, dashboard expected, dashboard lost]
        self.details = []
        self.refused = []

    def add(self, action, sim_expected, sim_missing, dash_expected, dash_missing, cycle):
        row = self.rows.setdefault(action, [0, 0, 0, 0, 0])
        row[0] += 1
        row[1] += sim_expected
        row[2] += len(sim_missing)
        row[3] += dash_expected
        row[4] += dash_missing
        if sim_missing or dash_missing:
            self.details.append("cycle %d %s: headsets without it: %s; dashboard events missing: %d"
                                % (cycle, action, ",".join(sorted(sim_missing)) or "none", dash_missing))

    def lost(self):
        return sum(r[2] + r[4] for r in self.rows.values())

    def expected(self):
        return sum(r[1] + r[3] for r in self.rows.values())


class Show:
    def __init__(self, base, sims, dash, ids, clip_number, ledger):
        self.base, self.sims, self.dash, self.ids = base, sims, dash, set(ids)
        self.clip_number, self.ledger = clip_number, ledger
        self.cycle = 0

    def act(self, name, method, path, body, sim_event, dash_match, sim_fields=None,
            from_answer=None):
        """Posts one action and waits for what it must produce: `sim_event` from every show
        headset and one dashboard event for which dash_match(event, answer) holds."""
        sim_mark, dash_mark = self.sims.mark(), self.dash.mark()
        status, answer = call(self.base, method, path, body)
        if status != 200 or (isinstance(answer, dict) and answer.get("ok") is False):
            self.ledger.refused.append("cycle %d %s: %s %s" % (self.cycle, name, status, answer))
        fields = dict(sim_fields or {})
        if from_answer:
            fields.update(from_answer(answer))
        until = time.monotonic() + ACTION_TIMEOUT_S
        while True:
            got = self.sims.since(sim_mark, sim_event, **fields)
            dash_ok = any(dash_match(e, answer) for e in self.dash.since(dash_mark))
            if (self.ids <= got and dash_ok) or time.monotonic() > until:
                break
            time.sleep(0.05)
        self.ledger.add(name, len(self.ids), self.ids - got, 1, 0 if dash_ok else 1, self.cycle)
        return answer

    def hold(self, seconds):
        time.sleep(seconds)

    def one_cycle(self, to_the_end):
        self.cycle += 1
        ev = lambda kind: (lambda e, a: e.get("event") == kind)
        seek_event = lambda phase: (lambda e, a: e.get("event") == "seek" and e.get("phase") == phase
                                    and (a or {}).get("seek") is not None
                                    and e.get("seek_id") == a["seek"].get("seek_id"))
        seek_id = lambda a: {"seek_id": ((a or {}).get("seek") or {}).get("seek_id")}

        # Play: prepare, 3 s of buffering, a common start.
        dash_mark = self.dash.mark()
        answer = self.act("play", "POST", "/program/play", {"clip_number": self.clip_number},
                          "started", ev("play"))
        preparing = any(e.get("event") == "preparing" for e in self.dash.since(dash_mark))
        self.ledger.add("play: preparing event", 0, set(), 1, 0 if preparing else 1, self.cycle)
        skipped = {s.get("headset_id") for s in (answer or {}).get("skipped", [])}
        if skipped & self.ids:
            self.ledger.details.append("cycle %d: show headsets skipped at the start: %s"
                                       % (self.cycle, sorted(skipped & self.ids)))
        self.hold(3.0)
        # A chapter seek while running: everyone prepares, then resumes together.
        self.act("seek (running)", "POST", "/program/seek", {"time_s": CHAPTERS[1][1]},
                 "seek_resumed", seek_event("started"), from_answer=seek_id)
        self.hold(3.0)
        self.act("waiting room hold", "POST", "/program/waiting-room/hold", None,
                 "waiting_room_hold", ev("waiting_room_hold"))
        self.hold(1.5)
        self.act("waiting room return", "POST", "/program/waiting-room/resume", None,
                 "waiting_room_resume", ev("waiting_room_resume"))
        self.hold(1.5)
        self.act("pause", "POST", "/program/toggle", {"clip_number": self.clip_number},
                 "paused", ev("paused"))
        self.hold(1.0)
        # A chapter seek while paused: everyone jumps and stays paused.
        self.act("seek (paused)", "POST", "/program/seek", {"time_s": CHAPTERS[2][1]},
                 "seeked", seek_event("paused"), from_answer=seek_id)
        self.hold(1.0)
        self.act("resume", "POST", "/program/toggle", {"clip_number": self.clip_number},
                 "resumed", ev("running"))
        self.hold(3.0)
        if not to_the_end:
            self.act("stop", "POST", "/program/stop", None, "stopped", ev("stop"))
            self.hold(1.0)
            return 3
        # To the last chapter and on to the end: every headset finishes, the program completes.
        sim_mark, dash_mark = self.sims.mark(), self.dash.mark()
        self.act("seek to the last chapter", "POST", "/program/seek", {"time_s": CHAPTERS[3][1]},
                 "seek_resumed", seek_event("started"), from_answer=seek_id)
        until = time.monotonic() + (CLIP_S - CHAPTERS[3][1]) + ACTION_TIMEOUT_S
        while True:
            got = self.sims.since(sim_mark, "finished")
            complete = any(e.get("event") == "complete" for e in self.dash.since(dash_mark))
            if (self.ids <= got and complete) or time.monotonic() > until:
                break
            time.sleep(0.05)
        self.ledger.add("play to the end", len(self.ids), self.ids - got, 1,
                        0 if complete else 1, self.cycle)
        self.hold(1.0)
        return 4


# ---------------------------------------------------------------- the run

def kib(v):
    return "%.1f MiB" % (v / 1024.0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--minutes", type=float, default=30.0)
    ap.add_argument("--headsets", type=int, default=50)
    ap.add_argument("--sync-headsets", type=int, default=10)
    ap.add_argument("--restart-headsets", type=int, default=100)
    ap.add_argument("--sync-mib", type=int, default=16)
    ap.add_argument("--sync-kbps", type=int, default=4000)
    args = ap.parse_args()
    build = os.path.abspath(args.build)

    tmp = tempfile.mkdtemp(prefix="olv-endurance-")
    os.makedirs(os.path.join(tmp, "run"), mode=0o700)
    os.makedirs(os.path.join(tmp, "media"))
    port, udp = free_port(), free_port(socket.SOCK_DGRAM)
    master, slave = pty.openpty()  # the dongle's serial port
    env = studio_env(build, tmp, port, udp, os.ttyname(slave))
    env["SCENT_BRIDGE_SIM_RECORD"] = os.path.join(tmp, "datagrams.jsonl")
    # The demo clip is not seeded: the clips here are the run's own.
    cfg = os.path.join(tmp, "programdata", "Olvanta", "config")
    os.makedirs(cfg)
    with open(os.path.join(cfg, "demo_seed.json"), "w") as f:
        json.dump({"clip_id": "dc9e7791-5334-4af9-932b-099876938c79"}, f)

    procs = []
    studios = []
    dash = None
    keeper = None
    sampler = None
    try:
        studio = Studio(build, tmp, env, port, "studio")
        studios.append(studio)
        studio.start()
        studio.wait_healthy()
        base = studio.base

        # ---- content: the show clip, the sync media and its catalogue
        show_media = os.path.join(tmp, "media", "EN_Show.mp4")
        with open(show_media, "wb") as f:
            f.write(b"v" * 1000)
        status, r = call(base, "POST", "/config/cartridge", {"scent_cartridge": CARTRIDGE})
        if status != 200:
            sys.exit("endurance: cartridge refused: %s %s" % (status, r))
        status, clip = call(base, "POST", "/clips", {
            "display_name": "Endurance show", "projection": "equirect360", "stereo": "mono",
            "languages": [{"language": SHOW_LANGUAGE, "source_path": show_media,
                           "filename": "EN_Show.mp4"}],
            "chapters": [{"name": n, "time_s": t} for n, t in CHAPTERS],
            "cues": [{"time_s": t, "type": "scent", "scent": s, "duration_s": 1} for t, s in CUES]})
        if status != 200:
            sys.exit("endurance: could not create the show clip: %s %s" % (status, clip))
        clip_number = clip["clip_number"]

        sync_media = os.path.join(tmp, "media", "DE_Sync.mp4")
        rng = random.Random(11)
        digest = hashlib.sha256()
        with open(sync_media, "wb") as f:
            block = bytes(rng.getrandbits(8) for _ in range(1 << 16))
            for i in range(args.sync_mib * 16):
                piece = block[i % 251:] + block[:i % 251]
                f.write(piece)
                digest.update(piece)
        size = args.sync_mib * (1 << 20)
        status, sync_clip = call(base, "POST", "/clips", {
            "display_name": "Endurance sync", "projection": "equirect360", "stereo": "mono",
            "languages": [{"language": SYNC_LANGUAGE, "source_path": sync_media,
                           "filename": "DE_Sync.mp4", "size_bytes": size,
                           "sha256": digest.hexdigest()}],
            "cues": []})
        if status != 200:
            sys.exit("endurance: could not create the sync clip: %s %s" % (status, sync_clip))
        status, catalogue = call(base, "POST", "/catalogues",
                                 {"name": "Endurance", "clips": {sync_clip["clip_id"]: [SYNC_LANGUAGE]}})
        if status not in (200, 201):
            sys.exit("endurance: could not create the catalogue: %s %s" % (status, catalogue))
        sync_ids = fleet_ids("sync", args.sync_headsets)
        show_ids = fleet_ids("show", args.headsets)
        status, r = call(base, "POST", "/headsets/assignments",
                         {"headset_ids": sync_ids, "add": [catalogue["catalogue_id"]]})
        if status != 200:
            sys.exit("endurance: could not assign the catalogue: %s %s" % (status, r))

        # ---- the fleets and the dashboard page
        dash = Dashboard(port)
        dash.start()
        show_proc, show_events = start_fleet(build, tmp, base, "show", args.headsets,
                                             ["--report-ms", "1000", "--buffer-ms", "300",
                                              "--clip-s", str(CLIP_S), "--language", SHOW_LANGUAGE])
        procs.append(show_proc)
        storage = os.path.join(tmp, "storage")
        sync_proc, sync_events = start_fleet(build, tmp, base, "sync", args.sync_headsets,
                                             ["--report-ms", "500", "--language", SYNC_LANGUAGE,
                                              "--storage", storage,
                                              "--rate-kbps", str(args.sync_kbps)])
        procs.append(sync_proc)
        if wait_registered(base, show_ids + sync_ids, 60) is None:
            sys.exit("endurance: the fleets did not all connect")
        for i in sync_ids:
            call(base, "POST", "/headset-config/headset",
                 {"hostname": i, "label": i, "language": SYNC_LANGUAGE})

        keeper = SyncKeeper(base, sync_ids, storage, sync_clip["clip_id"])
        keeper.start()
        until = time.monotonic() + 60
        while keeper.runs_started == 0 and time.monotonic() < until:
            time.sleep(0.5)
        if keeper.runs_started == 0:
            sys.exit("endurance: no sync run could start: %s" % keeper.problems)

        # ---- the show loop
        sampler = Sampler(studio)
        rss0, fds0, kinds0 = studio.sample()
        sampler.peak_rss, sampler.peak_fds = rss0, fds0
        sampler.start()
        ledger = Ledger()
        show = Show(base, show_events, dash, show_ids, clip_number, ledger)
        dash_mark = dash.mark()
        bridge_mark = 0
        expected_cues = 0
        disconnect_mark = show_events.mark()
        sync_disconnect_mark = sync_events.mark()
        loop_start = time.monotonic()
        deadline = loop_start + args.minutes * 60.0
        rss1 = fds1 = rss_half = fds_half = None
        while time.monotonic() < deadline or show.cycle == 0:
            expected_cues += show.one_cycle(to_the_end=show.cycle % 2 == 1)
            if show.cycle == 1:
                rss1, fds1, _ = studio.sample()
            if rss_half is None and time.monotonic() - loop_start >= args.minutes * 30.0:
                rss_half, fds_half, _ = studio.sample()
            if show.cycle % 5 == 0:
                rss, fds, _ = studio.sample()
                log("cycle %d, %.1f min: VmRSS %s, %d descriptors, events lost so far %d, "
                    "sync runs ended %d" % (show.cycle, (time.monotonic() - loop_start) / 60,
                                            kib(rss), fds, ledger.lost(), keeper.runs_completed))
        loop_s = time.monotonic() - loop_start
        time.sleep(1.0)
        rss2, fds2, kinds2 = studio.sample()
        sampler.stop_flag.set()
        sampler.join()
        sync_transferring_end = keeper.transferring
        keeper.stop_flag.set()
        keeper.join(timeout=30)

        scent_dash = sum(1 for e in dash.since(dash_mark) if e.get("event") == "scent")
        try:
            bridge = [json.loads(l) for l in open(env["SCENT_BRIDGE_SIM_RECORD"])]
        except (OSError, ValueError):
            bridge = []
        scent_bridge = sum(1 for d in bridge if d.get("text", "").startswith("play"))
        show_drops = len([h for h in show_events.since(disconnect_mark, "disconnected")])
        sync_drops = sync_events.since(sync_disconnect_mark, "disconnected")
        dash_counts = dict(dash.counts)

        load = open("/proc/loadavg").read().split()[:3]
        log("%d show headsets (report every 1 s), %d sync headsets (%d MiB each at %d kbit/s, "
            "2 at a time), 1 dashboard page; %.1f min show loop, %d cycles (load average %s)"
            % (args.headsets, args.sync_headsets, args.sync_mib, args.sync_kbps,
               loop_s / 60, show.cycle, " ".join(load)))
        if rss_half is None:
            rss_half, fds_half = rss2, fds2
        log("  resident memory (VmRSS): start %s, after cycle 1 %s, half-way %s, peak %s, end %s"
            % (kib(rss0), kib(rss1), kib(rss_half), kib(sampler.peak_rss), kib(rss2)))
        log("    -> end/start %.2fx, end/after cycle 1 %.2fx, growth in the second half %s "
            "against %s in the first (reference: start)"
            % (rss2 / rss0, rss2 / rss1, kib(rss2 - rss_half), kib(rss_half - rss0)))
        log("  open descriptors: start %d, after cycle 1 %d, half-way %d, peak %d, end %d -> "
            "end/start %.2fx" % (fds0, fds1, fds_half, sampler.peak_fds, fds2, fds2 / fds0))
        log("    start by kind %s; end by kind %s (sync downloads in flight: %d)"
            % (json.dumps(kinds0, sort_keys=True), json.dumps(kinds2, sort_keys=True),
               sync_transferring_end))
        log("  actions and what each must produce (count, per-headset events expected/lost, "
            "dashboard events expected/lost):")
        for action, (n, se, sl, de, dl) in ledger.rows.items():
            log("    %-26s x%-4d headset events %6d lost %d; dashboard events %4d lost %d"
                % (action, n, se, sl, de, dl))
        log("  scent cues due %d: %d scent events on the dashboard, %d play datagrams at the bridge"
            % (expected_cues, scent_dash, scent_bridge))
        lost = ledger.lost() + max(0, expected_cues - scent_dash) + max(0, expected_cues - scent_bridge)
        log("  dashboard events received: %s" % json.dumps(dash_counts, sort_keys=True))
        log("  disconnects during the loop: show headsets %d, sync headsets %d; dashboard page %s"
            % (show_drops, len(sync_drops), "closed: " + dash.closed if dash.closed else "open"))
        log("  content sync: %d runs started, %d ended, %d of %d jobs verified by inventory%s"
            % (keeper.runs_started, keeper.runs_completed, keeper.jobs_verified,
               keeper.runs_completed * args.sync_headsets,
               ("; " + "; ".join(keeper.problems)) if keeper.problems else ""))
        for j in keeper.jobs_failed[:10]:
            log("    not verified: run %s %s state %s error %s" % j)
        if ledger.refused:
            log("  refused actions: %d" % len(ledger.refused))
            for line in ledger.refused[:10]:
                log("    " + line)
        for line in ledger.details[:20]:
            log("    " + line)
        log("events lost: %d of %d expected (target: none)%s"
            % (lost, ledger.expected() + 2 * expected_cues,
               "" if lost == 0 else " -- NOT met"))

        # ---- the restart
        call(base, "POST", "/program/stop")
        if keeper.run_id:
            call(base, "POST", "/sync/runs/%s/cancel" % keeper.run_id)
        for p in (show_proc, sync_proc):
            end_process(p)
        dash.close()
        n = args.restart_headsets
        venue_ids = fleet_ids("venue", n)
        t0 = time.monotonic()
        venue_proc, venue_events = start_fleet(build, tmp, base, "venue", n, ["--report-ms", "1000"])
        procs.append(venue_proc)
        cold = wait_registered(base, venue_ids, 120)
        if cold is None:
            sys.exit("endurance: %d headsets did not connect" % n)
        cold = time.monotonic() - t0
        names = {i: "Seat %03d" % (k + 1) for k, i in enumerate(venue_ids)}
        langs = {i: RESTART_LANGUAGES[k % len(RESTART_LANGUAGES)] for k, i in enumerate(venue_ids)}
        for i in venue_ids:
            status, r = call(base, "POST", "/headset-config/headset",
                             {"hostname": i, "label": names[i], "language": langs[i]})
            if status != 200:
                sys.exit("endurance: naming %s refused: %s %s" % (i, status, r))
        named = lambda i, h: h.get("label") == names[i] and h.get("language") == langs[i]
        if wait_registered(base, venue_ids, 30, named) is None:
            sys.exit("endurance: the names and languages did not take")
        time.sleep(2.0)
        mark = venue_events.mark()
        t_request = time.monotonic()
        status, r = call(base, "POST", "/shutdown")
        if status != 200:
            sys.exit("endurance: shutdown refused: %s %s" % (status, r))
        try:
            studio.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            sys.exit("endurance: the Studio did not exit within 30 s of /shutdown")
        t_exit = time.monotonic()
        exit_code = studio.proc.returncode
        wall_exit = time.time()
        studio2 = Studio(build, tmp, env, port, "studio-restarted")
        studios.append(studio2)
        t_spawn = time.monotonic()
        studio2.start()
        studio2.wait_healthy()
        t_health = time.monotonic()
        back = wait_registered(base, venue_ids, 120, named, step=0.05)
        t_back = time.monotonic()
        reconnected = venue_events.since(mark, "connected")
        # What each headset heard after reconnecting: its name and language again.
        configured = {e["headset"] for e in venue_events.commands_since(mark, "config")
                      if e["ts"] >= wall_exit and e["command"].get("name") == names.get(e["headset"])
                      and e["command"].get("language") == langs.get(e["headset"])}
        missing = []
        if back is None:
            status, st = call(base, "GET", "/headsets/status")
            hs = st.get("headsets", {}) if status == 200 else {}
            missing = [i for i in venue_ids if not (hs.get(i, {}).get("connected") and named(i, hs.get(i, {})))]
        log("restart: %d headsets connected, each given a label and a language through the API; "
            "POST /shutdown, then a new Studio on the same data folder and port (load average %s)"
            % (n, " ".join(open("/proc/loadavg").read().split()[:3])))
        log("  shutdown request to process exit %.2f s (exit status %s); new process to /health %.2f s"
            % (t_exit - t_request, exit_code, t_health - t_spawn))
        if back is None:
            log("  NOT all headsets came back within 120 s: %d missing (%s)"
                % (len(missing), ",".join(missing[:10])))
        else:
            log("  all %d registered again with their labels and languages %.2f s after the new "
                "process started (%.2f s after the shutdown request)"
                % (n, t_back - t_spawn, t_back - t_request))
            log("  reference: %d fresh headsets connecting to a running Studio took %.2f s -> "
                "%.2fx reference" % (n, cold, (t_back - t_spawn) / cold))
        log("  headsets that reconnected by themselves: %d of %d; sent their label and language "
            "again: %d of %d" % (len(reconnected), n, len(configured), n))
        call(studio2.base, "POST", "/program/stop")
    finally:
        if sampler:
            sampler.stop_flag.set()
        if keeper:
            keeper.stop_flag.set()
        if dash:
            dash.close()
        for p in reversed(procs):
            end_process(p)
        for s in reversed(studios):
            if s.proc is not None:
                end_process(s.proc)
        # The scent bridge outlives the Studio by design: end the ones these Studios started.
        for s in studios:
            for pid in s.bridge_pids():
                try:
                    if os.readlink("/proc/%d/exe" % pid) == env["OLVANTA_SCENT_BRIDGE_EXE"]:
                        os.kill(pid, signal.SIGTERM)
                except OSError:
                    pass
        os.close(master)
        os.close(slave)
        if os.environ.get("BENCH_KEEP_TMP"):
            log("kept " + tmp)
        else:
            subprocess.run(["rm", "-rf", tmp])


if __name__ == "__main__":
    main()
