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

// Checks that --version prints exactly this line and that --help, also accepted after
// --no-browser, lists the headless usage.
TEST(Program, VersionAndHelpExitZero) {
  qx::testing::TempDir home;
  auto [versionStatus, version] = qx::testing::Program::runOnce(home.path(), {"--version"});
  EXPECT_EQ(versionStatus, 0);
  EXPECT_EQ(version, "Quillax 2.7.0\n");
  auto [helpStatus, help] = qx::testing::Program::runOnce(home.path(), {"--no-browser", "--help"});
  EXPECT_EQ(helpStatus, 0);
  EXPECT_NE(help.find("--get URL DIR [CONNECTIONS]"), std::string::npos) << help;
}

TEST(Program, SpeaksTheLanguageOfItsSettings) {
  qx::testing::TempDir home;
  // The settings file starts with a UTF-8 byte order mark; reading it must still give "de" as both
  // the chosen and the current language.
  home.write("cfg/Quillax/reglages.json", "\xEF\xBB\xBF{\"language\":\"de\"}");
  qx::testing::Program p(home.path());
  ASSERT_TRUE(p.started()) << p.output();
  auto state = qx::parseJSON(p.call("GET", "/api/state").body).value();
  EXPECT_EQ(state["settings"]["language_current"], "de");
  EXPECT_EQ(state["settings"]["language"], "de");
}

}  // namespace
