// The resident program as a user meets it: started, driven over HTTP on loopback, stopped.

#include <signal.h>

#include <gtest/gtest.h>

#include <fmt/core.h>
#include <fstream>
#include <random>
#include <thread>

#include "base/files.hpp"
#include "base/json.hpp"
#include "support/http_server.hpp"
#include "support/program.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qx::Json;
using qx::testing::Program;
using qx::testing::TempDir;
using qx::testing::TestConn;
using qx::testing::TestRequest;
using qx::testing::TestServer;

// since=-1 asks for the state from the start. A body that does not parse gives an empty object, so
// callers see no items instead of a parse failure.
Json stateOf(const Program& p) {
  auto r = p.call("GET", "/api/state?since=-1");
  return qx::parseJSON(r.body).value_or(Json::object());
}

// Linear search by id. A null Json means the item is absent, which the tests use to confirm
// removals.
Json itemOf(const Program& p, const std::string& id) {
  Json state = stateOf(p);
  for (const auto& it : state["items"])
    if (it["id"] == id) return it;
  return Json();
}

// Polls the state until the item reaches a state; its view then.
Json waitState(const Program& p, const std::string& id, const std::string& state,
               std::chrono::milliseconds limit = 30s) {
  // Polls every 20 ms until the deadline and returns the last view it saw, even if the state was
  // never reached, so the caller's assertion can print it. The view is null if the item never
  // appeared.
  auto end = std::chrono::steady_clock::now() + limit;
  Json it;
  while (std::chrono::steady_clock::now() < end) {
    it = itemOf(p, id);
    if (it.is_object() && it["state"] == state) return it;
    std::this_thread::sleep_for(20ms);
  }
  return it;
}

std::string addOne(const Program& p, const std::string& url, bool start = true) {
  auto r = p.call("POST", "/api/add", qx::dumpJSON(Json{{"urls", {url}}, {"start", start}}));
  // Any answer other than exactly one added link gives an empty id.
  if (r.body != "{\"added\":1}") return {};
  // Assumes the new item is the first one in the state's item list.
  return stateOf(p)["items"][0]["id"].get<std::string>();
}

// A second start on the port of a running instance must exit 0, leave every file as it was, and
// ask the desktop to open the running instance's interface.
TEST(Resident, StartupLinesAndSecondStart) {
  TempDir home;
  Program p(home.path());
  ASSERT_TRUE(p.started()) << p.output();
  EXPECT_EQ(p.output(), fmt::format("Quillax 2.7.0 — interface : http://127.0.0.1:{}/\nCtrl+C : quit\n", p.port()));

  // Lists paths and sizes of everything under home, leaving out two files that the comparison must
  // not count.
  auto listing = [&] {
    std::vector<std::string> out;
    std::error_code ec;
    // The error_code overload ends the walk quietly instead of throwing if an entry disappears.
    for (auto& e : fs::recursive_directory_iterator(home.path(), ec))
      if (e.path().filename() != "run-once.txt" && e.path().filename() != "desktop-calls.txt")
        out.push_back(fmt::format("{} {}", e.path().string(), e.is_regular_file() ? e.file_size() : 0));
    return out;
  };
  auto before = listing();
  auto [status, out] = Program::runOnce(home.path(), {"--port", std::to_string(p.port())});
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(listing(), before) << "the second start touches no file";
  auto calls = p.desktopCalls();
  // Waits up to 200 × 10 ms = 2 s for the detached opener to record its call.
  for (int i = 0; i < 200 && calls.empty(); ++i) {  // the opener runs detached
    std::this_thread::sleep_for(10ms);
    calls = p.desktopCalls();
  }
  ASSERT_FALSE(calls.empty()) << "the running instance's interface is opened";
  EXPECT_NE(calls.back().find(fmt::format("http://127.0.0.1:{}/", p.port())), std::string::npos) << calls.back();
}

TEST(Resident, PortHeldByAnotherProgram) {
  TempDir home;
  TestServer other([](const TestRequest& r, TestConn& conn) { qx::testing::serveBytes(r, conn, "not us"); });
  // "--no-browser" keeps this failed start from recording an opener call. Exit status 1 and the
  // message name the port held by the other server.
  auto [status, out] = Program::runOnce(home.path(), {"--port", std::to_string(other.port()), "--no-browser"});
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find(fmt::format("Quillax : Port {} is already used by another program.", other.port())),
            std::string::npos)
      << out;
}

