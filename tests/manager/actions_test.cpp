/*
 * Drives a Manager directly, without HTTP, on temporary folders and a manual clock. Tests build
 * items with put, add or queuePending, then call action, schedule, startPending or view and check
 * item fields, the pending list and files on disk. The fixture's run hook gives started items a
 * worker that moves no bytes, and open and reveal requests are recorded in two vectors instead of
 * reaching the desktop. One test clears the hook to run a real download against a local test
 * server.
 */
#include <gtest/gtest.h>

#include <fstream>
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

class Actions : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::setLang("en");
    m.cfg.Connections = 8;
    m.cfg.Folder = (tmp / "dl").string();
    // Started items get a worker, but no transfer runs.
    m.runHook = [](std::shared_ptr<transfer::Downloader>) {};  // nothing downloads here
    m.openPathFn = [this](const fs::path& p) { opened.push_back(p); };
    m.revealPathFn = [this](const fs::path& p) { revealed.push_back(p); };
  }
  // Drops each item's worker under that item's mutex, the same lock tests take when reading
  // worker.
  void TearDown() override {
    for (auto& it : m.items) {
      std::lock_guard lock(it->mu);
      it->worker.reset();
    }
  }
  std::shared_ptr<Item> item(const std::string& id) {
    for (auto& it : m.items)
      if (it->ID == id) return it;
    return nullptr;
  }
  // Places an item straight into the list, bypassing add's trimming and checks. Its finished file
  // is "<id>.bin" in tmp/dl, and its partial file carries the extra ".qlx" suffix.
  std::shared_ptr<Item> put(const std::string& id, State s) {
    auto it = std::make_shared<Item>();
    it->ID = id;
    it->URL = "https://files.example/" + id + ".bin";
    it->State = s;
    it->Folder = (tmp / "dl").string();
    it->FileName = id + ".bin";
    m.items.push_back(it);
    return it;
  }

  // Members are built in declaration order, so tmp, the environment override and the clock exist
  // before the Manager that uses them. They are destroyed in reverse, so the Manager goes first.
  TempDir tmp;
  ScopedEnv dataHome{"XDG_DATA_HOME", (tmp / "xdg").string()};
  ManualClock clock;
  std::vector<fs::path> opened, revealed;
  Manager m{(tmp / "data").string(), clock};
};

TEST_F(Actions, AddNamesOnlyASingleLink) {
  // With several links, the given FileName is ignored. Links are trimmed and blanks skipped,
  // giving a count of 3, and without Start every item stays paused.
  EXPECT_EQ(m.add({.URLs = {" https://a/1 ", "", "https://a/2", "  ", "https://a/3"}, .FileName = "name.mkv"}), 3);
  for (auto& it : m.items) {
    EXPECT_EQ(it->FileName, "");
    EXPECT_EQ(it->State, State::paused) << "added without start";
    EXPECT_EQ(it->ID.size(), 16u);
  }
  EXPECT_EQ(m.items[0]->URL, "https://a/1");
  // A single link takes the name with ':' and '?' turned into '_' and outer spaces trimmed. The
  // ".mkv" extension picks the category, and Size -1 means still unknown.
  m.add({.URLs = {"https://a/4"}, .FileName = " bad:name?.mkv ", .Folder = " /x/y ", .Start = true});
  auto& last = m.items.back();
  EXPECT_EQ(last->FileName, "bad_name_.mkv");
  EXPECT_EQ(last->Category, "Vidéos");
  EXPECT_EQ(last->Folder, "/x/y");
  EXPECT_EQ(last->Size, -1);
}

TEST_F(Actions, AddConnections) {
  struct Case {
    int given, want;
  } cases[] = {{0, 8}, {40, 8}, {-1, 8}, {16, 16}, {1, 1}, {32, 32}};
  for (const auto& c : cases) {
    m.add({.URLs = {"https://a/x"}, .Connections = c.given});
    EXPECT_EQ(m.items.back()->Connections, c.want) << c.given;
  }
}

