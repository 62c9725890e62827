#pragma once
// The one download manager of the process: the list, the settings, the waiting links, the
// notifications and the browser sessions.
//
// Lock order: `mu` may be held while an item's lock is taken, never the reverse; `saveMu` is never
// held together with `mu`.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/signal.hpp"
#include "manager/model.hpp"

namespace qx::manager {

class Manager {
 public:
  Manager() = default;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // A copy of the settings, taken under the lock.
  Settings settings() const {
    std::lock_guard lock(mu);
    return cfg;
  }
  int maxRetries() const {
    std::lock_guard lock(mu);
    return cfg.MaxRetries;
  }

  mutable std::mutex mu;
  std::vector<std::shared_ptr<Item>> items;
  Settings cfg;
  std::vector<std::shared_ptr<Pending>> pending;
  std::optional<WallTime> freeGate;  // the 1fichier free-download gate; none when empty
  std::string dataDir;
  WallTime lastPoll{};
  std::vector<Event> events;  // the last 50, oldest first
  Signal quit;
  bool closing = false;
  std::map<std::string, Session> sessions;  // "1fichier", "sendnow"

  std::mutex saveMu;
  std::array<std::uint8_t, 32> savedSum{};
  std::string notice;  // "list.restored", "list.lost" or empty
};

}  // namespace qx::manager
