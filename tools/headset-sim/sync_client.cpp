/*
 * Downloads the assets named by a sync_start command into the storage folder, one after another,
 * and reports the progress. SyncClient walks assets_ by index_: next_asset checks the names, fetch
 * resumes from a ".part" file through RangeFetch, piece writes and paces each chunk, and
 * downloaded verifies the SHA-256 and moves the file into place. After the last asset,
 * finish_removals deletes the requested languages and the state becomes "complete". stop_transfer
 * bumps generation_, so callbacks still queued from an abandoned transfer do nothing. Command-line
 * flags can throttle the rate, force checksum or HTTP failures, or drop the connection once after
 * a byte count.
 */
#include "sync_client.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "storage.hpp"
#include "text/ascii.hpp"

namespace olv::sim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Size of the body buffer; each on_piece call hands over at most 64 KiB.
constexpr std::size_t PIECE_BYTES = 64u << 10;
constexpr auto IO_TIMEOUT = 30s;
// The wait before fetching again after a broken transfer or a simulated drop.
constexpr auto RETRY_AFTER_DROP = 1500ms;

// Empty fields are skipped, e.g. "a,,b," gives {"a","b"}; the loop runs while start equals
// text.size(), so a final field without a trailing separator is still taken.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find(sep, start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

struct Url {
  std::string host, port, target;
};

std::optional<Url> parse_url(const std::string& url) {
  constexpr std::string_view scheme = "http://";
  if (!url.starts_with(scheme)) return std::nullopt;
  const std::string rest = url.substr(scheme.size());
  const auto slash = rest.find('/');
  const std::string authority = rest.substr(0, slash);
  Url u;
  u.target = slash == std::string::npos ? "/" : rest.substr(slash);
  std::string host_port = authority;
  if (host_port.starts_with("[")) {
    const auto close = host_port.find(']');
    if (close == std::string::npos) return std::nullopt;
    u.host = host_port.substr(1, close - 1);
    // close + 2 skips "]:", e.g. "[::1]:8080" has close 4, so the port is the text from index 6,
    // "8080".
    u.port = host_port.size() > close + 2 ? host_port.substr(close + 2) : "80";
  } else {
    const auto colon = host_port.rfind(':');
    // Without a colon, substr(0, npos) keeps the whole authority as the host.
    u.host = host_port.substr(0, colon);
    u.port = colon == std::string::npos ? "80" : host_port.substr(colon + 1);
  }
  // An authority such as ":80" leaves the host empty and is rejected.
  if (u.host.empty()) return std::nullopt;
  return u;
}

// A clip id or file name from a command may only name an entry inside the storage folder.
bool safe_name(const std::string& name) {
  // Rejecting ".", ".." and both separators keeps root_/name one level below the root.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

// Removes the files of one language of a clip, whatever their extension.
void remove_language_files(const fs::path& clip_dir, const std::string& language,
                           const std::optional<fs::path>& keep = std::nullopt) {
  std::error_code ec;
  std::vector<fs::path> doomed;
  for (const auto& f : fs::directory_iterator(clip_dir, ec)) {
    // A ".part" file is left alone so a download in progress survives.
    if (!f.is_regular_file() || f.path().extension() == ".part") continue;
    if (keep && f.path() == *keep) continue;
    // The stems are compared case-insensitively, so "en.mp4" and "EN.webm" both belong to language
    // "en".
    if (olv::text::ascii_upper(f.path().stem().string()) == olv::text::ascii_upper(language))
      doomed.push_back(f.path());
  }
  // Paths are collected first and removed after the scan, so the directory is not changed while it
  // is being iterated.
  for (const auto& p : doomed) fs::remove(p, ec);
}

}  // namespace