TEST_F(Actions, AddWithPendingIdTakesItsSession) {
  m.queuePending({"p1", "https://a/1", "", "ref1", "c=1", "UA1"});
  m.queuePending({"p2", "https://a/2", "", "ref2", "c=2", "UA2"});
  EXPECT_FALSE(m.queuePending({"p3", "https://a/2", "", "", "", ""})) << "same link already waits";
  // The pending entry's referer, cookies and user agent replace the ones passed here, and that
  // entry leaves the pending list.
  m.add({.URLs = {"https://other/link"}, .Referer = "mine", .Cookies = "mine=1", .PendingID = "p1"});
  auto& it = m.items.back();
  EXPECT_EQ(it->Cookies, "c=1");
  EXPECT_EQ(it->Referer, "ref1");
  EXPECT_EQ(it->UserAgent, "UA1");
  ASSERT_EQ(m.pending.size(), 1u);
  EXPECT_EQ(m.pending[0]->ID, "p2");
}

TEST_F(Actions, StartPendingSkipsKnownAndRepeatedLinks) {
  m.add({.URLs = {"https://a/known"}});
  m.queuePending({"p1", "https://a/known", "", "", "", ""});
  m.queuePending({"p2", "https://a/new", " file.pdf ", "r", "c", "u"});
  // Pushed directly to get past queuePending's duplicate check, so startPending meets a repeated
  // link.
  m.pending.push_back(std::make_shared<Pending>(Pending{"p3", "https://a/new", "", "", "", ""}));
  // The link already in the list and the repeated one are skipped, leaving 1 started. The name and
  // folder are trimmed, and 99 connections falls back to 8.
  EXPECT_EQ(m.startPending(" /f ", 99), 1);
  EXPECT_TRUE(m.pending.empty());
  auto& it = m.items.back();
  EXPECT_EQ(it->URL, "https://a/new");
  EXPECT_EQ(it->FileName, "file.pdf");
  EXPECT_EQ(it->Category, "Documents");
  EXPECT_EQ(it->Folder, "/f");
  EXPECT_EQ(it->Connections, 8);
  EXPECT_EQ(it->Cookies, "c");
  EXPECT_EQ(it->State, State::downloading) << "started at once by the scheduler";
  m.queuePending({"p4", "https://a/z", "", "", "", ""});
  EXPECT_EQ(m.cancelPending(), 1);
  EXPECT_TRUE(m.pending.empty());
}

TEST_F(Actions, PauseAndResume) {
  auto q = put("q", State::queued);
  auto p = put("p", State::paused);
  auto e = put("e", State::error);
  auto c = put("c", State::completed);
  // A future RetryAt keeps the scheduler from starting it.
  q->RetryAt = clock.wallNow() + 1h;  // held back: the scheduler leaves it queued
  e->Error = "boom";
  m.action("pause_all", {"p", "e"});
  EXPECT_EQ(q->State, State::queued) << "pause_all with ids pauses only those";
  // Without ids, every item is paused and the retry time is cleared, but an item in error stays in
  // error.
  m.action("pause_all", {});
  EXPECT_EQ(q->State, State::paused);
  EXPECT_FALSE(q->RetryAt.has_value());
  EXPECT_EQ(e->State, State::error);
  m.runHook = [](std::shared_ptr<transfer::Downloader>) {};
  m.cfg.MaxParallel = 1;
  // resume clears an error and takes the item out of the error state. Completed items and unknown
  // ids are left alone.
  m.action("resume", {"e", "c", "nobody"});
  EXPECT_EQ(e->Error, "");
  EXPECT_NE(e->State, State::error);
  EXPECT_EQ(c->State, State::completed) << "resume on a completed item changes nothing";
  m.action("resume_all", {});
  EXPECT_NE(p->State, State::paused);
  m.action("dance", {"q"});  // unknown: nothing happens
}

TEST_F(Actions, PauseStopsARunningDownload) {
  auto it = put("r", State::queued);
  // The queued item is started, which attaches a worker through the no-op hook.
  m.schedule();
  ASSERT_NE(it->worker, nullptr);
  auto w = it->worker;
  m.action("pause", {"r"});
  EXPECT_EQ(it->State, State::paused);
  // Pausing must flag the worker to stop, not only change the state.
  EXPECT_TRUE(w->stopd);
}

