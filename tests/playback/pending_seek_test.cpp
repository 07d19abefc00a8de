// The coordinated seek's state machine on a loop whose time the test moves: readiness, the common
// epoch on each headset's clock, the grace, and every way a seek fails or is cancelled.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "playback/pending_seek.hpp"

namespace olv::playback {
namespace {

using nlohmann::json;

// A single-threaded loop: posted tasks and timers run when the test advances time.
class ManualLoop final : public http::Loop {
 public:
  // Cancelling only sets this flag. The entry stays in the timer list until its deadline is
  // reached, and advance_to then drops it without running its callback.
  struct ManualTimer final : http::Timer {
    bool cancelled = false;
    void cancel() override { cancelled = true; }
  };

  // Posted work waits in a queue until run_tasks or advance runs it. This is why the tests call
  // run_tasks after a report before they check the phase.
  void post(std::function<void()> fn) override { tasks_.push_back(std::move(fn)); }
  // The deadline is now_ plus the delay in seconds. For example, a 500 ms delay requested at
  // 1,000,000.3 s comes due at 1,000,000.8 s.
  std::shared_ptr<http::Timer> call_later(std::chrono::nanoseconds delay,
                                          std::function<void()> fn) override {
    auto timer = std::make_shared<ManualTimer>();
    timers_.push_back({now_ + std::chrono::duration<double>(delay).count(), timer, std::move(fn)});
    return timer;
  }
  // Every caller counts as being on the loop thread, because one test thread does all the work.
  bool in_loop_thread() const override { return true; }

  double now() const { return now_; }
  // The queue is drained in FIFO order. It loops until the queue is empty, so tasks posted by a
  // running task also run before this returns.
  void run_tasks() {
    while (!tasks_.empty()) {
      auto fn = std::move(tasks_.front());
      tasks_.erase(tasks_.begin());
      fn();
    }
  }
  // Moves time on to `until`, firing timers in deadline order and the tasks they start.
  void advance_to(double until) {
    // Tasks are run first, so work posted before the advance can schedule its timers in time to be
    // considered.
    run_tasks();
    for (;;) {
      // The earliest deadline goes first. On equal deadlines, min_element returns the first entry,
      // so those timers fire in the order they were scheduled.
      auto next = std::min_element(timers_.begin(), timers_.end(),
                                   [](const auto& a, const auto& b) { return a.at < b.at; });
      if (next == timers_.end() || next->at > until) break;
      // The entry is taken out before its callback runs. The callback can then schedule or cancel
      // timers without invalidating the iterator into timers_.
      auto entry = std::move(*next);
      timers_.erase(next);
      // The clock never moves backwards, even if a timer's deadline lies before the current time.
      now_ = std::max(now_, entry.at);
      if (!entry.timer->cancelled) entry.fn();
      run_tasks();
    }
    // Time ends exactly at `until` even when no timer fired, so now() always reports the requested
    // time.
    now_ = until;
  }
  void advance(double seconds) { advance_to(now_ + seconds); }

 private:
  struct Entry {
    double at;
    std::shared_ptr<ManualTimer> timer;
    std::function<void()> fn;
  };
  // The clock starts at 1,000,000 s, so epoch values in these tests are large millisecond counts
  // around 1e9.
  double now_ = 1'000'000.0;
  std::vector<std::function<void()>> tasks_;
  std::vector<Entry> timers_;
};

struct Sent {
  std::string headset;
  Command command;
};

class PendingSeekTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every command is recorded, including those to unreachable headsets. The hook returns false
    // only for ids in unreachable_.
    hooks_.send = [this](const std::string& id, const Command& c) {
      sent_.push_back({id, c});
      return !unreachable_.count(id);
    };
    // The loop time of each resume is kept, so a test can check that the scheduler resumed at the
    // epoch itself.
    hooks_.resume_scheduler = [this] { ++resumes_; resumed_at_.push_back(loop_.now()); };
    hooks_.pause_scheduler = [this] { ++pauses_; };
    hooks_.push = [this](const json& e) { events_.push_back(e); };
    // A headset with no entry in offsets_ has an offset of 0 ms.
    hooks_.clock_offset_ms = [this](const std::string& id) {
      auto it = offsets_.find(id);
      return it == offsets_.end() ? 0.0 : it->second;
    };
    hooks_.stamp_epoch = [this](const std::string& id, double at) { stamped_[id] = at; };
    hooks_.label = [](const std::string& id) { return "Headset " + id; };
    // Setting current_ to false makes the seek look replaced by another one.
    hooks_.is_current = [this](const PendingSeek&) { return current_; };
    // Wall time follows the loop clock, so the epoch and the timers share one time base.
    hooks_.wall_now = [this] { return loop_.now(); };
  }