// Returns true when the flag is one of the three sync flags and false so the caller can try
// others; throws invalid_argument on a bad value.
bool parse_sync_flag(const std::string& flag, const std::string& value, SyncOptions& o) {
  if (flag == "--rate-kbps") {
    try {
      std::size_t used = 0;
      o.rate_kbps = std::stod(value, &used);
      // used must cover the whole text, so "12x" is rejected.
      if (used != value.size() || o.rate_kbps < 0) throw std::invalid_argument(value);
    } catch (const std::exception&) {
      throw std::invalid_argument("--rate-kbps: expected a non-negative number, got '" + value +
                                  "'");
    }
    return true;
  }
  if (flag == "--sync-fail") {
    for (const auto& item : split(value, ',')) {
      const auto colon = item.find(':');
      const std::string mode = colon == std::string::npos ? "" : item.substr(colon + 1);
      // A colon at index 0 means an empty id, and a missing colon leaves the mode empty; both are
      // rejected. A later entry for the same id overwrites an earlier one.
      if (colon == 0 || (mode != "checksum" && mode != "http"))
        throw std::invalid_argument("--sync-fail: expected ID:checksum or ID:http, got '" + item +
                                    "'");
      o.fail[item.substr(0, colon)] = mode;
    }
    return true;
  }
  if (flag == "--sync-drop") {
    for (const auto& item : split(value, ',')) {
      const auto colon = item.find(':');
      try {
        if (colon == std::string::npos || colon == 0) throw std::invalid_argument(item);
        std::size_t used = 0;
        const std::string bytes = item.substr(colon + 1);
        // Example: "h1:65536" makes that headset drop after 65536 bytes.
        const auto n = std::stoull(bytes, &used);
        if (used != bytes.size()) throw std::invalid_argument(item);
        o.drop_after[item.substr(0, colon)] = n;
      } catch (const std::exception&) {
        throw std::invalid_argument("--sync-drop: expected ID:BYTES, got '" + item + "'");
      }
    }
    return true;
  }
  return false;
}

std::string sync_usage() {
  return "  --rate-kbps N      limit each headset's sync downloads to N kilobits per second\n"
         "  --sync-fail LIST   ID:checksum (a downloaded file fails its SHA-256 check) or ID:http\n"
         "                     (its asset requests fail) for those headsets\n"
         "  --sync-drop LIST   ID:BYTES: that headset's network drops once after BYTES of sync\n"
         "                     download; it reconnects and resumes from the partial file\n";
}

// One GET with an optional Range, its body handed out piece by piece; the caller paces the
// reading by calling `next` when it wants the following piece.
class RangeFetch : public std::enable_shared_from_this<RangeFetch> {
 public:
  struct Handlers {
    // Status and the first byte of the body within the file; false ends the fetch.
    std::function<bool(int status, std::uint64_t start)> on_head;
    // The bytes sit in a buffer that the next read reuses, so they are valid only until next is
    // called.
    std::function<void(const char*, std::size_t, std::function<void()> next)> on_piece;
    std::function<void(std::string error)> on_end;  // empty: the body is complete
  };

  // With an offset, Range asks for the rest of the file and If-Range carries the quoted digest as
  // an entity tag; a server whose tag differs sends the whole file with 200.
  RangeFetch(asio::io_context& ioc, Url url, std::uint64_t offset, std::string if_range,
             Handlers handlers, std::string connect_to)
      : resolver_(ioc),
        stream_(ioc),
        url_(std::move(url)),
        connect_to_(std::move(connect_to)),
        handlers_(std::move(handlers)),
        buffer_(PIECE_BYTES) {
    req_.method(bhttp::verb::get);
    req_.target(url_.target);
    req_.version(11);
    req_.set(bhttp::field::host, url_.host + ":" + url_.port);
    req_.set(bhttp::field::user_agent, "headset-sim");
    if (offset > 0) {
      req_.set(bhttp::field::range, "bytes=" + std::to_string(offset) + "-");
      req_.set(bhttp::field::if_range, "\"" + if_range + "\"");
    }
    // Removes Beast's default body limit so large media files can be read.
    parser_.body_limit(boost::none);
  }

