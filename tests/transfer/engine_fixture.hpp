#pragma once
// Shared pieces of the engine tests: a manager stand-in and a quick way to run one item.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "manager/model.hpp"
#include "support/temp_dir.hpp"
#include "transfer/downloader.hpp"

namespace qx::transfer::testing {

class TestHost final : public RunHost {
 public:
  manager::Settings cfg = [] {
    manager::Settings s;
    s.Folder = "/nonexistent";
    s.CategoryFolders = false;
    return s;
  }();
  std::atomic<int> reports{0};

  manager::Settings settings() const override { return cfg; }
  void onDone(Downloader& d) override {
    std::lock_guard lock(d.it->mu);
    if (d.it->worker.get() == &d) d.it->worker.reset();
    ++reports;
  }
};

// Time constants short enough for tests, with the engine's shape unchanged.
inline Timing fastTiming() {
  Timing t;
  t.supervisionPause = std::chrono::milliseconds(5);
  t.samplePeriod = std::chrono::milliseconds(20);
  t.retryUnit = std::chrono::milliseconds(1);
  t.idleLimit = std::chrono::milliseconds(300);
  return t;
}

inline std::shared_ptr<manager::Item> newItem(const std::string& url, const std::filesystem::path& folder,
                                              int connections = 8) {
  auto it = std::make_shared<manager::Item>();
  it->ID = "t";
  it->URL = url;
  it->Folder = folder.string();
  it->Connections = connections;
  it->State = manager::State::downloading;
  return it;
}

}  // namespace qx::transfer::testing
