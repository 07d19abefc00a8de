#!/usr/bin/env bash
# Fingerprints: compute_asset_fingerprint on a page-cached 2 GiB file against `openssl dgst
# -sha256` and `sha256sum` on the same file (best of several interleaved runs each), against the
# hashing limits of this machine (`openssl speed -evp sha256` on one 4 MiB block, which stays in
# the processor's cache, and SHA-256 over a buffer of the file's size in memory), and the
# driver's peak resident memory on that file against a 64 MiB file (streaming keeps it flat).
# BENCH_FINGERPRINT_MIB (default 2048) and BENCH_FINGERPRINT_RUNS (default 5) adjust the run.
set -euo pipefail
build="${1:?build folder}"
driver="$build/bench/fingerprint_bench"
size_mib="${BENCH_FINGERPRINT_MIB:-2048}"
runs="${BENCH_FINGERPRINT_RUNS:-5}"
[ -x "$driver" ] || { echo "fingerprint: $driver is missing (build the olvanta_benchmarks target)"; exit 1; }

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
big="$tmp/media.bin"
small="$tmp/small.bin"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$big"
head -c "$((64 * 1024 * 1024))" /dev/urandom >"$small"
cat "$big" "$small" >/dev/null  # into the page cache: the figures are about hashing, not the disk

# Wall seconds of one run of a command, its standard output kept in $tmp/out.
timed() {
  local start end
  start=$EPOCHREALTIME
  "$@" >"$tmp/out"
  end=$EPOCHREALTIME
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }'
}
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (b == "" || a < b) ? a : b }'; }

ours="" openssl_s="" sha256sum_s="" limit_bps="" memory_s=""
ours_hash="" openssl_hash="" sha256sum_hash="" rss_big=0
for _ in $(seq "$runs"); do
  # Interleaved, so that load from elsewhere on the machine hits every contender alike.
  t=$(timed "$driver" "$big"); ours=$(min "$t" "$ours")
  ours_hash=$(sed -n 's/.*sha256=\([0-9a-f]*\).*/\1/p' "$tmp/out")
  kib=$(sed -n 's/.*peak_rss_kib=\([0-9]*\).*/\1/p' "$tmp/out"); [ "$kib" -gt "$rss_big" ] && rss_big=$kib
  t=$(timed openssl dgst -sha256 "$big"); openssl_s=$(min "$t" "$openssl_s")
  openssl_hash=$(awk '{ print $NF }' "$tmp/out")
  t=$(timed sha256sum "$big"); sha256sum_s=$(min "$t" "$sha256sum_s")
  sha256sum_hash=$(awk '{ print $1 }' "$tmp/out")
  # Bytes per second of SHA-256 over one 4 MiB block, hashed again and again: it stays in the
  # processor's cache, so this is the hashing alone, with no memory traffic at all.
  b=$(openssl speed -evp sha256 -bytes 4194304 -seconds 2 2>/dev/null | awk '$1 == "sha256" { sub(/k$/, "", $2); print $2 * 1000 }')
  limit_bps=$(awk -v a="$b" -v m="$limit_bps" 'BEGIN { print (m == "" || a > m) ? a : m }')
  "$driver" --in-memory "$size_mib" >"$tmp/out"
  t=$(sed -n 's/.*memory_seconds=\([0-9.]*\).*/\1/p' "$tmp/out"); memory_s=$(min "$t" "$memory_s")
done
if [ "$ours_hash" != "$openssl_hash" ] || [ "$ours_hash" != "$sha256sum_hash" ]; then
  echo "fingerprint: digests disagree: ours $ours_hash, openssl $openssl_hash, sha256sum $sha256sum_hash"
  exit 1
fi
"$driver" "$small" >"$tmp/out"
rss_small=$(sed -n 's/.*peak_rss_kib=\([0-9]*\).*/\1/p' "$tmp/out")

awk -v mib="$size_mib" -v runs="$runs" -v o="$ours" -v s="$openssl_s" -v c="$sha256sum_s" \
    -v rb="$rss_big" -v rs="$rss_small" -v lim="$limit_bps" -v m="$memory_s" 'BEGIN {
  printf "fingerprint: %d MiB page-cached file, best of %d runs each\n", mib, runs
  printf "fingerprint:   compute_asset_fingerprint  %7.3f s  %6.0f MiB/s\n", o, mib / o
  printf "fingerprint:   openssl dgst -sha256       %7.3f s  %6.0f MiB/s\n", s, mib / s
  printf "fingerprint:   sha256sum                  %7.3f s  %6.0f MiB/s\n", c, mib / c
  printf "fingerprint:   openssl speed -evp sha256 -bytes 4194304 (one block, cached) %6.0f MiB/s\n", lim / 1048576
  printf "fingerprint: throughput %.2fx openssl dgst -sha256 (target >= 1.0x), %.2fx sha256sum\n", s / o, c / o
  printf "fingerprint:   SHA-256 of %d MiB already in memory         %6.0f MiB/s\n", mib, mib / m
  printf "fingerprint: throughput %.2fx openssl speed on one cached 4 MiB block (target >= 0.9x), %.2fx hashing the same bytes from memory\n", (mib * 1048576 / o) / lim, m / o
  printf "fingerprint: peak resident memory %.1f MiB on %d MiB vs %.1f MiB on 64 MiB -> %.2fx (flat means streaming)\n", rb / 1024, mib, rs / 1024, rb / rs
}'