  // The fixed seek id matches the default in ready(), and the target of 42 s matches its
  // position_ms of 42000.
  std::shared_ptr<PendingSeek> make(std::vector<std::string> participants, double target = 42.0) {
    return PendingSeek::create(loop_, hooks_, std::string("session-1"), target,
                               std::move(participants), "0123abcd-0000-4000-8000-000000000000");
  }

  std::vector<std::string> commands_to(const std::string& id) const {
    std::vector<std::string> out;
    for (const auto& s : sent_)
      if (s.headset == id) out.push_back(s.command["command"].get<std::string>());
    return out;
  }
  // This returns the latest matching command, or nullptr if there is none. The pointer points into
  // sent_, and a later push_back can invalidate it.
  const Command* last_to(const std::string& id, const std::string& command) const {
    const Command* found = nullptr;
    for (const auto& s : sent_)
      if (s.headset == id && s.command["command"] == command) found = &s.command;
    return found;
  }
  // Passing another seek_id simulates a stale report.
  json ready(const std::string& seek_id = "0123abcd-0000-4000-8000-000000000000") const {
    return json{{"seek_id", seek_id}, {"position_ms", 42000}, {"latency_ms", 250}};
  }

  ManualLoop loop_;
  SeekHooks hooks_;
  std::vector<Sent> sent_;
  std::set<std::string> unreachable_;
  std::map<std::string, double> offsets_;
  std::map<std::string, double> stamped_;
  std::vector<json> events_;
  std::vector<double> resumed_at_;
  int resumes_ = 0, pauses_ = 0;
  bool current_ = true;
};

TEST_F(PendingSeekTest, AllReadyGivesOneEpochOnEachHeadsetsClockThenGraceThenDone) {
  offsets_ = {{"a", 200.0}, {"b", -150.7}};
  auto seek = make({"a", "b"});
  seek->begin();
  EXPECT_EQ(commands_to("a"), std::vector<std::string>{"seek_prepare"});
  EXPECT_EQ(events_.back()["phase"], "preparing");

  loop_.advance(0.3);
  seek->on_seek_ready("a", ready());
  loop_.advance(0.5);
  EXPECT_EQ(seek->phase(), SEEK_PREPARING);
  seek->on_seek_ready("b", ready());
  loop_.run_tasks();

  ASSERT_EQ(seek->phase(), SEEK_SCHEDULED);
  const auto epoch = *seek->epoch_ms();
  // The epoch is 500 ms after the moment the last headset reported ready, counted in whole
  // milliseconds on the loop clock.
  EXPECT_EQ(epoch, static_cast<std::int64_t>(std::floor(loop_.now() * 1000)) + 500);
  // Studio minus headset: a headset 200 ms behind gets a timestamp 200 ms smaller; the offset is
  // cut down to a whole number first.
  EXPECT_EQ((*last_to("a", "seek_resume"))["timestamp"], epoch - 200);
  // The offset is floored: -150.7 becomes -151, so b's timestamp is epoch + 151, while a's offset
  // of 200 gives epoch - 200.
  EXPECT_EQ((*last_to("b", "seek_resume"))["timestamp"], epoch + 151);
  EXPECT_EQ((*last_to("a", "seek_resume"))["offset_ms"], 0);
  EXPECT_DOUBLE_EQ(stamped_["a"], epoch / 1000.0);
  // No resume has happened yet, because the epoch is still 500 ms in the future.
  EXPECT_EQ(resumes_, 0);

  // Advancing 0.5 s reaches the epoch. The seek then counts as started but stays pending through
  // the grace, which ends within the next four seconds.
  loop_.advance(0.5);
  EXPECT_EQ(resumes_, 1);
  EXPECT_NEAR(resumed_at_[0], epoch / 1000.0, 1e-6);
  EXPECT_EQ(seek->phase(), SEEK_STARTED);
  EXPECT_TRUE(seek->pending());
  loop_.advance(4.0);
  EXPECT_EQ(seek->phase(), SEEK_DONE);
  EXPECT_FALSE(seek->pending());
}

