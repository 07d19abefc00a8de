// Every simulated headset is a SimHeadset: its own state (HeadsetState), one WebSocket at a time
// to /ws/headset/{id}, a report timer and a command table.  Playback commands go to the headset's
// Player; its start and resume moments are met by the fleet's MomentDispatcher.
#include "fleet.hpp"

#include <signal.h>
#include <sys/prctl.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "player.hpp"
#include "storage.hpp"
#include "sync_client.hpp"
#include "text/percent.hpp"

namespace olv::sim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// Covers only the TCP connect of a WebSocket attempt. Once connected, the deadline is lifted and
// the stream's own suggested client timeouts apply.
constexpr auto CONNECT_TIMEOUT = 5s;
// Set once before the log upload's connect, so a single deadline spans connect, write and read
// together.
constexpr auto UPLOAD_TIMEOUT = 10s;
// Reconnect delay starts here and doubles after each scheduled retry up to BACKOFF_MAX, giving
// 200, 400, 800, 1600, 3200, then 5000 ms (each jittered). on_connected resets it to this value.
constexpr auto BACKOFF_FIRST = 200ms;
constexpr auto BACKOFF_MAX = 5000ms;
// Inventory and storage go out on connect and then about every 30 s (and on report_inventory).
constexpr int INVENTORY_INTERVAL_MS = 30000;
// note drops the oldest line once the deque exceeds this, so send_log uploads at most the last 500
// lines.
constexpr std::size_t LOG_LINES_KEPT = 500;

// True wall-clock seconds since the epoch as a double. It stamps events and log lines.
double wall_now_s() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The same clock in milliseconds, the scale the Player and MomentDispatcher work in.
double wall_now_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Negative spans are clamped to zero, so a moment already past gives a timer that expires at once.
// For example, 1000 - 2 - 999 = -1 ms becomes 0.
std::chrono::steady_clock::duration from_ms(double ms) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double, std::milli>(std::max(0.0, ms)));
}

