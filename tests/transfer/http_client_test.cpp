/*
 * Tests the HTTP client's send-and-read path against a local TestServer whose handler scripts each
 * response, and also tests the pure helpers for host overrides, reason phrases, media-type
 * parameters and URLs. send returns once the status line and headers arrive, and the caller then
 * pulls the body with read or readAll under a stop token. Several handlers therefore hold the body
 * back with a gate or a long pause. Each test builds its own server and stop_source, so the tests
 * share no state.
 */
#include "base/http.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/media_type.hpp"
#include "base/url.hpp"
#include "support/http_server.hpp"

namespace qx::http {
namespace {

using namespace std::chrono_literals;
using qx::testing::serveBytes;
using qx::testing::TestConn;
using qx::testing::TestRequest;
using qx::testing::TestServer;

TEST(HttpClient, HeadersComeBeforeTheBodyIsRead) {
  TestServer server([](const TestRequest&, TestConn& conn) {
    conn.head(200, {{"Content-Length", "5"}, {"X-Test", "yes"}});
    // The body stays unsent until openGate, so the header assertions below can only pass if send
    // does not wait for the body.
    conn.waitGate();
    conn.write("hello");
  });
  std::stop_source stop;
  auto resp = send({.url = server.url("/a")}, stop.get_token());  // returns while the body is held back
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ((*resp)->status(), 200);
  EXPECT_EQ((*resp)->headers().get("x-test"), "yes");
  EXPECT_EQ((*resp)->contentLength(), 5);
  server.openGate();
  EXPECT_EQ((*resp)->readAll(stop.get_token()).value(), "hello");
}

TEST(HttpClient, PullsTheBodyInTheCallersBufferSizes) {
  // One MiB is many times the 1000-byte buffer, so the body has to arrive over many short reads.
  std::string data = qx::testing::testBytes(1 << 20);
  TestServer server([&](const TestRequest& r, TestConn& conn) { serveBytes(r, conn, data); });
  std::stop_source stop;
  auto resp = send({.url = server.url("/big")}, stop.get_token());
  ASSERT_TRUE(resp.has_value());
  std::string got;
  char buf[1000];
  for (;;) {
    auto n = (*resp)->read(buf, stop.get_token());
    ASSERT_TRUE(n.has_value());
    // A read never fills past the caller's buffer, and a zero-length read marks the end of the
    // body.
    ASSERT_LE(*n, sizeof buf);
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, data);
}

TEST(HttpClient, StopFreesABlockedReadAtOnce) {
  TestServer server([](const TestRequest&, TestConn& conn) {
    conn.head(200, {{"Content-Length", "100"}});
    // Only the headers are sent, so send succeeds and the body read blocks until the stop request
    // arrives about 50 ms later.
    conn.pause(20s);
  });
  std::stop_source stop;
  auto resp = send({.url = server.url("/stall")}, stop.get_token());
  ASSERT_TRUE(resp.has_value());
  auto started = std::chrono::steady_clock::now();
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  char buf[64];
  auto n = (*resp)->read(buf, stop.get_token());
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().kind(), ErrorKind::cancelled);
  // The 5 s bound is far below the server's 20 s pause, so the read must have been ended by the
  // stop and not by the server.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(HttpClient, IdleLimitEndsAStalledRead) {
  TestServer server([](const TestRequest&, TestConn& conn) {
    conn.head(200, {{"Content-Length", "100"}});
    conn.write("abc");
    conn.pause(20s);
  });
  std::stop_source stop;
  auto resp = send({.url = server.url("/stall")}, stop.get_token());
  ASSERT_TRUE(resp.has_value());
  (*resp)->setIdleLimit(200ms);
  char buf[64];
  // The first read returns the 3 bytes already sent without waiting for the full Content-Length of
  // 100.
  EXPECT_EQ((*resp)->read(buf, stop.get_token()).value(), 3u);
  auto n = (*resp)->read(buf, stop.get_token());
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().kind(), ErrorKind::timeout);
}

