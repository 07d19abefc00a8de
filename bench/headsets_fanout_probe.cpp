// Fan-out probe: N headset connections report every interval while one dashboard page listens;
// each report carries a sequence number in current_time, and the page's headset_status event that
// echoes it gives the report-to-dashboard latency.  Also reads the server's CPU time over the
// measured window.  Prints one JSON object.
//
//   headsets_fanout_probe --port P --pid PID [--count 100] [--interval-ms 100] [--warmup-s 2]
//                         [--seconds 10]
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

struct Settings {
  std::string port;
  int pid = 0;
  int count = 100;
  int interval_ms = 100;
  double warmup_s = 2;
  double seconds = 10;
};

// Process CPU time (user + system) in seconds.
double cpu_seconds(int pid) {
  // Reads /proc/PID/stat and searches from the last ')' because the command name in parentheses
  // may itself contain spaces or parentheses; the text after ") " starts at field 3, so the loop
  // counts from 3 and stops after field 15. Fields 14 and 15 are user and system time in clock
  // ticks, e.g. 250 + 50 ticks at 100 ticks per second gives 3.0 s; an unreadable file yields
  // empty text and 0.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// State shared by the page and every headset; all of it is touched only from handlers run by the
// single ioc.run() thread, so it needs no locking. Entries in sent exist only for reports sent
// while measuring, and each is erased when matched, so what remains are reports never echoed.
struct Shared {
  // (headset, sequence) -> send time
  std::unordered_map<std::string, Clock::time_point> sent;
  std::vector<double> latencies_ms;
  bool measuring = false;
  long sent_count = 0;
  long matched = 0;
};

// Builds the match key shared by sender and page, e.g. "bench-001#42".
std::string key(const std::string& headset, long seq) {
  return headset + "#" + std::to_string(seq);
}

class Headset : public std::enable_shared_from_this<Headset> {
 public:
  Headset(asio::io_context& ioc, const Settings& s, Shared& shared, std::string id)
      : ioc_(ioc), s_(s), shared_(shared), id_(std::move(id)), ws_(ioc), timer_(ioc) {}

  // Connects and handshakes synchronously, so main sets up every connection before ioc.run(); only
  // reads and timed reports run asynchronously.
  void start(Clock::time_point first) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"),
                     static_cast<unsigned short>(std::stoi(s_.port)));
    ws_.next_layer().connect(ep);
    ws_.next_layer().set_option(tcp::no_delay(true));
    ws_.handshake("127.0.0.1:" + s_.port, "/ws/headset/" + id_);
    // Incoming frames are drained and discarded so the server's writes to this headset never back
    // up.
    read();
    next_ = first;
    tick();
  }

 private:
  void read() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->buf_.consume(self->buf_.size());
      self->read();
    });
  }

  // Waits on absolute times: next_ advances by exactly one interval per report, so handler delays
  // do not add up into drift.
  void tick() {
    timer_.expires_at(next_);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->report();
      self->next_ += std::chrono::milliseconds(self->s_.interval_ms);
      self->tick();
    });
  }

  void report() {
    // The sequence number advances even when the report is skipped below, so a skipped number is
    // never sent and never recorded.
    ++seq_;
    auto text = std::make_shared<std::string>(json{
        {"status", "idle"},
        {"battery", 80},
        {"current_time", seq_},
        {"caps", {"seek_v2"}}}.dump());
    // A websocket stream allows one outstanding async_write; the flag keeps at most one in flight
    // per headset.
    if (writing_) return;  // the server is not keeping up; skip rather than queue
    writing_ = true;
    // Send time is recorded just before the write starts, so latency covers the write, the server
    // and the page's read.
    if (shared_.measuring) {
      shared_.sent[key(id_, seq_)] = Clock::now();
      ++shared_.sent_count;
    }
    ws_.text(true);
    ws_.async_write(asio::buffer(*text),
                    [self = shared_from_this(), text](beast::error_code, std::size_t) {
                      self->writing_ = false;
                    });
  }

  asio::io_context& ioc_;
  const Settings& s_;
  Shared& shared_;
  std::string id_;
  websocket::stream<tcp::socket> ws_;
  asio::steady_timer timer_;
  beast::flat_buffer buf_;
  Clock::time_point next_;
  long seq_ = 0;
  bool writing_ = false;
};

class Page : public std::enable_shared_from_this<Page> {
 public:
  Page(asio::io_context& ioc, const Settings& s, Shared& shared)
      : s_(s), shared_(shared), ws_(ioc) {}

