// The program as a user starts it.

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

#include "support/temp_dir.hpp"

namespace {

struct Outcome {
  int status;
  std::string out;
};

Outcome runProgram(const std::string& args, const std::string& env = "") {
  std::string cmd = env + " " QX_BINARY " " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  Outcome r{-1, {}};
  if (p == nullptr) return r;
  std::array<char, 4096> buf{};
  while (std::size_t n = fread(buf.data(), 1, buf.size(), p)) r.out.append(buf.data(), n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(Program, VersionAndHelpExitZero) {
  Outcome v = runProgram("--version");
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "Quillax 2.7.0\n");
  Outcome h = runProgram("--no-browser --help");
  EXPECT_EQ(h.status, 0);
  EXPECT_NE(h.out.find("--get URL DIR [CONNECTIONS]"), std::string::npos) << h.out;
}

TEST(Program, StartsWithTheSavedLanguageAndTouchesNoFile) {
  qx::testing::TempDir tmp;
  tmp.write("cfg/Quillax/reglages.json", R"({"language":"de"})");
  Outcome r = runProgram("--data " + (tmp / "data").string(),
                         "HOME=" + tmp.path().string() + " XDG_CONFIG_HOME=" + (tmp / "cfg").string());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("language: de"), std::string::npos) << r.out;
  EXPECT_FALSE(std::filesystem::exists(tmp / "data"));
}

}  // namespace
