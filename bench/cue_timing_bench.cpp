// Cue timing: plays a timeline of scent cues through the program scheduler to a scent bridge
// simulator and measures how late each datagram arrived against its due time, both taken on
// CLOCK_MONOTONIC.
//
//   cue_timing_bench --port P --record FILE [--mode precise|tick] [--duration-s 60] [--cues 100]
//                    [--seed 7]
//
// --record is the simulator's record file (one {"wall_ms", "mono_ns", "text"} per datagram);
// only the lines this run adds are read.  --mode tick runs the scheduler with a plain 50 ms tick,
// the reference.  Prints one line: mode=… cues=… received=… p50_ms=… p99_ms=… max_ms=… min_ms=…
// and the same figures for the moment each release was handed to the sender (handover_…).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "content/media.hpp"
#include "playback/scheduler.hpp"
#include "scent/udp_scent.hpp"

namespace {

using namespace olv;

struct Options {
  int port = 0;
  std::string record;
  bool tick = false;
  double duration_s = 60.0;
  int cues = 100;
  unsigned seed = 7;
};

[[noreturn]] void usage(const std::string& message) {
  std::cerr << "cue_timing_bench: " << message << "\n"
            << "usage: cue_timing_bench --port P --record FILE [--mode precise|tick] "
               "[--duration-s S] [--cues N] [--seed N]\n";
  std::exit(64);
}

Options read_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) usage(arg + " needs a value");
    const std::string value = argv[++i];
    if (arg == "--port") {
      options.port = std::atoi(value.c_str());
    } else if (arg == "--record") {
      options.record = value;
    } else if (arg == "--mode") {
      if (value != "precise" && value != "tick") usage("mode is precise or tick");
      options.tick = value == "tick";
    } else if (arg == "--duration-s") {
      options.duration_s = std::atof(value.c_str());
    } else if (arg == "--cues") {
      options.cues = std::atoi(value.c_str());
    } else if (arg == "--seed") {
      options.seed = static_cast<unsigned>(std::atoi(value.c_str()));
    } else {
      usage("unknown option " + arg);
    }
  }
  if (options.port <= 0 || options.port > 65535) usage("--port is required");
  if (options.record.empty()) usage("--record is required");
  if (options.duration_s < 1.0 || options.cues < 1) usage("need at least 1 s and 1 cue");
  return options;
}

// The system clock, noting the first reading after arm(): the run's clock base, since start()
// reads the clock once for it before the run thread exists.
class BaseNotingClock final : public playback::MonotonicClock {
 public:
  double now_monotonic() override {
    const double now = system_.now_monotonic();
    if (armed_.exchange(false)) base_ = now;
    return now;
  }
  void wait_until(double deadline, bool precise) override { system_.wait_until(deadline, precise); }
  void arm() { armed_ = true; }
  double base() const { return base_; }

 private:
  playback::SystemMonotonicClock system_;
  std::atomic<bool> armed_{false};
  double base_ = 0.0;
};

// The real sender, noting when each release was handed to it: splits the lateness into the
// scheduler's part (release handed over late) and the delivery's (the simulator woken late).
class TimedSender final : public playback::CueSender {
 public:
  explicit TimedSender(scent::ScentBridge& bridge) : inner_(bridge) {}
  void ensure_ready() override { inner_.ensure_ready(); }
  void play_channel(std::string_view channel, int duration_s) override {
    handed_over_s.push_back(system_.now_monotonic());
    inner_.play_channel(channel, duration_s);
  }
  std::vector<double> handed_over_s;  // written by the run thread only, read after the run

 private:
  playback::ScentBridgeSender inner_;
  playback::SystemMonotonicClock system_;
};

std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

