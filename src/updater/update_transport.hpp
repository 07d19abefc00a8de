// The updater's HTTP client (libcurl): GET only, https only (plain http only to a local host under
// the local-development allowance), certificate checks on, at most a few redirects and those
// only to https, the updater's User-Agent, a size cap, and time-outs that the caller chooses.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace olv::updater {

inline constexpr std::string_view UPDATER_USER_AGENT = "Olvanta-Updater";

// A network, protocol, size or time-out failure; the message is for the log.
class TransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct FetchOptions {
  bool allow_insecure_local = false;  // the local-development allowance
  // The whole request must finish within this; zero for no overall limit.
  std::chrono::milliseconds total_timeout{0};
  std::chrono::milliseconds connect_timeout{120000};
  // Fails when less than one byte arrives in this long (a read time-out, not a limit on the
  // whole transfer); zero for none.
  std::chrono::seconds stall_timeout{0};
  std::uint64_t max_bytes = 1u << 20;
  int max_redirects = 3;
  // Set from another thread to abandon the transfer (the service is stopping).
  const std::atomic<bool>* cancel = nullptr;
};

// The body of a successful (2xx) answer, held in memory up to options.max_bytes.
std::string fetch_bytes(const std::string& url, const FetchOptions& options);

// Streams the body of a successful answer to the open file descriptor; returns its length.
std::uint64_t download_to_fd(const std::string& url, int fd, const FetchOptions& options);

}  // namespace olv::updater
