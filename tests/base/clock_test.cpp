/*
 * Tests sleepFor against ManualClock, whose time moves only through advance(), and against the
 * system clock. sleepFor returns true when the full wait passes and false when stop is requested.
 * awaitSleepers makes sure a sleeper is waiting before time moves.
 */
#include "base/clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;

namespace qx {
namespace {

TEST(ManualClock, SleeperWakesOnlyWhenTimeReachesItsDeadline) {
  ManualClock clock;
  std::atomic<int> result = -1;
  std::jthread sleeper([&](std::stop_token st) { result = sleepFor(clock, 30min, st) ? 1 : 0; });
  ASSERT_TRUE(clock.awaitSleepers(1));
  clock.advance(29min);
  // A short real pause gives a sleeper that woke too early the time to set `result`.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(result, -1) << "woke before its deadline";
  clock.advance(1min);
  sleeper.join();
  EXPECT_EQ(result, 1);
}

TEST(ManualClock, StopEndsTheWaitAtOnceAndReportsIt) {
  ManualClock clock;
  std::atomic<int> result = -1;
  std::jthread sleeper([&](std::stop_token st) { result = sleepFor(clock, 1800s, st) ? 1 : 0; });
  ASSERT_TRUE(clock.awaitSleepers(1));
  sleeper.request_stop();
  sleeper.join();
  EXPECT_EQ(result, 0);
  // A waiter that stopped is no longer counted as a sleeper.
  EXPECT_EQ(clock.sleepers(), 0);
}

TEST(ManualClock, WallTimeMovesWithTheClock) {
  ManualClock clock;
  auto w0 = clock.wallNow();
  auto s0 = clock.now();
  clock.advance(45s);
  EXPECT_EQ(clock.wallNow() - w0, 45s);
  EXPECT_EQ(clock.now() - s0, 45s);
}

TEST(Deadline, ExpiresAfterItsLimit) {
  ManualClock clock;
  Deadline d(clock, 30s);
  EXPECT_FALSE(d.expired());
  EXPECT_EQ(d.remaining(), 30s);
  clock.advance(31s);
  EXPECT_TRUE(d.expired());
  EXPECT_EQ(d.remaining(), Duration::zero());
}

TEST(SystemClock, StopFreesALongWaitPromptly) {
  std::atomic<int> result = -1;
  auto started = std::chrono::steady_clock::now();
  std::jthread sleeper([&](std::stop_token st) { result = sleepFor(systemClock(), 1h, st) ? 1 : 0; });
  std::this_thread::sleep_for(10ms);
  sleeper.request_stop();
  sleeper.join();
  EXPECT_EQ(result, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(SystemClock, ShortWaitRunsToItsEnd) {
  std::stop_source src;
  EXPECT_TRUE(sleepFor(systemClock(), 1ms, src.get_token()));
  src.request_stop();
  // A stop that was requested before the call makes even a 1 ms wait return false.
  EXPECT_FALSE(sleepFor(systemClock(), 1ms, src.get_token()));
}

}  // namespace
}  // namespace qx
