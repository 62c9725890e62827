/*
 * Tests Downloader against TestServer instances whose handlers script each answer. Covered are
 * probe results (size, range support, naming, category, part file), the first split into segments,
 * and refusals, busy answers, drops, stalls and lying servers. Also covered are stop and resume
 * from saved segments and the completion and error outcomes. Each test points an item from newItem
 * at its server and runs it on the calling thread or a jthread. It then reads the item's fields
 * under it->mu and compares the hash of the written file with the served bytes.
 */
#include "transfer/downloader.hpp"

#include <gtest/gtest.h>

#include <fmt/core.h>
#include <fstream>
#include <thread>

#include "base/files.hpp"
#include "engine_fixture.hpp"
#include "shell/i18n.hpp"
#include "support/http_server.hpp"
#include "transfer/errors.hpp"

namespace qx::transfer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using manager::Segment;
using manager::State;
using qx::testing::FileOptions;
using qx::testing::serveBytes;
using qx::testing::sha256;
using qx::testing::sha256File;
using qx::testing::TempDir;
using qx::testing::TestConn;
using qx::testing::TestRequest;
using qx::testing::TestServer;
using testing::fastTiming;
using testing::newItem;
using testing::TestHost;

class Engine : public ::testing::Test {
 protected:
  // English is set so that error texts can be compared with fixed strings such as "HTTP 403
  // Forbidden".
  void SetUp() override { shell::setLang("en"); }

  // Runs the item on this thread and returns its downloader for inspection.
  std::unique_ptr<Downloader> runItem(std::shared_ptr<manager::Item> it, Timing t = fastTiming()) {
    // run blocks until the download ends; the downloader is returned so a test can inspect fields
    // like connCap.
    auto d = std::make_unique<Downloader>(it, host, t);
    d->run();
    return d;
  }

  TempDir dir;
  TestHost host;
};

// ---- probe ----------------------------------------------------------------------------------

