/*
 * Checks DocumentLocks. with_document holds one document's lock while its callback runs and
 * returns the callback's result. Every spelling of a path shares one lock, while other documents
 * lock independently.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "content/common.hpp"
#include "schema_test_support.hpp"

namespace olv::content {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempFolder;

class DocumentLocksTest : public ::testing::Test {
 protected:
  // sub must exist on disk so the 'sub/..' spelling resolves. The counter starts at 0.
  void SetUp() override {
    fs::create_directories(folder_ / "config" / "sub");
    atomic_write_text(counter_path(), dumps_canonical(json{{"count", 0}}));
  }
  fs::path counter_path() const { return folder_ / "config" / "counter.json"; }
  // Other spellings of the same document, as different callers may build them.
  std::vector<fs::path> spellings() const {
    return {counter_path(), folder_.path() / "config" / "." / "counter.json",
            folder_.path() / "config" / "sub" / ".." / "counter.json"};
  }

  TempFolder folder_;
  DocumentLocks locks_;
};

// Six threads each run 40 load, increment and save rounds. (t + i) % 3 gives threads different
// spellings in the same round, so a lock keyed on the path text would let increments overlap and
// be lost. The total must be 240.
TEST_F(DocumentLocksTest, ConcurrentLoadChangeSaveSequencesLoseNoChange) {
  constexpr int THREADS = 6;
  constexpr int INCREMENTS = 40;
  const auto paths = spellings();
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < INCREMENTS; ++i) {
        const fs::path& path = paths[static_cast<std::size_t>(t + i) % paths.size()];
        with_document(locks_, path, [&] {
          json data = load_json_document(path);
          data["count"] = data["count"].get<int>() + 1;
          atomic_write_text(path, dumps_canonical(data));
        });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(load_json_document(counter_path())["count"], THREADS * INCREMENTS);
}

TEST_F(DocumentLocksTest, SpellingsOfOnePathShareALockAndOtherDocumentsDoNotWait) {
  // Held through the 'sub/..' spelling. The '.' spelling must wait, and the other document must
  // not.
  auto held = locks_.lock(spellings()[2]);

  auto same = std::async(std::launch::async, [&] { auto lock = locks_.lock(spellings()[1]); });
  auto other = std::async(std::launch::async,
                          [&] { auto lock = locks_.lock(folder_ / "config" / "other.json"); });
  EXPECT_EQ(other.wait_for(5s), std::future_status::ready);
  // After 100 ms the lock for the same document must still be pending.
  EXPECT_EQ(same.wait_for(100ms), std::future_status::timeout);
  held.unlock();
  // Releasing the first holder lets the waiting lock through.
  EXPECT_EQ(same.wait_for(5s), std::future_status::ready);
}

TEST_F(DocumentLocksTest, WithDocumentPassesTheResultBack) {
  // The callback's return value, here the starting count of 0, comes back from with_document.
  EXPECT_EQ(with_document(locks_, counter_path(),
                          [&] { return load_json_document(counter_path())["count"].get<int>(); }),
            0);
}

}  // namespace
}  // namespace olv::content
