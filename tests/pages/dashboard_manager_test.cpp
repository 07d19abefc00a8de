// The dashboard channel: one shared frame per event for every page, removal of closed pages, and
// the hand-over from other threads.
#include "pages/dashboard_manager.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "headsets/headset_fakes.hpp"

namespace olv::pages {
namespace {

using olv::test::FakeLoop;
using olv::test::FakeWs;

TEST(Dashboard, EveryPageGetsTheSameFrameAndClosedPagesAreRemoved) {
  FakeLoop loop;
  DashboardManager dashboard(loop);
  auto a = std::make_shared<FakeWs>(1);
  auto b = std::make_shared<FakeWs>(2);
  auto c = std::make_shared<FakeWs>(3);
  for (auto& p : {a, b, c}) dashboard.on_open(p);
  EXPECT_EQ(dashboard.client_count(), 3u);

  dashboard.push({{"event", "stop"}, {"clip", "Forest"}});
  ASSERT_EQ(a->frames().size(), 1u);
  EXPECT_EQ(*a->frames()[0], R"({"clip":"Forest","event":"stop"})");
  EXPECT_EQ(a->frames()[0].get(), b->frames()[0].get());
  EXPECT_EQ(a->frames()[0].get(), c->frames()[0].get());

  // A page whose connection ended (its write failed or it went away) is removed; the others keep
  // receiving.
  dashboard.on_close(b);
  dashboard.on_close(b);  // a second report of the same close changes nothing
  dashboard.push({{"event", "idle"}});
  EXPECT_EQ(dashboard.client_count(), 2u);
  EXPECT_EQ(a->frames().size(), 2u);
  EXPECT_EQ(b->frames().size(), 1u);
  EXPECT_EQ(c->frames().size(), 2u);
}

TEST(Dashboard, OtherThreadsHandEventsToTheLoop) {
  FakeLoop loop;
  DashboardManager dashboard(loop);
  // No page has connected yet: nothing is handed to the loop.
  dashboard.push_sync({{"event", "scent"}});
  EXPECT_EQ(loop.run_pending(), 0u);

  auto page = std::make_shared<FakeWs>(1);
  dashboard.on_open(page);
  loop.on_loop = false;  // the test thread is now "another thread"
  std::thread scheduler([&] { dashboard.push_sync({{"event", "scent"}, {"time_s", 1.5}}); });
  scheduler.join();
  dashboard.push({{"event", "running"}});  // push off the loop behaves as push_sync
  EXPECT_TRUE(page->frames().empty());     // nothing sent outside the loop
  EXPECT_EQ(loop.run_pending(), 2u);
  ASSERT_EQ(page->frames().size(), 2u);
  EXPECT_EQ(*page->frames()[0], R"({"event":"scent","time_s":1.5})");
  EXPECT_EQ(*page->frames()[1], R"({"event":"running"})");
}

TEST(Dashboard, PagesOnlyListen) {
  FakeLoop loop;
  DashboardManager dashboard(loop);
  auto handlers = dashboard.handlers();
  auto page = std::make_shared<FakeWs>(1);
  handlers.on_open(page);
  handlers.on_message(page, "hello");
  handlers.on_binary(page);
  EXPECT_FALSE(page->closed());
  dashboard.push({{"event", "stop"}});
  EXPECT_EQ(page->frames().size(), 1u);
}

}  // namespace
}  // namespace olv::pages