TEST_F(Engine, ProbeLearnsSizeRangesAndLayout) {
  // The last three cases trace as follows. "no length" leaves Size -1 with an open-ended segment.
  // "empty file" gives Size 0 and a kEmpty segment. The part file is pre-sized only when the size
  // is known and positive.
  struct Case {
    const char* name;
    FileOptions opts;
    std::size_t size;
    std::int64_t wantSize;
    bool wantResumable;
    std::int64_t wantEnd;
  } cases[] = {
      {"ranges served", {}, 1000, 1000, true, 999},
      {"ranges ignored", {.ranges = false}, 1000, 1000, false, 999},
      {"no length", {.ranges = false, .length = false}, 1000, -1, false, Segment::kOpenEnd},
      {"empty file", {.ranges = false}, 0, 0, false, Segment::kEmpty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data = qx::testing::testBytes(c.size);
    TestServer server([&](const TestRequest& r, TestConn& conn) { serveBytes(r, conn, data, c.opts); });
    auto it = newItem(server.url("/dir/file.bin"), dir.path() / c.name);
    Downloader d(it, host, fastTiming());
    ASSERT_TRUE(d.probe().has_value());
    // The item's fields are read under its mutex, as the downloader shares them.
    std::lock_guard lock(it->mu);
    EXPECT_EQ(it->Size, c.wantSize);
    EXPECT_EQ(it->Resumable, c.wantResumable);
    ASSERT_EQ(it->Segments.size(), 1u);
    EXPECT_EQ(it->Segments[0]->End, c.wantEnd);
    EXPECT_EQ(it->FileName, "file.bin");
    EXPECT_EQ(it->Category, "Images disque");
    EXPECT_TRUE(fs::exists(it->partPath()));
    EXPECT_EQ(fs::file_size(it->partPath()), c.wantSize > 0 ? static_cast<std::uintmax_t>(c.wantSize) : 0u);
    // first holds the probe's answer so the first worker can reuse it.
    EXPECT_NE(d.first, nullptr) << "the answer is kept for the first worker";
  }
}

TEST_F(Engine, ProbeOfUnknownTotalReadsToTheEnd) {
  std::string data = qx::testing::testBytes(5000);
  // The total "*" in Content-Range leaves the size unknown. The server closes after 5000 bytes,
  // and Size becomes what was received, with no resume possible.
  TestServer server([&](const TestRequest&, TestConn& conn) {
    conn.closeAfter();
    conn.head(206, {{"Content-Range", "bytes 0-4999/*"}});
    conn.write(data);
  });
  auto it = newItem(server.url("/x.iso"), dir.path());
  auto d = runItem(it);
  std::lock_guard lock(it->mu);
  EXPECT_EQ(it->State, State::completed) << it->Error;
  EXPECT_FALSE(it->Resumable);
  EXPECT_EQ(it->Size, 5000);
  EXPECT_EQ(sha256File(it->fullPath()), sha256(data));
}

TEST_F(Engine, ProbeNames) {
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  } cases[] = {
      {"from the path, escapes decoded", "/a/My%20Movie.mkv", {}, "My Movie.mkv"},
      {"disposition wins", "/get?id=3", {{"Content-Disposition", "attachment; filename=\"report.pdf\""}}, "report.pdf"},
      {"extended form",
       "/x",
       {{"Content-Disposition", "attachment; filename=\"a.txt\"; filename*=UTF-8''%E2%82%AC%20rates.txt"}},
       "€ rates.txt"},
      {"forbidden characters", "/x", {{"Content-Disposition", "attachment; filename=\"a:b?c.txt\""}}, "a_b_c.txt"},
      {"traversal", "/x", {{"Content-Disposition", "attachment; filename=\"../../etc/passwd\""}}, ".._.._etc_passwd"},
      {"backslashes",
       "/x",
       {{"Content-Disposition", "attachment; filename=\"..\\\\..\\\\evil.exe\""}},
       ".._.._evil.exe"},
      {"dots only", "/x", {{"Content-Disposition", "attachment; filename=\"..\""}}, "telechargement"},
      {"control characters",
       "/x",
       {{"Content-Disposition", "attachment; filename*=UTF-8''a%0Ab%00c.txt"}},
       "a_b_c.txt"},
      {"malformed disposition falls back to path",
       "/dl/fallback.zip",
       {{"Content-Disposition", "attachment; filename=\"open"}},
       "fallback.zip"},
      {"page without extension", "/about", {{"Content-Type", "text/html; charset=utf-8"}}, "about.html"},
      {"page with extension", "/index.php", {{"Content-Type", "text/html"}}, "index.php"},
      {"empty path", "/", {}, "telechargement"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(
        [&](const TestRequest& r, TestConn& conn) { serveBytes(r, conn, "0123456789", {.extraHeaders = c.headers}); });
    // A folder per case, so names from different cases never collide.
    fs::path folder = dir.path() / c.name;
    auto it = newItem(server.url(c.path), folder);
    auto d = runItem(it);
    std::lock_guard lock(it->mu);
    EXPECT_EQ(it->State, State::completed) << it->Error;
    EXPECT_EQ(it->FileName, c.want);
    EXPECT_EQ(fs::path(it->Folder), folder);
    EXPECT_TRUE(fs::exists(folder / c.want)) << "the file stays inside its folder";
  }
}

TEST_F(Engine, ProbeFollowsRedirectsForTheName) {
  TestServer server([&](const TestRequest& r, TestConn& conn) {
    if (r.target == "/short") {
      // The name comes from the redirect target, not from the requested "/short".
      conn.head(302, {{"Location", "/files/real-name.tar.gz"}, {"Content-Length", "0"}});
      return;
    }
    serveBytes(r, conn, "abc");
  });
  auto it = newItem(server.url("/short"), dir.path());
  runItem(it);
  std::lock_guard lock(it->mu);
  EXPECT_EQ(it->FileName, "real-name.tar.gz");
  EXPECT_EQ(it->Category, "Compressés");
}

TEST_F(Engine, RedirectToAnotherSchemeEndsInError) {
  TestServer server([&](const TestRequest&, TestConn& conn) {
    // A redirect to a non-HTTP scheme ends in error before any file or folder is made.
    conn.head(302, {{"Location", "file:///etc/passwd"}, {"Content-Length", "0"}});
  });
  auto it = newItem(server.url("/x"), dir.path());
  runItem(it);
  std::lock_guard lock(it->mu);
  EXPECT_EQ(it->State, State::error);
  EXPECT_FALSE(it->Error.empty());
  EXPECT_TRUE(fs::is_empty(dir.path())) << "nothing was created";
}

TEST_F(Engine, TorrentAnswerCreatesNoFile) {
  TestServer server([&](const TestRequest& r, TestConn& conn) {
    // A torrent content type ends the probe with a signal that isTorrentSignal recognises, and no
    // file is created.
    serveBytes(r, conn, "d4:infoe", {.extraHeaders = {{"Content-Type", "application/x-bittorrent"}}});
  });
  auto it = newItem(server.url("/get"), dir.path());
  Downloader d(it, host, fastTiming());
  auto probed = d.probe();
  ASSERT_FALSE(probed.has_value());
  EXPECT_TRUE(isTorrentSignal(probed.error()));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(Engine, ProbeTakesTheNextFreeName) {
  fs::create_directories(dir.path());
  std::ofstream(dir / "a.bin") << "existing";
  // The part file "a (1).bin.qlx" reserves "a (1).bin", so the next free name is "a (2).bin".
  std::ofstream(dir / "a (1).bin.qlx") << "";
  TestServer server([&](const TestRequest& r, TestConn& conn) { serveBytes(r, conn, "new"); });
  auto it = newItem(server.url("/a.bin"), dir.path());
  runItem(it);
  std::lock_guard lock(it->mu);
  EXPECT_EQ(it->FileName, "a (2).bin");
  EXPECT_EQ(qx::readFile(dir / "a.bin").value(), "existing");
}

TEST_F(Engine, SingleProbeSendsNoRange) {
  TestServer server([&](const TestRequest& r, TestConn& conn) { serveBytes(r, conn, "abc"); });
  auto it = newItem(server.url("/a"), dir.path());
  Downloader d(it, host, fastTiming());
  d.single = true;
  ASSERT_TRUE(d.probe().has_value());
  // In single mode the probe sends no Range header, while a normal probe asks for "bytes=0-".
  EXPECT_EQ(server.requests().at(0).header("range"), "");
  Downloader d2(newItem(server.url("/b"), dir.path()), host, fastTiming());
  ASSERT_TRUE(d2.probe().has_value());
  EXPECT_EQ(server.requests().at(1).header("range"), "bytes=0-");
}

TEST_F(Engine, RequestHeaders) {
  TestServer server([&](const TestRequest& r, TestConn& conn) { serveBytes(r, conn, "abc"); });
  auto it = newItem(server.url("/a"), dir.path());
  it->Cookies = "sid=42; lang=fr";
  it->Referer = "https://pages.example/list";
  runItem(it);
  auto req = server.requests().at(0);
  EXPECT_EQ(req.header("cookie"), "sid=42; lang=fr");
  EXPECT_EQ(req.header("referer"), "https://pages.example/list");
  // Every request asks for identity encoding and, without an item UserAgent, sends
  // kBrowserUserAgent.
  EXPECT_EQ(req.header("accept-encoding"), "identity");
  EXPECT_EQ(req.header("user-agent"), std::string(kBrowserUserAgent));

  // With a cookie jar the cookies travel through the jar, and a resolver's link names the page.
  auto it2 = newItem(server.url("/page"), dir.path() / "2");
  it2->Cookies = "sid=42";
  it2->UserAgent = "Custom/1";
  Downloader d(it2, host, fastTiming());
  d.jar = std::make_shared<http::CookieJar>();
  // The expected cookies show how this seed parses: spaces are trimmed, "broken" (no '=') and "=x"
  // (empty name) are dropped, and "b=2=3" keeps everything after its first '='.
  seedCookies(*d.jar, server.url("/"), " a=1 ; broken; =x; b=2=3 ");
  // The request goes to directURL, while the referer names the item's own URL and the item's
  // UserAgent replaces the default.
  d.directURL = server.url("/direct");
  ASSERT_TRUE(d.probe().has_value());
  auto r2 = server.requests().back();
  EXPECT_EQ(r2.target, "/direct");
  std::string cookies = r2.header("cookie");
  EXPECT_TRUE(cookies == "a=1; b=2=3" || cookies == "b=2=3; a=1") << cookies;
  EXPECT_EQ(r2.header("referer"), server.url("/page"));
  EXPECT_EQ(r2.header("user-agent"), "Custom/1");
}

// ---- splitting --------------------------------------------------------------------------------

TEST_F(Engine, FirstPassSplitShapes) {
  struct Case {
    const char* name;
    std::size_t size;
    // The expected starts fit pieces of at least 256 KiB, at most eight. 10 MiB gives eight of
    // 1310720. 716800 bytes give two of 358400. 524288 gives two of 262144, and 524287 gives one.
    std::vector<std::int64_t> wantStarts;
  } cases[] = {
      {"10 MiB over 8", 10 << 20, {0, 1310720, 2621440, 3932160, 5242880, 6553600, 7864320, 9175040}},
      {"700 KiB over 8", 700 << 10, {0, 358400}},
      {"512 KiB splits once", 524288, {0, 262144}},
      {"one byte less never", 524287, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Seeded by size, so each case serves different bytes.
    std::string data = qx::testing::testBytes(c.size, static_cast<std::uint32_t>(c.size));
    // Gated answers are held until openGate, so every worker stays active while the segments are
    // inspected.
    TestServer server([&](const TestRequest& r, TestConn& conn) { serveBytes(r, conn, data, {.gated = true}); });
    auto it = newItem(server.url("/f.bin"), dir.path() / c.name);
    Downloader d(it, host, fastTiming());
    std::jthread runner([&] { d.run(); });
    ASSERT_TRUE(server.awaitRequests(static_cast<int>(c.wantStarts.size())));
    std::this_thread::sleep_for(50ms);  // more passes must not split further while all are busy
    {
      std::lock_guard lock(it->mu);
      std::vector<std::int64_t> starts;
      for (auto& s : it->Segments) starts.push_back(s->Start);
      std::sort(starts.begin(), starts.end());
      EXPECT_EQ(starts, c.wantStarts);
      EXPECT_EQ(d.activeCount(), static_cast<int>(c.wantStarts.size()));
      for (std::size_t i = 0; i < it->Segments.size(); ++i) {
        auto& s = it->Segments[i];
        auto next = std::upper_bound(starts.begin(), starts.end(), s->Start);
        // Each segment must end one byte before the next start, and the last at size - 1: no gap
        // and no overlap.
        EXPECT_EQ(s->End, next == starts.end() ? static_cast<std::int64_t>(c.size) - 1 : *next - 1);
      }
    }
    // One request per segment, not one more, because the probe's answer is reused by the first
    // worker.
    EXPECT_EQ(server.requestCount(), static_cast<int>(c.wantStarts.size()))
        << "the probe's answer serves the first worker";
    server.openGate();
    runner.join();
    std::lock_guard lock(it->mu);
    EXPECT_EQ(it->State, State::completed) << it->Error;
    EXPECT_EQ(sha256File(it->fullPath()), sha256(data));
  }
}

TEST_F(Engine, ServerWithoutRangesUsesOneConnection) {
  std::string data = qx::testing::testBytes(3 << 20);
  TestServer server([&](const TestRequest& r, TestConn& conn) { serveBytes(r, conn, data, {.ranges = false}); });
  auto it = newItem(server.url("/f"), dir.path());
  runItem(it);
  std::lock_guard lock(it->mu);
  EXPECT_EQ(it->State, State::completed);
  EXPECT_EQ(it->Segments.size(), 1u);
  // A single request means the probe's answer carried the whole file.
  EXPECT_EQ(server.requestCount(), 1);
  EXPECT_EQ(sha256File(it->fullPath()), sha256(data));
}

// ---- faults -----------------------------------------------------------------------------------

TEST_F(Engine, RefusedWorkerLowersTheCapAndItsSegmentIsTakenLater) {
  std::string data = qx::testing::testBytes(4 << 20, 7);
  std::atomic<bool> refused = false;
  TestServer server([&](const TestRequest& r, TestConn& conn) {
    auto range = r.range();
    // With 4 MiB over four connections, one segment starts at 2 MiB. exchange makes only the first
    // request for it fail with 403; later requests for that segment are served.
    if (range && range->first == (2 << 20) && !refused.exchange(true)) {
      conn.head(403, {{"Content-Length", "0"}});
      return;
    }
    serveBytes(r, conn, data, {.gated = true});  // every worker stays busy until the refusal is seen
  });
  auto it = newItem(server.url("/f.bin"), dir.path(), 4);
  Downloader d(it, host, fastTiming());
  std::jthread runner([&] { d.run(); });
  bool lowered = false;
  // Polls for up to about 2 s, reading connCap under the item's mutex.
  for (int i = 0; i < 1000 && !lowered; ++i) {
    std::this_thread::sleep_for(2ms);
    std::lock_guard lock(it->mu);
    lowered = d.connCap == 3;
  }
  EXPECT_TRUE(lowered) << "four active workers, one refused: the cap becomes 3";
  server.openGate();
  runner.join();
  std::lock_guard lock(it->mu);
  EXPECT_EQ(it->State, State::completed) << it->Error;
  EXPECT_EQ(d.connCap, 3);
  EXPECT_EQ(sha256File(it->fullPath()), sha256(data));
}

TEST_F(Engine, RefusedLastWorkerEndsTheDownload) {
  std::string data = qx::testing::testBytes(1000);
  TestServer server([&](const TestRequest& r, TestConn& conn) {
    // The probe's answer drops after 100 bytes, and every retry is refused. With no other worker
    // left, the download ends in error, and the part file stays.
    if (r.index == 0) {
      conn.closeAfter();
      conn.head(200, {{"Content-Length", "1000"}});
      conn.write(std::string_view(data).substr(0, 100));  // then drops
      return;
    }
    conn.head(403, {{"Content-Length", "0"}});
  });
  auto it = newItem(server.url("/f"), dir.path());
  runItem(it);
  std::lock_guard lock(it->mu);
  EXPECT_EQ(it->State, State::error);
  EXPECT_EQ(it->Error, "HTTP 403 Forbidden");
  EXPECT_TRUE(fs::exists(it->partPath())) << "the partial file stays for a later resume";
}

TEST_F(Engine, BusyServerIsRetriedThenGivenUp) {
  std::string data = qx::testing::testBytes(1000);
  for (int status : {429, 503}) {
    SCOPED_TRACE(status);
    TestServer server([&](const TestRequest& r, TestConn& conn) {
      if (r.index == 0) {
        conn.closeAfter();
        conn.head(206, {{"Content-Range", "bytes 0-999/1000"}, {"Content-Length", "1000"}});
        // The probe's answer delivers 10 bytes and drops, and every later answer is the busy
        // status.
        conn.write(std::string_view(data).substr(0, 10));
        return;
      }
      conn.head(status, {{"Content-Length", "0"}});
    });
    auto it = newItem(server.url("/f"), dir.path() / std::to_string(status), 1);
    runItem(it);
    std::lock_guard lock(it->mu);
    EXPECT_EQ(it->State, State::error);
    EXPECT_EQ(it->Error, fmt::format("HTTP {} {}", status, http::reasonPhrase(status)));
    // The probe's answer, then six retries; the seventh failure in a row is permanent.
    EXPECT_EQ(server.requestCount(), 1 + 6);
    EXPECT_EQ(it->Segments.at(0)->Done, 10) << "progress up to the drop is kept";
  }
}

TEST_F(Engine, RetryWaitsGrowToFiveUnits) {
  std::vector<long> waits;
  // The expected values fit min(failures, 5) times the unit: 1000 ms up to 5000 ms, then flat.
  for (int f = 1; f <= 7; ++f) waits.push_back(retryWait(f, 1000ms).count());
  EXPECT_EQ(waits, (std::vector<long>{1000, 2000, 3000, 4000, 5000, 5000, 5000}));
}

TEST_F(Engine, AnyWrittenByteResetsTheFailureCount) {
  // Every answer carries 100 bytes and then drops: far more drops than retries allowed, yet the
  // download completes.
  std::string data = qx::testing::testBytes(2000);
  TestServer server([&](const TestRequest& r, TestConn& conn) {
    auto range = r.range();
    // Each answer starts where the request's range starts, or at 0 when there is no range.
    std::int64_t from = range ? range->first : 0;
    conn.closeAfter();
    conn.head(206, {{"Content-Range", fmt::format("bytes {}-1999/2000", from)},
                    {"Content-Length", std::to_string(2000 - from)}});
    conn.write(std::string_view(data).substr(static_cast<std::size_t>(from), 100));
  });
  auto it = newItem(server.url("/f"), dir.path(), 1);
  runItem(it);
  std::lock_guard lock(it->mu);
  EXPECT_EQ(it->State, State::completed) << it->Error;
  // 2000 bytes at 100 per answer give 20 requests, far more than the seven failures in a row that
  // end a download.
  EXPECT_EQ(server.requestCount(), 20);
  EXPECT_EQ(sha256File(it->fullPath()), sha256(data));
}

TEST_F(Engine, StalledConnectionIsClosedAndResumedAtItsPosition) {
  std::string data = qx::testing::testBytes(100000);
  TestServer server([&](const TestRequest& r, TestConn& conn) {
    if (r.index == 0) {
      conn.head(206, {{"Content-Range", "bytes 0-99999/100000"}, {"Content-Length", "100000"}});
      conn.write(std::string_view(data).substr(0, 40000));
      conn.pause(10s);  // stalls far longer than the idle limit
      return;
    }
    serveBytes(r, conn, data);
  });
  auto it = newItem(server.url("/f"), dir.path(), 1);
  runItem(it);
  std::lock_guard lock(it->mu);
  EXPECT_EQ(it->State, State::completed) << it->Error;
  ASSERT_EQ(server.requestCount(), 2);
  // The retry resumes exactly after the 40000 bytes received before the stall.
  EXPECT_EQ(server.requests()[1].header("range"), "bytes=40000-99999");
  EXPECT_EQ(sha256File(it->fullPath()), sha256(data));
}

TEST_F(Engine, ServerThatLiesAboutRangesNeverCorruptsTheFile) {
  // Claims ranges, then answers every range request with the file from its start.
  std::string data = qx::testing::testBytes(2 << 20, 3);
  TestServer server([&](const TestRequest& r, TestConn& conn) {
    auto range = r.range();
    // The range end, or the file end when the range is open, sets the length, but the bytes always
    // come from offset 0. Either the download completes with the right content or it fails with
    // the refusal text; a corrupt file is never accepted.
    std::int64_t last = range && range->second >= 0 ? range->second : (2 << 20) - 1;
    std::int64_t first = range ? range->first : 0;
    conn.head(206, {{"Content-Range", fmt::format("bytes 0-{}/{}", last - first, 2 << 20)},
                    {"Content-Length", std::to_string(last - first + 1)}});
    conn.write(std::string_view(data).substr(0, static_cast<std::size_t>(last - first + 1)));
  });
  auto it = newItem(server.url("/f"), dir.path(), 4);
  runItem(it);
  std::lock_guard lock(it->mu);
  if (it->State == State::completed)
    EXPECT_EQ(sha256File(it->fullPath()), sha256(data));
  else
    EXPECT_EQ(it->Error, "the server refuses to resume (no 206 response)");
}

TEST_F(Engine, OpenLengthDownloads) {
  for (std::size_t n : {std::size_t{0}, std::size_t{123457}}) {
    SCOPED_TRACE(n);
    std::string data = qx::testing::testBytes(n);
    TestServer server(
        [&](const TestRequest& r, TestConn& conn) { serveBytes(r, conn, data, {.ranges = false, .length = false}); });
    auto it = newItem(server.url("/stream.bin"), dir.path() / std::to_string(n));
    runItem(it);
    std::lock_guard lock(it->mu);
    EXPECT_EQ(it->State, State::completed) << it->Error;
    EXPECT_EQ(it->Size, static_cast<std::int64_t>(n));
    // With no length announced, the size is learned from the bytes received: 0 gives a kEmpty
    // segment, 123457 gives an end of 123456.
    EXPECT_EQ(it->Segments.at(0)->End, n == 0 ? Segment::kEmpty : static_cast<std::int64_t>(n) - 1);
    EXPECT_EQ(sha256File(it->fullPath()), sha256(data));
  }
}

TEST_F(Engine, ConnectionEndedEarlyIsRetried) {
  std::string data = qx::testing::testBytes(50000);
  TestServer server([&](const TestRequest& r, TestConn& conn) {
    if (r.index == 0) {
      conn.closeAfter();
      conn.head(206, {{"Content-Range", "bytes 0-49999/50000"}, {"Content-Length", "50000"}});
      conn.write(std::string_view(data).substr(0, 30000));
      return;
    }
    serveBytes(r, conn, data);
  });
  auto it = newItem(server.url("/f"), dir.path(), 1);
  runItem(it);
  std::lock_guard lock(it->mu);
  EXPECT_EQ(it->State, State::completed) << it->Error;
  // The retry asks only for the 20000 bytes still missing.
  EXPECT_EQ(server.requests().at(1).header("range"), "bytes=30000-49999");
  EXPECT_EQ(sha256File(it->fullPath()), sha256(data));
}

TEST_F(Engine, NonResumableServerRestartsFromTheBeginning) {
  std::string data = qx::testing::testBytes(50000);
  TestServer server([&](const TestRequest& r, TestConn& conn) {
    if (r.index == 0) {
      conn.closeAfter();
      conn.head(200, {{"Content-Length", "50000"}});
      conn.write(std::string_view(data).substr(0, 30000));
      return;
    }
    serveBytes(r, conn, data, {.ranges = false});
  });
  auto it = newItem(server.url("/f"), dir.path());
  runItem(it);
  std::lock_guard lock(it->mu);
  EXPECT_EQ(it->State, State::completed) << it->Error;
  // Without range support the retry sends no Range and rewrites the file from the start.
  EXPECT_EQ(server.requests().at(1).header("range"), "");
  EXPECT_EQ(sha256File(it->fullPath()), sha256(data));
}

// ---- stop and resume ---------------------------------------------------------------------------

TEST_F(Engine, StopThenResumeFromSavedSegments) {
  std::string data = qx::testing::testBytes(3 << 20, 11);
  std::atomic<bool> slow = true;
  TestServer server([&](const TestRequest& r, TestConn& conn) {
    // A 2 ms pause per 8192-byte piece slows the first run enough to stop it midway.
    serveBytes(r, conn, data, {.pause = slow ? 2ms : 0ms, .piece = 8192});
  });
  auto it = newItem(server.url("/big.bin"), dir.path(), 4);
  auto d = std::make_unique<Downloader>(it, host, fastTiming());
  std::jthread runner([&] { d->run(); });
  // Waits up to about 2.5 s for more than 512 KiB, so several segments hold progress when stop is
  // called.
  for (int i = 0; i < 500; ++i) {
    std::this_thread::sleep_for(5ms);
    std::lock_guard lock(it->mu);
    if (it->downloaded() > (512 << 10)) break;
  }
  d->stop();
  runner.join();
  std::int64_t before;
  std::size_t segments;
  {
    std::lock_guard lock(it->mu);
    EXPECT_EQ(it->State, State::paused);
    before = it->downloaded();
    segments = it->Segments.size();
    EXPECT_GT(before, 0);
    EXPECT_LT(before, 3 << 20);
    EXPECT_TRUE(fs::exists(it->partPath()));
  }
  int requestsBefore = server.requestCount();
  slow = false;
  {
    std::lock_guard lock(it->mu);
    // The item is put back in downloading before the second run, as a resume would.
    it->State = State::downloading;
  }
  runItem(it);
  std::lock_guard lock(it->mu);
  EXPECT_EQ(it->State, State::completed) << it->Error;
  EXPECT_EQ(sha256File(it->fullPath()), sha256(data));
  auto all = server.requests();
  for (std::size_t i = static_cast<std::size_t>(requestsBefore); i < all.size(); ++i)
    EXPECT_NE(all[i].header("range"), "bytes=0-") << "no new probe";
  EXPECT_GE(it->Segments.size(), segments);
}

TEST_F(Engine, ResumeWithoutPartialFileProbesAgain) {
  std::string data = qx::testing::testBytes(1000);
  TestServer server([&](const TestRequest& r, TestConn& conn) { serveBytes(r, conn, data); });
  auto it = newItem(server.url("/f.bin"), dir.path());
  it->FileName = "f.bin";
  it->Resumable = true;
  it->Size = 1000;
  // The segments claim 500 bytes done, but no part file exists, so the run probes again from byte
  // 0.
  it->Segments = {std::make_shared<Segment>(Segment{0, 999, 500})};
  runItem(it);
  std::lock_guard lock(it->mu);
  EXPECT_EQ(it->State, State::completed);
  EXPECT_EQ(server.requests().at(0).header("range"), "bytes=0-");
  EXPECT_EQ(sha256File(it->fullPath()), sha256(data));
}

TEST_F(Engine, CompletionNeverOverwritesAFileThatAppeared) {
  auto it = newItem("http://127.0.0.1:1/late.bin", dir.path());
  it->FileName = "late.bin";
  it->Segments = {std::make_shared<Segment>(Segment{0, Segment::kOpenEnd, 3})};
  std::ofstream(dir / "late.bin.qlx") << "abcdef";  // longer than what was received
  std::ofstream(dir / "late.bin") << "someone else's";
  Downloader d(it, host, fastTiming());
  // complete is called with the item's mutex held.
  std::lock_guard lock(it->mu);
  ASSERT_TRUE(d.complete().has_value());
  EXPECT_EQ(it->State, State::completed);
  // Only the 3 bytes counted in the segment are kept; the part file's extra bytes are cut, so the
  // result is "abc".
  EXPECT_EQ(it->Size, 3);
  EXPECT_EQ(it->FileName, "late (1).bin");
  EXPECT_TRUE(it->Finished.has_value());
  EXPECT_EQ(qx::readFile(dir / "late (1).bin").value(), "abc");
  EXPECT_EQ(qx::readFile(dir / "late.bin").value(), "someone else's");
  EXPECT_FALSE(fs::exists(dir / "late.bin.qlx"));
}

TEST_F(Engine, EveryRunReportsOnce) {
  TestServer server([&](const TestRequest& r, TestConn& conn) { serveBytes(r, conn, "x"); });
  runItem(newItem(server.url("/ok"), dir.path()));
  runItem(newItem("http://127.0.0.1:1/fails", dir.path()));
  // A success, an unreachable server and a magnet link each report once: 3 in all.
  runItem(newItem("magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567", dir.path()));
  EXPECT_EQ(host.reports, 3);
}

// ---- outcomes ---------------------------------------------------------------------------------

TEST_F(Engine, FinishWithError) {
  auto it = newItem("http://127.0.0.1:1/x", dir.path());
  Downloader d(it, host, fastTiming());
  // A wait of 330 s requeues the item with RetryAt between 359 s and 360 s ahead, while its text
  // shows "5 min".
  d.finishWithError(waitError(std::chrono::seconds(5 * 60 + 30)));
  {
    std::lock_guard lock(it->mu);
    EXPECT_EQ(it->State, State::queued);
    ASSERT_TRUE(it->RetryAt.has_value());
    EXPECT_EQ(*it->RetryAt - systemClock().wallNow() > std::chrono::seconds(359), true);
    EXPECT_LE(*it->RetryAt - systemClock().wallNow(), std::chrono::seconds(360));
  }
  EXPECT_EQ(waitError(std::chrono::seconds(330)).text(), "delay imposed by the host: 5 min");
  // After stop, an error ends in paused rather than error.
  d.stop();
  {
    std::lock_guard lock(it->mu);
    it->State = State::downloading;
  }
  d.finishWithError(Error(ErrorKind::network, "boom"));
  std::lock_guard lock(it->mu);
  EXPECT_EQ(it->State, State::paused) << "an error after a stop pauses";
}

TEST_F(Engine, UnreachableServerEndsInError) {
  // Nothing listens on port 1 of the loopback, so the connection fails.
  auto it = newItem("http://127.0.0.1:1/x", dir.path());
  runItem(it);
  std::lock_guard lock(it->mu);
  EXPECT_EQ(it->State, State::error);
  EXPECT_FALSE(it->Error.empty());
}

}  // namespace
}  // namespace qx::transfer
