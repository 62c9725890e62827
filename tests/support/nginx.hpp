#pragma once
// A real nginx on loopback for the tests that talk HTTP: it serves a folder at "/" on a free
// 127.0.0.1 port, with byte ranges, sendfile and keep-alive, and an optional per-connection rate
// limit. Each instance has its own temporary prefix (configuration, logs, pid file, temp folders)
// and runs as a child of the test process until the object is destroyed. nginx is also killed when
// the thread that started it ends, so create it on the thread that runs the test.

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace qx::testing {

class Nginx {
 public:
  struct Options {
    std::filesystem::path root;  // folder served at "/"
    std::string limitRate;       // nginx limit_rate value per connection, e.g. "20m"; empty = none
  };

  // Starts nginx and waits (a few seconds at most) until it accepts connections; ok() tells
  // whether it did.
  explicit Nginx(Options opts);
  // Stops nginx by its pid (SIGTERM, then SIGKILL if it lingers), reaps it, removes its prefix.
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  bool ok() const { return ok_; }
  int port() const { return port_; }
  // The pid of the running nginx, 0 when it is not running.
  pid_t pid() const { return pid_; }
  // "http://127.0.0.1:PORT" + path.
  std::string url(const std::string& path) const;
  // What nginx wrote to its error log and its standard error, for failure messages.
  std::string log() const;

 private:
  enum class Start { kListening, kPortTaken, kFailed };
  Start startOnce(const Options& opts, int port);
  void stop();

  std::filesystem::path prefix_;
  pid_t pid_ = 0;
  int port_ = 0;
  bool ok_ = false;
};

}  // namespace qx::testing
