// quillax --get, as a user runs it.

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <fmt/core.h>
#include <array>
#include <cstdio>
#include <string>

#include "base/files.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using qx::testing::serveBytes;
using qx::testing::sha256;
using qx::testing::sha256File;
using qx::testing::TempDir;
using qx::testing::TestConn;
using qx::testing::TestRequest;
using qx::testing::TestServer;

// `status` is the exit code, or -1 when the process did not exit normally; `out` holds stdout and
// stderr together.
struct Outcome {
  int status;
  std::string out;
};

Outcome get(const std::string& args, const std::string& env = "") {
  // The environment assignment is placed before the command so the shell passes it to the binary
  // alone.
  std::string cmd = env + " " QX_BINARY " --get " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  Outcome r{-1, {}};
  if (p == nullptr) return r;
  std::array<char, 4096> buf{};
  while (std::size_t n = fread(buf.data(), 1, buf.size(), p)) r.out.append(buf.data(), n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Trailing newlines are dropped first, so "a\nb\n\n" gives "b".
std::string lastLine(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  auto nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

// A 3 MiB file over four connections; the result file must hold the last printed line plus a
// newline, with mode 0644.
TEST(Headless, DownloadsWritesTheResultAndExitsZero) {
  std::string data = qx::testing::testBytes(3 << 20);
  TestServer server([&](const TestRequest& r, TestConn& conn) { serveBytes(r, conn, data); });
  TempDir dir;
  auto r = get(server.url("/files/data.bin") + " " + dir.path().string() + " 4");
  EXPECT_EQ(r.status, 0) << r.out;
  std::string line = lastLine(r.out);
  EXPECT_TRUE(line.starts_with(fmt::format("completed|{}|3145728|", (dir / "data.bin").string()))) << line;
  // The line ends in '|' because its last field, the error text, is empty.
  EXPECT_TRUE(line.ends_with("|")) << "no error text";
  EXPECT_EQ(qx::readFile(dir / "quillax-result.txt").value(), line + "\n");
  EXPECT_EQ(sha256File((dir / "data.bin").string()), sha256(data));
  EXPECT_EQ(fs::status(dir / "quillax-result.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

TEST(Headless, ConnectionCountThatIsNotANumberMeansOne) {
  std::string data = qx::testing::testBytes(2 << 20);
  TestServer server([&](const TestRequest& r, TestConn& conn) { serveBytes(r, conn, data); });
  TempDir dir;
  // "many" does not parse as a number, and the server must see exactly one request.
  auto r = get(server.url("/one.bin") + " " + dir.path().string() + " many");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(lastLine(r.out), fmt::format("completed|{}|2097152|1|", (dir / "one.bin").string()));
  EXPECT_EQ(server.requestCount(), 1);
}

// A successful run writes the result file first; the failing second run must replace it with its
// own error line, whose last field is the HTTP status text.
TEST(Headless, FailureExitsOneAndTheResultFileIsRewritten) {
  TestServer server([](const TestRequest& r, TestConn& conn) {
    if (r.target == "/ok.txt")
      serveBytes(r, conn, "fine");
    else
      conn.head(404, {{"Content-Length", "0"}});
  });
  TempDir dir;
  ASSERT_EQ(get(server.url("/ok.txt") + " " + dir.path().string()).status, 0);
  auto r = get(server.url("/missing.bin") + " " + dir.path().string());
  EXPECT_EQ(r.status, 1);
  std::string line = lastLine(r.out);
  EXPECT_TRUE(line.starts_with("error|")) << line;
  EXPECT_TRUE(line.ends_with("|HTTP 404 Not Found")) << line;
  EXPECT_EQ(qx::readFile(dir / "quillax-result.txt").value(), line + "\n");
}

// QUILLAX_DEV_RESOLVE maps host=address:port pairs separated by commas, with spaces allowed. Here
// the .invalid name reaches the local server, while the Host header keeps the original name.
TEST(Headless, DevResolveSendsAHostToAnotherAddress) {
  std::string data = qx::testing::testBytes(100000);
  TestServer server([&](const TestRequest& r, TestConn& conn) { serveBytes(r, conn, data); });
  TempDir dir;
  auto r = get("http://files.quillax.invalid/x.bin " + dir.path().string(),
               fmt::format("QUILLAX_DEV_RESOLVE='other.invalid=127.0.0.1:1, files.quillax.invalid=127.0.0.1:{}'",
                           server.port()));
  EXPECT_EQ(r.status, 0) << r.out;
  ASSERT_EQ(server.requestCount(), 1);
  EXPECT_EQ(server.requests()[0].header("host"), "files.quillax.invalid") << "the request still names its host";
  EXPECT_EQ(sha256File((dir / "x.bin").string()), sha256(data));

  // With no usable mapping, the .invalid name cannot be reached, so the download fails with exit
  // 1.
  auto unmapped =
      get("http://files.quillax.invalid/x.bin " + dir.path().string(), "QUILLAX_DEV_RESOLVE=files.quillax.invalid");
  EXPECT_EQ(unmapped.status, 1) << "an entry without \"=\" changes nothing";
}

}  // namespace
