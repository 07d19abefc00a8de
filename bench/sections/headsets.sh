#!/usr/bin/env bash
# Headset fan-out: 100 headsets each reporting every 100 ms while one dashboard page listens.
# Report-to-dashboard latency (p50/p99) and the server's CPU share, for the Studio and for a
# minimal Beast broadcast server measured the same way in the same run.
# BENCH_HEADSETS, BENCH_REPORT_MS, BENCH_SECONDS and BENCH_ROUNDS change the load and the length.
set -euo pipefail
build="${1:?build folder}"
tmp="$(mktemp -d)"
studio_pid=""; ref_pid=""
cleanup() {
  [ -n "$studio_pid" ] && kill "$studio_pid" 2>/dev/null && wait "$studio_pid" 2>/dev/null || true
  [ -n "$ref_pid" ] && kill "$ref_pid" 2>/dev/null && wait "$ref_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
count="${BENCH_HEADSETS:-100}"
interval="${BENCH_REPORT_MS:-100}"
seconds="${BENCH_SECONDS:-10}"
probe() { "$build/bench/headsets_fanout_probe" --port "$1" --pid "$2" --count "$count" --interval-ms "$interval" --warmup-s 3 --seconds "$seconds"; }

rounds="${BENCH_ROUNDS:-3}"

# Both servers run side by side; the probe alternates between them, so both see the same load
# from the rest of the machine.  Each figure is the median over the rounds.
port=$(free_port)
mkdir -p "$tmp/run" && chmod 700 "$tmp/run"
env -u DISPLAY -u WAYLAND_DISPLAY PROGRAMDATA="$tmp/pd" XDG_RUNTIME_DIR="$tmp/run" OLVANTA_HTTP_PORT="$port" \
  OLVANTA_MDNS_INTERFACES=none "$build/olvanta-studio" >"$tmp/studio.out" 2>&1 &
studio_pid=$!
for _ in $(seq 300); do curl -sf -o /dev/null "http://127.0.0.1:$port/health" && break; sleep 0.05; done
rport=$(free_port)
"$build/bench/headsets_reference_server" "$rport" >"$tmp/ref.out" 2>&1 &
ref_pid=$!
for _ in $(seq 100); do grep -q ready "$tmp/ref.out" 2>/dev/null && break; sleep 0.05; done

: >"$tmp/studio.jsonl"; : >"$tmp/ref.jsonl"
for _ in $(seq "$rounds"); do
  probe "$port" "$studio_pid" >>"$tmp/studio.jsonl"
  probe "$rport" "$ref_pid" >>"$tmp/ref.jsonl"
done

median() {  # median of a field over the rounds of one file
  python3 -c 'import json,statistics,sys; print(statistics.median(json.loads(l)[sys.argv[2]] for l in open(sys.argv[1])))' "$1" "$2"
}
total() {
  python3 -c 'import json,sys; print(sum(json.loads(l)[sys.argv[2]] for l in open(sys.argv[1])))' "$1" "$2"
}
s50=$(median "$tmp/studio.jsonl" p50_ms); s99=$(median "$tmp/studio.jsonl" p99_ms); scpu=$(median "$tmp/studio.jsonl" cpu_pct)
r50=$(median "$tmp/ref.jsonl" p50_ms); r99=$(median "$tmp/ref.jsonl" p99_ms); rcpu=$(median "$tmp/ref.jsonl" cpu_pct)
srecv=$(total "$tmp/studio.jsonl" received); ssent=$(total "$tmp/studio.jsonl" sent)
rrecv=$(total "$tmp/ref.jsonl" received); rsent=$(total "$tmp/ref.jsonl" sent)
fmt() { awk -v v="$1" 'BEGIN { printf "%.2f", v }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b <= 0) b = 0.001; printf "%.2f", a / b }'; }
echo "headsets: $count headsets x 1 report/${interval} ms, 1 dashboard page, ${rounds} alternating rounds of ${seconds} s, medians"
echo "headsets: report-to-dashboard p50 $(fmt "$s50") ms, p99 $(fmt "$s99") ms vs reference p50 $(fmt "$r50") ms, p99 $(fmt "$r99") ms -> p99 $(ratio "$s99" "$r99")x reference (target p99 < 5 ms and <= 1.5x)"
echo "headsets: delivered $srecv of $ssent reports (reference $rrecv of $rsent)"
echo "headsets: server CPU $(fmt "$scpu")% of one core vs reference $(fmt "$rcpu")% -> $(ratio "$scpu" "$rcpu")x reference"
