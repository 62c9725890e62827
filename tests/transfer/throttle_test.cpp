/*
 * Tests the rate limiter: take blocks until the requested bytes fit the current window's limit,
 * and setLimit changes that limit. A ManualClock replaces real time, so a waiting taker shows up
 * as a sleeper on the clock, and it wakes only when the test advances the clock or the stop token
 * fires. A limit of 0 means no limit.
 */
#include "transfer/throttle.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qx::transfer {
namespace {

using namespace std::chrono_literals;

TEST(Throttle, NoLimitNeverWaits) {
  ManualClock clock;
  Throttle t(0, clock);
  std::stop_source s;
  // The manual clock is never advanced, so any wait here would hang the test.
  for (int i = 0; i < 1000; ++i) t.take(1 << 20, s.get_token());  // would block forever if it waited
  SUCCEED();
}

TEST(Throttle, GrantsUpToTheLimitPerWindow) {
  struct Case {
    const char* name;
    std::int64_t limit;
    std::int64_t chunk;
    int grantsInFirstWindow;
  } cases[] = {
      {"100 KiB/s in 64 KiB chunks", 100 << 10, 64 << 10, 1},
      {"16 KiB/s below one chunk", 16 << 10, 64 << 10, 1},
      {"1 MiB/s in 64 KiB chunks", 1 << 20, 64 << 10, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    Throttle t(c.limit, clock);
    std::atomic<int> grants = 0;
    std::jthread taker([&](std::stop_token st) {
      while (!st.stop_requested()) {
        t.take(c.chunk, st);
        // A take that was ended by the stop request is not counted as a grant.
        if (!st.stop_requested()) ++grants;
      }
    });
    ASSERT_TRUE(clock.awaitSleepers(1));
    EXPECT_EQ(grants, c.grantsInFirstWindow);
    clock.advance(1s);
    ASSERT_TRUE(clock.awaitSleepers(1));
    // Wait for the sleeper that follows this window's grants.
    for (int i = 0; i < 100 && grants < 2 * c.grantsInFirstWindow; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(clock.awaitSleepers(1));
    EXPECT_EQ(grants, 2 * c.grantsInFirstWindow);
    taker.request_stop();
  }
}

TEST(Throttle, RaisingTheLimitToNoneReleasesWaiters) {
  ManualClock clock;
  Throttle t(1000, clock);
  std::stop_source s;
  // This take uses up the whole first window, so each of the four 500-byte takes below has to
  // wait.
  t.take(1000, s.get_token());
  std::atomic<int> passed = 0;
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      t.take(500, s.get_token());
      ++passed;
    });
  ASSERT_TRUE(clock.awaitSleepers(4));
  EXPECT_EQ(passed, 0);
  t.setLimit(0);
  clock.advance(1s);  // each waiter looks again at the end of its wait
  // Clearing the vector joins every waiter, so passed is final when it is checked.
  waiters.clear();
  EXPECT_EQ(passed, 4);
}

TEST(Throttle, CancelledWaitReturnsAtOnce) {
  ManualClock clock;
  Throttle t(10, clock);
  std::stop_source s;
  t.take(10, s.get_token());
  std::jthread waiter([&] { t.take(10, s.get_token()); });
  ASSERT_TRUE(clock.awaitSleepers(1));
  // Stopping wakes the waiter without advancing the clock, and the sleeper count of zero shows
  // that it also left the clock's wait.
  s.request_stop();
  waiter.join();
  EXPECT_EQ(clock.sleepers(), 0);
}

}  // namespace
}  // namespace qx::transfer
