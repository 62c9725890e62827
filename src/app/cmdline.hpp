#pragma once
// Reading the command line.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qx::app {

// Options of the resident process.
struct StartOptions {
  std::string dataDir;     // empty: the default data directory
  int port = 0;            // 0: the Port setting
  bool updated = false;    // started by an update
  bool noBrowser = false;  // do not open the interface at start
  bool help = false;
  bool version = false;
};

// True when the arguments (after the program name) ask for the headless mode: at least three of
// them, the first exactly "--get".
bool isHeadless(std::span<const std::string> args);

// Scans every argument in order; unknown ones are ignored and later ones override earlier ones.
StartOptions scanArgs(std::span<const std::string> args);

// A decimal integer with an optional sign and nothing else; 0 for anything that does not parse
// or does not fit.
int parseDecimal(std::string_view text);

// The text printed by --help.
std::string usage();

}  // namespace qx::app
