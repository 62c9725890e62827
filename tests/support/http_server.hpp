#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests that script a server's behaviour byte by byte:
// drops, stalls, wrong ranges, odd headers. Each connection is served on its own thread; the
// destructor closes every connection and joins them.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qx::testing {

struct TestRequest {
  std::string method;
  std::string target;                          // path and query as sent
  std::map<std::string, std::string> headers;  // lower-case names
  int index = 0;                               // 0 for the first request the server received

  std::string header(const std::string& lowerName) const;
  // The "bytes=a-b" range asked for: first and last (-1 when open).
  std::optional<std::pair<std::int64_t, std::int64_t>> range() const;
};

class TestConn {
 public:
  // Writes raw bytes; false once the client is gone.
  bool write(std::string_view bytes);
  // Status line and headers, then the blank line.
  bool head(int status, const std::vector<std::pair<std::string, std::string>>& headers);
  // The connection is closed after this answer instead of kept alive.
  void closeAfter() { close_ = true; }
  // Sleeps for d, or less when the server is shutting down; false in that case.
  bool pause(std::chrono::milliseconds d);
  // Waits until the server's gate opens (see TestServer::openGate); false when shutting down.
  bool waitGate();

 private:
  friend class TestServer;
  int fd_ = -1;
  bool close_ = false;
  class TestServer* server_ = nullptr;
};

// Serves `data` as a file: 206 with Content-Range for a range request when `ranges`, else 200 with
// the whole content. Keeps the connection unless told otherwise.
struct FileOptions {
  bool ranges = true;
  bool length = true;  // send Content-Length (else the body ends when the connection closes)
  std::vector<std::pair<std::string, std::string>> extraHeaders;
  bool gated = false;  // headers at once, body only after the gate opens
  // A slow server: the body goes in pieces of `piece` bytes with this pause before each.
  std::chrono::milliseconds pause{0};
  std::size_t piece = 16384;
};
void serveBytes(const TestRequest& req, TestConn& conn, const std::string& data, const FileOptions& opts = {});

class TestServer {
 public:
  using Handler = std::function<void(const TestRequest&, TestConn&)>;
  explicit TestServer(Handler handler);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const;
  // Requests received so far.
  std::vector<TestRequest> requests() const;
  int requestCount() const;
  // Blocks until at least n requests arrived (bounded); true when they did.
  bool awaitRequests(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  void openGate();

 private:
  friend class TestConn;
  void acceptLoop();
  void serve(int fd);

  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<TestRequest> log_;
  std::vector<int> conns_;
  bool gateOpen_ = false;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// Deterministic pseudo-random content of n bytes.
std::string testBytes(std::size_t n, std::uint32_t seed = 1);
// SHA-256 of a file's content in hexadecimal, empty when it cannot be read.
std::string sha256File(const std::string& path);
std::string sha256(std::string_view data);

}  // namespace qx::testing