// Two quit requests, one POST and one GET, must both answer ok and lead to a single clean exit
// with status 0, after the settings file is written.
TEST(Resident, TwoQuitsShutDownOnce) {
  TempDir home;
  Program p(home.path());
  ASSERT_TRUE(p.started());
  EXPECT_EQ(p.call("POST", "/api/quit").body, "{\"ok\":true}");
  EXPECT_EQ(p.call("GET", "/api/quit").body, "{\"ok\":true}");
  EXPECT_EQ(p.wait(10s), 0);
  EXPECT_TRUE(fs::exists(p.dataDir() / "reglages.json")) << "settings saved at shutdown";
}

TEST(Resident, SignalEndsItCleanly) {
  TempDir home;
  Program p(home.path());
  ASSERT_TRUE(p.started());
  ::kill(p.pid(), SIGTERM);
  EXPECT_EQ(p.wait(10s), 0);
}

TEST(Resident, DownloadAndActionsOverTheAPI) {
  // 3 << 20 = 3145728 bytes of test data.
  std::string data = qx::testing::testBytes(3 << 20, 5);
  TestServer files([&](const TestRequest& r, TestConn& conn) { qx::testing::serveBytes(r, conn, data); });
  TempDir home;
  Program p(home.path());
  ASSERT_TRUE(p.started());
  std::string folder = (home.path() / "dl").string();
  // category_folders is false, so files land directly in the chosen folder, which is where the
  // later checks look for them.
  ASSERT_EQ(p.call("POST", "/api/settings",
                   qx::dumpJSON(Json{{"folder", folder},
                                     {"connections", 4},
                                     {"max_parallel", 3},
                                     {"category_folders", false},
                                     {"confirm_browser", true}}))
                .status,
            200);

  std::string id = addOne(p, files.url("/files/data.bin"));
  ASSERT_FALSE(id.empty());
  Json done = waitState(p, id, "completed");
  ASSERT_EQ(done["state"], "completed") << done;
  EXPECT_EQ(qx::testing::sha256File(folder + "/data.bin"), qx::testing::sha256(data));
  auto st = stateOf(p);
  ASSERT_FALSE(st["events"].empty());
  EXPECT_EQ(st["events"].back()["kind"], "done");
  // The seq after the "done" event: a poll since that value must bring no events.
  auto since = st["seq"].get<long>();
  EXPECT_TRUE(qx::parseJSON(p.call("GET", fmt::format("/api/state?since={}", since)).body).value()["events"].empty());

  auto detail = qx::parseJSON(p.call("GET", "/api/item?id=" + id).body).value();
  EXPECT_FALSE(detail["segments"].empty());
  EXPECT_EQ(p.call("GET", "/api/item?id=nobody").status, 404);

  // restart: downloads again under the next free name
  p.call("POST", "/api/action", qx::dumpJSON(Json{{"action", "restart"}, {"ids", {id}}}));
  Json again = waitState(p, id, "completed");
  EXPECT_EQ(again["name"], "data (1).bin");

  // pause and resume, then remove_file
  std::string paused = addOne(p, files.url("/files/later.bin"), false);
  EXPECT_EQ(itemOf(p, paused)["state"], "paused");
  p.call("POST", "/api/action", qx::dumpJSON(Json{{"action", "resume"}, {"ids", {paused}}}));
  EXPECT_EQ(waitState(p, paused, "completed")["state"], "completed");
  // remove_file drops the item and deletes its file, while plain remove keeps a finished file.
  p.call("POST", "/api/action", qx::dumpJSON(Json{{"action", "remove_file"}, {"ids", {paused}}}));
  EXPECT_TRUE(itemOf(p, paused).is_null());
  EXPECT_FALSE(fs::exists(folder + "/later.bin"));
  p.call("POST", "/api/action", qx::dumpJSON(Json{{"action", "remove"}, {"ids", {id}}}));
  EXPECT_TRUE(fs::exists(folder + "/data (1).bin")) << "remove keeps a finished file";

  // links are checked before anything is added
  auto refused = p.call("POST", "/api/add", R"({"urls":["", "  ", "https://ok.example/a", "ftp://x/y"]})");
  EXPECT_EQ(refused.body, R"({"error":"Invalid address (http, https or magnet only): ftp://x/y"})");
  // Both earlier items were removed, so an empty list proves the refused batch added nothing.
  EXPECT_TRUE(stateOf(p)["items"].empty());
  // Blank entries are skipped and an uppercase "HTTP" scheme is accepted, so exactly one link is
  // added.
  EXPECT_EQ(p.call("POST", "/api/add", R"({"urls":["", "  ", "HTTP://files.invalid/a"]})").body, R"({"added":1})");
}

TEST(Resident, SettingsRoundTrip) {
  TempDir home;
  Program p(home.path());
  ASSERT_TRUE(p.started());
  // Each POST answers with the resulting settings, which the checks read back.
  auto post = [&](Json body) {
    return qx::parseJSON(p.call("POST", "/api/settings", qx::dumpJSON(body)).body).value();
  };
  // The folder and key are trimmed, 99 connections is out of range and falls back to 8, and
  // "pt-BR" is reduced to "pt". The key itself is never echoed; only onefichier_set shows it
  // exists.
  Json v = post({{"folder", "  /srv/dl  "},
                 {"connections", 99},
                 {"max_parallel", 2},
                 {"onefichier_key", "  KEY  "},
                 {"language", "pt-BR"},
                 {"speed_limit_kb", 100}});
  EXPECT_EQ(v["folder"], "/srv/dl");
  EXPECT_EQ(v["connections"], 8) << "out of range gives the default";
  EXPECT_EQ(v["language"], "pt");
  EXPECT_EQ(v["language_current"], "pt");
  EXPECT_EQ(v["onefichier_set"], true);
  EXPECT_FALSE(v.contains("onefichier_key"));
  // A blank folder and a null key keep the old values. An unknown language stores "" and the
  // current language falls back to "en".
  v = post({{"folder", " "}, {"onefichier_key", nullptr}, {"language", "klingon"}});
  EXPECT_EQ(v["folder"], "/srv/dl") << "a blank folder keeps the old one";
  EXPECT_EQ(v["onefichier_set"], true) << "null keeps the key";
  EXPECT_EQ(v["language"], "");
  EXPECT_EQ(v["language_current"], "en");
  v = post({{"onefichier_key", ""}});
  EXPECT_EQ(v["onefichier_set"], false) << "an empty text removes the key";
  std::string stored = qx::readFile(p.dataDir() / "reglages.json").value();
  // Checked after the key was cleared, so this shows the removed key leaves no trace in the saved
  // file.
  EXPECT_EQ(stored.find("KEY"), std::string::npos);
  EXPECT_EQ(qx::parseJSON(p.call("GET", "/api/settings").body).value()["folder"], "/srv/dl");
}

TEST(Resident, LinksFromTheBrowser) {
  TempDir home;
  Program p(home.path());
  ASSERT_TRUE(p.started());
  std::string link =
      R"({"url":"https://files.invalid/a.zip","filename":"a.zip","cookies":"c=1","referer":"https://r/"})";
  // Confirmation on (the default), no interface has polled yet: the link waits and the interface opens.
  EXPECT_EQ(p.call("POST", "/add", link, {{"Origin", "chrome-extension://abc"}}).body, "ok");
  EXPECT_EQ(p.call("POST", "/add", link, {}).body, "ok") << "a local tool sends no origin";
  // Both came before any poll, so each opened the interface (the opener runs detached).
  auto calls = p.desktopCalls();
  // Waits up to 300 × 10 ms = 3 s for both detached opener calls.
  for (int i = 0; i < 300 && calls.size() < 2; ++i) {
    std::this_thread::sleep_for(10ms);
    calls = p.desktopCalls();
  }
  EXPECT_EQ(calls.size(), 2u) << "the interface was opened";
  // This poll counts as a recent interface visit for the magnet link below.
  auto st = stateOf(p);  // this poll is recent now
  ASSERT_EQ(st["pending"].size(), 1u) << "the same link waits once";
  EXPECT_EQ(st["pending"][0]["filename"], "a.zip");
  EXPECT_TRUE(st["items"].empty());
  std::size_t opened = p.desktopCalls().size();
  // Posted right after a poll. The 300 ms wait gives a detached opener time to show up, and no new
  // call may appear.
  p.call("POST", "/add", R"({"url":"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567"})", {});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(p.desktopCalls().size(), opened) << "an interface polled less than 5 s ago shows it by itself";

  std::string pendingId = stateOf(p)["pending"][0]["id"];
  // An unknown id changes nothing, so both pending links remain: the zip link and the magnet.
  p.call("POST", "/api/dismiss", qx::dumpJSON(Json{{"id", "unknown"}}));
  EXPECT_EQ(stateOf(p)["pending"].size(), 2u);
  // Adding with a pending_id consumes that pending entry, leaving only the magnet.
  auto added = p.call("POST", "/api/add",
                      qx::dumpJSON(Json{{"urls", {"https://files.invalid/a.zip"}}, {"pending_id", pendingId}}));
  EXPECT_EQ(added.body, R"({"added":1})");
  EXPECT_EQ(stateOf(p)["pending"].size(), 1u);
  // cancel clears what is left and reports how many it removed.
  EXPECT_EQ(p.call("POST", "/api/pending", R"({"action":"cancel"})").body, R"({"count":1})");

  // Confirmation off: added at once, queued.
  p.call("POST", "/api/settings", R"({"confirm_browser":false,"max_parallel":1})");
  EXPECT_EQ(p.call("POST", "/add", R"({"url":"https://files.invalid/b.zip","useragent":"UA"})", {}).body, "ok");
  st = stateOf(p);
  EXPECT_TRUE(st["pending"].empty());
  // The zip added from the pending entry plus this new link, which went straight to the list.
  EXPECT_EQ(st["items"].size(), 2u);

  // A session with cookies for the accepted host is kept in the settings. Empty cookies remove it
  // again.
  EXPECT_EQ(p.call("POST", "/session", R"({"host":"1fichier","cookies":"SID=1","useragent":"UA"})", {}).body, "ok");
  EXPECT_TRUE(stateOf(p)["settings"].contains("onefichier_session"));
  p.call("POST", "/session", R"({"host":"1fichier","cookies":""})", {});
  EXPECT_FALSE(stateOf(p)["settings"].contains("onefichier_session"));
}

TEST(Resident, KilledWhileDownloadingResumesWithTheRightBytes) {
  // 256 << 20 = 268435456 bytes.
  std::string data = qx::testing::testBytes(256 << 20, 9);
  // Each connection moves about 2 MiB/s: the whole file takes some 16 s, killed three times midway.
  TestServer files([&](const TestRequest& r, TestConn& conn) {
    // 256 KiB pieces with 120 ms pauses give about 2 MiB/s per connection. With 8 connections that
    // is roughly 16 MiB/s, or about 16 s for the whole file.
    qx::testing::serveBytes(r, conn, data, {.pause = 120ms, .piece = 256 << 10});
  });
  TempDir home;
  std::string folder = (home.path() / "dl").string();
  std::string id;
  // A fixed seed repeats the same kill moments on every run.
  std::mt19937 rnd(42);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    // Every round starts a new program on the same home, so it loads the list saved by the killed
    // one.
    Program p(home.path());
    ASSERT_TRUE(p.started()) << p.output();
    if (round == 0) {
      p.call(
          "POST", "/api/settings",
          qx::dumpJSON(Json{{"folder", folder}, {"connections", 8}, {"max_parallel", 3}, {"category_folders", false}}));
      id = addOne(p, files.url("/big.bin"));
      ASSERT_FALSE(id.empty());
    } else {
      Json it = itemOf(p, id);
      EXPECT_EQ(it["state"], "paused") << "a list saved while running loads paused";
      p.call("POST", "/api/action", qx::dumpJSON(Json{{"action", "resume"}, {"ids", {id}}}));
    }
    // The last round is not killed. It may take up to 60 s to finish the remaining bytes.
    if (round == 3) {
      Json done = waitState(p, id, "completed", 60s);
      ASSERT_EQ(done["state"], "completed") << done;
      break;
    }
    // Let it download and save at least once (every 4 s), then kill it at a random moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(4200 + rnd() % 1500));
    p.kill();
  }
  // The file pieced together across three kills must match the served bytes exactly.
  EXPECT_EQ(qx::testing::sha256File(folder + "/big.bin"), qx::testing::sha256(data));
}

}  // namespace