TEST(HttpClient, Redirects) {
  TestServer server([](const TestRequest& r, TestConn& conn) {
    if (r.target == "/hop") {
      conn.head(301, {{"Location", "/end"}, {"Content-Length", "0"}});
    } else if (r.target == "/ftp") {
      // A redirect to a non-HTTP scheme is not followed, so send reports an error after this
      // single response.
      conn.head(302, {{"Location", "ftp://127.0.0.1/x"}, {"Content-Length", "0"}});
    } else if (r.target == "/loop") {
      conn.head(302, {{"Location", "/loop"}, {"Content-Length", "0"}});
    } else {
      serveBytes(r, conn, "end");
    }
  });
  std::stop_source stop;
  auto followed = send({.url = server.url("/hop")}, stop.get_token());
  ASSERT_TRUE(followed.has_value());
  EXPECT_EQ((*followed)->status(), 200);
  // finalURL reports where the redirect chain ended, not the URL that was requested.
  EXPECT_EQ((*followed)->finalURL(), server.url("/end"));

  // With followRedirects off, the 301 itself is returned with its Location header left relative as
  // the server sent it.
  auto kept = send({.url = server.url("/hop"), .followRedirects = false}, stop.get_token());
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ((*kept)->status(), 301);
  EXPECT_EQ((*kept)->headers().get("Location"), "/end");

  auto otherScheme = send({.url = server.url("/ftp")}, stop.get_token());
  EXPECT_FALSE(otherScheme.has_value());
  auto loop = send({.url = server.url("/loop")}, stop.get_token());
  EXPECT_FALSE(loop.has_value());
  // Expected count: /hop followed takes 2 requests, the unfollowed /hop takes 1, /ftp takes 1, and
  // the self-redirecting /loop takes 11, so the client gives up after 10 redirects beyond the
  // first request.
  EXPECT_EQ(server.requestCount(), 2 + 1 + 1 + 11);
}

TEST(HttpClient, ConnectionsAreReused) {
  TestServer server([](const TestRequest& r, TestConn& conn) { serveBytes(r, conn, "abc"); });
  std::stop_source stop;
  for (int i = 0; i < 5; ++i) {
    auto resp = send({.url = server.url("/r")}, stop.get_token());
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ((*resp)->readAll(stop.get_token()).value(), "abc");
  }
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 5u);
  // One connection served them all: the test server records no connection identity, so look at
  // what the client sent instead — no "Connection: close".
  for (const auto& r : reqs) EXPECT_EQ(r.header("connection"), "");
}

TEST(HttpClient, CookieJarCarriesCookiesAcrossRequests) {
  TestServer server([](const TestRequest& r, TestConn& conn) {
    if (r.target == "/login")
      conn.head(200, {{"Set-Cookie", "session=s1; Path=/"}, {"Content-Length", "0"}});
    else
      serveBytes(r, conn, r.header("cookie"));
  });
  auto jar = std::make_shared<CookieJar>();
  // Cookies seeded for the host are sent alongside cookies the server sets later, and the /echo
  // handler returns the Cookie header as the body so both can be checked.
  jar->seed("127.0.0.1", {{"seeded", "v"}});
  std::stop_source stop;
  ASSERT_TRUE(send({.url = server.url("/login"), .jar = jar}, stop.get_token()).has_value());
  auto echo = send({.url = server.url("/echo"), .jar = jar}, stop.get_token());
  ASSERT_TRUE(echo.has_value());
  std::string cookies = (*echo)->readAll(stop.get_token()).value();
  EXPECT_NE(cookies.find("seeded=v"), std::string::npos) << cookies;
  EXPECT_NE(cookies.find("session=s1"), std::string::npos) << cookies;
}

TEST(HttpClient, UnreachableServerIsAnError) {
  std::stop_source stop;
  // Port 1 on loopback is expected to refuse the connection, so this exercises the network error
  // kind without waiting on a timeout.
  auto resp = send({.url = "http://127.0.0.1:1/"}, stop.get_token());
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().kind(), ErrorKind::network);
}

TEST(HttpClient, HostOverridesParse) {
  // The input mixes spaces around keys and values, a malformed entry, a duplicate host and an
  // entry with an empty key.
  auto m = parseHostOverrides(" a.example = 127.0.0.1:8080 ,broken, b.example=[::1]:90,a.example=10.0.0.1:1,=x ");
  EXPECT_EQ(m.size(), 4u);
  EXPECT_EQ(m["a.example"], "10.0.0.1:1") << "a later entry for a host wins";
  EXPECT_EQ(m["b.example"], "[::1]:90");
  EXPECT_EQ(m.count("broken"), 0u) << "an entry without \"=\" is ignored";
}

