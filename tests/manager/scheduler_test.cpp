/*
 * Runs the manager's scheduler against a manual clock and a run hook that records downloads
 * instead of running them, so each test decides when a run ends by calling onDone itself. The
 * cases cover the parallel limit and oldest-first order, retry times, the single free download
 * allowed at a time for 1fichier and its gate, the capped event list, shutdown and the timed loop.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "base/files.hpp"
#include "base/time.hpp"
#include "manager/manager.hpp"
#include "shell/i18n.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace qx::manager {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qx::testing::ScopedEnv;
using qx::testing::TempDir;

// A manager whose downloads do not run: the test ends them by hand, so the scheduler is seen alone.
class Scheduling : public ::testing::Test {
 protected:
  // English is set because event titles are compared as text. The hook only records the worker,
  // under a lock, since runs may be started from the loop's thread or from onDone.
  void SetUp() override {
    shell::setLang("en");
    m.runHook = [this](std::shared_ptr<transfer::Downloader> d) {
      std::lock_guard lock(startedMu);
      started.push_back(d);
    };
  }
  void TearDown() override {
    // Nothing runs: clear the workers so the manager can go.
    for (auto& it : m.items) {
      std::lock_guard lock(it->mu);
      it->worker.reset();
    }
  }

  // The ID comes from the current item count, giving i0, i1 and so on; offsetting Added by seconds
  // sets the age order the scheduler follows.
  std::shared_ptr<Item> queued(const std::string& url, int addedSecond) {
    auto it = std::make_shared<Item>();
    it->ID = "i" + std::to_string(m.items.size());
    it->URL = url;
    it->State = State::queued;
    it->Added = clock.wallNow() + std::chrono::seconds(addedSecond);
    m.items.push_back(it);
    return it;
  }
  std::vector<std::string> downloading() {
    std::vector<std::string> out;
    for (auto& it : m.items) {
      std::lock_guard lock(it->mu);
      if (it->State == State::downloading) out.push_back(it->ID);
    }
    return out;
  }
  // Ends a started download the way its run would.
  void finish(const std::shared_ptr<Item>& it, State s, std::string error = "") {
    std::shared_ptr<transfer::Downloader> w;
    {
      std::lock_guard lock(it->mu);
      it->State = s;
      it->Error = std::move(error);
      // The worker is taken under the item's lock, and onDone is called after the lock is
      // released, so onDone is not entered while this test holds that lock.
      w = it->worker;
    }
    m.onDone(*w);
  }

  TempDir tmp;
  ScopedEnv dataHome{"XDG_DATA_HOME", (tmp / "xdg").string()};
  ManualClock clock;
  std::mutex startedMu;
  std::vector<std::shared_ptr<transfer::Downloader>> started;
  Manager m{(tmp / "data").string(), clock};  // last: its runs end before the rest goes
};

// With a limit of three the three oldest start, and finishing one through onDone starts the next
// oldest without another schedule call.
TEST_F(Scheduling, ParallelLimitOldestFirst) {
  m.cfg.MaxParallel = 3;
  std::vector<std::shared_ptr<Item>> its;
  for (int i = 0; i < 5; ++i) its.push_back(queued("https://files.example/" + std::to_string(i), i));
  m.schedule();
  EXPECT_EQ(downloading(), (std::vector<std::string>{"i0", "i1", "i2"}));
  m.schedule();
  EXPECT_EQ(downloading().size(), 3u) << "no slot, nothing more starts";
  finish(its[1], State::completed);
  EXPECT_EQ(downloading(), (std::vector<std::string>{"i0", "i2", "i3"}));
}

// An item waits until its RetryAt, and starting it clears RetryAt.
TEST_F(Scheduling, RetryTimeHoldsAnItemBack) {
  auto it = queued("https://files.example/a", 0);
  it->RetryAt = clock.wallNow() + 90s;
  m.schedule();
  EXPECT_TRUE(downloading().empty());
  clock.advance(90s);
  m.schedule();
  EXPECT_EQ(downloading(), std::vector<std::string>{"i0"});
  EXPECT_FALSE(it->RetryAt.has_value());
}

// A 1fichier item waiting for its RetryAt holds every other 1fichier item back even while paused,
// and freeGate records that time; items from other hosts still start. After the wait only one
// 1fichier download runs at a time, and finishing it lets the next one start.
TEST_F(Scheduling, OneFichierFreeGate) {
  auto a = queued("https://1fichier.com/?aaaaa11111", 0);
  auto b = queued("https://1fichier.com/?bbbbb22222", 1);
  auto other = queued("https://files.example/c", 2);
  auto waiting = queued("https://1fichier.com/?ccccc33333", 3);
  {
    std::lock_guard lock(waiting->mu);
    waiting->State = State::paused;  // paused, yet its wait still holds the others back
    waiting->RetryAt = clock.wallNow() + 10min;
  }
  m.schedule();
  EXPECT_EQ(downloading(), std::vector<std::string>{"i2"}) << "only the other host's item starts";
  ASSERT_TRUE(m.freeGate.has_value());
  EXPECT_EQ(*m.freeGate, *waiting->RetryAt);

  clock.advance(10min);
  m.schedule();
  EXPECT_EQ(downloading(), (std::vector<std::string>{"i0", "i2"})) << "one free 1fichier download at a time";
  finish(a, State::completed);
  EXPECT_EQ(downloading(), (std::vector<std::string>{"i1", "i2"}));
}

// With a key set, both 1fichier items start together although a has a RetryAt ten minutes away,
// and no gate is recorded.
TEST_F(Scheduling, AnApiKeyLiftsTheGate) {
  auto a = queued("https://1fichier.com/?aaaaa11111", 0);
  auto b = queued("https://1fichier.com/?bbbbb22222", 1);
  a->RetryAt = clock.wallNow() + 10min;
  m.cfg.OneFichierKey = "key";
  m.schedule();
  EXPECT_EQ(downloading(), (std::vector<std::string>{"i0", "i1"}));
  EXPECT_FALSE(m.freeGate.has_value());
}

// 51 finished runs make events with Seq 1 to 51, and only the last 50 are kept, so the first has
// Seq 2. Odd runs fail, so f49 shows its name and error, and f50 completes with 1536 bytes shown
// as 1.50 KB.
TEST_F(Scheduling, EventsKeepTheLastFifty) {
  for (int i = 0; i < 51; ++i) {
    auto it = queued("https://files.example/f" + std::to_string(i) + ".zip", i);
    m.schedule();
    it->Size = 1536;
    finish(it, i % 2 ? State::error : State::completed, "HTTP 404 Not Found");
  }
  ASSERT_EQ(m.events.size(), 50u);
  EXPECT_EQ(m.events.front().Seq, 2);
  EXPECT_EQ(m.events.back().Seq, 51);
  EXPECT_EQ(m.events.back().Kind, "done");
  EXPECT_EQ(m.events.back().Title, "Download finished");
  EXPECT_EQ(m.events.back().Text, "f50.zip (1.50 KB)");
  EXPECT_EQ(m.events[m.events.size() - 2].Text, "f49.zip — HTTP 404 Not Found");
  EXPECT_EQ(m.events[m.events.size() - 2].Title, "Download failed");
}

// A run that ends paused adds no event but still has its worker cleared.
TEST_F(Scheduling, NoEventForAPausedRunAndTheWorkerIsCleared) {
  auto it = queued("https://files.example/a", 0);
  m.schedule();
  ASSERT_NE(it->worker, nullptr);
  finish(it, State::paused);
  EXPECT_TRUE(m.events.empty());
  EXPECT_EQ(it->worker, nullptr);
}

// shutdown asks the running downloads to stop; the helper thread stands in for their runs, polling
// for stopd for up to about 500 ms and then calling onDone. Items that were running are saved as
// queued, and once closing is set, schedule starts nothing.
TEST_F(Scheduling, ShutdownQueuesRunningItemsAndSaves) {
  auto a = queued("https://files.example/a", 0);
  auto b = queued("https://files.example/b", 1);
  m.schedule();
  ASSERT_EQ(downloading().size(), 2u);
  // The runs stop when asked: end them as their task would, from another thread.
  std::jthread ender([&] {
    for (auto& it : {a, b}) {
      std::shared_ptr<transfer::Downloader> w;
      for (int i = 0; i < 500 && !w; ++i) {
        {
          std::lock_guard lock(it->mu);
          if (it->worker && it->worker->stopd) w = it->worker;
        }
        if (!w) std::this_thread::sleep_for(1ms);
      }
      if (w) m.onDone(*w);
    }
  });
  m.shutdown();
  ender.join();
  EXPECT_TRUE(m.closing);
  auto loaded = Manager::newManager(m.dataDir);
  ASSERT_EQ(loaded->items.size(), 2u);
  for (auto& it : loaded->items) EXPECT_EQ(it->State, State::queued);
  m.schedule();
  EXPECT_TRUE(downloading().empty()) << "nothing starts after shutdown";
}

// The loop sleeps on the clock in 500 ms ticks, scheduling on each tick and saving only every
// eighth. awaitSleepers waits until it is asleep before the clock moves, so no tick is skipped.
// After the first tick the item runs but no list exists yet, and seven more ticks bring the first
// save. Closing quit ends the loop.
TEST_F(Scheduling, LoopSchedulesAndSavesUntilQuit) {
  queued("https://files.example/a", 0);
  std::jthread loop([&] { m.loop(); });
  ASSERT_TRUE(clock.awaitSleepers(1));
  clock.advance(500ms);
  for (int i = 0; i < 1000 && downloading().empty(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(downloading(), std::vector<std::string>{"i0"});
  EXPECT_FALSE(fs::exists(tmp / "data" / "telechargements.json")) << "saved only every eighth tick";
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(clock.awaitSleepers(1));
    clock.advance(500ms);
  }
  for (int i = 0; i < 1000 && !fs::exists(tmp / "data" / "telechargements.json"); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(fs::exists(tmp / "data" / "telechargements.json"));
  m.quit.close();
  loop.join();
}

}  // namespace
}  // namespace qx::manager
