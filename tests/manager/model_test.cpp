/*
 * Checks the download model's derived values, how items, settings and small records are written to
 * and read from JSON, ID generation and the manager's one-shot quit signal. Segment and Item cases
 * fix how position, completeness and byte counts follow from start, end and done, and the exact
 * key order and omissions of the JSON form. Settings cases show that invalid values go back to
 * defaults instead of being clamped, and that keys only ever leave in protected form. Every test
 * builds its own values, so none depends on another's state.
 */
#include "manager/model.hpp"

#include <gtest/gtest.h>

#include <set>

#include "base/time.hpp"
#include "manager/manager.hpp"
#include "support/temp_dir.hpp"

namespace qx::manager {
namespace {

// Item::Segments holds shared pointers, so segments are wrapped here; the arguments are start, end
// and done, in that order.
std::shared_ptr<Segment> seg(std::int64_t start, std::int64_t end, std::int64_t done) {
  return std::make_shared<Segment>(Segment{start, end, done});
}

// The cases show Pos as start plus done, e.g. {100,199,50} gives 150, and Remaining as end minus
// start plus one minus done, so 199-100+1-50 = 50. A kEmpty end makes a range complete with
// nothing left. A kOpenEnd range never completes and reports the int64 maximum as remaining. A
// one-byte range {5,5,0} still has 1 left.
TEST(Segment, DerivedValues) {
  const auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    Segment s;
    std::int64_t pos;
    bool complete;
    std::int64_t remaining;
  } cases[] = {
      {"fresh", {0, 99, 0}, 0, false, 100},
      {"half", {100, 199, 50}, 150, false, 50},
      {"exactly full", {100, 199, 100}, 200, true, 0},
      {"empty range", {10, Segment::kEmpty, 0}, 10, true, 0},
      {"open end", {0, Segment::kOpenEnd, 1'000'000}, 1'000'000, false, kMax},
      {"one byte", {5, 5, 0}, 5, false, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.s.Pos(), c.pos) << c.name;
    EXPECT_EQ(c.s.Complete(), c.complete) << c.name;
    EXPECT_EQ(c.s.Remaining(), c.remaining) << c.name;
  }
}

// downloaded sums done but caps each segment at its range length: seg(100,199,150) counts 100, the
// open-ended one counts its 30 and the empty range 0, giving 230.
TEST(Item, DownloadedNeverCountsPastARangesEnd) {
  Item it;
  it.Segments = {seg(0, 99, 100), seg(100, 199, 150), seg(200, Segment::kOpenEnd, 30), seg(300, Segment::kEmpty, 0)};
  EXPECT_EQ(it.downloaded(), 100 + 100 + 30 + 0);
}

// partPath appends .qlx to the whole file name rather than replacing its extension, and non-ASCII
// folder names pass through unchanged.
TEST(Item, Paths) {
  Item it;
  it.Folder = "/data/Vidéos";
  it.FileName = "film.mkv";
  EXPECT_EQ(it.fullPath(), std::filesystem::path("/data/Vidéos/film.mkv"));
  EXPECT_EQ(it.partPath(), std::filesystem::path("/data/Vidéos/film.mkv.qlx"));
}

// The first dump fixes the exact key order and shows that empty strings and unset times are left
// out, while resumable is written even when false.
TEST(Item, JsonKeysInOrderAndEmptyOnesLeftOut) {
  Item it;
  it.ID = "0123456789abcdef";
  it.URL = "https://example.org/a.zip";
  it.FileName = "a.zip";
  it.Size = 1000;
  it.Connections = 8;
  it.State = State::paused;
  // Fractional seconds are written back with only the digits given, so .5 stays .5.
  it.Added = parseRFC3339("2026-12-16T09:18:24.5Z").value();
  it.Segments = {seg(0, 499, 10), seg(500, 999, 0)};
  EXPECT_EQ(dumpJSON(itemJSONLocked(it)),
            R"({"id":"0123456789abcdef","url":"https://example.org/a.zip","filename":"a.zip","size":1000,)"
            R"("resumable":false,"connections":8,"state":"paused","segments":[{"start":0,"end":499,"done":10},)"
            R"({"start":500,"end":999,"done":0}],"added":"2026-12-16T09:18:24.5Z"})");

  // The second half sets every optional field to see the complete key order; the cleared segments
  // must come out as null, not as an empty array.
  it.Segments.clear();
  it.Folder = "/f";
  it.Category = "Compressés";
  it.Referer = "https://example.org/";
  it.Cookies = "a=b";
  it.UserAgent = "UA";
  it.Error = "boom";
  it.Resumable = true;
  it.State = State::error;
  it.Finished = parseRFC3339("2026-12-16T10:00:00Z").value();
  it.RetryAt = parseRFC3339("2026-12-16T11:00:00Z").value();
  // The comparison relies on Json iterating its members in the order the writer inserted them.
  Json j = itemJSONLocked(it);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "url", "filename", "folder", "category", "referer", "cookies",
                                            "useragent", "error", "size", "resumable", "connections", "state",
                                            "segments", "added", "finished", "retry_at"}));
  EXPECT_TRUE(j["segments"].is_null()) << "an item without segments is written with null";
}

