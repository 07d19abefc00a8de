#!/usr/bin/env bash
# The operator pages in Chromium with the planning data (100 simulated headsets x 800 desired
# assets): bytes per second received, main-thread long tasks and the Studio's CPU, idle and during
# a show (Studio page) or a sync (Headsets page), each against the same page reading every answer
# uncompressed and without validators in the same run.  See bench/pages.mjs for the settings.
set -euo pipefail
build="${1:?build folder}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
[ -d "$root/tests/pages/node_modules/playwright-core" ] || { echo "pages: playwright-core is missing (scripts/setup installs it)"; exit 1; }
[ -x "$build/bench/planning_bench" ] || { echo "pages: $build/bench/planning_bench is missing"; exit 1; }
exec node "$root/bench/pages.mjs" "$build"