TEST_F(Actions, OpenAndReveal) {
  auto done = put("d", State::completed);
  auto part = put("p", State::paused);
  auto none = put("n", State::paused);
  fs::create_directories(tmp / "dl");
  std::ofstream(tmp / "dl" / "d.bin") << "x";
  std::ofstream(tmp / "dl" / "p.bin.qlx") << "x";
  // Only the completed item with its file present is opened.
  m.action("open", {"d", "p"});
  EXPECT_EQ(opened, std::vector<fs::path>{tmp / "dl" / "d.bin"}) << "only a completed file opens";
  // Reveal points at the finished file, or at the partial ".qlx" file. An item with neither gets
  // its folder opened instead.
  m.action("reveal", {"d", "p", "n"});
  EXPECT_EQ(revealed, (std::vector<fs::path>{tmp / "dl" / "d.bin", tmp / "dl" / "p.bin.qlx"}));
  EXPECT_EQ(opened.back(), tmp / "dl") << "without a file its folder opens";
}

TEST_F(Actions, RemoveAndRemoveFile) {
  fs::create_directories(tmp / "dl");
  auto a = put("a", State::completed);
  auto b = put("b", State::completed);
  auto c = put("c", State::paused);
  for (auto* n : {"a.bin", "b.bin", "c.bin.qlx", "a.bin.qlx"}) std::ofstream(tmp / "dl" / n) << "x";
  auto magnet = put("t", State::paused);
  magnet->URL = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=x";
  fs::create_directories(tmp / "data" / "torrents");
  std::ofstream(tmp / "data" / "torrents" / "0123456789abcdef0123456789abcdef01234567.info") << "d";
  // remove deletes partial files, including a leftover one beside a finished file, and for a
  // magnet the metadata file in the data directory named after its hash. The finished file itself
  // stays.
  m.action("remove", {"a", "c", "t"});
  m.action("remove_file", {"b"});
  EXPECT_TRUE(m.items.empty());
  EXPECT_TRUE(fs::exists(tmp / "dl" / "a.bin")) << "remove keeps a finished file";
  EXPECT_FALSE(fs::exists(tmp / "dl" / "a.bin.qlx"));
  EXPECT_FALSE(fs::exists(tmp / "dl" / "c.bin.qlx"));
  EXPECT_FALSE(fs::exists(tmp / "dl" / "b.bin"));
  EXPECT_FALSE(fs::exists(tmp / "data" / "torrents" / "0123456789abcdef0123456789abcdef01234567.info"));
}

TEST_F(Actions, RestartOfACompletedDownloadKeepsTheFileAndTakesTheNextName) {
  std::string data = qx::testing::testBytes(5000);
  qx::testing::TestServer server([&](const auto& r, auto& conn) { qx::testing::serveBytes(r, conn, data); });
  // Clearing the hook makes started items download for real, and the short supervision pause
  // speeds the run up.
  m.runHook = nullptr;  // real downloads
  m.downloadTiming.supervisionPause = 5ms;
  m.add({.URLs = {server.url("/file.bin")}, .Start = true});
  auto it = m.items.back();
  // Polls up to 2000 × 2 ms = 4 s for the state to be reached and the worker to be gone, reading
  // both under the item's lock.
  auto waitFor = [&](State s) {
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lock(it->mu);
        if (it->State == s && !it->worker) return true;
      }
      std::this_thread::sleep_for(2ms);
    }
    return false;
  };
  ASSERT_TRUE(waitFor(State::completed));
  fs::path first = it->fullPath();
  m.action("restart", {it->ID});
  ASSERT_TRUE(waitFor(State::completed));
  EXPECT_TRUE(fs::exists(first));
  EXPECT_EQ(it->FileName, "file (1).bin");
  EXPECT_EQ(qx::testing::sha256File(it->fullPath().string()), qx::testing::sha256(data));
  // Exactly two events, matching the two completed runs.
  EXPECT_EQ(m.events.size(), 2u);
}

