#pragma once
// The resident program started by a test as a user would start it: its own home and data folders,
// a free port, no browser; stopped by its pid at the end. Programs the desktop layer would start
// (xdg-open, a browser) are replaced by recorders on the PATH, so a test can see that it asked for
// them.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/http.hpp"
#include "support/temp_dir.hpp"

namespace qx::testing {

class Program {
 public:
  // Starts the program on a free port and waits for its start-up lines.
  explicit Program(const std::filesystem::path& home, std::vector<std::string> extraArgs = {}, int port = 0);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool started() const { return started_; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string url(const std::string& path) const;
  std::filesystem::path dataDir() const { return home_ / "cfg" / "Quillax"; }
  // What the program printed so far.
  std::string output() const;

  struct Reply {
    int status = 0;
    std::string body;
    http::Headers headers;
  };
  // A request with the marker and our own Host, unless told otherwise.
  Reply call(const std::string& method, const std::string& path, const std::string& body = "",
             std::vector<http::Header> headers = {{"X-Quillax", "1"}}) const;
  // Waits for the process to end by itself; its exit status, or nullopt after the limit.
  std::optional<int> wait(std::chrono::milliseconds limit);
  // Ends it at once (SIGKILL) and reaps it.
  void kill();
  // The recorded starts of desktop programs ("xdg-open URL", "chromium --app=URL …").
  std::vector<std::string> desktopCalls() const;

  // Runs the program to its end with these arguments and the same home; its status and output.
  static std::pair<int, std::string> runOnce(const std::filesystem::path& home, const std::vector<std::string>& args);

 private:
  std::filesystem::path home_;
  pid_t pid_ = 0;
  int port_ = 0;
  bool started_ = false;
  std::filesystem::path outFile_;
};

// A port nobody listens on right now.
int freePort();

}  // namespace qx::testing