TEST_F(PendingSeekTest, SilentParticipantTimesOutAndOnlyTheAnsweringOneGetsSeekCancel) {
  auto seek = make({"a", "b"});
  seek->begin();
  seek->on_seek_ready("a", ready());
  // The ready timeout falls between 4.9 and 5.1 s after begin.
  loop_.advance(4.9);
  EXPECT_EQ(seek->phase(), SEEK_PREPARING);
  loop_.advance(0.2);
  ASSERT_EQ(seek->phase(), SEEK_FAILED);
  EXPECT_EQ(seek->reason(), "ready_timeout");
  // The headset that answered is told to cancel and then pause. The silent one gets only the
  // pause.
  EXPECT_EQ(commands_to("a"), (std::vector<std::string>{"seek_prepare", "seek_cancel", "pause"}));
  EXPECT_EQ(commands_to("b"), (std::vector<std::string>{"seek_prepare", "pause"}));
  EXPECT_EQ(resumes_, 0);
  EXPECT_EQ(pauses_, 0);  // the epoch never fired: the scheduler was never resumed
  const json snap = seek->snapshot();
  EXPECT_EQ(snap["headsets"], json::array({"b"}));
  EXPECT_EQ(snap["failed"][0]["reason"], "ready_timeout");
  EXPECT_EQ(events_.back()["phase"], "failed");
}

TEST_F(PendingSeekTest, FailureAfterTheEpochPausesTheSchedulerAgain) {
  auto seek = make({"a", "b"});
  seek->begin();
  seek->on_seek_ready("a", ready());
  seek->on_seek_ready("b", ready());
  // 0.6 s passes the epoch, which was 500 ms after both reports, so the scheduler has already
  // resumed.
  loop_.advance(0.6);
  ASSERT_EQ(seek->phase(), SEEK_STARTED);
  seek->on_seek_failed("b", json{{"seek_id", seek->seek_id()}, {"reason", "epoch_missed"}});
  loop_.run_tasks();
  EXPECT_EQ(seek->phase(), SEEK_FAILED);
  EXPECT_EQ(seek->reason(), "epoch_missed");
  // The scheduler was resumed at the epoch, so the failure pauses it exactly once.
  EXPECT_EQ(pauses_, 1);
  EXPECT_NE(last_to("a", "seek_cancel"), nullptr);
  EXPECT_EQ(last_to("b", "seek_cancel"), nullptr);
  EXPECT_NE(last_to("b", "pause"), nullptr);
  // The grace timer was cancelled: nothing turns the failed seek into "done".
  loop_.advance(10);
  EXPECT_EQ(seek->phase(), SEEK_FAILED);
}