// Single-line dump that replaces invalid UTF-8 instead of throwing, so a bad string in a command
// cannot abort logging.
std::string compact(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// One JSON object per line: {"ts": true wall seconds, "headset": id, "event": name, ...}.  Lines
// are collected in memory and written by a task of their own, so that recording never puts a
// file write between one headset's start and the next.
class EventRecorder {
 public:
  // With an empty path the stream stays closed and record_at drops everything. A path that cannot
  // be opened throws from the constructor, before any headset exists.
  EventRecorder(asio::io_context& ioc, const std::string& path) : ioc_(ioc) {
    if (path.empty()) return;
    out_.open(path, std::ios::app);
    if (!out_) throw std::runtime_error("cannot open the events file " + path);
  }
  // Writes lines whose posted flush never ran, for instance when the loop was stopped first.
  ~EventRecorder() { flush(); }

  void record(const std::string& headset, const std::string& event,
              const json& fields = json::object()) {
    // Stamps the event with the current time. record_at is for events that carry their own time,
    // like the player's.
    record_at(wall_now_s(), headset, event, fields);
  }
  void record_at(double ts, const std::string& headset, const std::string& event,
                 const json& fields) {
    if (!out_.is_open()) return;
    ojson line;
    // Rounded to microseconds, so 1.23456789 s is written as 1.234568.
    line["ts"] = std::round(ts * 1e6) / 1e6;
    line["headset"] = headset;
    line["event"] = event;
    // Fields are merged after the three fixed keys, so a field named ts, headset or event replaces
    // it.
    for (const auto& [k, v] : fields.items()) line[k] = v;
    pending_ += line.dump(-1, ' ', false, ojson::error_handler_t::replace);
    pending_ += '\n';
    // Only one flush is outstanding at a time. Every line recorded before it runs goes out in that
    // one write.
    if (!flush_posted_) {
      flush_posted_ = true;
      asio::post(ioc_, [this] { flush(); });
    }
  }

  void flush() {
    // Cleared first, so a record after this flush posts a fresh one.
    flush_posted_ = false;
    if (pending_.empty() || !out_.is_open()) return;
    out_ << pending_;
    out_.flush();  // readers follow the file while the fleet runs
    pending_.clear();
  }

 private:
  asio::io_context& ioc_;
  std::ofstream out_;
  std::string pending_;
  bool flush_posted_ = false;
};

// Runs callbacks at moments of the true wall clock, to within microseconds: a steady timer wakes
// the loop SPIN_LEAD_MS early, then it spins on the real-time clock.  Moments that fall close
// together run back to back in one handler, with nothing else of the loop between them.
class MomentDispatcher {
 public:
  using Id = std::uint64_t;
  using Callback = std::function<void(double now_ms)>;
  // The timer is aimed this many milliseconds before a moment, and the rest is spun. It also sets
  // how close a later moment must be to run in the same handler.
  static constexpr double SPIN_LEAD_MS = 2.0;

  explicit MomentDispatcher(asio::io_context& ioc) : timer_(ioc) {}

  // Keyed by time and then by a rising id, so two moments at the same instant both stay and run in
  // the order they were added. when_ maps the id back to its key for cancel.
  Id add(double wall_ms, Callback callback) {
    const Id id = ++next_id_;
    moments_.emplace(std::make_pair(wall_ms, id), std::move(callback));
    when_[id] = wall_ms;
    arm();
    return id;
  }

  // An id that already fired or was cancelled is not in when_ and is ignored.
  void cancel(Id id) {
    auto it = when_.find(id);
    if (it == when_.end()) return;
    moments_.erase({it->second, id});
    when_.erase(it);
    arm();
  }

 private:
  // Does nothing while fire runs, since fire re-arms at its end. If the earliest moment is the one
  // already armed for, the pending wait is kept.
  void arm() {
    if (firing_) return;
    if (moments_.empty()) {
      armed_for_.reset();
      timer_.cancel();
      return;
    }
    const double first = moments_.begin()->first.first;
    if (armed_for_ == first) return;
    armed_for_ = first;
    const auto generation = ++generation_;
    // A moment 10 ms ahead sets the timer for 8 ms. The remaining 2 ms are spun in fire.
    timer_.expires_after(from_ms(first - SPIN_LEAD_MS - wall_now_ms()));
    timer_.async_wait([this, generation](beast::error_code ec) {
      // The generation check drops a wait that a later arm superseded, even if its handler was
      // already queued without an error.
      if (ec || generation != generation_) return;
      fire();
    });
  }

  // Runs every moment due within SPIN_LEAD_MS of now, in key order, in one handler. Spinning on
  // the wall clock gives each callback a time at or just after its moment.
  void fire() {
    firing_ = true;
    armed_for_.reset();
    while (!moments_.empty()) {
      auto it = moments_.begin();
      const double at = it->first.first;
      double now = wall_now_ms();
      // The next moment is too far off to spin for. arm sets a timer for it instead.
      if (at > now + SPIN_LEAD_MS) break;
      while (now < at) now = wall_now_ms();
      // The callback is moved out and its entry erased before it runs, so it may add or cancel
      // moments without breaking this loop. Its own adds reach arm while firing_ is set and are
      // only armed at the end.
      Callback callback = std::move(it->second);
      when_.erase(it->first.second);
      moments_.erase(it);
      // The callback gets the spun time, which is never earlier than its moment.
      callback(now);
    }
    firing_ = false;
    // Aims the timer at whatever is now earliest, including moments the callbacks added.
    arm();
  }

  asio::steady_timer timer_;
  // Ordered by time, then id, so begin() is always the next moment to fire.
  std::map<std::pair<double, Id>, Callback> moments_;
  std::unordered_map<Id, double> when_;
  Id next_id_ = 0;
  std::uint64_t generation_ = 0;
  // The moment the timer is currently set for. It is cleared on firing so that arm sets the timer
  // again even for the same value.
  std::optional<double> armed_for_;
  bool firing_ = false;
};

// What one headset knows and shows.
struct HeadsetState {
  std::string path_id;                  // the id in the connection path
  std::optional<std::string> hostname;  // announced as its own id
  std::string name;                     // from "config"
  std::string language;
  double clock_offset_ms = 0;
  // Sent as a whole percentage, cast to int in send_report.
  double battery = 100;
  bool charging = false;
  bool identifying = false;
  std::unique_ptr<StorageFolder> storage;
  std::deque<std::string> log_lines;  // what "send_log" uploads

  // The id the Studio knows the headset by.
  std::string id() const { return hostname ? *hostname : path_id; }
};

// One HTTP POST of a log; reports the answer's status.
class LogUpload : public std::enable_shared_from_this<LogUpload> {
 public:
  using Done = std::function<void(int status, std::string error)>;
  // The request is fully built here. prepare_payload sets Content-Length from the body.
  LogUpload(asio::io_context& ioc, const Options& o, std::string body, Done done)
      : resolver_(ioc),
        stream_(ioc),
        host_(o.studio_host),
        port_(o.studio_port),
        connect_to_(o.connect_to),
        done_(std::move(done)) {
    req_.method(bhttp::verb::post);
    req_.target("/api/headset/log-upload");
    req_.version(11);
    req_.set(bhttp::field::host, host_ + ":" + port_);
    req_.set(bhttp::field::content_type, "application/json");
    req_.set(bhttp::field::user_agent, "headset-sim");
    req_.body() = std::move(body);
    req_.prepare_payload();
  }

  // Resolves connect_to when given, otherwise the Studio host, while the Host header always names
  // the Studio. Each handler holds a shared_ptr, so the upload lives until finish. Any failure
  // reports status 0 with the error text.
  void run() {
    resolver_.async_resolve(
        connect_to_.empty() ? host_ : connect_to_, port_,
        [self = shared_from_this()](beast::error_code ec, tcp::resolver::results_type r) {
          if (ec) return self->finish(0, ec.message());
          self->stream_.expires_after(UPLOAD_TIMEOUT);
          self->stream_.async_connect(r, [self](beast::error_code ec, const tcp::endpoint&) {
            if (ec) return self->finish(0, ec.message());
            bhttp::async_write(
                self->stream_, self->req_, [self](beast::error_code ec, std::size_t) {
                  if (ec) return self->finish(0, ec.message());
                  bhttp::async_read(self->stream_, self->buffer_, self->res_,
                                    [self](beast::error_code ec, std::size_t) {
                                      if (ec) return self->finish(0, ec.message());
                                      self->finish(static_cast<int>(self->res_.result_int()), "");
                                    });
                });
          });
        });
  }

 private:
  // Shutdown errors are ignored. done_ is cleared so the callback runs at most once.
  void finish(int status, std::string error) {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    if (done_) done_(status, std::move(error));
    done_ = nullptr;
  }

  tcp::resolver resolver_;
  beast::tcp_stream stream_;
  std::string host_, port_, connect_to_;
  bhttp::request<bhttp::string_body> req_;
  bhttp::response<bhttp::string_body> res_;
  beast::flat_buffer buffer_;
  Done done_;
};

// One simulated headset on one io_context. Every async handler captures the generation it started
// under and returns when generation_ has moved on, which is how closed connections, quiet mode and
// stale writes are fenced off.
class SimHeadset : public std::enable_shared_from_this<SimHeadset> {
 public:
  using WsStream = websocket::stream<beast::tcp_stream>;

  // Without a battery list, charge falls with the index by 7 modulo 40: index 0 gives 100, index 5
  // gives 65, index 6 gives 98. A given list is cycled by index modulo its size.
  SimHeadset(asio::io_context& ioc, const Options& o, EventRecorder& events,
             MomentDispatcher& moments, int index)
      : ioc_(ioc),
        options_(o),
        events_(events),
        moments_(moments),
        player_(o.player_settings(index)),
        resolver_(ioc),
        report_timer_(ioc),
        reconnect_timer_(ioc),
        check_timer_(ioc),
        silence_timer_(ioc),
        rng_(std::random_device{}()) {
    state_.path_id = o.headset_id(index);
    state_.hostname = o.hostname(index);
    state_.name = state_.path_id;
    state_.language = o.language;
    state_.clock_offset_ms = o.clock_offset_ms(index);
    state_.battery = o.battery_pct.empty()
                         ? 100 - (index * 7) % 40
                         : o.battery_pct[static_cast<std::size_t>(index) % o.battery_pct.size()];
    // Storage exists only with a storage directory, one subfolder per path id. Without it, reports
    // list no clips and no inventory.
    if (!o.storage_dir.empty())
      state_.storage =
          std::make_unique<StorageFolder>(std::filesystem::path(o.storage_dir) / state_.path_id);
  }

  // The silence countdown runs from start, not from connection, so it can fire before the first
  // connect succeeds.
  void start() {
    if (options_.unresponsive_after_ms) {
      silence_timer_.expires_after(from_ms(*options_.unresponsive_after_ms));
      silence_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (!ec) self->fall_silent();
      });
    }
    connect();
  }

  // Cancels every timer and the pending moment. A normal close is sent only on a live, non-silent
  // connection; the lambda holds the stream until the close completes.
  void stop() {
    stopping_ = true;
    report_timer_.cancel();
    reconnect_timer_.cancel();
    check_timer_.cancel();
    silence_timer_.cancel();
    if (moment_id_) moments_.cancel(*moment_id_);
    moment_id_.reset();
    if (connected_ && ws_ && !silent_) {
      auto ws = ws_;
      ws->async_close(websocket::close_code::normal, [ws](beast::error_code) {});
    }
  }

 private:
  // ---- connection

  void connect() {
    // Each attempt takes a new generation and a new stream. Handlers of an older attempt see a
    // different gen and return.
    if (stopping_) return;
    const auto gen = ++generation_;
    ws_ = std::make_shared<WsStream>(ioc_);
    auto ws = ws_;
    resolver_.async_resolve(
        options_.connect_to.empty() ? options_.studio_host : options_.connect_to,
        options_.studio_port,
        [self = shared_from_this(), gen, ws](beast::error_code ec,
                                             tcp::resolver::results_type results) {
          if (gen != self->generation_ || self->stopping_) return;
          if (ec) return self->attempt_failed();
          // Limits TCP connect to 5 s. The deadline is removed right after, so the handshake and
          // reads are timed by the WebSocket options set below.
          beast::get_lowest_layer(*ws).expires_after(CONNECT_TIMEOUT);
          beast::get_lowest_layer(*ws).async_connect(results, [self, gen, ws](
                                                                  beast::error_code ec,
                                                                  const tcp::endpoint&) {
            if (gen != self->generation_ || self->stopping_) return;
            if (ec) return self->attempt_failed();
            beast::get_lowest_layer(*ws).expires_never();
            ws->set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
            ws->set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
              req.set(beast::http::field::user_agent, "headset-sim");
            }));
            const std::string host = self->options_.studio_host + ":" + self->options_.studio_port;
            // The path id is percent-encoded so that any character in it stays a single path
            // segment.
            ws->async_handshake(host,
                                "/ws/headset/" + olv::text::percent_encode(self->state_.path_id),
                                [self, gen, ws](beast::error_code ec) {
                                  if (gen != self->generation_ || self->stopping_) return;
                                  if (ec) return self->attempt_failed();
                                  self->on_connected(gen);
                                });
          });
        });
  }

  // A silent headset stops retrying. Otherwise the socket is closed before the next attempt gets a
  // new stream.
  void attempt_failed() {
    if (silent_) return;
    if (ws_) {
      beast::error_code ignored;
      beast::get_lowest_layer(*ws_).socket().close(ignored);
    }
    schedule_reconnect();
  }

  void schedule_reconnect() {
    if (stopping_) return;
    // Jittered so that a restarted Studio is not met by the whole fleet in one instant.
    std::uniform_real_distribution<double> jitter(0.8, 1.2);
    // With a backoff of 200 ms, the delay falls between 160 and 240 ms, and the next backoff
    // becomes 400 ms.
    auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(backoff_ * jitter(rng_));
    backoff_ = std::min<std::chrono::milliseconds>(backoff_ * 2, BACKOFF_MAX);
    reconnect_timer_.expires_after(delay);
    reconnect_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->connect();
    });
  }

  // From now on the headset neither reads nor writes: no reports, no answers to commands, and no
  // pongs (those are sent only while a read is pending).  The socket stays open, so the Studio
  // learns of it only through its keep-alive.
  void fall_silent() {
    // Fires only once. A headset not yet connected goes quiet later, in on_connected.
    if (silent_) return;
    silent_ = true;
    note("unresponsive");
    std::printf("%s unresponsive\n", state_.path_id.c_str());
    std::fflush(stdout);
    events_.record(state_.id(), "unresponsive");
    if (connected_) go_quiet();
  }

  void go_quiet() {
    // Cancelling the socket makes the pending read complete with an error. The bumped generation
    // makes read_loop ignore it, so connection_lost never runs and connected_ stays true.
    ++generation_;  // the cancelled read and any late completion are ignored
    report_timer_.cancel();
    reconnect_timer_.cancel();
    // Queued frames are dropped and never sent.
    write_queue_.clear();
    writing_ = false;
    beast::error_code ignored;
    beast::get_lowest_layer(*ws_).socket().cancel(ignored);
  }

  void on_connected(std::uint64_t gen) {
    connected_ = true;
    // A successful handshake resets the backoff, so the next outage starts retrying after 200 ms
    // again.
    backoff_ = BACKOFF_FIRST;
    note("connected to " + options_.studio_host + ":" + options_.studio_port + " as " +
         state_.path_id);
    std::printf("%s connected\n", state_.path_id.c_str());
    std::fflush(stdout);
    events_.record(state_.id(), "connected", {{"path_id", state_.path_id}});
    // Fell silent while connecting: the connection opens and then nothing more happens.
    if (silent_) return go_quiet();
    // The read is started first so commands and pings are handled. The first report carries
    // inventory, and the report grid is anchored at this instant.
    read_loop(gen);
    send_report(true);
    next_report_ = std::chrono::steady_clock::now();
    schedule_report(gen);
  }

  void connection_lost(const beast::error_code& ec) {
    // A read and a write can both fail on one connection. Only the first failure tears it down and
    // schedules a reconnect.
    if (!connected_) return;
    connected_ = false;
    ++generation_;  // late completions of this connection are ignored
    report_timer_.cancel();
    write_queue_.clear();
    writing_ = false;
    if (ws_) {
      beast::error_code ignored;
      beast::get_lowest_layer(*ws_).socket().close(ignored);
    }
    const std::string reason =
        ec == websocket::error::closed ? "closed by the Studio" : ec.message();
    note("disconnected: " + reason);
    std::printf("%s disconnected (%s)\n", state_.path_id.c_str(), reason.c_str());
    std::fflush(stdout);
    events_.record(state_.id(), "disconnected", {{"reason", reason}});
    schedule_reconnect();
  }

  void read_loop(std::uint64_t gen) {
    // The stream is captured, so a reconnect that replaces ws_ does not free it under this read.
    // buffer_ is shared, which is safe only because one read is pending at a time.
    auto ws = ws_;
    ws->async_read(buffer_,
                   [self = shared_from_this(), gen, ws](beast::error_code ec, std::size_t) {
                     if (gen != self->generation_) return;
                     if (ec) return self->connection_lost(ec);
                     std::string text = beast::buffers_to_string(self->buffer_.data());
                     self->buffer_.consume(self->buffer_.size());
                     self->on_frame(text);
                     // Handling the frame may drop the connection (through the sync hook), which
                     // bumps the generation. The check stops a read on a stream that is no longer
                     // current.
                     if (gen == self->generation_) self->read_loop(gen);
                   });
  }

  void send(std::string text) {
    // Frames are discarded while disconnected or silent. They are not held for the next
    // connection.
    if (!connected_ || silent_) return;
    write_queue_.push_back(std::make_shared<const std::string>(std::move(text)));
    // Only one write may be outstanding on the stream, so frames queue and write_next chains them.
    if (!writing_) write_next();
  }

  void write_next() {
    writing_ = true;
    auto ws = ws_;
    // The frame stays in the deque and is also held by the handler, so its buffer stays valid
    // until the write completes.
    auto frame = write_queue_.front();
    const auto gen = generation_;
    ws->text(true);
    ws->async_write(asio::buffer(*frame),
                    [self = shared_from_this(), gen, ws, frame](beast::error_code ec, std::size_t) {
                      if (gen != self->generation_) return;
                      if (ec) return self->connection_lost(ec);
                      self->write_queue_.pop_front();
                      if (self->write_queue_.empty())
                        self->writing_ = false;
                      else
                        self->write_next();
                    });
  }

  // ---- status reports

  void schedule_report(std::uint64_t gen) {
    // Reports sit on a fixed grid from next_report_, so handler delay does not add up over time. A
    // slot already past expires at once.
    next_report_ += std::chrono::milliseconds(options_.report_ms);
    report_timer_.expires_at(next_report_);
    report_timer_.async_wait([self = shared_from_this(), gen](beast::error_code ec) {
      if (ec || gen != self->generation_ || !self->connected_) return;
      // With report_ms 1000, every = 30, so the 30th, 60th and so on carry inventory. A report
      // interval above 30 s gives every = 1, so each report carries it.
      const int every = std::max(1, INVENTORY_INTERVAL_MS / self->options_.report_ms);
      self->send_report(++self->reports_sent_ % every == 0);
      self->schedule_report(gen);
    });
  }

  void send_report(bool with_inventory) {
    json playback = player_.take_report(wall_now_ms());
    ojson report;
    if (state_.hostname) report["hostname"] = *state_.hostname;
    // Inserted early so the ordered output starts with status. The loop below updates it in place,
    // keeping that position.
    report["status"] = playback["status"];
    report["battery"] = static_cast<int>(state_.battery);
    report["charging"] = state_.charging;
    report["language"] = state_.language;
    report["clips_ready"] = state_.storage ? state_.storage->clips_ready() : json::array();
    // Playback fields come last and overwrite same-named keys set above.
    for (const auto& [key, value] : playback.items()) report[key] = value;
    if (sync_)
      if (auto progress = sync_->report()) report["sync"] = *progress;
    if (with_inventory && state_.storage) {
      try {
        report["inventory"] = state_.storage->inventory();
        report["storage"] = state_.storage->storage();
      } catch (const std::exception& e) {
        note(std::string("storage scan failed: ") + e.what());
      }
    }
    std::string text = report.dump(-1, ' ', false, ojson::error_handler_t::replace);
    const auto [least, most] = options_.report_jitter_ms;
    // With no jitter range the report is queued at once. Otherwise it waits a uniform delay in
    // [least, most] ms.
    if (most <= 0) return send(std::move(text));
    // Held back as a busy network would; a report whose connection has gone meanwhile is lost.
    const double delay_ms = std::uniform_real_distribution<double>(least, most)(rng_);
    auto timer = std::make_shared<asio::steady_timer>(ioc_, from_ms(delay_ms));
    // The generation is taken now. A report whose connection ended during the delay is dropped,
    // not sent on the next one.
    timer->async_wait([self = shared_from_this(), timer, gen = generation_,
                       text = std::move(text)](beast::error_code ec) mutable {
      if (!ec && gen == self->generation_) self->send(std::move(text));
    });
  }

  // ---- commands

  using CommandHandler = void (SimHeadset::*)(const json&);
  // Built once on first use. on_frame asks the Player first, so these names are only reached when
  // the Player does not handle them.
  static const std::unordered_map<std::string, CommandHandler>& command_table() {
    static const std::unordered_map<std::string, CommandHandler> table = {
        {"config", &SimHeadset::cmd_config},
        {"set_language", &SimHeadset::cmd_set_language},
        {"identify", &SimHeadset::cmd_identify},
        {"stop_identify", &SimHeadset::cmd_stop_identify},
        {"send_log", &SimHeadset::cmd_send_log},
        {"report_inventory", &SimHeadset::cmd_report_inventory},
        {"sync_start", &SimHeadset::cmd_sync_start},
        {"sync_cancel", &SimHeadset::cmd_sync_cancel},
    };
    return table;
  }

  // ---- playback

  void cmd_playback(const json& c) {
    // The command is handled at the current wall time. after_player then applies its side effects.
    player_.on_command(c, wall_now_ms());
    after_player();
  }

  // Records what the player did, reports a change at once, and keeps its timers in step.
  void after_player() {
    // Player events carry their own wall time in ms. It is converted to seconds so the event file
    // shows when they happened, not when they were drained.
    for (auto& e : player_.take_events()) {
      events_.record_at(e.wall_ms / 1000.0, state_.id(), e.name, e.fields);
      note("player " + e.name);
    }
    if (player_.take_report_request() && connected_) {
      // Its own task: a start moment shared with other headsets is not held up by a send.
      asio::post(ioc_, [self = shared_from_this(), gen = generation_] {
        if (gen == self->generation_ && self->connected_) self->send_report(false);
      });
    }
    if (stopping_) return;
    // Only a changed time replaces the registration, so an unchanged moment keeps its place among
    // moments of other headsets.
    if (auto at = player_.next_moment_ms(); at != moment_at_) {
      if (moment_id_) moments_.cancel(*moment_id_);
      moment_id_.reset();
      moment_at_ = at;
      if (at)
        moment_id_ = moments_.add(*at, [self = shared_from_this()](double now) {
          self->moment_id_.reset();
          self->moment_at_.reset();
          self->player_.on_time(now);
          self->after_player();
        });
    }
    // Looser deadlines use a plain steady timer with no spinning. The captured time lets a stale
    // firing return when check_at_ has since changed.
    if (auto at = player_.next_check_ms(); at != check_at_) {
      check_at_ = at;
      if (!at) {
        check_timer_.cancel();
      } else {
        check_timer_.expires_after(from_ms(*at - wall_now_ms()));
        check_timer_.async_wait([self = shared_from_this(), at = *at](beast::error_code ec) {
          if (ec || self->check_at_ != at) return;
          self->check_at_.reset();
          self->player_.on_time(wall_now_ms());
          self->after_player();
        });
      }
    }
  }

  void on_frame(const std::string& text) {
    json command;
    try {
      // Malformed frames are noted and skipped; they never close the connection.
      command = json::parse(text);
    } catch (const std::exception&) {
      note("ignored a frame that is not JSON");
      return;
    }
    if (!command.is_object() || !command.contains("command") || !command["command"].is_string()) {
      note("ignored a frame without a command");
      return;
    }
    const std::string name = command["command"].get<std::string>();
    note("command " + compact(command));
    events_.record(state_.id(), "command", {{"command", command}});
    // A name the Player claims goes there even if the table also lists it.
    if (Player::handles(name)) return cmd_playback(command);
    auto it = command_table().find(name);
    // Unknown command names are noted and recorded above but otherwise ignored.
    if (it != command_table().end()) (this->*(it->second))(command);
  }

  // A missing or non-string field leaves that setting as it was.
  void cmd_config(const json& c) {
    if (auto n = c.find("name"); n != c.end() && n->is_string())
      state_.name = n->get<std::string>();
    if (auto l = c.find("language"); l != c.end() && l->is_string())
      state_.language = l->get<std::string>();
  }

  void cmd_set_language(const json& c) {
    if (auto l = c.find("language"); l != c.end() && l->is_string())
      state_.language = l->get<std::string>();
  }

  void cmd_identify(const json&) { state_.identifying = true; }
  void cmd_stop_identify(const json&) { state_.identifying = false; }
  // Sent right away with inventory, outside the grid. It does not count toward reports_sent_.
  void cmd_report_inventory(const json&) { send_report(true); }
  void cmd_sync_start(const json& c) { sync_client().start(c); }
  void cmd_sync_cancel(const json& c) { sync_client().cancel(c); }

  // Downloads go into the storage folder (or a scratch folder without --storage).
  SyncClient& sync_client() {
    // Created on the first sync command. The hooks hold weak pointers, so the SyncClient this
    // headset owns does not keep the headset alive through them.
    if (!sync_) {
      std::weak_ptr<SimHeadset> weak = shared_from_this();
      SyncClientHooks hooks;
      hooks.report_now = [weak](bool with_inventory) {
        if (auto self = weak.lock(); self && self->connected_) self->send_report(with_inventory);
      };
      hooks.drop_connection = [weak] {
        if (auto self = weak.lock())
          self->connection_lost(beast::error_code(asio::error::connection_reset));
      };
      hooks.record = [weak](const std::string& event, const json& fields) {
        if (auto self = weak.lock()) self->events_.record(self->state_.id(), event, fields);
      };
      // Without storage, downloads go to the system temp directory under headset-sim and the path
      // id.
      const auto root =
          state_.storage ? state_.storage->root()
                         : std::filesystem::temp_directory_path() / "headset-sim" / state_.path_id;
      sync_ =
          std::make_shared<SyncClient>(ioc_, root, state_.id(), options_.sync, std::move(hooks));
    }
    return *sync_;
  }

  // The body holds the kept log lines, each followed by a newline, and is sent without waiting for
  // or blocking the connection.
  void cmd_send_log(const json&) {
    std::string content;
    for (const auto& line : state_.log_lines) content += line + "\n";
    json body = {{"device_id", state_.id()},
                 {"log_content", content},
                 {"source_filename", state_.path_id + ".log"}};
    auto self = shared_from_this();
    std::make_shared<LogUpload>(
        ioc_, options_, compact(body),
        [self](int status, std::string error) {
          if (error.empty()) {
            self->note("log upload answered " + std::to_string(status));
            self->events_.record(self->state_.id(), "log_upload", {{"status", status}});
          } else {
            self->note("log upload failed: " + error);
            self->events_.record(self->state_.id(), "log_upload",
                                 {{"status", nullptr}, {"error", error}});
          }
        })
        ->run();
  }

  // Each line is prefixed with wall seconds to three decimals, for example "1700.123 ".
  void note(const std::string& line) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%.3f ", wall_now_s());
    state_.log_lines.push_back(stamp + line);
    if (state_.log_lines.size() > LOG_LINES_KEPT) state_.log_lines.pop_front();
  }

  asio::io_context& ioc_;
  // Held by reference, so the Options passed to run_fleet must outlive every headset.
  const Options& options_;
  EventRecorder& events_;
  MomentDispatcher& moments_;
  Player player_;
  HeadsetState state_;
  tcp::resolver resolver_;
  std::shared_ptr<WsStream> ws_;
  beast::flat_buffer buffer_;
  std::deque<std::shared_ptr<const std::string>> write_queue_;
  bool writing_ = false;
  asio::steady_timer report_timer_;
  asio::steady_timer reconnect_timer_;
  asio::steady_timer check_timer_;  // the player's loose deadlines
  asio::steady_timer silence_timer_;
  bool silent_ = false;  // --unresponsive-after-ms has passed
  std::optional<MomentDispatcher::Id> moment_id_;
  std::optional<double> moment_at_, check_at_;
  std::chrono::steady_clock::time_point next_report_;
  std::uint64_t generation_ = 0;
  bool connected_ = false;
  bool stopping_ = false;
  std::chrono::milliseconds backoff_ = BACKOFF_FIRST;
  int reports_sent_ = 0;
  std::mt19937 rng_;
  std::shared_ptr<SyncClient> sync_;
};

}  // namespace

