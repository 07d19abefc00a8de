#!/usr/bin/env bash
# Planning cost: the headset overview (GET /headsets/overview) and the sync preview
# (POST /sync/preview) for 100 headsets, 200 clips in 4 languages and every asset assigned to every
# headset (800 desired assets each: 600 current, 100 of another version, 100 missing, 20 more
# installed and no longer required).  Target: under 100 ms per request.
#
# 1. In memory (planning_bench compute): the pure work of one request, and as the reference the
#    live-status answer over the same inventories.
# 2. Through the Studio with a simulated fleet (headset-sim --storage): the median time per
#    request, and as the reference GET /headsets/status on the same fleet in the same run.
#    The first read after a change builds the kept entries; the figures are of the reads after it.
# 3. The event loop while these answers are read: report-to-dashboard latency (p50/p99) of
#    BENCH_PLANNING_PROBES (default 20) further headsets reporting every 100 ms, without reads
#    and while the pages read as they do during a sync (the overview again 250 ms after each
#    answer, the status every 3 s, a preview every 3 s); the reference is the same probe without
#    reads, in the same run.  A page that falls 2048 events behind is closed by the Studio, so
#    "events" below falling short of those sent means the probe's page was dropped.
# BENCH_PLANNING_HEADSETS (default 100) and BENCH_PLANNING_REQUESTS (default 7) change the run.
set -euo pipefail
build="${1:?build folder}"
driver="$build/bench/planning_bench"
count="${BENCH_PLANNING_HEADSETS:-100}"
requests="${BENCH_PLANNING_REQUESTS:-7}"
[ -x "$driver" ] || { echo "planning: $driver is missing (build the olvanta_benchmarks target)"; exit 1; }

tmp="$(mktemp -d)"
studio_pid=""; sim_pid=""; reader_pid=""
cleanup() {
  [ -n "$reader_pid" ] && kill "$reader_pid" 2>/dev/null && wait "$reader_pid" 2>/dev/null || true
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null || true
  [ -n "$studio_pid" ] && kill "$studio_pid" 2>/dev/null && wait "$studio_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

line=$("$driver" compute "$count" 9)
field() { awk -v k="$1" '{ for (i = 1; i <= NF; i++) { split($i, a, "="); if (a[1] == k) print a[2] } }' <<<"$line"; }
awk -v o="$(field overview_ms)" -v p="$(field preview_ms)" -v pt="$(field preview_tree_ms)" \
    -v s="$(field status_ms)" \
    -v st="$(field state_ms)" -v k="$(field kept_overview_ms)" -v a="$(field assets)" \
    -v b="$(field overview_bytes)" -v n="$count" 'BEGIN {
  printf "planning: in memory, %d headsets x %d desired assets (median of 9)\n", n, a
  printf "planning:   overview    %8.1f ms  (state entries %.1f ms, %.1f MB of JSON)  %.2fx status\n", o, st, b / 1e6, o / s
  if (k != "") printf "planning:   overview from kept entries %8.1f ms  %.2fx status\n", k, k / s
  printf "planning:   preview     %8.1f ms  %.2fx status\n", p, p / s
  printf "planning:   preview as a JSON tree %8.1f ms  %.2fx status\n", pt, pt / s
  printf "planning:   status ref  %8.1f ms\n", s
}'

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
port=$(free_port)
mkdir -p "$tmp/pd/Olvanta" "$tmp/storage" "$tmp/run" && chmod 700 "$tmp/run"
"$driver" prepare "$tmp/pd/Olvanta" "$tmp/storage" "$count"
env -u DISPLAY -u WAYLAND_DISPLAY PROGRAMDATA="$tmp/pd" XDG_RUNTIME_DIR="$tmp/run" OLVANTA_HTTP_PORT="$port" \
  OLVANTA_MDNS_INTERFACES=none "$build/olvanta-studio" >"$tmp/studio.out" 2>&1 &
studio_pid=$!
base="http://127.0.0.1:$port"
for _ in $(seq 300); do curl -sf -o /dev/null "$base/health" && break; sleep 0.05; done
"$build/headset-sim" --studio "$base" --count "$count" --storage "$tmp/storage" --report-ms 1000 \
  >"$tmp/sim.out" 2>&1 &
sim_pid=$!
ready=0
for _ in $(seq 600); do
  n=$(curl -sf "$base/headsets/status" | jq '[.headsets[] | select(.inventory != null)] | length' 2>/dev/null || echo 0)
  [ "$n" -ge "$count" ] && { ready=1; break; }
  sleep 0.2
done
[ "$ready" = 1 ] || { echo "planning: the fleet never reported its inventories"; exit 1; }

