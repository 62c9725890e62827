/*
 * Tests the Nginx helper by speaking raw HTTP/1.1 to the server it starts. Connection opens a
 * loopback socket. Its get method writes one request and buffers incoming bytes in buf_ until the
 * header block ends. It then parses the status and lower-cased headers and takes exactly
 * Content-Length body bytes, leaving any surplus in buf_ for the next reply on the same socket.
 * The tests check whole and ranged replies over one kept-alive connection, check that destroying
 * one server reaps only its own process, and check that a refused configuration shows in ok, pid
 * and log.
 */
#include "support/nginx.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace qx::testing {
namespace {

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// A bare HTTP/1.1 connection, so the test sees exactly what nginx sends and on which connection.
class Connection {
 public:
  explicit Connection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A 5-second receive timeout makes recv in fill fail when the server goes silent, so get
    // returns status 0 instead of hanging the test.
    timeval tv{.tv_sec = 5, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connected() const { return connected_; }

  // Sends a GET and reads one reply; status 0 when the connection broke.
  Reply get(const std::string& path, const std::string& range = "") {
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!range.empty()) req += "Range: " + range + "\r\n";
    req += "\r\n";
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return {};

    size_t end;
    // Bytes past the blank line (the start of the body, or more) stay in buf_ for the body loop
    // below.
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return {};
    Reply r;
    // The head keeps the CRLF that ends the last header line, so the loop below finds a terminator
    // for every line, e.g. "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-9/100000\r\n".
    std::string head = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    // The status is read from the text after the first space, and atoi stops at the next space:
    // "HTTP/1.1 416 Requested..." gives 416.
    r.status = std::atoi(head.substr(head.find(' ') + 1).c_str());
    for (size_t at = head.find("\r\n") + 2; at < head.size();) {
      size_t eol = head.find("\r\n", at);
      std::string line = head.substr(at, eol - at);
      at = eol + 2;
      size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // The value starts at the first non-space after the colon. A repeated header name keeps only
      // its last value.
      r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    // With no Content-Length, operator[] inserts an empty value, strtoull yields 0, and the body
    // is taken as empty.
    size_t length = std::strtoull(r.headers["content-length"].c_str(), nullptr, 10);
    while (buf_.size() < length)
      if (!fill()) return {};
    r.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return r;
  }

 private:
  // Returns false on end of stream, error or receive timeout, which get turns into an empty Reply.
  bool fill() {
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

// A fixed seed gives the same bytes every run, and varied content makes a misplaced range show up
// as a mismatch.
std::string randomBytes(size_t n) {
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

TEST(Nginx, ServesByteRangesOnOneConnection) {
  TempDir root;
  const std::string data = randomBytes(100000);
  root.write("sub/blob.bin", data);
  Nginx nginx({.root = root.path()});
  ASSERT_TRUE(nginx.ok()) << nginx.log();
  EXPECT_EQ(nginx.url("/sub/blob.bin"), "http://127.0.0.1:" + std::to_string(nginx.port()) + "/sub/blob.bin");

  // Every request goes over the same connection: keep-alive has to hold across full and partial
  // replies, the way a segmented download reuses its connections.
  Connection conn(nginx.port());
  ASSERT_TRUE(conn.connected());

  Reply whole = conn.get("/sub/blob.bin");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.headers["accept-ranges"], "bytes");
  // Comparing with == rather than EXPECT_EQ keeps a failure from printing 100000 binary bytes;
  // only the size is shown.
  EXPECT_TRUE(whole.body == data) << "whole file differs, " << whole.body.size() << " bytes";

  struct Case {
    std::string range;
    std::string contentRange;
    size_t from, count;
  };
  // Each case traces as follows. A suffix "-10" is the last 10 of 100000, so 99990-99999. An end
  // past the file is clipped to 99999. An open "65536-" gives 100000 - 65536 = 34464 bytes.
  for (const Case& c : {
           Case{"bytes=0-9", "bytes 0-9/100000", 0, 10},
           Case{"bytes=65536-", "bytes 65536-99999/100000", 65536, 100000 - 65536},
           Case{"bytes=-10", "bytes 99990-99999/100000", 99990, 10},
           Case{"bytes=99990-200000", "bytes 99990-99999/100000", 99990, 10},
           Case{"bytes=12345-12345", "bytes 12345-12345/100000", 12345, 1},
       }) {
    SCOPED_TRACE(c.range);
    Reply r = conn.get("/sub/blob.bin", c.range);
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.headers["content-range"], c.contentRange);
    EXPECT_TRUE(r.body == data.substr(c.from, c.count)) << r.body.size() << " bytes";
  }

  Reply past = conn.get("/sub/blob.bin", "bytes=100000-");
  EXPECT_EQ(past.status, 416);
  EXPECT_EQ(past.headers["content-range"], "bytes */100000");

  // A temporary connection, closed at the end of the statement, so the 404 is checked apart from
  // the kept-alive one.
  EXPECT_EQ(Connection(nginx.port()).get("/sub/missing.bin").status, 404);
}

TEST(Nginx, DestructionStopsOnlyItsOwnServer) {
  TempDir rootA, rootB;
  rootA.write("a.txt", "from A");
  rootB.write("b.txt", "from B");
  // Held by unique_ptr so that a can be destroyed while b stays alive.
  auto a = std::make_unique<Nginx>(Nginx::Options{.root = rootA.path()});
  Nginx b({.root = rootB.path()});
  ASSERT_TRUE(a->ok()) << a->log();
  ASSERT_TRUE(b.ok()) << b.log();
  ASSERT_NE(a->port(), b.port());
  EXPECT_EQ(Connection(a->port()).get("/a.txt").body, "from A");

  // The pid and port are copied before the reset, since a no longer exists afterwards.
  const pid_t pid = a->pid();
  const int port = a->port();
  ASSERT_GT(pid, 0);
  a.reset();

  // Reaped, not merely signalled: a zombie would still answer kill(pid, 0).
  errno = 0;
  // Signal 0 only checks existence. ESRCH means no process remains, not even an unreaped one.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  // Nothing listens on the old port any more, so connect fails.
  EXPECT_FALSE(Connection(port).connected());
  EXPECT_EQ(Connection(b.port()).get("/b.txt").body, "from B");
}

TEST(Nginx, ReportsAConfigurationItRefuses) {
  TempDir root;
  // "fast" is not a rate nginx accepts. The helper must report the failure, leave pid at 0, and
  // keep nginx's message naming limit_rate in its log.
  Nginx nginx({.root = root.path(), .limitRate = "fast"});
  EXPECT_FALSE(nginx.ok());
  EXPECT_EQ(nginx.pid(), 0);
  EXPECT_NE(nginx.log().find("limit_rate"), std::string::npos) << nginx.log();
}

}  // namespace
}  // namespace qx::testing