  void start() {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"),
                     static_cast<unsigned short>(std::stoi(s_.port)));
    ws_.next_layer().connect(ep);
    ws_.next_layer().set_option(tcp::no_delay(true));
    ws_.handshake("127.0.0.1:" + s_.port, "/ws/dashboard");
    read();
  }

 private:
  void read() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      // Taken before parsing, so parse time is not counted in the latency.
      auto now = Clock::now();
      auto event = json::parse(beast::buffers_to_string(self->buf_.data()), nullptr, false);
      self->buf_.consume(self->buf_.size());
      // Echoes of reports sent during warm-up or after the window have no entry in sent and are
      // ignored.
      if (!event.is_discarded() && event.value("event", "") == "headset_status" &&
          event["current_time"].is_number()) {
        auto it = self->shared_.sent.find(
            key(event["headset"].get<std::string>(), event["current_time"].get<long>()));
        if (it != self->shared_.sent.end()) {
          self->shared_.latencies_ms.push_back(
              std::chrono::duration<double, std::milli>(now - it->second).count());
          ++self->shared_.matched;
          // Erasing the entry means a second echo of the same report is not counted again.
          self->shared_.sent.erase(it);
        }
      }
      self->read();
    });
  }

  const Settings& s_;
  Shared& shared_;
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buf_;
};

// Picks the element at index p·(n−1) rounded to nearest, e.g. n = 1000, p = 0.99 gives 989.01 +
// 0.5 → index 989; p = 1.0 gives the maximum, and no samples give 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto idx = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(idx, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  // Flags are read in pairs; unknown flags and a trailing lone argument are ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--port")
      s.port = value;
    else if (flag == "--pid")
      s.pid = std::stoi(value);
    else if (flag == "--count")
      s.count = std::stoi(value);
    else if (flag == "--interval-ms")
      s.interval_ms = std::stoi(value);
    else if (flag == "--warmup-s")
      s.warmup_s = std::stod(value);
    else if (flag == "--seconds")
      s.seconds = std::stod(value);
  }
  if (s.port.empty() || s.pid == 0) {
    std::cerr << "usage: headsets_fanout_probe --port P --pid PID [--count N] [--interval-ms MS]\n";
    return 2;
  }
  asio::io_context ioc(1);
  Shared shared;
  auto page = std::make_shared<Page>(ioc, s, shared);
  page->start();
  std::vector<std::shared_ptr<Headset>> fleet;
  // The first report time is fixed before any connection is made; headset i starts
  // i·interval/count later, e.g. 100 headsets at 100 ms are 1 ms apart.
  auto start = Clock::now() + std::chrono::milliseconds(200);
  for (int i = 0; i < s.count; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "bench-%03d", i + 1);
    fleet.push_back(std::make_shared<Headset>(ioc, s, shared, id));
    // Reports spread evenly over the interval, as independent headsets would send them.
    fleet.back()->start(start + std::chrono::microseconds(i * s.interval_ms * 1000L / s.count));
  }

  double cpu0 = 0;
  Clock::time_point t0;
  // One timer chained through three phases: warm-up, the measured window, then 300 ms of grace
  // before printing. The lambdas capture locals by reference, which stay alive because ioc.run()
  // blocks in main.
  asio::steady_timer phase(ioc);
  phase.expires_after(
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s.warmup_s)));
  phase.async_wait([&](beast::error_code) {
    shared.measuring = true;
    cpu0 = cpu_seconds(s.pid);
    t0 = Clock::now();
    phase.expires_after(
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s.seconds)));
    phase.async_wait([&](beast::error_code) {
      shared.measuring = false;
      // CPU seconds used by the server over the window; cpu_pct is 100·cpu/wall, e.g. 1.5 s over
      // 10 s gives 15.
      double cpu = cpu_seconds(s.pid) - cpu0;
      double wall = std::chrono::duration<double>(Clock::now() - t0).count();
      // Let the last events arrive.
      phase.expires_after(std::chrono::milliseconds(300));
      phase.async_wait([&, cpu, wall](beast::error_code) {
        json out = {{"sent", shared.sent_count},
                    {"received", shared.matched},
                    {"p50_ms", percentile(shared.latencies_ms, 0.50)},
                    {"p90_ms", percentile(shared.latencies_ms, 0.90)},
                    {"p99_ms", percentile(shared.latencies_ms, 0.99)},
                    {"p999_ms", percentile(shared.latencies_ms, 0.999)},
                    {"max_ms", percentile(shared.latencies_ms, 1.0)},
                    {"cpu_pct", 100.0 * cpu / wall}};
        std::cout << out.dump() << std::endl;
        // Stopping the context ends run() even though reads and timers are still pending.
        ioc.stop();
      });
    });
  });
  ioc.run();
  return 0;
}