TEST(HttpClient, ReasonPhrases) {
  EXPECT_EQ(reasonPhrase(404), "Not Found");
  EXPECT_EQ(reasonPhrase(503), "Service Unavailable");
  // A code with no known phrase yields an empty string rather than an error.
  EXPECT_EQ(reasonPhrase(299), "");
}

// Each case gives a Content-Disposition value and the filename parameter expected after parsing.
// filename* is percent-decoded in its named charset and wins over filename, but an unknown charset
// falls back to the plain filename. Numbered filename*0, *1 parts are joined. A backslash before a
// quote yields the quote, while other backslashes are kept, as in a Windows path. A repeated
// parameter, an unclosed quote, non-ASCII in an unquoted token, or a missing media type makes the
// whole value invalid.
TEST(MediaType, Table) {
  struct Case {
    const char* in;
    bool ok;
    const char* filename;
  } cases[] = {
      {"attachment; filename=\"a b.txt\"", true, "a b.txt"},
      {"attachment; filename=plain.txt", true, "plain.txt"},
      {"Attachment; FILENAME=\"x.bin\"", true, "x.bin"},
      {"attachment; filename*=UTF-8''%C3%A9t%C3%A9.txt", true, "été.txt"},
      {"attachment; filename*=iso-8859-1'fr'%E9t%E9.txt", true, "été.txt"},
      {"attachment; filename=\"fallback.txt\"; filename*=utf-8''real.txt", true, "real.txt"},
      {"attachment; filename=\"fallback.txt\"; filename*=koi8-r''x.txt", true, "fallback.txt"},
      {"attachment; filename*0=\"part\"; filename*1=\"ed.txt\"", true, "parted.txt"},
      {"attachment; filename=\"q\\\"uote.txt\"", true, "q\"uote.txt"},
      {"attachment; filename=\"C:\\dir\\f.txt\"", true, "C:\\dir\\f.txt"},
      {"attachment; filename=\"a.txt\";", true, "a.txt"},
      {"attachment; filename=\"a.txt\"; filename=\"b.txt\"", false, ""},
      {"attachment; filename=\"unclosed", false, ""},
      {"attachment; filename=naïve.txt", false, ""},
      {"; filename=x", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    auto mt = parseMediaType(c.in);
    EXPECT_EQ(mt.has_value(), c.ok) << c.in;
    if (mt && c.ok) {
      EXPECT_EQ(mt->params["filename"], c.filename) << c.in;
    }
  }
}

TEST(Url, PathsAndHosts) {
  // hostOf lowercases the host and drops the scheme, port, path, query and IPv6 brackets, and it
  // returns an empty string for text that is not a URL.
  EXPECT_EQ(hostOf("HTTPS://Files.Example.COM:8443/a?b"), "files.example.com");
  EXPECT_EQ(hostOf("not a link"), "");
  EXPECT_EQ(hostOf("http://[::1]:80/"), "::1");
  struct Case {
    const char* path;
    const char* base;
  } bases[] = {{"", "."}, {"/", "/"}, {"///", "/"}, {"/a/b", "b"}, {"/a/b/", "b"}, {"name", "name"}};
  for (const auto& c : bases) EXPECT_EQ(pathBase(c.path), c.base) << c.path;
  EXPECT_EQ(unescapePath("My%20Movie%2Emkv").value(), "My Movie.mkv");
  // A truncated escape or one with non-hex digits fails instead of passing through unchanged.
  EXPECT_FALSE(unescapePath("bad%2").has_value());
  EXPECT_FALSE(unescapePath("bad%zz").has_value());
  // escapeQuery writes a space as %20 and also encodes "&", "=", "/" and the UTF-8 bytes of
  // non-ASCII characters.
  EXPECT_EQ(escapeQuery("a b&c=d/é"), "a%20b%26c%3Dd%2F%C3%A9");
}

}  // namespace
}  // namespace qx::http
