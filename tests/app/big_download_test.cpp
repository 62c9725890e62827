// A 1 GiB download from nginx on loopback over eight connections, as a user runs it.

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <fmt/core.h>
#include <array>
#include <cstdio>
#include <fstream>
#include <vector>

#include "base/files.hpp"
#include "support/http_server.hpp"
#include "support/nginx.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Writes 256 × 4 MiB of random bytes (1073741824 in all), serves them from nginx, and runs the
// binary with eight connections. It then checks the exit status, the result line, and the hash of
// the download.
TEST(BigDownload, OneGibibyteOverEightConnectionsFromNginx) {
  qx::testing::TempDir dir;
  fs::create_directories(dir / "www");
  {
    std::ifstream random("/dev/urandom", std::ios::binary);
    std::ofstream out(dir / "www" / "big.bin", std::ios::binary);
    std::vector<char> buf(4 << 20);
    for (int i = 0; i < 256; ++i) {
      random.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
    }
  }
  std::string want = qx::testing::sha256File((dir / "www" / "big.bin").string());
  qx::testing::Nginx nginx({.root = dir / "www"});
  ASSERT_TRUE(nginx.ok()) << nginx.log();

  // The argument order is URL, target directory, connection count.
  std::string cmd = QX_BINARY " --get " + nginx.url("/big.bin") + " " + (dir / "got").string() + " 8";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  std::array<char, 4096> buf{};
  while (std::size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  int st = pclose(p);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0) << out;

  std::string result = qx::readFile(dir / "got" / "quillax-result.txt").value_or("");
  // The result line starts with the status, the saved path and the byte count, separated by '|'.
  EXPECT_TRUE(result.starts_with(fmt::format("completed|{}|1073741824|", (dir / "got" / "big.bin").string())))
      << result;
  EXPECT_NE(out.find(result), std::string::npos) << "the result line is also on standard output";
  EXPECT_EQ(qx::testing::sha256File((dir / "got" / "big.bin").string()), want);
  // After a completed download, no file with the .qlx suffix may remain.
  EXPECT_FALSE(fs::exists(dir / "got" / "big.bin.qlx"));
}

}  // namespace
