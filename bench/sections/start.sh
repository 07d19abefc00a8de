#!/usr/bin/env bash
# Start alignment: 50 simulated headsets with random clock offsets in +-5 s play one clip; the
# spread of the true instants at which they actually started.  Target <= 2 ms on loopback.
# BENCH_START_HEADSETS (default 50) and BENCH_START_ROUNDS (default 3) change the run.
# BENCH_START_JITTER_MS=A-B holds every status report back A..B ms (e.g. 0-40) and compares the
# clock offsets from a window of reports with those from the latest report alone, in one run.
set -euo pipefail
build="${1:?build folder}"
for tool in olvanta-studio headset-sim scent-bridge-sim; do
  [ -x "$build/$tool" ] || { echo "start: $build/$tool is missing"; exit 1; }
done
jitter=()
[ -n "${BENCH_START_JITTER_MS:-}" ] && jitter=(--jitter-ms "$BENCH_START_JITTER_MS")
exec python3 "$(dirname "${BASH_SOURCE[0]}")/../start_alignment.py" "$build" \
  --headsets "${BENCH_START_HEADSETS:-50}" --rounds "${BENCH_START_ROUNDS:-3}" "${jitter[@]}"
