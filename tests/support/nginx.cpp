#include "support/nginx.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qx::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kNginx = "/usr/sbin/nginx";
constexpr int kAttempts = 4;
// nginx itself retries a busy port for 2.5 s before it gives up, so a start gets a little more.
constexpr auto kStartBound = 5s;
constexpr auto kStopBound = 3s;

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A port that was free a moment ago: the kernel picks it for a socket bound to port 0.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a = loopback(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A double-quoted nginx configuration string.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

std::string config(const fs::path& prefix, const Nginx::Options& opts, int port) {
  auto at = [&](const char* name) { return quoted((prefix / name).string()); };
  std::ostringstream c;
  // A single process: nothing is left behind if it has to be killed, and as root it keeps root's
  // rights, so it reads whatever the test wrote. The user line only keeps nginx from looking up
  // "nobody" for the workers it does not start.
  if (::geteuid() == 0) c << "user root;\n";
  c << "master_process off;\n"
    << "pid " << at("nginx.pid") << ";\n"
    << "lock_file " << at("nginx.lock") << ";\n"
    << "error_log " << at("error.log") << " warn;\n"
    << "events { worker_connections 1024; }\n"
    << "http {\n"
    << "  access_log off;\n"
    << "  default_type application/octet-stream;\n"
    << "  sendfile on;\n"
    << "  tcp_nopush on;\n"
    << "  keepalive_timeout 60s;\n"
    << "  keepalive_requests 100000;\n"
    << "  client_body_temp_path " << at("tmp/body") << ";\n"
    << "  proxy_temp_path " << at("tmp/proxy") << ";\n"
    << "  fastcgi_temp_path " << at("tmp/fastcgi") << ";\n"
    << "  uwsgi_temp_path " << at("tmp/uwsgi") << ";\n"
    << "  scgi_temp_path " << at("tmp/scgi") << ";\n"
    << "  server {\n"
    << "    listen 127.0.0.1:" << port << ";\n"
    << "    server_name localhost;\n"
    << "    root " << quoted(opts.root.string()) << ";\n";
  if (!opts.limitRate.empty()) c << "    limit_rate " << quoted(opts.limitRate) << ";\n";
  c << "    location / { }\n"
    << "  }\n"
    << "}\n";
  return c.str();
}

}  // namespace

Nginx::Nginx(Options opts) {
  std::string tmpl = (fs::temp_directory_path() / "qx-nginx-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  prefix_ = tmpl;
  fs::create_directories(prefix_ / "tmp");
  opts.root = fs::absolute(opts.root);

  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    int port = freePort();
    if (port == 0) return;
    switch (startOnce(opts, port)) {
      case Start::kListening:
        port_ = port;
        ok_ = true;
        return;
      case Start::kPortTaken:
        continue;  // someone took the port between our probe and nginx's bind
      case Start::kFailed:
        return;
    }
  }
}

Nginx::~Nginx() {
  stop();
  std::error_code ec;
  fs::remove_all(prefix_, ec);
}

std::string Nginx::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string Nginx::log() const {
  return readFile(prefix_ / "error.log") + readFile(prefix_ / "stderr.log");
}

Nginx::Start Nginx::startOnce(const Options& opts, int port) {
  const fs::path conf = prefix_ / "nginx.conf";
  const fs::path pidFile = prefix_ / "nginx.pid";
  const fs::path errorLog = prefix_ / "error.log";
  std::ofstream(conf, std::ios::binary | std::ios::trunc) << config(prefix_, opts, port);
  fs::remove(pidFile);
  fs::remove(errorLog);

  // Everything the child needs is ready before fork: between fork and exec only plain system
  // calls are safe in a test process that may have threads.
  std::vector<std::string> args = {
      kNginx, "-p", prefix_.string() + "/", "-c", conf.string(), "-e", errorLog.string(), "-g", "daemon off;"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out = ::open((prefix_ / "stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || null < 0) {
    if (out >= 0) ::close(out);
    if (null >= 0) ::close(null);
    return Start::kFailed;
  }
  const pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid == 0) {
    // Dies with the test process, even if that one crashes before its destructors run.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(null, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::close_range(3, ~0U, 0);  // no socket or file of the test lingers in nginx
    ::execv(kNginx, argv.data());
    ::_exit(127);
  }
  ::close(out);
  ::close(null);
  if (pid < 0) return Start::kFailed;
  pid_ = pid;

  const auto deadline = Clock::now() + kStartBound;
  while (Clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = 0;
      return log().find("Address already in use") != std::string::npos ? Start::kPortTaken : Start::kFailed;
    }
    // nginx writes its pid file only once its socket is bound, so a listener found on the port
    // then is ours and not a stranger that took the port first.
    if (std::atoi(readFile(pidFile).c_str()) == pid_ && accepts(port)) return Start::kListening;
    std::this_thread::sleep_for(10ms);
  }
  stop();
  return Start::kFailed;
}

void Nginx::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = Clock::now() + kStopBound;
  int status = 0;
  while (Clock::now() < deadline) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
      pid_ = 0;
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = 0;
}

}  // namespace qx::testing
