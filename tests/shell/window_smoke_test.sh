#!/usr/bin/env bash
# Window smoke test: the Studio opens its window on the Studio page; the window's web engine plays
# the demo clip's reference video (H.264 in MP4) as the Studio serves it; the window's close button
# asks the page to confirm the shutdown (once for two quick presses) instead of closing; the page
# reports back that its confirmation is shown.
#
#   window_smoke_test.sh <build folder holding olvanta-studio> <x_close> <video_probe>
#
# Runs itself under its own virtual X server (xvfb-run -a), never on the caller's display.
set -uo pipefail

if [[ -z "${OLV_SMOKE_UNDER_XVFB:-}" ]]; then
  if ! command -v xvfb-run > /dev/null; then
    echo "FAIL: xvfb-run is not installed"
    exit 1
  fi
  OLV_SMOKE_UNDER_XVFB=1 exec xvfb-run -a -s "-screen 0 1600x1000x24" "$0" "$@"
fi

build=${1:?usage: window_smoke_test.sh <build folder> <x_close> <video_probe>}
x_close=${2:?usage: window_smoke_test.sh <build folder> <x_close> <video_probe>}
video_probe=${3:?usage: window_smoke_test.sh <build folder> <x_close> <video_probe>}
studio="$build/olvanta-studio"
title="Olvanta Studio"

failures=0
pass() { echo "PASS: $*"; }
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/olv-window-smoke.XXXXXX")
pid=""

# The Studio is this script's child, so once it exits it stays a zombie until reaped: test the
# process state, not just the pid.
is_running() {
  local state
  state=$(ps -o stat= -p "$1" 2> /dev/null) || return 1
  [[ $state != Z* ]]
}

