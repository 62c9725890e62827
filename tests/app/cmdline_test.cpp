/*
 * Table tests for the command-line helpers: isHeadless decides the --get mode, scanArgs fills
 * StartOptions, and parseDecimal reads a signed int. Each table row is checked separately and
 * named in the failure output.
 */
#include "app/cmdline.hpp"

#include <gtest/gtest.h>

namespace qx::app {
namespace {

using Args = std::vector<std::string>;

// --get must be the first argument and exact in case; with only a URL after it, the program starts
// the resident process instead.
TEST(CommandLine, HeadlessNeedsGetFirstAndThreeArguments) {
  EXPECT_TRUE(isHeadless(Args{"--get", "https://x/y", "/tmp"}));
  EXPECT_TRUE(isHeadless(Args{"--get", "https://x/y", "/tmp", "4"}));
  EXPECT_FALSE(isHeadless(Args{"--get", "https://x/y"})) << "two arguments start the resident process";
  EXPECT_FALSE(isHeadless(Args{"--no-browser", "--get", "https://x/y", "/tmp"}));
  EXPECT_FALSE(isHeadless(Args{"--GET", "https://x/y", "/tmp"}));
  EXPECT_FALSE(isHeadless(Args{}));
}

// A flag's value is the next argument even when it looks like a flag; a missing value leaves the
// default. A later flag overrides an earlier one, unknown flags are ignored, and --updated also
// sets noBrowser.
TEST(CommandLine, Scan) {
  struct Case {
    const char* name;
    Args args;
    StartOptions want;
  } cases[] = {
      {"nothing", {}, {}},
      {"data", {"--data", "/d"}, {.dataDir = "/d"}},
      {"data without value", {"--data"}, {}},
      {"port", {"--port", "9700"}, {.port = 9700}},
      {"port not a number", {"--port", "97x"}, {.port = 0}},
      {"port last", {"--no-browser", "--port"}, {.noBrowser = true}},
      {"value skipped", {"--data", "--no-browser"}, {.dataDir = "--no-browser"}},
      {"updated implies no browser", {"--updated"}, {.updated = true, .noBrowser = true}},
      {"later wins", {"--port", "1", "--data", "/a", "--port", "2", "--data", "/b"}, {.dataDir = "/b", .port = 2}},
      {"case-sensitive and unknown ignored", {"--Port", "5", "--install", "--get", "x"}, {}},
      {"help", {"--no-browser", "--help"}, {.noBrowser = true, .help = true}},
      {"help as a value is a value", {"--data", "--help"}, {.dataDir = "--help"}},
      {"version", {"--version"}, {.version = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartOptions got = scanArgs(c.args);
    EXPECT_EQ(got.dataDir, c.want.dataDir);
    EXPECT_EQ(got.port, c.want.port);
    EXPECT_EQ(got.updated, c.want.updated);
    EXPECT_EQ(got.noBrowser, c.want.noBrowser);
    EXPECT_EQ(got.help, c.want.help);
    EXPECT_EQ(got.version, c.want.version);
  }
}

TEST(CommandLine, ParseDecimal) {
  struct Case {
    const char* in;
    int want;
  } cases[] = {{"8", 8},    {"+8", 8},
               {"-3", -3},  {"0", 0},
               {"", 0},     {" 8", 0},
               {"8 ", 0},   {"8a", 0},
               {"0x10", 0}, {"+-1", 0},
               {"--1", 0},  {"99999999999", 0},
               {"007", 7},  {"2147483647", 2147483647}};
  // Only an optional single sign followed by digits is read, with leading zeros allowed. Anything
  // else, including spaces, hex or a value beyond int, yields 0, the same as a literal "0".
  for (const auto& c : cases) EXPECT_EQ(parseDecimal(c.in), c.want) << "\"" << c.in << "\"";
}

}  // namespace
}  // namespace qx::app
