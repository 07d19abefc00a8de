#!/usr/bin/env bash
# Pre-show check for a fleet: POST /program/preflight with 100 connected headsets (each with an
# inventory and a settled clock offset) against a clip with media, chapters and scent cues.
# The reference is GET /headsets/status of the same Studio in the same run: the registry read the
# check starts from, so the ratio says what the check adds.  Target: well under 100 ms.
# BENCH_HEADSETS and BENCH_CALLS change the fleet and the number of timed calls.
set -euo pipefail
build="${1:?build folder}"
tmp="$(mktemp -d)"
studio_pid=""; sim_pid=""
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null || true
  [ -n "$studio_pid" ] && kill "$studio_pid" 2>/dev/null && wait "$studio_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
count="${BENCH_HEADSETS:-100}"
calls="${BENCH_CALLS:-60}"
port=$(free_port)
udp=$(free_port)
mkdir -p "$tmp/run" "$tmp/media" && chmod 700 "$tmp/run"
head -c 2000000 /dev/urandom >"$tmp/media/EN_Show.mp4"
env -u DISPLAY -u WAYLAND_DISPLAY PROGRAMDATA="$tmp/pd" XDG_RUNTIME_DIR="$tmp/run" OLVANTA_HTTP_PORT="$port" \
  OLVANTA_MDNS_INTERFACES=none OLVANTA_SCENT_BRIDGE_EXE="$tmp/no-bridge" OLVANTA_SCENT_UDP_PORT="$udp" \
  "$build/olvanta-studio" >"$tmp/studio.out" 2>&1 &
studio_pid=$!
for _ in $(seq 300); do curl -sf -o /dev/null "http://127.0.0.1:$port/health" && break; sleep 0.05; done

# The clip, and every headset's storage holding its media.
clip=$(python3 - "$port" "$tmp/media/EN_Show.mp4" <<'PY'
import hashlib, json, os, sys, urllib.request
port, media = sys.argv[1], sys.argv[2]
data = open(media, "rb").read()
body = {"display_name": "Bench", "projection": "equirect180", "stereo": "sbs",
        "languages": [{"language": "EN", "source_path": media, "filename": "EN_Show.mp4",
                       "size_bytes": len(data), "sha256": hashlib.sha256(data).hexdigest()}],
        "chapters": [{"name": "A", "time_s": 10.0}, {"name": "B", "time_s": 60.0}],
        "cues": [{"time_s": float(t), "type": "scent", "scent": "Pine", "duration_s": 3} for t in range(5, 300, 10)]}
req = urllib.request.Request(f"http://127.0.0.1:{port}/clips", json.dumps(body).encode(),
                             {"Content-Type": "application/json"})
clip = json.load(urllib.request.urlopen(req))
print(clip["clip_id"], clip["clip_number"])
PY
)
clip_id=${clip% *}; clip_number=${clip#* }
width=${#count}; [ "$width" -lt 2 ] && width=2  # headset-sim's id width
for i in $(seq 1 "$count"); do
  id=$(printf "bench-%0${width}d" "$i")
  mkdir -p "$tmp/storage/$id/$clip_id"
  ln "$tmp/media/EN_Show.mp4" "$tmp/storage/$id/$clip_id/EN.mp4"
done
"$build/headset-sim" --studio "http://127.0.0.1:$port" --count "$count" --id-prefix bench \
  --report-ms 500 --storage "$tmp/storage" >"$tmp/sim.out" 2>&1 &
sim_pid=$!

python3 - "$port" "$clip_number" "$count" "$calls" <<'PY'
import http.client, json, statistics, sys, time
port, number, count, calls = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
def call(method, path, body=None):
    t = time.perf_counter()
    conn.request(method, path, body=body, headers={"Content-Type": "application/json"} if body else {})
    r = conn.getresponse(); data = r.read()
    return (time.perf_counter() - t) * 1000.0, r.status, data
body = json.dumps({"clip_number": number})
deadline = time.time() + 60
while True:  # every headset connected, its inventory in and its offset settled
    _, status, data = call("POST", "/program/preflight", body)
    a = json.loads(data)
    ok = [h for h in a["headsets"] if h["offset_settled"] and h["media"] == "current"]
    if len(a["headsets"]) == count and len(ok) == count: break
    if time.time() > deadline: sys.exit(f"preflight: fleet not ready: {len(a['headsets'])} connected, {len(ok)} settled")
    time.sleep(0.5)
pre, ref = [], []
for _ in range(calls):  # alternating, so both see the same load
    ms, status, _ = call("POST", "/program/preflight", body); assert status == 200; pre.append(ms)
    ms, status, _ = call("GET", "/headsets/status"); assert status == 200; ref.append(ms)
def p(v, q): v = sorted(v); return v[min(len(v) - 1, int(q * len(v)))]
pm, rm = statistics.median(pre), statistics.median(ref)
print(f"preflight: {count} headsets, {a['counts']['cues']} cues, {calls} calls each, alternating")
print(f"preflight: POST /program/preflight p50 {pm:.2f} ms, p95 {p(pre, .95):.2f} ms, max {max(pre):.2f} ms "
      f"vs reference GET /headsets/status p50 {rm:.2f} ms, p95 {p(ref, .95):.2f} ms "
      f"-> {pm / max(rm, 0.001):.2f}x reference (target < 100 ms)")
PY
