/*
 * Checks how the manager loads and saves its list, settings and sessions in a data folder. It
 * covers recovery from a damaged or missing list through the .bak copy, settings reading that
 * tolerates bad values, protected storage of keys, cookies and sessions, skipped writes when
 * nothing changed, and the atomic write helper. A damaged file is moved aside with the .abime
 * suffix, and a notice handed out once says what happened. The fixture points XDG_DATA_HOME into a
 * temporary folder, which gives every test its own key file.
 */
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "manager/manager.hpp"
#include "shell/protect.hpp"
#include "support/temp_dir.hpp"

namespace qx::manager {
namespace {

namespace fs = std::filesystem;
using qx::testing::ScopedEnv;
using qx::testing::TempDir;

// Each test gets its own data folder and its own secret key.
class Persistence : public ::testing::Test {
 protected:
  TempDir tmp;
  ScopedEnv dataHome{"XDG_DATA_HOME", (tmp / "xdg-data").string()};
  fs::path dir = tmp / "data";

  // Builds list text in the written form: one paused item per ID with no segments, so the recovery
  // cases read realistic lists.
  std::string listJSON(const std::vector<std::string>& ids) {
    Json a = Json::array();
    for (const auto& id : ids)
      a.push_back(Json{{"id", id},
                       {"url", "https://x/" + id},
                       {"size", -1},
                       {"resumable", false},
                       {"connections", 8},
                       {"state", "paused"},
                       {"segments", nullptr},
                       {"added", "2026-12-16T09:00:00Z"}});
    return dumpJSON(a);
  }
  std::vector<std::string> ids(const Manager& m) {
    std::vector<std::string> out;
    for (auto& it : m.items) out.push_back(it->ID);
    return out;
  }
};

// main and backup are tags: A and B become one-item lists, TRUNC the first half of a two-item
// list, and anything else is written as is. A good main list wins over any backup, and a missing
// one falls back to the backup without a notice. A damaged one is moved to .abime and replaced by
// the backup with list.restored, or, without a usable backup, the list starts empty with
// list.lost.
TEST_F(Persistence, ListRecovery) {
  struct Case {
    const char* name;
    const char* main;    // nullptr: no file
    const char* backup;  // nullptr: no file
    std::vector<std::string> want;
    const char* notice;
    bool mainMovedAside;
  } cases[] = {
      {"missing, no backup", nullptr, nullptr, {}, "", false},
      {"good", "A", "B", {"a"}, "", false},
      {"missing, backup present", nullptr, "B", {"b"}, "", false},
      {"damaged, backup good", "{not json", "B", {"b"}, "list.restored", true},
      {"truncated, backup good", "TRUNC", "B", {"b"}, "list.restored", true},
      {"wrong shape, backup good", "{\"id\":1}", "B", {"b"}, "list.restored", true},
      {"damaged, no backup", "[{", nullptr, {}, "list.lost", true},
      {"damaged, backup damaged", "[{", "[{", {}, "list.lost", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty folder so files from the previous case cannot decide its
    // result.
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto content = [&](const char* what) -> std::string {
      if (std::string(what) == "A") return listJSON({"a"});
      if (std::string(what) == "B") return listJSON({"b"});
      if (std::string(what) == "TRUNC") {
        std::string full = listJSON({"a", "c"});
        return full.substr(0, full.size() / 2);
      }
      return what;
    };
    if (c.main) std::ofstream(dir / "telechargements.json") << content(c.main);
    if (c.backup) std::ofstream(dir / "telechargements.json.bak") << content(c.backup);
    auto m = Manager::newManager(dir.string());
    EXPECT_EQ(ids(*m), c.want);
    // takeNotice hands out the pending notice and clears it.
    EXPECT_EQ(m->takeNotice(), c.notice);
    EXPECT_EQ(m->takeNotice(), "") << "the notice is given once";
    EXPECT_EQ(fs::exists(dir / "telechargements.json.abime"), c.mainMovedAside);
  }
}

// A directory in place of the list makes reading fail rather than parsing, which gives
// list.unreadable. Saving afterwards, even twice, must neither replace that directory nor
// overwrite the backup.
TEST_F(Persistence, UnreadableListIsKeptWithItsBackup) {
  fs::create_directories(dir / "telechargements.json");  // exists, but reading it fails
  std::ofstream(dir / "telechargements.json" / "x") << "x";
  std::ofstream(dir / "telechargements.json.bak") << listJSON({"b"});
  auto m = Manager::newManager(dir.string());
  EXPECT_TRUE(m->items.empty());
  EXPECT_EQ(m->takeNotice(), "list.unreadable");
  m->add({.URLs = {"https://x/new"}});
  m->save();
  m->save();
  EXPECT_TRUE(fs::is_directory(dir / "telechargements.json"));
  EXPECT_EQ(readFile(dir / "telechargements.json.bak").value(), listJSON({"b"})) << "the backup is untouched";
}

// Reading settings skips a UTF-8 byte-order mark, gives out-of-range values their defaults and
// ignores unknown members. Text that is not JSON is moved aside as reglages.json.abime and the
// defaults are used.
TEST_F(Persistence, SettingsFile) {
  fs::create_directories(dir);
  struct Case {
    const char* name;
    std::string content;
    int connections;
    std::string language;
    bool movedAside;
  } cases[] = {
      {"byte-order mark", "\xEF\xBB\xBF{\"connections\": 12, \"language\": \"de\"}", 12, "de", false},
      {"out of range gives the default", "{\"connections\": 50}", 8, "", false},
      {"unknown members ignored", "{\"connections\": 4, \"theme\": \"dark\"}", 4, "", false},
      {"not JSON", "{connections: 4", 8, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the file moved aside by an earlier case lets movedAside reflect this case alone.
    fs::remove(dir / "reglages.json.abime");
    std::ofstream(dir / "reglages.json", std::ios::trunc) << c.content;
    auto m = Manager::newManager(dir.string());
    EXPECT_EQ(m->settings().Connections, c.connections);
    EXPECT_EQ(m->settings().Language, c.language);
    EXPECT_EQ(fs::exists(dir / "reglages.json.abime"), c.movedAside);
  }
}

// Keys set in plain fields are written under the dpapi: prefix and come back in clear on load. A
// manager with another XDG_DATA_HOME has a different key file and reads the key as empty.
TEST_F(Persistence, KeysAreStoredProtectedAndReadBack) {
  {
    Manager m(dir.string());
    m.cfg.OneFichierKey = "OF-SECRET-KEY";
    m.cfg.SendNowKey = "SN-SECRET-KEY";
    m.saveSettings();
  }
  std::string text = readFile(dir / "reglages.json").value();
  EXPECT_EQ(text.find("SECRET"), std::string::npos);
  EXPECT_NE(text.find("\"onefichier_key\": \"dpapi:"), std::string::npos) << text;
  auto m = Manager::newManager(dir.string());
  EXPECT_EQ(m->settings().OneFichierKey, "OF-SECRET-KEY");
  EXPECT_EQ(m->settings().SendNowKey, "SN-SECRET-KEY");

  // Another user's key (another key file) cannot read them.
  ScopedEnv otherUser("XDG_DATA_HOME", (tmp / "other-user").string());
  auto other = Manager::newManager(dir.string());
  EXPECT_EQ(other->settings().OneFichierKey, "");
}

// protect of an empty string is empty, and two protections of the same text differ. unprotect
// accepts the dpapi: and plain: forms; text without a prefix, a plain: value that is not base64 or
// a dpapi: value that cannot be opened all give an empty string. The raw call refuses empty input
// with the text vide. The key file must have mode 0600 and lie outside the data folder.
TEST_F(Persistence, ProtectedForms) {
  EXPECT_EQ(protect(""), "");
  std::string stored = protect("a=1; b=2");
  ASSERT_TRUE(stored.starts_with("dpapi:"));
  EXPECT_NE(protect("a=1; b=2"), stored) << "every protection differs";
  EXPECT_EQ(unprotect(stored), "a=1; b=2");
  EXPECT_EQ(unprotect("plain:" + std::string("YT0xOyBiPTI=")), "a=1; b=2");
  EXPECT_EQ(unprotect("no colon"), "");
  EXPECT_EQ(unprotect("plain:not base64!"), "");
  EXPECT_EQ(unprotect("dpapi:AAAA"), "") << "cannot be opened";
  auto empty = shell::dpapi(shell::DpapiOp::protect, "");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text(), "vide");
  struct stat st {};
  ASSERT_EQ(::stat(shell::secretKeyPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(shell::secretKeyPath().string().starts_with(dir.string())) << "the key lives outside the data folder";
}

// Cookies passed to add are saved protected and restored on load, while a list holding cookies
// with no protection prefix still loads them as written.
TEST_F(Persistence, CookiesNeverInClearAndClearOnesLoad) {
  {
    Manager m(dir.string());
    m.add({.URLs = {"https://x/a"}, .Cookies = "session=TOPSECRET"});
  }
  std::string list = readFile(dir / "telechargements.json").value();
  EXPECT_EQ(list.find("TOPSECRET"), std::string::npos);
  auto m = Manager::newManager(dir.string());
  ASSERT_EQ(m->items.size(), 1u);
  EXPECT_EQ(m->items[0]->Cookies, "session=TOPSECRET");

  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "telechargements.json")
      << R"([{"id":"c","url":"u","cookies":"k=v","size":-1,"state":"paused","added":"2026-01-01T00:00:00Z"}])";
  EXPECT_EQ(Manager::newManager(dir.string())->items.at(0)->Cookies, "k=v");
}

// A save that changes nothing must leave the file in place, which the unchanged inode shows, since
// a rewrite through a temporary file gets a new one. The backup moves only on real writes, so
// after two adds it holds the one-item list.
TEST_F(Persistence, UnchangedListIsNotRewritten) {
  Manager m(dir.string());
  m.add({.URLs = {"https://x/1"}});  // first write
  m.add({.URLs = {"https://x/2"}});  // second write: the backup holds the list with one item
  std::string before = readFile(dir / "telechargements.json").value();
  struct stat st1 {};
  ::stat((dir / "telechargements.json").c_str(), &st1);
  m.save();
  m.save();
  struct stat st2 {};
  ::stat((dir / "telechargements.json").c_str(), &st2);
  EXPECT_EQ(st1.st_ino, st2.st_ino) << "no rewrite";
  fs::remove(dir / "telechargements.json");
  auto fromBackup = Manager::newManager(dir.string());
  EXPECT_EQ(fromBackup->items.size(), 1u) << "the backup is the list before the last real change";
}

// While a worker is attached, the save records the segment's fourth value (500) instead of done
// (700), so a reload never counts bytes not yet on disk; once the worker is gone, done is
// recorded.
TEST_F(Persistence, ProgressOfARunningDownloadIsRecordedOnlyOnceWritten) {
  Manager m(dir.string());
  auto it = std::make_shared<Item>();
  it->ID = "run";
  it->URL = "https://x/f";
  it->Folder = (tmp / "dl").string();
  it->FileName = "f";
  it->Segments = {std::make_shared<Segment>(Segment{0, 999, 700, 500})};
  it->worker = std::make_shared<transfer::Downloader>(it, m);
  m.items.push_back(it);
  m.save();
  auto j = parseJSON(readFile(dir / "telechargements.json").value()).value();
  EXPECT_EQ(j[0]["segments"][0]["done"], 500) << "bytes counted but not yet written are not recorded";
  it->worker.reset();
  m.save();
  j = parseJSON(readFile(dir / "telechargements.json").value()).value();
  EXPECT_EQ(j[0]["segments"][0]["done"], 700);
}

// With the backup flag, the previous content goes to .bak before being replaced: after writing one
// and then two, .bak holds one.
TEST_F(Persistence, AtomicWrite) {
  fs::create_directories(dir);
  fs::path p = dir / "file.json";
  ASSERT_TRUE(writeFile(p, "one", true).has_value());
  ASSERT_TRUE(writeFile(p, "two", true).has_value());
  EXPECT_EQ(readFile(p).value(), "two");
  EXPECT_EQ(readFile(p.string() + ".bak").value(), "one");

  // A write that fails halfway (the file size limit) leaves the file and its backup as they were.
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  // SIGXFSZ is ignored so exceeding the two-byte size limit makes the write fail with an error
  // instead of ending the process; both limit and handler are put back before any check can stop
  // the test.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 2;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto r = writeFile(p, "three, too long for the limit", true);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_FALSE(r.has_value());
  // A failed write must leave no .tmp behind and neither the file nor its backup changed.
  EXPECT_FALSE(fs::exists(p.string() + ".tmp"));
  EXPECT_EQ(readFile(p).value(), "two");
  EXPECT_EQ(readFile(p.string() + ".bak").value(), "one");
}

// Sessions are stored per name in sessions.dat without any cookie in clear. A session given empty
// cookies is not usable, and clearing one later stays unusable after a reload.
TEST_F(Persistence, SessionsRoundTripProtected) {
  WallTime t = parseRFC3339("2026-12-16T09:00:00Z").value();
  {
    Manager m(dir.string());
    m.setSession("sendnow", "xfss=SECRET1", "UA/1", t);
    m.setSession("1fichier", "SID=SECRET2", "UA/2", t);
    m.setSession("gone", "", "", t);
  }
  std::string stored = readFile(dir / "sessions.dat").value();
  EXPECT_EQ(stored.find("SECRET"), std::string::npos);
  auto m = Manager::newManager(dir.string());
  auto s = m->session("1fichier");
  EXPECT_TRUE(s.usable);
  EXPECT_EQ(s.cookies, "SID=SECRET2");
  EXPECT_EQ(s.userAgent, "UA/2");
  EXPECT_EQ(s.updated, t);
  EXPECT_FALSE(m->session("gone").usable);
  m->setSession("1fichier", "", "", t);
  EXPECT_FALSE(Manager::newManager(dir.string())->session("1fichier").usable);
}

}  // namespace
}  // namespace qx::manager
