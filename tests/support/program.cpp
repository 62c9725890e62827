/*
 * Starts and drives the program under test as a child process. spawn runs QX_BINARY with an
 * environment from programEnv. That environment swaps home, XDG folders, PATH and display
 * variables for ones under the test's home, and puts shell-script recorders first on PATH.
 * Standard input reads /dev/null, and stdout and stderr share one output file. The Program
 * constructor polls that file until the start-up banner appears or the child exits. call sends
 * HTTP requests to its port, wait and kill reap the child, and the destructor sends SIGTERM before
 * falling back to kill. runOnce runs a one-shot invocation to its end.
 */
#include "support/program.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/core.h>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace qx::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Binding port 0 lets the kernel choose a port, and getsockname reads back which one. Closing the
// socket releases it for the program to bind.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

namespace {

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The environment of the program: our own home and folders, and a PATH whose first folder holds
// recorders for the programs the desktop layer starts.
std::vector<std::string> programEnv(const fs::path& home) {
  fs::create_directories(home / "bin");
  for (const char* name : {"xdg-open", "chromium", "zenity", "kdialog", "dbus-send"}) {
    fs::path p = home / "bin" / name;
    // Each recorder appends a line "name args…" to desktop-calls.txt in the home, which
    // desktopCalls reads back.
    std::ofstream(p) << "#!/bin/sh\necho \"" << name << " $*\" >> \"" << (home / "desktop-calls.txt").string()
                     << "\"\n";
    // owner_all includes the execute bit, so the scripts can be run through PATH.
    fs::permissions(p, fs::perms::owner_all);
  }
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string v(*e);
    // These variables are dropped from the inherited environment, so the user's own home, folders,
    // display and QUILLAX_ settings never reach the child.
    if (v.starts_with("HOME=") || v.starts_with("XDG_") || v.starts_with("PATH=") || v.starts_with("DISPLAY=") ||
        v.starts_with("WAYLAND_DISPLAY=") || v.starts_with("QUILLAX_"))
      continue;
    env.push_back(v);
  }
  env.push_back("HOME=" + home.string());
  env.push_back("XDG_CONFIG_HOME=" + (home / "cfg").string());
  env.push_back("XDG_DATA_HOME=" + (home / "share").string());
  const char* path = std::getenv("PATH");
  // The recorders' folder comes first and shadows any real program of the same name. The inherited
  // PATH follows, or /usr/bin:/bin when PATH is unset.
  env.push_back("PATH=" + (home / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
  env.push_back("LANG=en_US.UTF-8");
  return env;
}

pid_t spawn(const fs::path& home, const std::vector<std::string>& args, const fs::path& out) {
  std::vector<std::string> env = programEnv(home);
  // argv needs char*, hence the const_cast. The argument strings and env stay alive until
  // posix_spawn returns.
  std::vector<char*> argv{const_cast<char*>(QX_BINARY)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in order, so descriptor 2 is duplicated from the already opened output file
  // and both streams land there.
  posix_spawn_file_actions_adddup2(&files, 1, 2);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, QX_BINARY, &files, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&files);
  // Returns 0 when posix_spawn fails, which the callers treat as "no process".
  return rc == 0 ? pid : 0;
}

}  // namespace

Program::Program(const fs::path& home, std::vector<std::string> extraArgs, int port)
    : home_(home), port_(port != 0 ? port : freePort()) {
  // The file is named after the port, so two programs sharing one home do not mix their output.
  outFile_ = home_ / fmt::format("out-{}.txt", port_);
  fs::create_directories(home_);
  std::vector<std::string> args = {"--port", std::to_string(port_), "--no-browser"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  pid_ = spawn(home_, args, outFile_);
  // Polls up to 500 times at 10 ms, about 5 s. It stops when the banner appears (started_), or
  // when the child exits (it is reaped and pid_ becomes 0). On timeout, started_ stays false but
  // pid_ is kept, so the destructor still stops the child.
  for (int i = 0; i < 500 && pid_ != 0; ++i) {
    if (output().find("Ctrl+C : quit") != std::string::npos) {
      started_ = true;
      break;
    }
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = 0;
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
}

Program::~Program() {
  if (pid_ == 0) return;
  ::kill(pid_, SIGTERM);
  // SIGTERM gets up to 10 s to work before SIGKILL.
  if (!wait(10s)) kill();
}

std::string Program::url(const std::string& path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

std::string Program::output() const {
  return readAll(outFile_);
}

Program::Reply Program::call(const std::string& method, const std::string& path, const std::string& body,
                             std::vector<http::Header> headers) const {
  // This stop source is never triggered, so only the 20 s total limit bounds the request and the
  // body read.
  std::stop_source never;
  // A JSON Content-Type is added only for a non-empty body whose caller gave none. The name match
  // is case-sensitive.
  bool typed = std::any_of(headers.begin(), headers.end(), [](auto& h) { return h.name == "Content-Type"; });
  if (!body.empty() && !typed) headers.push_back({"Content-Type", "application/json"});
  http::Request req{.method = method,
                    .url = url(path),
                    .headers = std::move(headers),
                    .body = body,
                    .followRedirects = false,
                    .totalLimit = 20s};
  auto resp = http::send(req, never.get_token());
  Reply r;
  if (!resp) {
    // A request that fails to send is reported as status -1 with the error text as its body.
    r.status = -1;
    r.body = resp.error().text();
    return r;
  }
  r.status = (*resp)->status();
  r.headers = (*resp)->headers();
  // A body that fails to read is returned as empty.
  r.body = (*resp)->readAll(never.get_token()).value_or("");
  return r;
}

std::optional<int> Program::wait(std::chrono::milliseconds limit) {
  if (pid_ == 0) return std::nullopt;
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = 0;
      // Follows the shell convention: the exit code, or 128 plus the signal number, so SIGTERM
      // gives 143. Clearing pid_ makes later kill and destructor calls do nothing.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

void Program::kill() {
  if (pid_ == 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = 0;
}

std::vector<std::string> Program::desktopCalls() const {
  std::vector<std::string> out;
  // With no recorder run yet the file is absent, readAll yields an empty string, and the list is
  // empty.
  std::istringstream in(readAll(home_ / "desktop-calls.txt"));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::pair<int, std::string> Program::runOnce(const fs::path& home, const std::vector<std::string>& args) {
  // A fixed name, so each call overwrites the previous run's output.
  fs::path out = home / "run-once.txt";
  pid_t pid = spawn(home, args, out);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Exit status is -1 when the child did not exit normally, e.g. when killed by a signal.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readAll(out)};
}

}  // namespace qx::testing
