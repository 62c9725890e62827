// What an attacker sends to the control server: other hosts (DNS rebinding), missing or wrong
// markers, other origins, cross-site posts, oversized and malformed bodies.

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "support/program.hpp"

namespace {

using qx::testing::Program;
using qx::testing::TempDir;

// One program and its home directory are shared by every test in this suite. SetUpTestSuite
// creates them before the first test and TearDownTestSuite deletes them after the last, so state
// left by one test, such as pending links, is still there for later ones.
class Guards : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home = new TempDir();
    // The program is given the home path, so the home directory has to exist first.
    program = new Program(home->path());
    // A failed start stops the suite setup, and the message carries whatever the program printed.
    ASSERT_TRUE(program->started()) << program->output();
  }
  static void TearDownTestSuite() {
    // Destroyed in the reverse order of creation, so the program goes before the directory it was
    // given.
    delete program;
    delete home;
  }
  static std::string host() { return fmt::format("127.0.0.1:{}", program->port()); }
  static inline TempDir* home = nullptr;
  static inline Program* program = nullptr;
};

// Only the exact loopback text with the program's port, or lowercase localhost with that port, may
// pass. The cases require an exact textual match: an IPv6 loopback, a missing port, a port written
// with a leading zero and uppercase letters are all refused.
TEST_F(Guards, HostHeader) {
  struct Case {
    std::string name, host;
    int status;
  } cases[] = {
      {"own address", host(), 200},
      {"localhost", fmt::format("localhost:{}", program->port()), 200},
      {"other name (rebinding)", fmt::format("evil.example:{}", program->port()), 403},
      {"other port", "127.0.0.1:1", 403},
      {"no port", "127.0.0.1", 403},
      {"IPv6 loopback", fmt::format("[::1]:{}", program->port()), 403},
      {"port with a leading zero", fmt::format("127.0.0.1:0{}", program->port()), 403},
      {"capitals", fmt::format("LOCALHOST:{}", program->port()), 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each Host value is tried on an API route, the page, the ping route and an unknown path, so
    // the check must run before routing.
    for (const char* path : {"/api/state", "/", "/ping", "/nothing"}) {
      // The marker is sent on every call, so only the Host value changes between cases.
      auto r = program->call("GET", path, "", {{"X-Quillax", "1"}, {"Host", c.host}});
      if (c.status == 403) {
        EXPECT_EQ(r.status, 403) << path;
        EXPECT_EQ(r.body, "forbidden\n") << path;
      } else {
        // Accepted hosts may still get 404, as "/nothing" does, so the test only rules out 403.
        // The security headers must be on every such answer.
        EXPECT_NE(r.status, 403) << path;
        EXPECT_EQ(r.headers.get("X-Frame-Options"), "DENY") << path;
        EXPECT_EQ(r.headers.get("X-Content-Type-Options"), "nosniff") << path;
        EXPECT_EQ(r.headers.get("Referrer-Policy"), "no-referrer") << path;
      }
    }
  }
}

TEST_F(Guards, MarkerAndOrigin) {
  struct Case {
    std::string name;
    std::vector<qx::http::Header> headers;
    int status;
  } cases[] = {
      {"marker", {{"X-Quillax", "1"}}, 200},
      {"no marker", {}, 403},
      {"wrong marker", {{"X-Quillax", "2"}}, 403},
      {"two characters", {{"X-Quillax", "11"}}, 403},
      {"empty marker", {{"X-Quillax", ""}}, 403},
      {"own origin", {{"X-Quillax", "1"}, {"Origin", "http://" + host()}}, 200},
      {"localhost origin for a 127.0.0.1 host",
       {{"X-Quillax", "1"}, {"Origin", fmt::format("http://localhost:{}", program->port())}},
       403},
      {"foreign origin", {{"X-Quillax", "1"}, {"Origin", "https://evil.example"}}, 403},
      {"unparsable origin", {{"X-Quillax", "1"}, {"Origin", "::::"}}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = program->call("GET", "/api/state", "", c.headers);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.headers.get("Cache-Control"), "no-store");
    } else {
      EXPECT_EQ(r.body, "forbidden\n");
    }
  }
  EXPECT_EQ(program->call("GET", "/i18n/en.json", "", {}).status, 200) << "the page's files need no marker";
  // An unknown API path without the marker answers 404 with the plain not-found text rather than
  // 403.
  auto unknown = program->call("GET", "/api/nothing", "", {});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "404 page not found\n");
  // The ping route answers a POST that has no marker.
  auto ping = program->call("POST", "/ping", "", {});
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, "quillax");
  auto css = program->call("GET", "/i18n/en.json", "", {});
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.headers.get("Content-Type"), "application/json");
}