  // Resolve, connect, write and read the header, each with a 30-second deadline; every handler
  // holds self, which keeps the object alive while an operation is pending. connect_to_, when set,
  // replaces the address that is resolved, while the Host header still names the URL's host.
  void run() {
    resolver_.async_resolve(
        connect_to_.empty() ? url_.host : connect_to_, url_.port,
        [self = shared_from_this()](beast::error_code ec, tcp::resolver::results_type r) {
          if (ec) return self->end(ec.message());
          self->stream_.expires_after(IO_TIMEOUT);
          self->stream_.async_connect(r, [self](beast::error_code ec, const tcp::endpoint&) {
            if (ec) return self->end(ec.message());
            self->stream_.expires_after(IO_TIMEOUT);
            bhttp::async_write(
                self->stream_, self->req_, [self](beast::error_code ec, std::size_t) {
                  if (ec) return self->end(ec.message());
                  self->stream_.expires_after(IO_TIMEOUT);
                  bhttp::async_read_header(self->stream_, self->flat_, self->parser_,
                                           [self](beast::error_code ec, std::size_t) {
                                             if (ec) return self->end(ec.message());
                                             self->headed();
                                           });
                });
          });
        });
  }

  // Setting aborted_ first makes every later callback return without calling on_end.
  void abort() {
    aborted_ = true;
    beast::error_code ignored;
    stream_.socket().close(ignored);
  }

 private:
  void headed() {
    if (aborted_) return;
    const int status = static_cast<int>(parser_.get().result_int());
    std::uint64_t start = 0;
    // On 206 the start comes from Content-Range after the space: "bytes 1000-1999/2000" gives
    // 1000. Any other status reports 0.
    if (status == 206) {
      const std::string range(parser_.get()[bhttp::field::content_range]);
      // "bytes a-b/size"
      if (auto sp = range.find(' '); sp != std::string::npos)
        start = std::stoull(range.substr(sp + 1));
    }
    // A refusal from on_head aborts without calling on_end.
    if (!handlers_.on_head(status, start)) return abort();
    read_piece();
  }

  void read_piece() {
    if (aborted_) return;
    if (parser_.is_done()) return end("");
    // buffer_body writes straight into buffer_ and counts body().size down as it fills, so got is
    // the capacity minus what is left.
    parser_.get().body().data = buffer_.data();
    parser_.get().body().size = buffer_.size();
    stream_.expires_after(IO_TIMEOUT);
    bhttp::async_read_some(
        stream_, flat_, parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
          if (self->aborted_) return;
          // need_buffer only means the buffer is full, not a failure.
          if (ec == bhttp::error::need_buffer) ec = {};
          if (ec) return self->end(ec.message());
          const std::size_t got = self->buffer_.size() - self->parser_.get().body().size;
          // A read that delivered no body bytes just reads again.
          if (got == 0) return self->read_piece();
          self->handlers_.on_piece(self->buffer_.data(), got, [self] { self->read_piece(); });
        });
  }

  // Runs at most once; on_end gets an empty string when the body is complete.
  void end(std::string error) {
    if (aborted_) return;
    aborted_ = true;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
    handlers_.on_end(std::move(error));
  }

  tcp::resolver resolver_;
  beast::tcp_stream stream_;
  Url url_;
  std::string connect_to_;
  Handlers handlers_;
  bhttp::request<bhttp::empty_body> req_;
  bhttp::response_parser<bhttp::buffer_body> parser_;
  beast::flat_buffer flat_;
  std::vector<char> buffer_;
  bool aborted_ = false;
};

SyncClient::SyncClient(asio::io_context& ioc, fs::path storage_root, std::string headset_id,
                       const SyncOptions& options, SyncClientHooks hooks)
    : ioc_(ioc),
      root_(std::move(storage_root)),
      headset_id_(std::move(headset_id)),
      options_(options),
      hooks_(std::move(hooks)),
      timer_(ioc) {
  // The drop budget is taken once, so a client simulates at most one drop.
  if (auto it = options_.drop_after.find(headset_id_); it != options_.drop_after.end())
    drop_left_ = it->second;
}

SyncClient::~SyncClient() {
  if (part_) std::fclose(part_);
}

fs::path SyncClient::dest_path(const Asset& a) const {
  return root_ / a.clip_id / a.filename;
}
fs::path SyncClient::part_path(const Asset& a) const {
  return root_ / a.clip_id / (a.filename + ".part");
}

