#!/usr/bin/env bash
# Service frame: request rate of GET /generate_204 against nginx serving a 1 KiB static file
# (both on loopback, wrk with 2 threads and 64 connections for 10 s), start-to-ready time and idle
# resident memory of the Studio.
set -euo pipefail
build="${1:?build folder}"
tmp="$(mktemp -d)"; chmod 755 "$tmp"
studio_pid=""; nginx_pid=""
cleanup() {
  [ -n "$studio_pid" ] && kill "$studio_pid" 2>/dev/null && wait "$studio_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
now_ms() { date +%s%3N; }
duration="${BENCH_WRK_SECONDS:-10}"

# --- the Studio: start-to-ready, idle memory, request rate
port=$(free_port)
mkdir -p "$tmp/run" && chmod 700 "$tmp/run"
t0=$(now_ms)
env -u DISPLAY -u WAYLAND_DISPLAY PROGRAMDATA="$tmp/pd" XDG_RUNTIME_DIR="$tmp/run" OLVANTA_HTTP_PORT="$port" \
  OLVANTA_MDNS_INTERFACES=none "$build/olvanta-studio" >"$tmp/studio.out" 2>&1 &
studio_pid=$!
until curl -sf -o /dev/null "http://127.0.0.1:$port/health"; do
  sleep 0.005
  [ $(( $(now_ms) - t0 )) -gt 15000 ] && { echo "frame: Studio did not become ready"; exit 1; }
done
ready_ms=$(( $(now_ms) - t0 ))
sleep 1
idle_kib=$(awk '/VmRSS/ {print $2}' "/proc/$studio_pid/status")
studio_rps=$(wrk -t2 -c64 -d"${duration}s" "http://127.0.0.1:$port/generate_204" | awk '/Requests\/sec/ {print $2}')

# --- nginx: a 1 KiB static file
nport=$(free_port)
mkdir -p "$tmp/nginx/html" "$tmp/nginx/logs"
head -c 1024 /dev/zero | tr '\0' 'x' > "$tmp/nginx/html/probe"
cat > "$tmp/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server { listen 127.0.0.1:$nport; root $tmp/nginx/html; }
}
CONF
nginx -c "$tmp/nginx/nginx.conf" -p "$tmp/nginx" &
nginx_pid=$!
for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$nport/probe" && break; sleep 0.05; done
nginx_rps=$(wrk -t2 -c64 -d"${duration}s" "http://127.0.0.1:$nport/probe" | awk '/Requests\/sec/ {print $2}')

ratio=$(awk -v a="$studio_rps" -v b="$nginx_rps" 'BEGIN { printf "%.2f", a / b }')
echo "frame: GET /generate_204 ${studio_rps} req/s vs nginx 1 KiB file ${nginx_rps} req/s -> ${ratio}x nginx (target >= 0.5x)"
echo "frame: start-to-ready ${ready_ms} ms (target < 300 ms)"
echo "frame: idle resident memory $(awk -v k="$idle_kib" 'BEGIN { printf "%.1f", k / 1024 }') MiB (target < 40 MiB)"
