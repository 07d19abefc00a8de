#!/usr/bin/env bash
# Cue timing: a timeline of 100 scent cues over 60 s played by the program scheduler to the scent
# bridge simulator; lateness of each datagram's arrival against its due time (both on
# CLOCK_MONOTONIC) as p50/p99/max.  The reference, in the same run, is the same timeline with the
# scheduler waking on a plain 50 ms tick.  Target: p99 <= 2 ms.
# BENCH_CUES_SECONDS (default 60) and BENCH_CUES_COUNT (default 100) shorten the run.
set -euo pipefail
build="${1:?build folder}"
driver="$build/bench/cue_timing_bench"
sim="$build/scent-bridge-sim"
seconds="${BENCH_CUES_SECONDS:-60}"
count="${BENCH_CUES_COUNT:-100}"
[ -x "$driver" ] || { echo "cues: $driver is missing (build the olvanta_benchmarks target)"; exit 1; }
[ -x "$sim" ] || { echo "cues: $sim is missing (build the scent-bridge-sim target)"; exit 1; }

tmp="$(mktemp -d)"
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }

# One run of the timeline in a mode against a fresh simulator; prints the driver's figures.
run_mode() {
  local mode="$1" port record
  port=$(free_port)
  record="$tmp/$mode.jsonl"
  : >"$record"
  "$sim" --host 127.0.0.1 --port "$port" --record "$record" &
  sim_pid=$!
  for _ in $(seq 100); do
    python3 -c "import socket,sys; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(('127.0.0.1',$port))" 2>/dev/null || break
    sleep 0.02
  done
  "$driver" --port "$port" --record "$record" --mode "$mode" --duration-s "$seconds" --cues "$count" \
    >"$tmp/$mode.out" 2>"$tmp/$mode.err" || { cat "$tmp/$mode.out" "$tmp/$mode.err" >&2; return 1; }
  kill "$sim_pid"; wait "$sim_pid" 2>/dev/null || true; sim_pid=""
  cat "$tmp/$mode.out"
}

precise=$(run_mode precise)
tick=$(run_mode tick)
field() { sed -n "s/.* $2=\([^ ]*\).*/\1/p" <<<"$1"; }

load=$(cut -d' ' -f1-3 /proc/loadavg)
awk -v n="$count" -v s="$seconds" -v load="$load" \
    -v p50="$(field "$precise" p50_ms)" -v p99="$(field "$precise" p99_ms)" -v mx="$(field "$precise" max_ms)" -v mn="$(field "$precise" min_ms)" \
    -v r50="$(field "$tick" p50_ms)" -v r99="$(field "$tick" p99_ms)" -v rmx="$(field "$tick" max_ms)" -v rmn="$(field "$tick" min_ms)" \
    -v h50="$(field "$precise" handover_p50_ms)" -v h99="$(field "$precise" handover_p99_ms)" -v hmx="$(field "$precise" handover_max_ms)" 'BEGIN {
  printf "cues: %d cues over %g s to scent-bridge-sim on loopback; lateness of arrival against due time (load average %s)\n", n, s, load
  printf "cues:   scheduler (deadline + spin)  p50 %7.3f ms  p99 %7.3f ms  max %7.3f ms  (min %.3f ms)\n", p50, p99, mx, mn
  printf "cues:     of which handed to the sender  p50 %7.3f ms  p99 %7.3f ms  max %7.3f ms (the rest is delivery to the socket, stamped by the kernel on arrival)\n", h50, h99, hmx
  printf "cues:   reference (plain 50 ms tick) p50 %7.3f ms  p99 %7.3f ms  max %7.3f ms  (min %.3f ms)\n", r50, r99, rmx, rmn
  printf "cues: p99 %.3f ms (target <= 2 ms: %s); the reference p99 is %.0fx the scheduler'"'"'s\n", p99, (p99 <= 2.0 ? "met" : "NOT met"), (p99 > 0 ? r99 / p99 : 0)
}'
