#pragma once
// Time as the program's scheduling and protocol code sees it. Nothing below the entry point reads
// the system clock or sleeps directly: it asks a Clock, so tests can run minutes of back-off in
// microseconds with a ManualClock.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stop_token>

namespace qx {

using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time, for durations and deadlines.
  virtual SteadyTime now() const = 0;
  // Calendar time, for what is shown or stored.
  virtual WallTime wallNow() const = 0;
  // Blocks until `deadline` or until `stop` is requested. True when the deadline was reached,
  // false when the wait was cancelled.
  virtual bool waitUntil(SteadyTime deadline, std::stop_token stop) = 0;
};

// The real clocks; one process-wide instance.
class SystemClock final : public Clock {
 public:
  SteadyTime now() const override { return std::chrono::steady_clock::now(); }
  WallTime wallNow() const override { return std::chrono::system_clock::now(); }
  bool waitUntil(SteadyTime deadline, std::stop_token stop) override;
};

Clock& systemClock();

// A clock that moves only when told to. Waiting tasks wake as soon as advance() passes their
// deadline or their stop token fires.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(WallTime wallStart = WallTime(std::chrono::seconds(1'800'000'000)));

  SteadyTime now() const override;
  WallTime wallNow() const override;
  bool waitUntil(SteadyTime deadline, std::stop_token stop) override;

  void advance(Duration d);
  // How many tasks wait in waitUntil for a deadline still ahead (a task whose deadline has come but
  // that has not woken yet does not count).
  int sleepers() const;
  // Blocks the caller until at least n tasks wait for a deadline still ahead (so a test advances
  // only once they do), or until the real-time `limit` passes. True when they do.
  bool awaitSleepers(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any changed_;
  int pendingLocked() const;

  Duration elapsed_{0};
  WallTime wallStart_;
  std::multiset<SteadyTime> deadlines_;  // of the tasks in waitUntil
};

// Sleeps for `d` on `clock` unless `stop` is requested first. True when the full time passed.
inline bool sleepFor(Clock& clock, Duration d, std::stop_token stop) {
  return clock.waitUntil(clock.now() + d, std::move(stop));
}

// A point in time after which an operation gives up.
class Deadline {
 public:
  Deadline(const Clock& clock, Duration limit) : clock_(&clock), at_(clock.now() + limit) {}
  bool expired() const { return clock_->now() >= at_; }
  Duration remaining() const {
    auto left = at_ - clock_->now();
    return left > Duration::zero() ? left : Duration::zero();
  }
  SteadyTime at() const { return at_; }

 private:
  const Clock* clock_;
  SteadyTime at_;
};

}  // namespace qx