// Returns nothing until the first start. The current asset, its byte counts and its total are
// given only while transferring or verifying.
std::optional<json> SyncClient::report() const {
  if (!started_) return std::nullopt;
  json current = nullptr;
  std::optional<std::uint64_t> total;
  if (index_ < assets_.size() && (state_ == "transferring" || state_ == "verifying")) {
    const Asset& a = assets_[index_];
    current = {{"clip_id", a.clip_id}, {"language", a.language}, {"filename", a.filename}};
    total = a.size_bytes;
  }
  return json{{"state", state_},
              {"sync_id", sync_id_},
              {"current_asset", current},
              {"bytes_received", current.is_null() ? json(nullptr) : json(received_)},
              {"bytes_total", total ? json(*total) : json(nullptr)},
              {"rate_bps", static_cast<std::uint64_t>(rate_bps())},
              {"completed_assets", std::min(index_, assets_.size())},
              {"total_assets", assets_.size()},
              {"error", error_ ? json(*error_) : json(nullptr)},
              {"retries", retries_},
              {"errors", errors_}};
}

// Bytes per second across the sample window of about two seconds, e.g. samples (0 s, 100000) and
// (2 s, 300000) give 100000. It uses total_received_, so the window can span assets.
double SyncClient::rate_bps() const {
  if (state_ != "transferring" || samples_.size() < 2) return 0;
  const auto& [t0, b0] = samples_.front();
  const auto& [t1, b1] = samples_.back();
  const double dt = std::chrono::duration<double>(t1 - t0).count();
  return dt > 0 ? static_cast<double>(b1 - b0) / dt : 0;
}

void SyncClient::set_state(const std::string& state, bool with_inventory) {
  state_ = state;
  if (hooks_.report_now) hooks_.report_now(with_inventory);
}

// Bumping generation_ first makes every queued handler of the old fetch or timer return at once.
void SyncClient::stop_transfer() {
  ++generation_;
  timer_.cancel();
  if (fetch_) fetch_->abort();
  fetch_.reset();
  if (part_) std::fclose(part_);
  part_ = nullptr;
}

// Abandons any running sync and resets every per-sync counter; total_received_ keeps counting
// across syncs, and rate_bps only uses its differences.
void SyncClient::start(const json& command) {
  stop_transfer();
  started_ = true;
  sync_id_ = command.value("sync_id", "");
  assets_.clear();
  removals_.clear();
  index_ = 0;
  received_ = 0;
  error_.reset();
  retries_ = errors_ = 0;
  samples_.clear();
  bool malformed = false;
  // An asset with a missing or mistyped field is left out; the rest are still counted in
  // sync_started, and then the whole sync fails.
  if (auto it = command.find("assets"); it != command.end() && it->is_array()) {
    for (const auto& a : *it) {
      try {
        assets_.push_back({a.at("clip_id").get<std::string>(), a.at("language").get<std::string>(),
                           a.at("filename").get<std::string>(), a.at("sha256").get<std::string>(),
                           a.at("url").get<std::string>(),
                           a.at("size_bytes").get<std::uint64_t>()});
      } catch (const std::exception&) {
        malformed = true;
      }
    }
  }
  if (auto it = command.find("remove"); it != command.end() && it->is_array()) {
    // Removals without a clip_id or a language are skipped silently.
    for (const auto& r : *it)
      if (r.is_object() && r.value("clip_id", "") != "" && r.value("language", "") != "")
        removals_.emplace_back(r["clip_id"].get<std::string>(), r["language"].get<std::string>());
  }
  hooks_.record("sync_started",
                {{"sync_id", sync_id_}, {"assets", assets_.size()}, {"remove", removals_.size()}});
  if (malformed) return fail("malformed sync_start asset");
  set_state("preparing");
  next_asset();
}

void SyncClient::cancel(const json& command) {
  // Only the current sync can be cancelled, and only while it is still running.
  if (!started_ || command.value("sync_id", "") != sync_id_) return;
  if (state_ == "complete" || state_ == "failed" || state_ == "cancelled") return;
  stop_transfer();
  hooks_.record("sync_cancelled", {{"sync_id", sync_id_}});
  set_state("cancelled", true);
}

void SyncClient::fail(const std::string& error) {
  stop_transfer();
  error_ = error;
  ++errors_;
  hooks_.record("sync_failed", {{"sync_id", sync_id_}, {"error", error}});
  set_state("failed", true);
}

