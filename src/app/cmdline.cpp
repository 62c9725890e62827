/*
 * Turns the argument list that follows the program name into a choice of mode and a set of start
 * options, and builds the help text. isHeadless picks the one-shot download mode. scanArgs fills
 * StartOptions for the resident mode and reads the port through parseDecimal. usage formats the
 * help with the product name and version.
 */
#include "app/cmdline.hpp"

#include <fmt/core.h>
#include <charconv>

#include "base/product.hpp"

namespace qx::app {

bool isHeadless(std::span<const std::string> args) {
  // Only the first argument is checked. With "--get URL DIR" the size is exactly 3, so the
  // connection count after DIR is optional.
  return args.size() >= 3 && args[0] == "--get";
}

StartOptions scanArgs(std::span<const std::string> args) {
  StartOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--data") {
      // A value flag given last with nothing after it is ignored and keeps its default. The ++i
      // consumes the value, so a value such as "--help" is not scanned again as a flag.
      if (i + 1 < args.size()) o.dataDir = args[++i];
    } else if (a == "--port") {
      // A port that does not parse, such as "--port abc", becomes 0, which leaves the Port setting
      // in force.
      if (i + 1 < args.size()) o.port = parseDecimal(args[++i]);
    } else if (a == "--updated") {
      // "--updated" also sets noBrowser, so a restart after an update does not open the interface
      // again.
      o.updated = true;
      o.noBrowser = true;
    } else if (a == "--no-browser") {
      o.noBrowser = true;
    } else if (a == "--help") {
      o.help = true;
    } else if (a == "--version") {
      o.version = true;
    }
  }
  return o;
}

int parseDecimal(std::string_view text) {
  // std::from_chars takes a leading '-' but not '+', so one '+' is stripped here. "+42" gives 42,
  // while "+-5" and "++5" give 0.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) return 0;
  }
  if (text.empty()) return 0;
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // A partial parse or an overflow gives 0. For example "42x" and "99999999999" both give 0.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

std::string usage() {
  return fmt::format(
      "{0} {1}, a download manager.\n"
      "\n"
      "Usage:\n"
      "  quillax [--data DIR] [--port PORT] [--no-browser]\n"
      "      Runs the download manager in the background and serves its interface\n"
      "      on http://127.0.0.1:PORT/ (9614 unless set in the options).\n"
      "  quillax --get URL DIR [CONNECTIONS]\n"
      "      Downloads one link into DIR, shows its progress and exits\n"
      "      (0 when the file is complete, 1 otherwise).\n"
      "\n"
      "Options:\n"
      "  --data DIR      folder of the settings and the list (default: ~/.config/{0})\n"
      "  --port PORT     port of the interface\n"
      "  --no-browser    do not open the interface at start\n"
      "  --help          show this text\n"
      "  --version       show the version\n",
      kProductName, kVersion);
}

}  // namespace qx::app
