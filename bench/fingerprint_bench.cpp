// Fingerprint driver: hashes one file with compute_asset_fingerprint on a fresh cache, then once
// more to show the cache hit, and reports what it measured on one line:
//   bytes=<n> sha256=<hex> seconds=<first pass> cached_seconds=<second> peak_rss_kib=<n>
// With --in-memory MIB it instead hashes a buffer of that size already in memory, in the same
// 1 MiB pieces, and reports memory_seconds=<s>: the speed of SHA-256 over data that streams from
// memory rather than from a block that stays in the processor's cache.
#include <sys/resource.h>

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include "library/media_hashing.hpp"

namespace {

int hash_in_memory(std::size_t mib) {
  std::vector<unsigned char> data(mib << 20);
  for (std::size_t i = 0; i < data.size(); i += 4096) data[i] = static_cast<unsigned char>(i >> 12);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t at = 0; at < data.size(); at += olv::library::HASH_CHUNK_BYTES)
    EVP_DigestUpdate(ctx, data.data() + at, std::min(olv::library::HASH_CHUNK_BYTES, data.size() - at));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
  EVP_MD_CTX_free(ctx);
  std::printf("bytes=%zu memory_seconds=%.6f\n", data.size(), took.count());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--in-memory") == 0) return hash_in_memory(std::strtoul(argv[2], nullptr, 10));
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE | --in-memory MIB\n", argv[0]);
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
