// A clock the test moves by hand, a cue sender that records, and a data folder with a program
// configuration and clip documents: the scheduler's timeline without waiting for real time.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "content/media.hpp"
#include "platform/platform_test_helpers.hpp"
#include "playback/scheduler.hpp"
#include "scent/udp_scent.hpp"

namespace olv::playback::test {

// Time stands still until the test sets it.  The run thread's waits end when the clock reaches
// their deadline or when the scheduler wakes its sleepers.
class ManualClock final : public MonotonicClock {
 public:
  explicit ManualClock(double start) : now_(start) {}

  double now_monotonic() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void wait_until(double deadline, bool) override {
    std::unique_lock lock(mutex_);
    const auto wakes = wakes_;
    parked_ = deadline;
    changed_.notify_all();
    changed_.wait(lock, [&] { return now_ >= deadline || wakes_ != wakes; });
    parked_.reset();
    changed_.notify_all();
  }
  void wake_sleepers() override {
    std::lock_guard lock(mutex_);
    ++wakes_;
    changed_.notify_all();
  }

  void set(double now) {
    std::lock_guard lock(mutex_);
    now_ = now;
    changed_.notify_all();
  }
  // True once the run thread sleeps towards a moment still ahead, i.e. it has done everything
  // due up to now.  False after `limit` (a paused or finished run does not sleep on the clock).
  bool settle(std::chrono::milliseconds limit = std::chrono::milliseconds(500)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return parked_ && *parked_ > now_; });
  }
  std::optional<double> parked_deadline() {
    std::lock_guard lock(mutex_);
    return parked_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  double now_;
  std::optional<double> parked_;
  unsigned long wakes_ = 0;
};

// Records every release; refuses a channel that is not two characters, as the bridge does.
class RecordingSender final : public CueSender {
 public:
  struct Release {
    std::string channel;
    int duration_s;
    bool operator==(const Release&) const = default;
  };

  void ensure_ready() override {
    {
      std::lock_guard lock(mutex_);
      ++ready_calls_;
    }
    if (on_ensure_ready) on_ensure_ready();
  }
  // Runs inside ensure_ready(): a test holds the readiness sequence here.
  std::function<void()> on_ensure_ready;
  void play_channel(std::string_view channel, int duration_s) override {
    {
      std::lock_guard lock(mutex_);
      releases_.push_back({std::string(channel), duration_s});
    }
    if (channel.size() != 2)
      throw scent::ScentCommandError("channel must be 2-digit string, e.g. '09'");
  }
  std::vector<Release> releases() {
    std::lock_guard lock(mutex_);
    return releases_;
  }
  std::vector<std::string> channels() {
    std::vector<std::string> out;
    for (const auto& r : releases()) out.push_back(r.channel);
    return out;
  }
  int ready_calls() {
    std::lock_guard lock(mutex_);
    return ready_calls_;
  }

 private:
  std::mutex mutex_;
  std::vector<Release> releases_;
  int ready_calls_ = 0;
};

// Polls `done` until it holds or `limit` has passed.
inline bool wait_for(const std::function<bool()>& done,
                     std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline content::Cue scent_cue(double time_s, std::string scent, std::int64_t duration_s = 5) {
  content::Cue cue;
  cue.time_s = time_s;
  cue.type = "scent";
  cue.scent = std::move(scent);
  cue.duration_s = duration_s;
  return cue;
}

// A data folder with the configuration (cartridge 01 Forest, 02 Rose, 03 Mint unless a test
// writes another) and the clips the test writes; collects the scheduler's events.
class ScheduleFixture : public ::testing::Test {
 protected:
  ScheduleFixture() { write_config(R"({"01": "Forest", "02": "Rose", "03": "Mint"})"); }

  // The configuration file with the cartridge as given, in the given key order.
  void write_config(const std::string& cartridge_json) {
    std::ofstream(config_path_) << R"({"schema_version": 1, "scent_cartridge": )" << cartridge_json
                                << "}\n";
  }

  std::filesystem::path write_clip(std::vector<content::Cue> cues,
                                   std::string display_name = "Forest walk") {
    content::MediaClip clip;
    clip.clip_id = content::generate_clip_id();
    clip.display_name = std::move(display_name);
    clip.cues = std::move(cues);
    const auto path = dir_.path() / (clip.clip_id + ".ovm");
    content::save_media(path, clip);
    last_clip_id_ = clip.clip_id;
    return path;
  }

  void record_events(ProgramScheduler& scheduler) {
    scheduler.set_on_cue_fire([this](const nlohmann::json& event) {
      std::function<void(const nlohmann::json&)> then;
      {
        std::lock_guard lock(events_mutex_);
        events_.push_back(event);
        then = on_event_;
      }
      if (then) then(event);
    });
  }

  // What the hook does after recording an event (runs on the scheduler's threads).
  void set_on_event(std::function<void(const nlohmann::json&)> then) {
    std::lock_guard lock(events_mutex_);
    on_event_ = std::move(then);
  }
  void clear_events() {
    std::lock_guard lock(events_mutex_);
    events_.clear();
  }

  std::vector<nlohmann::json> events(const std::string& name = "") {
    std::lock_guard lock(events_mutex_);
    std::vector<nlohmann::json> out;
    for (const auto& e : events_)
      if (name.empty() || e["event"] == name) out.push_back(e);
    return out;
  }

  ::olv::test::TempDir dir_;
  std::filesystem::path config_path_ = dir_.path() / "program_config.ovc";
  std::string last_clip_id_;
  std::mutex events_mutex_;
  std::vector<nlohmann::json> events_;
  std::function<void(const nlohmann::json&)> on_event_;
};

}  // namespace olv::playback::test