// Write, parse, read and write again must give identical text, covering escaped quotes, a
// non-ASCII name, a nanosecond time, Size -1 and a done count beyond 32 bits.
TEST(Item, JsonRoundTrip) {
  Item it;
  it.ID = "cli";
  it.URL = "magnet:?xt=urn:btih:abc";
  it.FileName = "name with \"quotes\" and é";
  it.Folder = "/x";
  it.Size = -1;
  it.Connections = 32;
  it.State = State::completed;
  it.Added = parseRFC3339("2026-01-01T00:00:00.000000001Z").value();
  it.Finished = parseRFC3339("2026-01-02T00:00:00Z").value();
  it.Segments = {seg(0, -1, 123456789012)};
  auto back = itemFromJSON(parseJSON(dumpJSON(itemJSONLocked(it))).value());
  ASSERT_TRUE(back.has_value()) << back.error().text();
  // Comparing the two dumps checks every written field at once instead of field by field.
  EXPECT_EQ(dumpJSON(itemJSONLocked(**back)), dumpJSON(itemJSONLocked(it)));
  EXPECT_EQ((*back)->Segments.at(0)->Done, 123456789012);
  // An absent retry_at must read back as an empty optional, not as some zero time.
  EXPECT_FALSE((*back)->RetryAt.has_value());
}

