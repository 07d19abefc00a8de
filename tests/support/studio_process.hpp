// Test support: temporary folders, free ports, a running Studio binary, and a small HTTP client.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_folder.hpp"

namespace olv::test {

// A temporary folder removed when the object goes away.
using TempDir = TempFolder;

std::uint16_t free_tcp_port();
std::uint16_t free_udp_port();  // a loopback UDP port nothing is bound to now
std::string read_file(const std::filesystem::path& path);
std::string today_text();  // local date YYYY-MM-DD

struct HttpResult {
  long status = 0;  // 0 when the request failed to connect
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string header(const std::string& lower_name) const;
};

struct HttpCall {
  std::string method = "GET";
  std::string url;
  std::string body;
  std::vector<std::string> headers;  // "Name: value"
  long timeout_ms = 5000;
};
HttpResult http_call(const HttpCall& call);
// Sends raw bytes to 127.0.0.1:port and reads until the peer closes (5 s at most); returns what
// came back.  For requests no well-behaved client would send.
std::string raw_exchange(std::uint16_t port, const std::string& bytes);
inline HttpResult http_get(const std::string& url) {
  return http_call({"GET", url});
}
inline HttpResult http_post(const std::string& url, std::string body = {},
                            std::vector<std::string> headers = {"Content-Type: application/json"}) {
  return http_call({"POST", url, std::move(body), std::move(headers)});
}

// A child process started by the test; only its own pid is ever signalled.
class ChildProcess {
 public:
  ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env,
               const std::filesystem::path& output_file);
  ~ChildProcess();  // ends the child (SIGKILL) if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Waits for the exit; returns the exit code, 128+signal, or nullopt on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  void kill_now();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The real Studio binary on a temporary data folder and a free port.
class StudioProcess {
 public:
  struct Options {
    std::map<std::string, std::string> env;  // extra or overriding environment
    std::vector<std::string> args;
    bool wait_ready = true;
  };
  explicit StudioProcess(const std::filesystem::path& root);
  StudioProcess(const std::filesystem::path& root, Options options);

  std::string url(const std::string& path) const;
  std::uint16_t port() const { return port_; }
  std::filesystem::path data_dir() const { return root_ / "programdata" / "Olvanta"; }
  std::filesystem::path output_file() const {
    return root_ / ("studio-" + std::to_string(port_) + ".out");
  }
  std::string output() const { return read_file(output_file()); }
  std::string server_log() const;
  bool wait_ready(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  ChildProcess& process() { return *child_; }
  const std::map<std::string, std::string>& env() const { return env_; }

 private:
  std::filesystem::path root_;
  std::uint16_t port_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<ChildProcess> child_;
};

std::filesystem::path studio_binary();

}  // namespace olv::test
