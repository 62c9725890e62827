/*
 * A scripted HTTP/1.1 server on loopback. The constructor binds a kernel-chosen port and starts an
 * accept thread, which gives each connection its own thread. Each connection thread parses request
 * heads, skips any bodies, logs every request, and hands it with a TestConn to the test's handler.
 * The request log, open socket list and gate flag are guarded by mu_, and one condition variable
 * wakes awaitRequests, pause and waitGate alike. serveBytes is a ready handler body for file
 * downloads, and the hashing helpers let tests compare downloaded content.
 */
#include "support/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/core.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

namespace qx::testing {

using namespace std::chrono_literals;

std::string TestRequest::header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? std::string() : it->second;
}

std::optional<std::pair<std::int64_t, std::int64_t>> TestRequest::range() const {
  std::string r = header("range");
  if (!r.starts_with("bytes=")) return std::nullopt;
  // The search for '-' starts at 6, just past "bytes=".
  auto dash = r.find('-', 6);
  if (dash == std::string::npos) return std::nullopt;
  std::int64_t first = std::stoll(r.substr(6, dash - 6));
  std::string last = r.substr(dash + 1);
  return std::make_pair(first, last.empty() ? std::int64_t{-1} : std::stoll(last));
}

bool TestConn::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would end
    // the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // send may take only part of the buffer, so the loop advances by n and sends the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool TestConn::head(int status, const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out = fmt::format("HTTP/1.1 {} X\r\n", status);
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  // The header appears only if closeAfter was called before head, which is why serveBytes calls
  // closeAfter first.
  if (close_) out += "Connection: close\r\n";
  out += "\r\n";
  return write(out);
}

bool TestConn::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(server_->mu_);
  // wait_for with a predicate returns true only once stopping_ is set, so a full, uninterrupted
  // delay yields true here.
  return !server_->cv_.wait_for(lock, d, [&] { return server_->stopping_.load(); });
}

bool TestConn::waitGate() {
  std::unique_lock lock(server_->mu_);
  // The gate stays open once opened, so every later gated answer proceeds at once; stopping also
  // releases waiters so their threads can be joined.
  server_->cv_.wait(lock, [&] { return server_->gateOpen_ || server_->stopping_.load(); });
  return !server_->stopping_;
}

void serveBytes(const TestRequest& req, TestConn& conn, const std::string& data, const FileOptions& opts) {
  auto size = static_cast<std::int64_t>(data.size());
  std::int64_t first = 0, last = size - 1;
  int status = 200;
  auto headers = opts.extraHeaders;
  if (auto r = req.range(); r && opts.ranges) {
    first = r->first;
    // The last byte is clamped: with 1000 bytes, "bytes=900-5000" serves 900-999 as "bytes
    // 900-999/1000".
    last = r->second < 0 || r->second >= size ? size - 1 : r->second;
    if (first >= size) {
      conn.closeAfter();
      conn.head(416, {{"Content-Range", fmt::format("bytes */{}", size)}, {"Content-Length", "0"}});
      return;
    }
    status = 206;
    headers.push_back({"Content-Range", fmt::format("bytes {}-{}/{}", first, last, size)});
  }
  if (opts.ranges) headers.push_back({"Accept-Ranges", "bytes"});
  if (opts.length)
    headers.push_back({"Content-Length", std::to_string(last - first + 1)});
  else
    conn.closeAfter();
  if (!conn.head(status, headers)) return;
  // HEAD gets the same headers, length included, but no body.
  if (req.method == "HEAD") return;
  if (opts.gated && !conn.waitGate()) return;
  const auto chunk = static_cast<std::int64_t>(opts.piece);
  // Each piece is `piece` bytes except the last: range 0-39999 with piece 16384 sends 16384, 16384
  // and 7232 bytes.
  for (std::int64_t at = first; at <= last; at += chunk) {
    if (opts.pause.count() > 0 && !conn.pause(opts.pause)) return;
    if (!conn.write(std::string_view(data).substr(static_cast<std::size_t>(at),
                                                  static_cast<std::size_t>(std::min(chunk, last - at + 1)))))
      return;
  }
}

