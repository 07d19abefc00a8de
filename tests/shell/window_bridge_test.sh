#!/usr/bin/env bash
# The native function bridge in the real window under its own virtual X server (xvfb-run -a),
# never on the caller's display: window_bridge_probe does the checking.
#
#   window_bridge_test.sh <window_bridge_probe executable> <x_close executable>
set -uo pipefail

if [[ -z "${OLV_BRIDGE_UNDER_XVFB:-}" ]]; then
  if ! command -v xvfb-run > /dev/null; then
    echo "FAIL: xvfb-run is not installed"
    exit 1
  fi
  OLV_BRIDGE_UNDER_XVFB=1 exec xvfb-run -a -s "-screen 0 1600x1000x24" "$0" "$@"
fi

probe=${1:?usage: window_bridge_test.sh <window_bridge_probe> <x_close>}
x_close=${2:?usage: window_bridge_test.sh <window_bridge_probe> <x_close>}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/olv-window-bridge.XXXXXX")
wm_pid=""
# shellcheck disable=SC2317  # run by the EXIT trap
cleanup() {
  if [[ -n "$wm_pid" ]]; then
    kill "$wm_pid" 2> /dev/null
    { wait "$wm_pid"; } 2> /dev/null
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# A virtual X server has no window manager; this stands in for the part that fullscreen needs.
"$x_close" --fullscreen-wm > "$tmp/wm.log" 2>&1 &
wm_pid=$!
for _ in $(seq 1 50); do
  grep -q "fullscreen-wm ready" "$tmp/wm.log" 2> /dev/null && break
  sleep 0.1
done
mkdir -p "$tmp/run" "$tmp/home/cache" "$tmp/home/config" "$tmp/home/share" "$tmp/probe"
chmod 700 "$tmp/run"

unset WAYLAND_DISPLAY
GDK_BACKEND=x11 XDG_RUNTIME_DIR="$tmp/run" OLVANTA_MDNS_INTERFACES=none \
  OLVANTA_MACHINE_KEY_FILE="$tmp/machine.key" XDG_CACHE_HOME="$tmp/home/cache" \
  XDG_CONFIG_HOME="$tmp/home/config" XDG_DATA_HOME="$tmp/home/share" NO_AT_BRIDGE=1 \
  timeout 100 "$probe" "$tmp/probe" "$x_close" 2>&1 | grep -v -e '^[0-9-]* [0-9:,]* INFO ' 
exit "${PIPESTATUS[0]}"