TEST_F(PendingSeekTest, DisconnectWhilePreparingFailsWithParticipantLostAndSendsItNothing) {
  auto seek = make({"a", "b"});
  seek->begin();
  const auto before = commands_to("b").size();
  // A disconnect while preparing sends nothing to the lost headset. The seek's overall reason is
  // participant_lost, while the snapshot records the headset's own reason as disconnected.
  seek->on_disconnect("b");
  loop_.run_tasks();
  EXPECT_EQ(seek->reason(), "participant_lost");
  EXPECT_EQ(commands_to("b").size(), before);
  EXPECT_EQ(commands_to("a"), (std::vector<std::string>{"seek_prepare", "seek_cancel", "pause"}));
  EXPECT_EQ(seek->snapshot()["failed"][0]["reason"], "disconnected");
}

TEST_F(PendingSeekTest, StaleAndDuplicateReportsAreIgnored) {
  auto seek = make({"a", "b"});
  seek->begin();
  // None of these reports counts: one carries a different seek id, one comes from a
  // non-participant, and the failure report is stale.
  seek->on_seek_ready("a", ready("another-seek"));
  seek->on_seek_ready("stranger", ready());
  seek->on_seek_failed("b", json{{"seek_id", "another-seek"}, {"reason", "media_error"}});
  loop_.run_tasks();
  EXPECT_EQ(seek->phase(), SEEK_PREPARING);
  EXPECT_EQ(seek->snapshot()["ready"], json::array());
  seek->on_seek_ready("a", ready());
  // A duplicate ready report is counted once. The snapshot lists headsets by their label hook, not
  // by their raw id.
  seek->on_seek_ready("a", ready());
  EXPECT_EQ(seek->snapshot()["ready"], json::array({"Headset a"}));
  EXPECT_EQ(seek->snapshot()["waiting"], json::array({"Headset b"}));
}

TEST_F(PendingSeekTest, FailedSendAbortsAtOnce) {
  unreachable_ = {"b"};
  auto seek = make({"a", "b"});
  // A send that fails during begin fails the seek at once, before the loop runs any task.
  seek->begin();
  EXPECT_EQ(seek->phase(), SEEK_FAILED);
  EXPECT_EQ(seek->reason(), "send_failed");
  EXPECT_EQ(seek->snapshot()["failed"][0]["headset"], "b");
}

TEST_F(PendingSeekTest, CancelledOrNoLongerCurrentSeekNeverResumesTheProgram) {
  struct Case {
    const char* name;
    std::function<void(PendingSeek&)> interfere;
  };
  const std::vector<Case> cases = {
      {"cancel", [](PendingSeek& s) { EXPECT_TRUE(s.cancel("stop")); }},
      {"replaced", [this](PendingSeek&) { current_ = false; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is shared across both cases, so current_ and resumes_ are reset for each one.
    // The loop clock keeps running between cases.
    current_ = true;
    resumes_ = 0;
    auto seek = make({"a"});
    seek->begin();
    seek->on_seek_ready("a", ready());
    loop_.run_tasks();
    ASSERT_EQ(seek->phase(), SEEK_SCHEDULED);
    c.interfere(*seek);
    // One second is well past the epoch, which was 500 ms after the report.
    loop_.advance(1.0);
    EXPECT_EQ(resumes_, 0);
    EXPECT_NE(seek->phase(), SEEK_STARTED);
  }
}

TEST_F(PendingSeekTest, CancelTwiceChangesNothingAndSendsNothing) {
  auto seek = make({"a"});
  seek->begin();
  const auto sent = sent_.size();
  // Only the first cancel succeeds. Its reason is the one kept, and no command is sent to the
  // headset either time.
  EXPECT_TRUE(seek->cancel("superseded"));
  EXPECT_FALSE(seek->cancel("stop"));
  EXPECT_EQ(seek->phase(), SEEK_CANCELLED);
  EXPECT_EQ(seek->reason(), "superseded");
  EXPECT_EQ(sent_.size(), sent);
  loop_.advance(10);
  EXPECT_EQ(seek->phase(), SEEK_CANCELLED);
}

}  // namespace
}  // namespace olv::playback
