#!/usr/bin/env bash
# Endurance: a show loop (play, chapter seeks running and paused, waiting room and back, pause,
# resume, stop or play to the end, repeated) on 50 simulated headsets for BENCH_ENDURANCE_MIN
# minutes (default 30) while 10 further headsets run one content sync after another; the Studio's
# resident memory and open descriptors at the start, after the first cycle, at the peak and at
# the end, and the events lost (every action checked against what each headset and a dashboard
# page must see).  Then a restart with 100 headsets named and given languages through the API:
# POST /shutdown, a new Studio on the same data folder, and the time until all 100 are registered
# again with their names and languages, against the time 100 fresh headsets take to connect.
# BENCH_ENDURANCE_HEADSETS, BENCH_ENDURANCE_SYNC_HEADSETS and BENCH_ENDURANCE_RESTART_HEADSETS
# change the fleets.
set -euo pipefail
build="${1:?build folder}"
for tool in olvanta-studio headset-sim scent-bridge-sim; do
  [ -x "$build/$tool" ] || { echo "endurance: $build/$tool is missing"; exit 1; }
done
exec nice -n 5 python3 "$(dirname "${BASH_SOURCE[0]}")/../endurance.py" "$build" \
  --minutes "${BENCH_ENDURANCE_MIN:-30}" \
  --headsets "${BENCH_ENDURANCE_HEADSETS:-50}" \
  --sync-headsets "${BENCH_ENDURANCE_SYNC_HEADSETS:-10}" \
  --restart-headsets "${BENCH_ENDURANCE_RESTART_HEADSETS:-100}"
