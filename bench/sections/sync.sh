#!/usr/bin/env bash
# Sync asset serving: one 2 GiB headset media file downloaded over loopback by curl from the
# Studio's version-bound asset URL and from nginx serving the same file, then 16 concurrent range
# downloads (16 slices of 128 MiB) from each, in alternating rounds of the same run.  Reports the
# throughput ratios against nginx and the Studio's resident-memory growth while serving.  Then the
# loop's responsiveness: report-to-dashboard p99 of 20 headsets while 4 headsets download the file
# from a cold page cache, against the same figure without downloads.
set -euo pipefail
build="${1:?build folder}"
tmp="$(mktemp -d)"; chmod 755 "$tmp"
studio_pid=""; nginx_pid=""; sampler_pid=""; download_pids=()
cleanup() {
  [ -n "$sampler_pid" ] && kill "$sampler_pid" 2>/dev/null || true
  for p in "${download_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -n "$studio_pid" ] && kill "$studio_pid" 2>/dev/null && wait "$studio_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
rounds="${BENCH_SYNC_ROUNDS:-2}"
size=$((2 * 1024 * 1024 * 1024))
slices=16
slice=$((size / slices))

# --- the media file (real blocks, so both servers read the page cache alike) and its clip
mkdir -p "$tmp/media" "$tmp/pd/Olvanta/clips" "$tmp/pd/Olvanta/config"
dd if=/dev/zero of="$tmp/media/asset.mp4" bs=4M count=$((size / 4194304)) status=none
sha=$(sha256sum "$tmp/media/asset.mp4" | cut -d' ' -f1)
clip_id="9b2f7c1e-4a6d-4f3b-8e21-5c7d9a0b1c2d"
cat > "$tmp/pd/Olvanta/clips/$clip_id.ovm" <<JSON
{"schema_version": 1, "clip_id": "$clip_id", "clip_number": null, "display_name": "Bench",
 "projection": "equirect360", "stereo": "mono", "reference_media": null, "thumbnail": null,
 "languages": [{"language": "EN", "source_path": "$tmp/media/asset.mp4", "filename": "asset.mp4",
                "size_bytes": $size, "sha256": "$sha"}],
 "cues": [], "chapters": []}
JSON
echo '{"clip_id": "dc9e7791-5334-4af9-932b-099876938c79"}' > "$tmp/pd/Olvanta/config/demo_seed.json"

# --- the Studio
port=$(free_port)
mkdir -p "$tmp/run" && chmod 700 "$tmp/run"
env -u DISPLAY -u WAYLAND_DISPLAY PROGRAMDATA="$tmp/pd" XDG_RUNTIME_DIR="$tmp/run" OLVANTA_HTTP_PORT="$port" \
  OLVANTA_MDNS_INTERFACES=none "$build/olvanta-studio" >"$tmp/studio.out" 2>&1 &
studio_pid=$!
for _ in $(seq 300); do curl -sf -o /dev/null "http://127.0.0.1:$port/health" && break; sleep 0.05; done
studio_url="http://127.0.0.1:$port/sync/assets/$clip_id/EN/$sha"
curl -sf -I "$studio_url" >/dev/null || { echo "sync: the Studio does not serve the asset"; cat "$tmp/studio.out"; exit 1; }

# --- nginx over the same folder
nport=$(free_port)
mkdir -p "$tmp/nginx/logs"
cat > "$tmp/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server { listen 127.0.0.1:$nport; root $tmp/media; }
}
CONF
nginx -c "$tmp/nginx/nginx.conf" -p "$tmp/nginx" &
nginx_pid=$!
nginx_url="http://127.0.0.1:$nport/asset.mp4"
for _ in $(seq 100); do curl -sf -o /dev/null -r 0-0 "$nginx_url" && break; sleep 0.05; done
cat "$tmp/media/asset.mp4" > /dev/null  # into the page cache before anything is timed

# Bytes per second of one whole download.
whole() {
  local out
  out=$(curl -sf -o /dev/null -w '%{size_download} %{speed_download}' "$1")
  [ "${out%% *}" -eq "$size" ] || { echo "sync: $1 returned ${out%% *} of $size bytes" >&2; exit 1; }
  echo "${out##* }"
}
# Bytes per second of 16 concurrent slices (total bytes over the wall time of the slowest).
sliced() {
  local url="$1" t0 t1 i got pids=()
  rm -f "$tmp"/slice.*
  t0=$(date +%s%N)
  for i in $(seq 0 $((slices - 1))); do
    curl -sf -o /dev/null -w '%{http_code} %{size_download}\n' \
      -r "$((i * slice))-$(((i + 1) * slice - 1))" "$url" > "$tmp/slice.$i" &
    pids+=($!)
  done
  wait "${pids[@]}" || true
  t1=$(date +%s%N)
  # Every slice must have come back as a 206 of its full length.
  got=$(cat "$tmp"/slice.* | awk '$1 == 206 { n += $2 } END { printf "%.0f", n }')
  [ "$got" -eq "$size" ] || { echo "sync: range downloads from $url returned $got of $size bytes" >&2; exit 1; }
  awk -v b="$size" -v ns="$((t1 - t0))" 'BEGIN { printf "%.0f", b / (ns / 1e9) }'
}
best() { printf '%s\n' "$@" | sort -g | tail -1; }

rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$studio_pid/status"; }
base_kib=$(rss_kib)
( peak=0; while kill -0 "$studio_pid" 2>/dev/null; do
    r=$(awk '/VmRSS/ {print $2}' "/proc/$studio_pid/status" 2>/dev/null || echo 0)
    [ "${r:-0}" -gt "$peak" ] && peak=$r && echo "$peak" > "$tmp/peak_kib"
    sleep 0.05
  done ) &
sampler_pid=$!

s_whole=(); n_whole=(); s_sliced=(); n_sliced=()
for _ in $(seq "$rounds"); do
  s_whole+=("$(whole "$studio_url")"); n_whole+=("$(whole "$nginx_url")")
  s_sliced+=("$(sliced "$studio_url")"); n_sliced+=("$(sliced "$nginx_url")")
done
kill "$sampler_pid" 2>/dev/null || true; wait "$sampler_pid" 2>/dev/null || true; sampler_pid=""
peak_kib=$(cat "$tmp/peak_kib" 2>/dev/null || echo "$base_kib")

mib() { awk -v v="$1" 'BEGIN { printf "%.0f", v / 1048576 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
sw=$(best "${s_whole[@]}"); nw=$(best "${n_whole[@]}")
ss=$(best "${s_sliced[@]}"); ns=$(best "${n_sliced[@]}")
echo "sync: one 2 GiB download: Studio $(mib "$sw") MiB/s vs nginx $(mib "$nw") MiB/s -> $(ratio "$sw" "$nw")x nginx (target >= 0.8x)"
echo "sync: 16 concurrent range downloads: Studio $(mib "$ss") MiB/s vs nginx $(mib "$ns") MiB/s -> $(ratio "$ss" "$ns")x nginx (target >= 0.8x)"
echo "sync: Studio resident memory $(awk -v k="$base_kib" 'BEGIN { printf "%.1f", k / 1024 }') MiB before, peak $(awk -v k="$peak_kib" 'BEGIN { printf "%.1f", k / 1024 }') MiB while serving -> growth $(awk -v a="$peak_kib" -v b="$base_kib" 'BEGIN { printf "%.1f", (a - b) / 1024 }') MiB (target < 32 MiB)"

# --- the loop while headsets download from a cold disk
probe20() {
  "$build/bench/headsets_fanout_probe" --port "$port" --pid "$studio_pid" --count 20 --interval-ms 100 \
    --warmup-s 2 --seconds "${BENCH_SYNC_PROBE_S:-8}"
}
# One downloader: the file leaves the page cache before each pass, so every read goes to the disk.
downloader() {
  while [ ! -e "$tmp/stop-downloads" ]; do
    dd if="$tmp/media/asset.mp4" iflag=nocache count=0 status=none 2>/dev/null || true
    curl -sf -o /dev/null "$studio_url" || true
  done
}
: >"$tmp/quiet.jsonl"; : >"$tmp/busy.jsonl"
for _ in $(seq "$rounds"); do
  probe20 >>"$tmp/quiet.jsonl"
  download_pids=(); rm -f "$tmp/stop-downloads"
  for _ in 1 2 3 4; do downloader & download_pids+=($!); done
  probe20 >>"$tmp/busy.jsonl"
  touch "$tmp/stop-downloads"  # each downloader ends after its current pass
  for p in "${download_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  download_pids=()
done
median() {
  python3 -c 'import json,statistics,sys; print(statistics.median(json.loads(l)[sys.argv[2]] for l in open(sys.argv[1])))' "$1" "$2"
}
q99=$(median "$tmp/quiet.jsonl" p99_ms); b99=$(median "$tmp/busy.jsonl" p99_ms)
echo "sync: report-to-dashboard p99 of 20 headsets: $(awk -v v="$q99" 'BEGIN { printf "%.2f", v }') ms without downloads, $(awk -v v="$b99" 'BEGIN { printf "%.2f", v }') ms while 4 headsets download from a cold page cache -> $(ratio "$b99" "$q99")x (median of $rounds rounds)"