ids=$(curl -sf "$base/headsets/status" | jq -c '{headset_ids: (.headsets | keys)}')
# Seconds of one request; the answer's size kept in $tmp/size.
timed() {
  curl -sf -o "$tmp/answer" -w '%{time_total}' "$@"
  stat -c %s "$tmp/answer" >"$tmp/size"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# One read of each first, timed on its own: what is built on first use (and again after a change
# to the library or to catalogues every headset has) is not in the medians below.
first_o=$(timed "$base/headsets/overview")
first_p=$(timed -X POST -H 'Content-Type: application/json' -d "$ids" "$base/sync/preview")
first_s=$(timed "$base/headsets/status")
: >"$tmp/overview"; : >"$tmp/preview"; : >"$tmp/status"
for _ in $(seq "$requests"); do
  # Interleaved, so that load from elsewhere on the machine hits each request alike.
  timed "$base/headsets/overview" >>"$tmp/overview"; echo >>"$tmp/overview"; overview_size=$(cat "$tmp/size")
  timed -X POST -H 'Content-Type: application/json' -d "$ids" "$base/sync/preview" >>"$tmp/preview"
  echo >>"$tmp/preview"; preview_size=$(cat "$tmp/size")
  timed "$base/headsets/status" >>"$tmp/status"; echo >>"$tmp/status"; status_size=$(cat "$tmp/size")
done
o=$(median <"$tmp/overview"); p=$(median <"$tmp/preview"); s=$(median <"$tmp/status")
rss_kb=$(awk '/^VmRSS:/ { print $2 }' "/proc/$studio_pid/status")
awk -v o="$o" -v p="$p" -v s="$s" -v os="$overview_size" -v ps="$preview_size" -v ss="$status_size" \
    -v fo="$first_o" -v fp="$first_p" -v fs="$first_s" -v rss="$rss_kb" \
    -v n="$count" -v r="$requests" 'BEGIN {
  printf "planning: through the Studio, %d simulated headsets, median of %d requests each\n", n, r
  printf "planning:   GET /headsets/overview  %8.1f ms  %6.1f MB  %.2fx status  (target < 100 ms)\n", o * 1000, os / 1e6, o / s
  printf "planning:   POST /sync/preview      %8.1f ms  %6.1f MB  %.2fx status  (target < 100 ms)\n", p * 1000, ps / 1e6, p / s
  printf "planning:   GET /headsets/status    %8.1f ms  %6.1f MB  (reference)\n", s * 1000, ss / 1e6
  printf "planning:   first reads: overview %.1f ms, preview %.1f ms, status %.1f ms\n", fo * 1000, fp * 1000, fs * 1000
  printf "planning:   Studio resident memory after the reads: %.0f MB\n", rss / 1024
}'

# 3. Report-to-dashboard latency of other headsets, without and with back-to-back reads.
probes="${BENCH_PLANNING_PROBES:-20}"
probe_seconds="${BENCH_PLANNING_PROBE_S:-8}"
probe() {
  "$build/bench/headsets_fanout_probe" --port "$port" --pid "$studio_pid" --count "$probes" \
    --interval-ms 100 --warmup-s 2 --seconds "$probe_seconds"
}
reads() {
  local last=0
  while :; do
    curl -sf -o /dev/null "$base/headsets/overview"
    echo >>"$tmp/reads"
    if [ $((SECONDS - last)) -ge 3 ]; then
      last=$SECONDS
      curl -sf -o /dev/null "$base/headsets/status"
      curl -sf -o /dev/null -X POST -H 'Content-Type: application/json' -d "$ids" "$base/sync/preview"
    fi
    sleep 0.25
  done
}
quiet=$(probe)
: >"$tmp/reads"
reads & reader_pid=$!
busy=$(probe)
kill "$reader_pid" 2>/dev/null || true; wait "$reader_pid" 2>/dev/null || true; reader_pid=""
cycles=$(wc -l <"$tmp/reads")
jq -rn --argjson q "$quiet" --argjson b "$busy" --arg n "$probes" --arg c "$cycles" '
  "planning: report -> dashboard latency of \($n) other headsets (100 ms reports), paced reads as the pages do",
  "planning:   without reads           p50 \($q.p50_ms * 10 | round / 10) ms  p99 \($q.p99_ms * 10 | round / 10) ms  (\($q.received)/\($q.sent) events)",
  "planning:   during \($c) overview reads  p50 \($b.p50_ms * 10 | round / 10) ms  p99 \($b.p99_ms * 10 | round / 10) ms  (\($b.received)/\($b.sent) events)  p99 \(if $q.p99_ms > 0 then ($b.p99_ms / $q.p99_ms * 100 | round / 100) else "-" end)x without"'