TEST_F(Actions, Views) {
  struct Case {
    std::string url, fileName;
    std::string name, host, category;
    int connections;
  } cases[] = {
      {"https://h.example/a/My%20Movie.mkv", "", "My Movie.mkv", "h.example", "Vidéos", 8},
      {"https://h.example/", "", "https://h.example/", "h.example", "Autres", 8},
      {"https://h.example", "", "https://h.example", "h.example", "Autres", 8},
      {"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567", "", "BitTorrent", "BitTorrent", "Autres", 50},
      {"MAGNET:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=Ubuntu+ISO.iso", "", "Ubuntu ISO.iso",
       "BitTorrent", "Images disque", 50},
      {"https://h.example/x.torrent", "", "x.torrent", "BitTorrent", "Autres", 50},
      {"https://h.example/x", "given.pdf", "given.pdf", "h.example", "Documents", 8},
  };
  int second = 0;
  for (const auto& c : cases) {
    auto it = std::make_shared<Item>();
    it->ID = std::to_string(second);
    it->URL = c.url;
    it->FileName = c.fileName;
    it->Connections = 8;
    it->State = State::paused;
    // Each item is one second newer than the one before, so the last case is the newest.
    it->Added = clock.wallNow() + std::chrono::seconds(second++);
    m.items.push_back(it);
  }
  auto views = m.view(false);
  ASSERT_EQ(views.size(), std::size(cases));
  for (std::size_t i = 0; i < views.size(); ++i) {
    // view lists newest first, so view i matches case count - 1 - i.
    const auto& c = cases[std::size(cases) - 1 - i];  // newest first
    SCOPED_TRACE(c.url);
    EXPECT_EQ(views[i].Name, c.name);
    EXPECT_EQ(views[i].Host, c.host);
    EXPECT_EQ(views[i].Category, c.category);
    EXPECT_EQ(views[i].Connections, c.connections);
  }
}

TEST_F(Actions, ViewFiguresAndWaitingTimes) {
  auto open = put("o", State::completed);
  open->Size = 300;
  open->Segments = {std::make_shared<Segment>(Segment{0, 299, 300})};
  auto free1 = put("f1", State::queued);
  free1->URL = "https://1fichier.com/?aaaaa11111";
  auto free2 = put("f2", State::paused);
  free2->URL = "https://1fichier.com/?bbbbb22222";
  free2->RetryAt = clock.wallNow() + 20min;
  m.runHook = [](std::shared_ptr<transfer::Downloader>) {};
  // With MaxParallel 0, schedule starts nothing and only works out the host gate: f2's retry time
  // holds back f1, which uses the same host.
  m.cfg.MaxParallel = 0;  // nothing starts; the pass only computes the gate
  m.schedule();
  auto find = [](const std::vector<ItemView>& vs, const std::string& id) {
    return *std::find_if(vs.begin(), vs.end(), [&](auto& v) { return v.ID == id; });
  };
  auto views = m.view(true);
  EXPECT_EQ(find(views, "o").Downloaded, 300);
  EXPECT_EQ(find(views, "o").Segments.size(), 1u);
  ASSERT_TRUE(find(views, "f1").WaitUntil.has_value());
  EXPECT_EQ(*find(views, "f1").WaitUntil, *free2->RetryAt) << "waits for the host's gate";
  EXPECT_FALSE(find(views, "f2").WaitUntil.has_value()) << "only queued items wait";
  // Without the flag, view leaves segments out.
  EXPECT_TRUE(m.view(false)[0].Segments.empty());
  // f1 has no segments, so its JSON omits them, while the wait time and host are included.
  Json j = itemViewJSON(find(views, "f1"));
  EXPECT_TRUE(j.contains("wait_until"));
  EXPECT_FALSE(j.contains("segments"));
  EXPECT_EQ(j["host"], "1fichier.com");

  m.cfg.OneFichierKey = "k";
  // Once a key is set, the queued item on that host no longer waits.
  EXPECT_FALSE(find(m.view(false), "f1").WaitUntil.has_value()) << "a key lifts the wait";
}

}  // namespace
}  // namespace qx::manager
