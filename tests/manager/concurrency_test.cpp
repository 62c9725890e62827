// Users act on the list while downloads run and the loop saves. Built with ThreadSanitizer
// (make tsan) this shows data races; in any build it shows deadlocks as a hang.

#include <gtest/gtest.h>

#include <fmt/core.h>
#include <random>
#include <thread>

#include "manager/manager.hpp"
#include "shell/i18n.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace qx::manager {
namespace {

using namespace std::chrono_literals;

// Three user threads act at random for 1.5 s while a fourth thread runs the manager loop. At the
// end nothing may still be downloading, and the saved list must load back with the same number of
// items.
TEST(ManagerConcurrency, ActionsWhileDownloadsRunAndTheLoopSaves) {
  qx::testing::TempDir tmp;
  qx::testing::ScopedEnv dataHome("XDG_DATA_HOME", (tmp / "xdg").string());
  std::string data = qx::testing::testBytes(2 << 20);
  qx::testing::TestServer server([&](const qx::testing::TestRequest& r, qx::testing::TestConn& conn) {
    // 2 MiB served in 32 KiB pieces with a 1 ms pause, 64 pieces per full file, so downloads
    // overlap with user actions.
    qx::testing::serveBytes(r, conn, data, {.pause = 1ms, .piece = 32768});
  });

  Manager m((tmp / "data").string());
  m.cfg.Folder = (tmp / "dl").string();
  m.cfg.MaxParallel = 4;
  m.downloadTiming.supervisionPause = 5ms;
  m.downloadTiming.retryUnit = 1ms;
  std::jthread loop([&] { m.loop(); });

  auto deadline = std::chrono::steady_clock::now() + 1500ms;
  std::vector<std::jthread> users;
  for (int u = 0; u < 3; ++u) {
    users.emplace_back([&, u] {
      std::mt19937 rnd(static_cast<unsigned>(u) + 1);
      int n = 0;
      while (std::chrono::steady_clock::now() < deadline) {
        std::vector<std::string> ids;
        for (const auto& v : m.view(false)) ids.push_back(v.ID);
        // An empty id is passed on when the list is empty, so actions must handle it.
        std::string pick = ids.empty() ? std::string() : ids[rnd() % ids.size()];
        // Cases 0 and 1 both add, making adds twice as likely as any other action.
        switch (rnd() % 8) {
          case 0:
          case 1:
            m.add({.URLs = {server.url(fmt::format("/u{}-{}.bin", u, n++))}, .Connections = 4, .Start = true});
            break;
          case 2:
            m.action("pause", {pick});
            break;
          case 3:
            m.action("resume", {pick});
            break;
          case 4:
            m.action("restart", {pick});
            break;
          case 5:
            m.action("remove", {pick});
            break;
          case 6:
            m.view(true);
            break;
          default:
            m.save();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(rnd() % 20));
      }
    });
  }
  // Clearing the jthreads joins every user thread before shutdown.
  users.clear();
  // shutdown stops the downloads, and closing quit ends the loop so that join returns.
  m.shutdown();
  m.quit.close();
  loop.join();
  for (const auto& v : m.view(false)) EXPECT_NE(v.State, State::downloading) << v.ID;
  // The saved list reads back whole.
  auto again = Manager::newManager(m.dataDir);
  EXPECT_EQ(again->items.size(), m.items.size());
}

}  // namespace
}  // namespace qx::manager