// Once every asset is stored, the removals run.
void SyncClient::next_asset() {
  if (index_ >= assets_.size()) return finish_removals();
  const Asset& a = assets_[index_];
  if (!safe_name(a.clip_id) || !safe_name(a.filename))
    return fail("unsafe asset name " + a.clip_id + "/" + a.filename);
  std::error_code ec;
  fs::create_directories(root_ / a.clip_id, ec);
  received_ = 0;
  samples_.clear();
  // Set without calling report_now, so no report is pushed here.
  state_ = "transferring";
  fetch();
}

void SyncClient::fetch() {
  const Asset& a = assets_[index_];
  std::error_code ec;
  std::uint64_t have = fs::exists(part_path(a), ec) ? fs::file_size(part_path(a), ec) : 0;
  // A partial file larger than the asset, or one whose size cannot be read, is discarded, e.g.
  // 1200 bytes held for a 1000-byte asset restarts from zero.
  if (ec || have > a.size_bytes) {
    fs::remove(part_path(a), ec);
    have = 0;
  }
  received_ = have;
  // A complete partial file goes straight to verification without a request.
  if (have == a.size_bytes && have > 0) return downloaded();
  const auto url = parse_url(a.url);
  if (!url) return fail("bad asset url " + a.url);
  // The forced HTTP failure comes after the URL check and before any file is opened.
  if (auto f = options_.fail.find(headset_id_); f != options_.fail.end() && f->second == "http")
    return fail("HTTP request failed for " + a.clip_id + "/" + a.language);

  // "ab" appends to the bytes already held.
  part_ = std::fopen(part_path(a).c_str(), "ab");
  if (!part_) return fail("cannot write " + part_path(a).string());
  attempt_started_ = std::chrono::steady_clock::now();
  attempt_bytes_ = 0;
  const auto gen = generation_;
  auto self = shared_from_this();
  RangeFetch::Handlers h;
  // A 206 is accepted only if it resumes exactly at `have`; with 4000 bytes held, a 206 starting
  // at 4000 continues, while one starting at 0 fails the sync. A 200 reopens the file with "wb"
  // and starts over.
  h.on_head = [self, gen, have](int status, std::uint64_t start) {
    if (gen != self->generation_) return false;
    if (status == 206 && start == have) return true;
    if (status == 200) {  // the whole file: the partial one is of no use
      std::fclose(self->part_);
      self->part_ = std::fopen(self->part_path(self->assets_[self->index_]).c_str(), "wb");
      self->received_ = 0;
      return self->part_ != nullptr;
    }
    self->fail("HTTP " + std::to_string(status) + " for " + self->assets_[self->index_].url);
    return false;
  };
  h.on_piece = [self, gen](const char* data, std::size_t n, std::function<void()> next) {
    if (gen != self->generation_) return;
    self->piece(data, n, std::move(next));
  };
  // After an error the same asset is fetched again after the delay, from the partial file, with
  // the same generation; a complete body goes on to verification.
  h.on_end = [self, gen](std::string error) {
    if (gen != self->generation_) return;
    self->fetch_.reset();
    if (self->part_) std::fclose(self->part_);
    self->part_ = nullptr;
    if (!error.empty()) {
      // A broken transfer is retried from the bytes already held.
      ++self->retries_;
      ++self->errors_;
      self->timer_.expires_after(RETRY_AFTER_DROP);
      self->timer_.async_wait([self, gen](beast::error_code ec) {
        if (!ec && gen == self->generation_) self->fetch();
      });
      return;
    }
    self->downloaded();
  };
  // The expected digest becomes the If-Range tag.
  fetch_ = std::make_shared<RangeFetch>(ioc_, *url, have, a.sha256, std::move(h),
                                        options_.connect_to);
  fetch_->run();
}

