// Fingerprint driver: hashes one file with compute_asset_fingerprint on a fresh cache, then once
// more to show the cache hit, and reports what it measured on one line:
//   bytes=<n> sha256=<hex> seconds=<first pass> cached_seconds=<second> peak_rss_kib=<n>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <exception>

#include "library/media_hashing.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  try {
    olv::library::FingerprintCache cache;
    using Clock = std::chrono::steady_clock;
    const auto t0 = Clock::now();
    const auto fingerprint = olv::library::compute_asset_fingerprint(cache, argv[1]);
    const auto t1 = Clock::now();
    const auto again = olv::library::compute_asset_fingerprint(cache, argv[1]);
    const auto t2 = Clock::now();
    if (!(again == fingerprint)) {
      std::fprintf(stderr, "second pass disagrees\n");
      return 1;
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const std::chrono::duration<double> first = t1 - t0;
    const std::chrono::duration<double> cached = t2 - t1;
    std::printf("bytes=%llu sha256=%s seconds=%.6f cached_seconds=%.9f peak_rss_kib=%ld\n",
                static_cast<unsigned long long>(fingerprint.size_bytes), fingerprint.sha256.c_str(),
                first.count(), cached.count(), usage.ru_maxrss);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "fingerprint_bench: %s\n", error.what());
    return 1;
  }
}