// The extension endpoints refuse a foreign origin and the literal origin "null" on POST, and
// refuse GET entirely.
TEST_F(Guards, CrossSitePostsToTheExtensionEndpoints) {
  for (const char* path : {"/add", "/session"}) {
    SCOPED_TRACE(path);
    std::string body = R"({"url":"https://x.example/a","host":"1fichier","cookies":"c=1"})";
    EXPECT_EQ(program->call("POST", path, body, {{"Origin", "https://evil.example"}}).status, 403);
    EXPECT_EQ(program->call("POST", path, body, {{"Origin", "null"}}).status, 403);
    EXPECT_EQ(program->call("GET", path, "", {}).status, 403);
  }
  // Unlike the empty header list in MarkerAndOrigin, the default headers of call are expected to
  // pass the guards. Since the program is shared, an empty pending list shows that no refused call
  // queued a link.
  auto state = program->call("GET", "/api/state");
  EXPECT_NE(state.body.find("\"pending\":[]"), std::string::npos) << "nothing got in";
}

TEST_F(Guards, BadBodies) {
  // The body holds (1 << 20) + 10 letters plus 13 bytes of JSON around them, 1048599 bytes in all,
  // just over the 1 MiB limit.
  std::string big = R"({"urls":[")" + std::string((1 << 20) + 10, 'a') + R"("]})";
  struct Case {
    std::string name, path, body;
    int status;
    std::string answer;
  } cases[] = {
      {"over 1 MiB", "/api/add", big, 400, "bad request\n"},
      {"malformed", "/api/add", "{\"urls\":[", 400, "bad request\n"},
      {"wrong type", "/api/add", R"({"urls":"https://x/"})", 400, "bad request\n"},
      {"wrong element type", "/api/add", R"({"urls":[1]})", 400, "bad request\n"},
      {"array body", "/api/action", "[]", 400, "bad request\n"},
      {"ids not strings", "/api/action", R"({"action":"pause","ids":[1]})", 400, "bad request\n"},
      {"settings wrong type", "/api/settings", R"({"connections":"8"})", 400, "bad request\n"},
      {"pending unknown action", "/api/pending", R"({"action":"explode"})", 400, "bad request\n"},
      {"dismiss ignores garbage", "/api/dismiss", "garbage", 200, "{\"ok\":true}"},
      {"extension add malformed", "/add", "{", 400, "bad url\n"},
      {"extension add javascript", "/add", R"x({"url":"javascript:alert(1)"})x", 400, "bad url\n"},
      {"extension add ftp", "/add", R"({"url":"ftp://x/y"})", 400, "bad url\n"},
      {"session other host", "/session", R"({"host":"other"})", 400, "bad request\n"},
      {"session wrong type", "/session", R"({"host":"1fichier","cookies":5})", 400, "bad request\n"},
  };
  // Every request goes out with the default headers, so only the body decides the answer. The API
  // routes answer "bad request\n", and "/add" answers "bad url\n" both for bad JSON and for
  // schemes other than http or https.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = program->call("POST", c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
  // After all the refused bodies, the server must still answer.
  EXPECT_EQ(program->call("GET", "/ping").status, 200) << "still serving";
}

}  // namespace