void SyncClient::piece(const char* data, std::size_t n, std::function<void()> next) {
  if (std::fwrite(data, 1, n, part_) != n)
    return fail("cannot write " + part_path(assets_[index_]).string());
  received_ += n;
  total_received_ += n;
  attempt_bytes_ += n;
  const auto now = std::chrono::steady_clock::now();
  samples_.emplace_back(now, total_received_);
  while (samples_.size() > 2 && now - samples_.front().first > 2s) samples_.pop_front();

  if (drop_left_) {
    // The drop comes in the piece that reaches the budget, after that piece is written. With a
    // budget of 100000 and 64 KiB pieces, the first piece leaves 34464, and the second triggers
    // the drop with 131072 bytes held.
    if (*drop_left_ <= n) {
      // The network goes down: the download breaks off and the WebSocket with it.
      drop_left_.reset();
      std::fflush(part_);
      hooks_.record("sync_network_drop", {{"sync_id", sync_id_}, {"bytes_received", received_}});
      const auto gen = generation_;
      // Aborting the fetch suppresses its on_end, so only this timer retries. generation_ is not
      // bumped, so the retry still matches.
      if (fetch_) fetch_->abort();
      fetch_.reset();
      std::fclose(part_);
      part_ = nullptr;
      ++retries_;
      if (hooks_.drop_connection) hooks_.drop_connection();
      auto self = shared_from_this();
      timer_.expires_after(RETRY_AFTER_DROP);
      timer_.async_wait([self, gen](beast::error_code ec) {
        if (!ec && gen == self->generation_) self->fetch();
      });
      return;
    }
    *drop_left_ -= n;
  }

  if (options_.rate_kbps > 0) {
    // The bytes of this attempt must not arrive before start + bytes × 8 / (kbps × 1000); e.g.
    // 65536 bytes at 512 kbps are due after 1.024 s. Each attempt restarts the schedule.
    const double due_s = static_cast<double>(attempt_bytes_) * 8.0 / (options_.rate_kbps * 1000.0);
    const auto due =
        attempt_started_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(due_s));
    if (due > now) {
      const auto gen = generation_;
      auto self = shared_from_this();
      timer_.expires_at(due);
      timer_.async_wait([self, gen, next = std::move(next)](beast::error_code ec) {
        if (!ec && gen == self->generation_) next();
      });
      return;
    }
  }
  next();
}

void SyncClient::downloaded() {
  const Asset& a = assets_[index_];
  if (part_) std::fclose(part_);
  part_ = nullptr;
  set_state("verifying");
  std::string digest;
  try {
    digest = sha256_file(part_path(a));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  const bool forced = [&] {
    auto f = options_.fail.find(headset_id_);
    return f != options_.fail.end() && f->second == "checksum";
  }();
  std::error_code ec;
  // A forced checksum failure is treated like a real mismatch: the partial file is deleted, so a
  // later sync downloads it afresh.
  if (forced || digest != a.sha256) {
    fs::remove(part_path(a), ec);
    return fail("sha256 mismatch for " + a.clip_id + "/" + a.language);
  }
  fs::rename(part_path(a), dest_path(a), ec);
  if (ec) return fail("cannot store " + dest_path(a).string() + ": " + ec.message());
  // After the rename, other files of the same language are removed, keeping the new one, e.g.
  // "EN.mp4" replaced by "EN.webm".
  remove_language_files(root_ / a.clip_id, a.language, dest_path(a));
  hooks_.record("sync_asset_done", {{"sync_id", sync_id_},
                                    {"clip_id", a.clip_id},
                                    {"language", a.language},
                                    {"size_bytes", a.size_bytes}});
  ++index_;
  received_ = 0;
  state_ = "transferring";
  next_asset();
}

void SyncClient::finish_removals() {
  for (const auto& [clip_id, language] : removals_) {
    // Unsafe clip ids are skipped without an event. The language is only compared against file
    // stems.
    if (!safe_name(clip_id)) continue;
    const fs::path dir = root_ / clip_id;
    remove_language_files(dir, language);
    std::error_code ec;
    // A clip folder left empty is removed as well; sync_removed is recorded even when no file
    // matched.
    if (fs::is_directory(dir, ec) && fs::is_empty(dir, ec)) fs::remove(dir, ec);
    hooks_.record("sync_removed",
                  {{"sync_id", sync_id_}, {"clip_id", clip_id}, {"language", language}});
  }
  hooks_.record("sync_done",
                {{"sync_id", sync_id_}, {"assets", assets_.size()}, {"retries", retries_}});
  set_state("complete", true);
}

}  // namespace olv::sim