TestServer::TestServer(Handler handler) : handler_(std::move(handler)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Port 0 lets the kernel choose a free port, read back afterwards with getsockname.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 64) != 0)
    throw std::runtime_error("test server cannot listen");
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TestServer::~TestServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Shutting down each connection wakes its thread blocked in recv, which then leaves serve;
    // holding the lock keeps new connections from being added meanwhile.
    for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listenFd_);
  // The threads are moved out under the lock but joined outside it, since each finishing serve
  // needs mu_ to remove its descriptor.
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads = std::move(threads_);
  }
  for (auto& t : threads) t.join();
}

std::string TestServer::url(const std::string& path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

std::vector<TestRequest> TestServer::requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

int TestServer::requestCount() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(log_.size());
}

bool TestServer::awaitRequests(int n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return static_cast<int>(log_.size()) >= n; });
}

void TestServer::openGate() {
  {
    std::lock_guard lock(mu_);
    gateOpen_ = true;
  }
  cv_.notify_all();
}

void TestServer::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lock(mu_);
    // Checked under the lock, so a connection accepted during shutdown is closed here rather than
    // added after the destructor's shutdown pass.
    if (stopping_) {
      ::close(fd);
      return;
    }
    conns_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void TestServer::serve(int fd) {
  std::string buf;
  char tmp[8192];
  for (;;) {
    std::size_t end;
    // Reads until a whole head is buffered; any bytes past it stay in buf for the next request on
    // the connection.
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) goto done;
      buf.append(tmp, static_cast<std::size_t>(n));
    }
    {
      TestRequest req;
      std::string head = buf.substr(0, end);
      buf.erase(0, end + 4);
      auto lineEnd = head.find("\r\n");
      std::string line = head.substr(0, lineEnd);
      // The target is whatever lies between the first and last space: "GET /a b HTTP/1.1" gives
      // "/a b".
      auto sp1 = line.find(' '), sp2 = line.rfind(' ');
      req.method = line.substr(0, sp1);
      req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      std::size_t at = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
      while (at < head.size()) {
        auto e = head.find("\r\n", at);
        std::string h = head.substr(at, e == std::string::npos ? std::string::npos : e - at);
        at = e == std::string::npos ? head.size() : e + 2;
        auto colon = h.find(':');
        // Lines without a colon are skipped; a repeated header keeps its last value.
        if (colon == std::string::npos) continue;
        std::string name = h.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = h.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        req.headers[name] = value;
      }
      // The body is read and discarded without being logged, so that the next head is found at the
      // right place.
      if (auto cl = req.headers.find("content-length"); cl != req.headers.end()) {
        std::size_t want = std::stoul(cl->second);
        while (buf.size() < want) {
          ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
          if (n <= 0) goto done;
          buf.append(tmp, static_cast<std::size_t>(n));
        }
        buf.erase(0, want);
      }
      {
        std::lock_guard lock(mu_);
        // The index is the log position taken under the same lock, so indices are unique and
        // follow arrival order across all connections.
        req.index = static_cast<int>(log_.size());
        log_.push_back(req);
      }
      cv_.notify_all();
      TestConn conn;
      conn.fd_ = fd;
      conn.server_ = this;
      handler_(req, conn);
      // Unless the handler called closeAfter, the connection waits for another request.
      if (conn.close_ || stopping_) break;
    }
  }
// Reached on end of stream, a receive error or a requested close. Removal and close both happen
// under mu_, so the destructor's shutdown pass never touches a descriptor number already closed
// and reused.
done:
  ::shutdown(fd, SHUT_RDWR);
  std::lock_guard lock(mu_);
  std::erase(conns_, fd);
  ::close(fd);
}

std::string testBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  // Each 32-bit draw fills four bytes, low byte first; for n = 6, two draws are made and only two
  // bytes of the second are used.
  for (std::size_t i = 0; i < n; i += 4) {
    std::uint32_t v = gen();
    for (std::size_t k = 0; k < 4 && i + k < n; ++k) out[i + k] = static_cast<char>(v >> (8 * k));
  }
  return out;
}

std::string sha256(std::string_view data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

std::string sha256File(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  // The final short read sets the fail state, but gcount still reports the bytes it got, so the
  // tail is hashed before the loop ends.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

}  // namespace qx::testing
