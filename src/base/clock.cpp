/*
 * Implements the real clock and a manual test clock behind the Clock interface. SystemClock waits
 * on a private condition variable that only the deadline or a stop request can end. ManualClock
 * keeps its elapsed time and the set of pending deadlines under one mutex. advance, waitUntil and
 * the sleeper queries all notify and recheck one another through the single condition variable
 * changed_.
 */
#include "base/clock.hpp"

namespace qx {

bool SystemClock::waitUntil(SteadyTime deadline, std::stop_token stop) {
  // No other code can notify this local pair, so only the deadline or the stop-aware wait of
  // condition_variable_any ends the wait.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Returns the predicate's value: false always, so the result only tells cancellation apart.
  cv.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

Clock& systemClock() {
  // A function-local static is built once, on first call, with thread-safe initialization.
  static SystemClock clock;
  return clock;
}

ManualClock::ManualClock(WallTime wallStart) : wallStart_(wallStart) {}

SteadyTime ManualClock::now() const {
  std::lock_guard lock(mu_);
  // Both clocks move together. After advance(5s), now() is the steady epoch plus 5 s and wallNow()
  // is wallStart_ plus 5 s.
  return SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(elapsed_));
}

WallTime ManualClock::wallNow() const {
  std::lock_guard lock(mu_);
  return wallStart_ + std::chrono::duration_cast<WallTime::duration>(elapsed_);
}

bool ManualClock::waitUntil(SteadyTime deadline, std::stop_token stop) {
  std::unique_lock lock(mu_);
  auto reached = [&] { return SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(elapsed_)) >= deadline; };
  // A deadline already reached returns at once without registering as a sleeper.
  if (reached()) return !stop.stop_requested();
  // This is a multiset iterator, so two tasks with the same deadline each erase only their own
  // entry.
  auto mine = deadlines_.insert(deadline);
  changed_.notify_all();
  // Returns the predicate's value: true when advance reached the deadline, false when the stop
  // came first.
  bool ok = changed_.wait(lock, stop, reached);
  deadlines_.erase(mine);
  // Notifies again after the erase, so awaitSleepers sees the count drop.
  changed_.notify_all();
  return ok;
}

void ManualClock::advance(Duration d) {
  {
    std::lock_guard lock(mu_);
    elapsed_ += d;
  }
  changed_.notify_all();
}

// The caller must hold mu_.
int ManualClock::pendingLocked() const {
  auto now = SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(elapsed_));
  // Counts deadlines strictly after now. With deadlines {1s, 2s, 2s}, an elapsed 1 s counts 2 and
  // an elapsed 2 s counts 0.
  return static_cast<int>(std::distance(deadlines_.upper_bound(now), deadlines_.end()));
}

int ManualClock::sleepers() const {
  std::lock_guard lock(mu_);
  return pendingLocked();
}

bool ManualClock::awaitSleepers(int n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return pendingLocked() >= n; });
}

}  // namespace qx