TEST(Item, JsonReadingOfOddInput) {
  // Each text goes through parseJSON(...).value(), so all inputs below are valid JSON and only
  // itemFromJSON's own checks decide the outcome.
  auto read = [](const char* text) { return itemFromJSON(parseJSON(text).value()); };
  // A null segments member reads as no segments, matching what an item without segments writes.
  auto ok =
      read(R"({"id":"a","url":"u","size":5,"state":"downloading","segments":null,"added":"2026-01-01T00:00:00Z"})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)->State, State::downloading);
  EXPECT_TRUE((*ok)->Segments.empty());

  // A missing size reads as -1, and members the reader does not know, such as extra, are skipped.
  auto empty = read(R"({"id":"a","segments":[],"extra":{"ignored":true}})");
  ASSERT_TRUE(empty.has_value()) << "unknown members are ignored";
  EXPECT_TRUE((*empty)->Segments.empty());
  EXPECT_EQ((*empty)->Size, -1);

  // An unrecognised state string becomes paused instead of making the whole item fail.
  EXPECT_EQ((*read(R"({"id":"a","state":"exploded"})"))->State, State::paused) << "unknown state stays resumable";

  // Each is rejected: a non-object, a wrong-typed id, a string or fractional size, a mistyped
  // segment field, segments as an object, an unparseable time, a connection count too large for
  // its field, and a number where a bool belongs.
  for (const char* bad :
       {R"([])", R"({"id":5})", R"({"size":"big"})", R"({"size":1.5})", R"({"segments":[{"start":"0"}]})",
        R"({"segments":{}})", R"({"added":"yesterday"})", R"({"connections":99999999999})", R"({"resumable":1})"})
    EXPECT_FALSE(read(bad).has_value()) << bad;
}

// Each case changes one field of the defaults and normalizes. An invalid value goes back to its
// default rather than the nearest bound: connections 0 or 33 give 8 while 32 is kept, parallel 21
// gives 3 while 20 is kept, ports 80 and 65536 give 9614 while 1024 is kept, a negative speed
// limit gives 0, retries 0 give 6 while 100 stays, and an empty folder takes the default folder.
TEST(Settings, NormalizePutsBackDefaultsWithoutClamping) {
  const Settings d = defaultSettings();
  struct Case {
    const char* name;
    void (*change)(Settings&);
    void (*check)(const Settings&, const Settings&);
  } cases[] = {
      {"connections 0", [](Settings& s) { s.Connections = 0; },
       [](const Settings& s, const Settings&) { EXPECT_EQ(s.Connections, 8); }},
      {"connections 33", [](Settings& s) { s.Connections = 33; },
       [](const Settings& s, const Settings&) { EXPECT_EQ(s.Connections, 8); }},
      {"connections 32", [](Settings& s) { s.Connections = 32; },
       [](const Settings& s, const Settings&) { EXPECT_EQ(s.Connections, 32); }},
      {"parallel 21", [](Settings& s) { s.MaxParallel = 21; },
       [](const Settings& s, const Settings&) { EXPECT_EQ(s.MaxParallel, 3); }},
      {"parallel 20", [](Settings& s) { s.MaxParallel = 20; },
       [](const Settings& s, const Settings&) { EXPECT_EQ(s.MaxParallel, 20); }},
      {"port 80", [](Settings& s) { s.Port = 80; },
       [](const Settings& s, const Settings&) { EXPECT_EQ(s.Port, 9614); }},
      {"port 65536", [](Settings& s) { s.Port = 65536; },
       [](const Settings& s, const Settings&) { EXPECT_EQ(s.Port, 9614); }},
      {"port 1024", [](Settings& s) { s.Port = 1024; },
       [](const Settings& s, const Settings&) { EXPECT_EQ(s.Port, 1024); }},
      {"limit -5", [](Settings& s) { s.SpeedLimitKB = -5; },
       [](const Settings& s, const Settings&) { EXPECT_EQ(s.SpeedLimitKB, 0); }},
      {"retries 0", [](Settings& s) { s.MaxRetries = 0; },
       [](const Settings& s, const Settings&) { EXPECT_EQ(s.MaxRetries, 6); }},
      {"retries 100", [](Settings& s) { s.MaxRetries = 100; },
       [](const Settings& s, const Settings&) { EXPECT_EQ(s.MaxRetries, 100); }},
      {"folder empty", [](Settings& s) { s.Folder.clear(); },
       [](const Settings& s, const Settings& def) { EXPECT_EQ(s.Folder, def.Folder); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case keeps one case's change from leaking into the next.
    Settings s = d;
    c.change(s);
    s.normalize();
    c.check(s, d);
  }
  // Normalizing values that are already valid must change nothing.
  Settings untouched = d;
  untouched.normalize();
  EXPECT_EQ(untouched, d);
}

// The default folder is derived from HOME, here the temporary folder; XDG_CONFIG_HOME is unset for
// the duration so only the HOME set here feeds the result.
TEST(Settings, DefaultsAndFolderUnderDownloads) {
  testing::TempDir tmp;
  testing::ScopedEnv home("HOME", tmp.path().string());
  testing::ScopedEnv cfg("XDG_CONFIG_HOME", std::nullopt);
  Settings s = defaultSettings();
  EXPECT_EQ(s.Folder, (tmp / "Downloads" / "Quillax").string());
  EXPECT_EQ(s.Connections, 8);
  EXPECT_EQ(s.MaxParallel, 3);
  EXPECT_EQ(s.SpeedLimitKB, 0);
  EXPECT_EQ(s.MaxRetries, 6);
  EXPECT_EQ(s.Port, 9614);
  EXPECT_TRUE(s.CategoryFolders && s.ConfirmBrowser && s.OpenBrowser && s.AppWindow);
  EXPECT_EQ(s.Language, "");
}

// The plain OneFichierKey and SendNowKey are never written. Only an already protected
// OneFichierKeyEnc goes out, under onefichier_key, and a key with no protected value is left out
// entirely. The indented dump also fixes key order and layout.
TEST(Settings, JsonNeverHoldsKeysInClear) {
  Settings s;
  s.Folder = "/dl";
  s.OneFichierKey = "SECRET-1F";
  s.SendNowKey = "SECRET-SN";
  std::string text = dumpJSON(settingsJSON(s), 2);
  EXPECT_EQ(text.find("SECRET"), std::string::npos);
  EXPECT_EQ(text,
            "{\n  \"folder\": \"/dl\",\n  \"connections\": 8,\n  \"max_parallel\": 3,\n  \"speed_limit_kb\": 0,\n"
            "  \"max_retries\": 6,\n  \"port\": 9614,\n  \"category_folders\": true,\n  \"confirm_browser\": true,\n"
            "  \"open_browser\": true,\n  \"language\": \"\",\n  \"app_window\": true\n}");
  s.OneFichierKeyEnc = "dpapi:AAAA";
  Json j = settingsJSON(s);
  EXPECT_EQ(j["onefichier_key"], "dpapi:AAAA");
  EXPECT_FALSE(j.contains("sendnow_key"));
}

// Decoding over defaults replaces only members present with the right type: port given as a string
// and max_parallel as 2.5 keep their defaults, the absent folder keeps its default, unknown
// members are skipped, and onefichier_key fills the protected field, not the plain one.
TEST(Settings, DecodeOverDefaultsKeepsWhatIsMissingOrMistyped) {
  Settings s = defaultSettings();
  const Settings d = s;
  decodeSettingsOver(parseJSON(R"({"connections":16,"port":"9700","open_browser":false,"language":"de",)"
                               R"("onefichier_key":"dpapi:xyz","unknown":1,"max_parallel":2.5})")
                         .value(),
                     s);
  EXPECT_EQ(s.Connections, 16);
  EXPECT_EQ(s.Port, d.Port) << "a string where a number belongs keeps the default";
  EXPECT_EQ(s.MaxParallel, d.MaxParallel);
  EXPECT_FALSE(s.OpenBrowser);
  EXPECT_EQ(s.Language, "de");
  EXPECT_EQ(s.OneFichierKeyEnc, "dpapi:xyz");
  EXPECT_EQ(s.Folder, d.Folder);
}

// pendingJSON writes only id, url and filename, keeping referer, cookies and user agent out. A
// session must survive its own JSON form unchanged. addRequestFromJSON rejects urls that are not
// an array of strings, a non-bool start and a non-object, each as ErrorKind::invalid.
TEST(Records, PendingEventSessionAndAddRequestForms) {
  Pending p{"id1", "https://x/y", "y.bin", "ref", "c=1", "UA"};
  EXPECT_EQ(dumpJSON(pendingJSON(p)), R"({"id":"id1","url":"https://x/y","filename":"y.bin"})");
  EXPECT_EQ(dumpJSON(eventJSON({3, "done", "T", "x"})), R"({"seq":3,"kind":"done","title":"T","text":"x"})");

  Session s{"sid=1", "UA", parseRFC3339("2026-12-16T09:00:00Z").value()};
  EXPECT_EQ(dumpJSON(sessionJSON(s)), R"({"cookies":"sid=1","useragent":"UA","updated":"2026-12-16T09:00:00Z"})");
  EXPECT_EQ(sessionFromJSON(sessionJSON(s)).value(), s);

  auto r = addRequestFromJSON(parseJSON(R"({"urls":["a","b"],"connections":4,"start":true,"pending_id":"p"})").value());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->URLs, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r->Connections, 4);
  EXPECT_TRUE(r->Start);
  EXPECT_EQ(r->PendingID, "p");
  for (const char* bad : {R"({"urls":"a"})", R"({"urls":[1]})", R"({"start":"yes"})", R"([1])"}) {
    auto e = addRequestFromJSON(parseJSON(bad).value());
    ASSERT_FALSE(e.has_value()) << bad;
    EXPECT_EQ(e.error().kind(), ErrorKind::invalid);
  }
}

// A thousand IDs must each be 16 lowercase hex characters, and all must be distinct.
TEST(NewID, SixteenLowerHexDigitsAndNoRepeats) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = newID();
    ASSERT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

// close returns true only for the call that actually closes, later calls return false, and once
// closed the stop token reports a stop request. A manager on a folder that does not exist can
// still be built.
TEST(Manager, QuitClosesOnce) {
  Manager m("/nonexistent");
  EXPECT_FALSE(m.quit.closed());
  EXPECT_TRUE(m.quit.close());
  EXPECT_FALSE(m.quit.close()) << "a second request has no further effect";
  EXPECT_TRUE(m.quit.closed());
  EXPECT_TRUE(m.quit.token().stop_requested());
}

}  // namespace
}  // namespace qx::manager