double percentile(std::vector<double> sorted_values, double p) {
  if (sorted_values.empty()) return NAN;
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * sorted_values.size()));
  return sorted_values[std::clamp<std::size_t>(rank, 1, sorted_values.size()) - 1];
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = read_options(argc, argv);

  // A clip with `cues` scent cues spread at random over the timeline, twelve channels.
  const auto dir =
      std::filesystem::temp_directory_path() / ("cue-timing-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  nlohmann::ordered_json cartridge = nlohmann::ordered_json::object();
  for (int channel = 1; channel <= 12; ++channel) {
    char key[3];
    std::snprintf(key, sizeof key, "%02d", channel);
    cartridge[key] = "Scent " + std::string(key);
  }
  std::ofstream(dir / "program_config.ovc")
      << nlohmann::ordered_json{{"schema_version", 1}, {"scent_cartridge", cartridge}}.dump();

  std::mt19937 random(options.seed);
  std::uniform_real_distribution<double> when(0.2, options.duration_s);
  std::uniform_int_distribution<int> channel_of(1, 12);
  std::uniform_int_distribution<int> seconds_of(1, 9);
  content::MediaClip clip;
  clip.clip_id = content::generate_clip_id();
  clip.display_name = "Cue timing";
  for (int i = 0; i < options.cues; ++i) {
    char scent[16];
    std::snprintf(scent, sizeof scent, "Scent %02d", channel_of(random));
    content::Cue cue;
    cue.time_s = std::round(when(random) * 1000.0) / 1000.0;
    cue.type = "scent";
    cue.scent = scent;
    cue.duration_s = seconds_of(random);
    clip.cues.push_back(cue);
  }
  const auto clip_path = dir / (clip.clip_id + ".ovm");
  content::save_media(clip_path, clip);

  const std::size_t record_before = read_lines(options.record).size();

  scent::ScentBridge bridge("127.0.0.1", options.port);
  TimedSender sender(bridge);
  BaseNotingClock clock;
  playback::SchedulerOptions scheduler_options;
  scheduler_options.fixed_tick = options.tick;
  playback::ProgramScheduler scheduler(sender, dir / "program_config.ovc", clock,
                                       scheduler_options);
  scheduler.load(clip_path, std::nullopt);
  const auto cues = scheduler.cues();
  // As a show does while the headsets buffer: the readiness sequence goes out before the start.
  scheduler.prepare_bridge();

  clock.arm();
  scheduler.start();
  const double base = clock.base();
  while (scheduler.state() != playback::SchedulerState::idle)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

  // Every datagram of this run: the readiness sequence, then one per cue.
  const std::size_t expected = 2 + cues.size();
  std::vector<std::string> lines;
  for (int wait = 0; wait < 100; ++wait) {
    lines = read_lines(options.record);
    if (lines.size() >= record_before + expected) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::vector<nlohmann::json> plays;
  for (std::size_t i = record_before; i < lines.size(); ++i) {
    auto line = nlohmann::json::parse(lines[i]);
    if (line["text"].get<std::string>().rfind("play", 0) == 0) plays.push_back(std::move(line));
  }

  std::vector<double> late_ms;
  std::vector<double> handover_ms;
  std::size_t mismatched = 0;
  for (std::size_t i = 0; i < std::min(plays.size(), cues.size()); ++i) {
    const std::string want = scent::format_scent_command("play", "01", "FF", cues[i].channel,
                                                         static_cast<int>(cues[i].duration_s));
    if (plays[i]["text"] != want) ++mismatched;
    const double due_ns = (base + cues[i].time_s) * 1e9;
    late_ms.push_back((plays[i]["mono_ns"].get<double>() - due_ns) / 1e6);
  }
  for (std::size_t i = 0; i < std::min(sender.handed_over_s.size(), cues.size()); ++i) {
    handover_ms.push_back((sender.handed_over_s[i] - (base + cues[i].time_s)) * 1e3);
  }
  std::sort(late_ms.begin(), late_ms.end());
  std::sort(handover_ms.begin(), handover_ms.end());
  std::filesystem::remove_all(dir);

  std::printf(
      "mode=%s cues=%zu received=%zu mismatched=%zu p50_ms=%.3f p99_ms=%.3f max_ms=%.3f "
      "min_ms=%.3f handover_p50_ms=%.3f handover_p99_ms=%.3f handover_max_ms=%.3f\n",
      options.tick ? "tick" : "precise", cues.size(), plays.size(), mismatched,
      percentile(late_ms, 50), percentile(late_ms, 99), late_ms.empty() ? NAN : late_ms.back(),
      late_ms.empty() ? NAN : late_ms.front(), percentile(handover_ms, 50),
      percentile(handover_ms, 99), handover_ms.empty() ? NAN : handover_ms.back());
  return plays.size() == cues.size() && mismatched == 0 ? 0 : 1;
}
