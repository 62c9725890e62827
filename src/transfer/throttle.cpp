/*
 * Grants bytes against a one-second window kept under mu_. take() either adds n to used_ or sleeps
 * until the window ends and tries again. The download and upload instances are function-local
 * statics.
 */
#include "transfer/throttle.hpp"

#include <chrono>

namespace qx::transfer {

void Throttle::take(std::int64_t n, std::stop_token stop) {
  using namespace std::chrono_literals;
  for (;;) {
    if (limit_.load(std::memory_order_relaxed) < 1) return;
    Duration elapsed;
    {
      std::lock_guard lock(mu_);
      SteadyTime now = clock_.now();
      if (now - windowStart_ >= 1s) {
        windowStart_ = now;
        used_ = 0;
      }
      if (used_ == 0 || used_ + n <= limit_.load(std::memory_order_relaxed)) {
        used_ += n;
        return;
      }
      elapsed = now - windowStart_;
    }
    // Example: limit 1000, used 800, n 300, 0.4 s into the window sleeps 0.6 s and then retries in
    // a new window.
    if (!sleepFor(clock_, Duration(1s) - elapsed, stop)) return;
  }
}

Throttle& downloadThrottle() {
  static Throttle t(0);
  return t;
}

Throttle& uploadThrottle() {
  static Throttle t(524288);
  return t;
}

}  // namespace qx::transfer
