// The program as a user starts it.

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

#include "base/json.hpp"
#include "support/program.hpp"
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

TEST(Program, SpeaksTheLanguageOfItsSettings) {
  qx::testing::TempDir home;
  home.write("cfg/Quillax/reglages.json", "\xEF\xBB\xBF{\"language\":\"de\"}");
  qx::testing::Program p(home.path());
  ASSERT_TRUE(p.started()) << p.output();
  auto state = qx::parseJSON(p.call("GET", "/api/state").body).value();
  EXPECT_EQ(state["settings"]["language_current"], "de");
  EXPECT_EQ(state["settings"]["language"], "de");
}

}  // namespace
