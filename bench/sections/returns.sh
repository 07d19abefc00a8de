#!/usr/bin/env bash
# Back into the show: 100 simulated headsets play a 5-minute show while 10 of them (a simulator
# process each) are killed at random moments and started again with the same id.  How many came
# back, how long each took from relaunch to being back, and the other headsets' sync error while
# it happens against their sync error in the quiet first 30 s of the same show (the reference).
# BENCH_RETURNS_S (default 300), BENCH_RETURNS_HEADSETS (100), BENCH_RETURNS_RESTARTS (10) and
# BENCH_RETURNS_QUIET_S (30) change the run.
set -euo pipefail
build="${1:?build folder}"
for tool in olvanta-studio headset-sim scent-bridge-sim; do
  [ -x "$build/$tool" ] || { echo "returns: $build/$tool is missing"; exit 1; }
done
exec nice -n 5 python3 "$(dirname "${BASH_SOURCE[0]}")/../show_returns.py" "$build" \
  --seconds "${BENCH_RETURNS_S:-300}" \
  --headsets "${BENCH_RETURNS_HEADSETS:-100}" \
  --restarts "${BENCH_RETURNS_RESTARTS:-10}" \
  --quiet-s "${BENCH_RETURNS_QUIET_S:-30}"
