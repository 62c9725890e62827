// The program's entry point.

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "app/cmdline.hpp"
#include "app/headless.hpp"
#include "app/resident.hpp"
#include "base/paths.hpp"
#include "base/product.hpp"
#include "shell/i18n.hpp"

int main(int argc, char** argv) {
  using namespace qx;
  std::vector<std::string> args(argv + 1, argv + argc);
  // A closed pipe or socket is an error to handle where it happens, not a reason to die.
  std::signal(SIGPIPE, SIG_IGN);

  if (app::isHeadless(args)) return app::cli(std::span<const std::string>(args).subspan(1));

  app::StartOptions opts = app::scanArgs(args);
  if (opts.help) {
    fmt::print("{}", app::usage());
    return 0;
  }
  if (opts.version) {
    fmt::print("{} {}\n", kProductName, kVersion);
    return 0;
  }

  shell::setLang(shell::savedLang());
  // Setup commands (install, uninstall) are handled here once they exist.
  int status = app::resident(opts);
  // Tasks still running (connections being served, a download finishing) end with the process.
  std::fflush(nullptr);
  std::_Exit(status);
}