# shellcheck disable=SC2317  # run by the EXIT trap
cleanup() {
  if [[ -n "$pid" ]] && is_running "$pid"; then
    echo "note: the Studio (pid $pid) is still running; killing it"
    kill -9 "$pid" 2> /dev/null
    { wait "$pid"; } 2> /dev/null
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

finish() {
  if ((failures > 0)); then
    echo "--- Studio output (last 60 lines)"
    tail -n 60 "$tmp/stdout.log" 2> /dev/null
    echo "FAIL: window smoke test ($failures failure(s))"
    exit 1
  fi
  echo "PASS: window smoke test"
  exit 0
}

free_port() {
  if command -v python3 > /dev/null; then
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
    return
  fi
  local port
  for _ in $(seq 1 50); do
    port=$((20000 + RANDOM % 12000))
    if ! (exec 3<> "/dev/tcp/127.0.0.1/$port") 2> /dev/null; then
      echo "$port"
      return
    fi
  done
  return 1
}

# How often a message occurs in the Studio's log: the day's server.log (every day folder, in case
# the run crosses midnight) and the captured console output carry the same lines, so take the
# larger count rather than the sum.
count_in_logs() {
  local in_stdout in_server
  in_stdout=$(grep -cF -- "$1" "$tmp/stdout.log" 2> /dev/null)
  in_server=$(cat "$tmp"/data/Olvanta/logs/*/server.log 2> /dev/null | grep -cF -- "$1")
  echo $((${in_stdout:-0} > ${in_server:-0} ? ${in_stdout:-0} : ${in_server:-0}))
}

# wait_for_log <message> <seconds>: fails early when the Studio exits.
wait_for_log() {
  local deadline=$((SECONDS + $2))
  while ((SECONDS < deadline)); do
    (($(count_in_logs "$1") > 0)) && return 0
    is_running "$pid" || return 1
    sleep 0.2
  done
  (($(count_in_logs "$1") > 0))
}

# Why a wait ended without its line.
why_not() {
  if is_running "$pid"; then echo "within $1 s"; else echo "before the Studio exited"; fi
}

window_exists() { "$x_close" "$title" --exists; }

if [[ ! -x "$studio" ]]; then
  fail "$studio is not built"
  finish
fi

port=$(free_port) || {
  fail "found no free port"
  finish
}
mkdir -p "$tmp/data" "$tmp/run" "$tmp/home/cache" "$tmp/home/config" "$tmp/home/share"
chmod 700 "$tmp/run"

# The web view's own cache and storage go to the temporary folder too; the window must open on
# this X server even when the caller runs a Wayland desktop.
unset WAYLAND_DISPLAY
GDK_BACKEND=x11 PROGRAMDATA="$tmp/data" XDG_RUNTIME_DIR="$tmp/run" OLVANTA_HTTP_PORT="$port" \
  OLVANTA_MDNS_INTERFACES=none XDG_CACHE_HOME="$tmp/home/cache" \
  XDG_CONFIG_HOME="$tmp/home/config" XDG_DATA_HOME="$tmp/home/share" NO_AT_BRIDGE=1 \
  "$studio" > "$tmp/stdout.log" 2>&1 &
pid=$!
echo "started the Studio: pid $pid, port $port, display $DISPLAY"

if wait_for_log "Olvanta desktop window opened" 30; then
  pass "the window opened"
else
  fail "no \"Olvanta desktop window opened\" $(why_not 30)"
  finish
fi

page="http://127.0.0.1:$port/studio"
if wait_for_log "Window page loaded: $page" 30; then
  pass "the window loaded $page"
else
  fail "the window did not load $page $(why_not 30)"
  finish
fi

if window_exists; then
  pass "a window titled \"$title\" is shown"
else
  fail "no window titled \"$title\" is shown"
  finish
fi

# The demo clip's reference video, as the Studio page asks for it, plays in the same web engine:
# without the GStreamer parser and decoder for H.264 the window shows a black box.
demo_clip=dc9e7791-5334-4af9-932b-099876938c79
if wait_for_log "Demo seed status:" 30; then
  shots="$build/tests/window-output"
  mkdir -p "$shots"
  if state=$("$video_probe" "http://127.0.0.1:$port/preview-video/$demo_clip" 20 "$shots/reference-video.png" \
    2>> "$tmp/probe.log"); then
    pass "the window's web engine plays the demo reference video ($state; picture in $shots/reference-video.png)"
  else
    fail "the window's web engine does not play the demo reference video: $state"
    tail -n 20 "$tmp/probe.log"
  fi
else
  fail "the demo clip was not seeded $(why_not 30)"
fi

# Two presses of the close button, back to back: well within one poll of the close flag.
if "$x_close" "$title" --count 2; then
  pass "sent two close requests"
else
  fail "could not send the close requests"
  finish
fi
sleep 1.5

if window_exists; then
  pass "the window is still shown after the close button"
else
  fail "the close button closed the window"
fi
if is_running "$pid"; then
  pass "the Studio is still running after the close button"
else
  fail "the Studio exited after the close button"
  finish
fi
prompts=$(count_in_logs "asked the page to confirm shutdown")
if ((prompts == 1)); then
  pass "two close presses asked the page to confirm shutdown once"
else
  fail "two close presses asked the page to confirm shutdown $prompts times (expected 1)"
fi
shown=$(count_in_logs "the page shows its shutdown confirmation")
if ((shown == 1)); then
  pass "the page shows its shutdown confirmation"
else
  fail "the page reported its shutdown confirmation shown $shown times (expected 1); missing: $(count_in_logs "the page shows no shutdown confirmation")"
fi
warnings=$(count_in_logs "Could not trigger shutdown confirmation")
if ((warnings == 0)); then
  pass "the confirmation script ran without error"
else
  fail "the confirmation script failed $warnings time(s)"
fi

# End the Studio the way a confirmed shutdown does.
answer=$(curl -sS -o /dev/null -w '%{http_code}' --max-time 5 -X POST "http://127.0.0.1:$port/shutdown")
if [[ $answer == 2* ]]; then
  pass "POST /shutdown answered $answer"
else
  fail "POST /shutdown answered ${answer:-nothing}"
fi
deadline=$((SECONDS + 10))
# (stderr aside: bash would report a child ended by a signal as "Killed" here)
{ while is_running "$pid" && ((SECONDS < deadline)); do sleep 0.2; done; } 2> /dev/null
if is_running "$pid"; then
  fail "the Studio was still running 10 s after POST /shutdown"
  kill -9 "$pid" 2> /dev/null
  { wait "$pid"; } 2> /dev/null
else
  { wait "$pid"; } 2> /dev/null
  status=$?
  pass "the Studio ended after POST /shutdown (exit status $status)"
  if window_exists; then
    fail "the window outlived the Studio"
  else
    pass "the window went away with the process"
  fi
fi
pid=""

finish
