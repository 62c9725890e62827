#pragma once
// A byte-rate cap over one-second windows, shared by every task that moves file data.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stop_token>

#include "base/clock.hpp"

namespace qx::transfer {

class Throttle {
 public:
  explicit Throttle(std::int64_t limit = 0, Clock& clock = systemClock()) : limit_(limit), clock_(clock) {}

  // Bytes per second; below 1 means no limit. May change while tasks wait.
  void setLimit(std::int64_t bytesPerSecond) { limit_.store(bytesPerSecond, std::memory_order_relaxed); }
  std::int64_t limit() const { return limit_.load(std::memory_order_relaxed); }

  // Returns once n bytes may pass (the bytes were already received), or at once when there is no
  // limit or `stop` is requested. The first grant of a window always passes, whatever its size.
  void take(std::int64_t n, std::stop_token stop);

 private:
  std::atomic<std::int64_t> limit_;
  Clock& clock_;
  std::mutex mu_;
  SteadyTime windowStart_{};
  std::int64_t used_ = 0;
};

// The file data the program receives, at the user's limit (none until the manager sets it).
Throttle& downloadThrottle();
// Uploads to torrent peers, at a fixed 524288 bytes per second.
Throttle& uploadThrottle();

}  // namespace qx::transfer
