#pragma once

#include <string>

#include "app/cmdline.hpp"

namespace qx::app {

// The resident download manager: loads the list, claims the port, serves the interface and runs
// the downloads until a signal or the quit request. The exit status.
int resident(StartOptions opts);

// Who holds the port of this interface address: "current" (this version of the program), "legacy"
// (an older one) or "other".
std::string whoListens(const std::string& address);

// Ends the process with status 1 after telling the user.
[[noreturn]] void fatal(const std::string& message);

}  // namespace qx::app