// Ignoring SIGPIPE turns a write to a closed socket into an error code instead of ending the
// process. The io_context runs on this one thread, so the shared recorder and dispatcher are
// reached only from its handlers.
int run_fleet(const Options& options) {
  ::signal(SIGPIPE, SIG_IGN);
  // Timer wake-ups as the timers ask, not up to the default 50 us later.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  asio::io_context ioc(1);
  EventRecorder events(ioc, options.events_file);
  MomentDispatcher moments(ioc);
  std::vector<std::shared_ptr<SimHeadset>> fleet;
  for (int i = 0; i < options.count; ++i)
    fleet.push_back(std::make_shared<SimHeadset>(ioc, options, events, moments, i));
  // Every headset is built before any starts, so connections begin back to back.
  for (auto& h : fleet) h->start();

  asio::steady_timer exit_timer(ioc);
  bool stopping = false;
  // A signal and the duration timer can both arrive. Only the first stops the fleet.
  auto stop_all = [&] {
    if (stopping) return;
    stopping = true;
    for (auto& h : fleet) h->stop();
    // Time for the close handshakes, then out.
    exit_timer.expires_after(300ms);
    exit_timer.async_wait([&](beast::error_code) { ioc.stop(); });
  };
  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](beast::error_code ec, int) {
    if (!ec) stop_all();
  });
  asio::steady_timer duration_timer(ioc);
  if (options.duration_s) {
    duration_timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(*options.duration_s)));
    duration_timer.async_wait([&](beast::error_code ec) {
      if (!ec) stop_all();
    });
  }
  // Returns once the exit timer stops the loop. Unflushed event lines are written by the
  // recorder's destructor.
  ioc.run();
  return 0;
}

}  // namespace olv::sim
