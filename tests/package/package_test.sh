#!/usr/bin/env bash
# The Debian package: built from the already compiled tree, unpacked with dpkg-deb into a scratch
# folder, its layout checked, and the unpacked Studio started as the installed program (embedded
# pages) on a free loopback port with a temporary data folder.
#   package_test.sh <source folder> <build folder>
set -euo pipefail
src="$1"
build="$2"
scratch="$(mktemp -d)"
studio_pid=""
cleanup() {
  if [ -n "$studio_pid" ] && kill -0 "$studio_pid" 2>/dev/null; then
    kill -TERM "$studio_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$studio_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$studio_pid" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

deb="$(OLVANTA_PACKAGE_COMPRESSION=gzip "$src/scripts/package" "$build" "$scratch/out")"
[ -f "$deb" ] || fail "no package at $deb"
case "$(basename "$deb")" in olvanta-studio_*_*.deb) ;; *) fail "package name $(basename "$deb")" ;; esac

control="$(dpkg-deb -f "$deb")"
grep -qx 'Package: olvanta-studio' <<<"$control" || fail "package name in control"
grep -q '^Depends: .*pkexec' <<<"$control" || fail "pkexec is not a dependency"
grep -q '^Depends: .*libcurl' <<<"$control" || fail "the libraries are not dependencies"

# Every file is root's, as a system package must be.
if dpkg-deb -c "$deb" | awk '{print $2}' | grep -v '^root/root$' | grep -q .; then
  fail "files not owned by root/root"
fi

root="$scratch/root"
dpkg-deb -x "$deb" "$root"
opt="$root/opt/olvanta-studio"
for f in bin/olvanta-studio bin/headset-sim bin/scent-bridge-sim lib/olvanta-studio/olvanta-window.so \
         libexec/olvanta-update-helper share/olvanta-studio/git_sha.txt \
         share/olvanta-studio/demo/Olvanta_Intro_Reference.mp4; do
  [ -f "$opt/$f" ] || fail "missing /opt/olvanta-studio/$f"
done
for f in usr/share/applications/olvanta-studio.desktop \
         usr/share/icons/hicolor/512x512/apps/olvanta-studio.png \
         usr/share/polkit-1/actions/com.olvanta.studio.update.policy; do
  [ -f "$root/$f" ] || fail "missing /$f"
done
[ "$(readlink "$root/usr/bin/olvanta-studio")" = /opt/olvanta-studio/bin/olvanta-studio ] ||
  fail "launcher on the path"
[ "$(stat -c %a "$opt/libexec/olvanta-update-helper")" = 755 ] || fail "helper mode"
grep -q 'org.freedesktop.policykit.exec.path">/opt/olvanta-studio/libexec/olvanta-update-helper<' \
  "$root/usr/share/polkit-1/actions/com.olvanta.studio.update.policy" || fail "policy names the helper"
grep -qx 'Exec=/usr/bin/olvanta-studio' "$root/usr/share/applications/olvanta-studio.desktop" ||
  fail "desktop entry"
# The pages live inside the program; there is no loose copy to drift from it.
[ ! -e "$opt/share/olvanta-studio/ui" ] || fail "loose page files in the package"

# A free loopback port: the kernel's pick, released at once.
port=""
for _ in $(seq 20); do
  candidate=$((20000 + RANDOM % 40000))
  if ! ss -ltnH "sport = :$candidate" | grep -q .; then port=$candidate; break; fi
done
[ -n "$port" ] || fail "no free port"

mkdir -p "$scratch/run"
chmod 700 "$scratch/run"
# The demo is marked as seeded: the test is about the install, not about the demo.
mkdir -p "$scratch/data/Olvanta/config"
echo '{"clip_id": "dc9e7791-5334-4af9-932b-099876938c79"}' > "$scratch/data/Olvanta/config/demo_seed.json"
env -u DISPLAY -u WAYLAND_DISPLAY -u OLVANTA_UPDATE_MANIFEST_URL -u OLVANTA_UI_EMBEDDED \
  PROGRAMDATA="$scratch/data" XDG_RUNTIME_DIR="$scratch/run" OLVANTA_HTTP_PORT="$port" \
  OLVANTA_MDNS_INTERFACES=none OLVANTA_MACHINE_KEY_FILE="$scratch/machine.key" \
  OLVANTA_SCENT_BRIDGE_EXE="$scratch/no-bridge" OLVANTA_SCENT_UDP_PORT="$((20000 + RANDOM % 40000))" \
  OLVANTA_SCENT_SERIAL_PORT="$scratch/no-dongle" \
  "$opt/bin/olvanta-studio" >"$scratch/studio.out" 2>&1 &
studio_pid=$!

for _ in $(seq 200); do
  curl -fsS "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break
  kill -0 "$studio_pid" 2>/dev/null || { cat "$scratch/studio.out" >&2; fail "the unpacked Studio exited"; }
  sleep 0.1
done
mode="$(curl -fsS "http://127.0.0.1:$port/config/mode")" || { cat "$scratch/studio.out" >&2; fail "no answer"; }
grep -q '"ui_asset_mode":"embedded"' <<<"$mode" || fail "not in embedded mode: $mode"
page="$(curl -fsS "http://127.0.0.1:$port/studio")" || fail "/studio did not answer"
grep -qi '<html' <<<"$page" || fail "/studio is not a page"
status="$(curl -fsS "http://127.0.0.1:$port/api/update/status")"
grep -q '"available":false' <<<"$status" || fail "update status: $status"
echo "package test passed: $(basename "$deb")"
