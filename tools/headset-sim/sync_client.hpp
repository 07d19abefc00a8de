// A simulated headset's content sync: "sync_start" downloads every plan asset with range
// requests into the headset's storage folder (resuming from the bytes already held in a ".part"
// file), checks each file's SHA-256, removes the listed assets and reports its progress in the
// `sync` object of its status messages; "sync_cancel" stops it.
//
// Flags for tests: a download rate limit, failures on chosen headsets, and a network drop after a
// number of bytes (the WebSocket goes down and the download resumes after a short pause).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace olv::sim {

struct SyncOptions {
  double rate_kbps = 0;                             // per headset, kilobits per second; 0: no limit
  std::map<std::string, std::string> fail;          // headset id -> "checksum" or "http"
  std::map<std::string, std::uint64_t> drop_after;  // headset id -> bytes before one network drop
  std::string connect_to;  // as Options::connect_to
};

// Parses one of --rate-kbps, --sync-fail, --sync-drop into `o`; false for any other flag.
// Throws std::invalid_argument for a bad value.
bool parse_sync_flag(const std::string& flag, const std::string& value, SyncOptions& o);
// The --help lines of those flags.
std::string sync_usage();

struct SyncClientHooks {
  std::function<void(bool with_inventory)> report_now;  // send a status message at once
  std::function<void()> drop_connection;                // the headset's network goes down
  std::function<void(const std::string& event, const nlohmann::json& fields)> record;
};

class RangeFetch;

class SyncClient : public std::enable_shared_from_this<SyncClient> {
 public:
  SyncClient(boost::asio::io_context& ioc, std::filesystem::path storage_root,
             std::string headset_id, const SyncOptions& options, SyncClientHooks hooks);
  ~SyncClient();

  void start(const nlohmann::json& command);
  void cancel(const nlohmann::json& command);
  // The `sync` object of the next status message; nothing before the first sync_start.
  std::optional<nlohmann::json> report() const;

 private:
  struct Asset {
    std::string clip_id, language, filename, sha256, url;
    std::uint64_t size_bytes = 0;
  };

  void next_asset();
  void fetch();
  void piece(const char* data, std::size_t n, std::function<void()> next);
  void downloaded();
  void finish_removals();
  void fail(const std::string& error);
  void set_state(const std::string& state, bool with_inventory = false);
  void stop_transfer();
  double rate_bps() const;
  std::filesystem::path dest_path(const Asset& a) const;
  std::filesystem::path part_path(const Asset& a) const;

  boost::asio::io_context& ioc_;
  std::filesystem::path root_;
  std::string headset_id_;
  const SyncOptions& options_;
  SyncClientHooks hooks_;
  boost::asio::steady_timer timer_;

  std::uint64_t generation_ = 0;  // a new sync or a cancel leaves older callbacks behind
  std::string sync_id_;
  std::string state_ = "idle";
  bool started_ = false;
  std::vector<Asset> assets_;
  std::vector<std::pair<std::string, std::string>> removals_;
  std::size_t index_ = 0;  // asset being worked on
  std::uint64_t received_ = 0;
  std::optional<std::string> error_;
  std::uint64_t retries_ = 0, errors_ = 0;
  std::shared_ptr<RangeFetch> fetch_;
  std::FILE* part_ = nullptr;
  // Rate limit and rate figure.
  std::chrono::steady_clock::time_point attempt_started_;
  std::uint64_t attempt_bytes_ = 0;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> samples_;
  std::uint64_t total_received_ = 0;
  std::optional<std::uint64_t> drop_left_;  // bytes until the network drop, once
};

}  // namespace olv::sim
