#pragma once
// The HTTP client of the program, over libcurl.
//
// `send` returns as soon as the status and headers of the final answer are in; the body is then
// pulled by whoever holds the Response, into the caller's buffer. Nothing is buffered beyond one
// network chunk: when the caller's buffer is full the transfer pauses until the next read. A
// Response can change hands between threads (one user at a time). Every blocking step takes a
// stop token, and a stop frees a waiting send or read at once.
//
// All requests share one transport: connections, DNS answers and TLS sessions are reused between
// requests; HTTP/1.1 only; no transparent compression; the environment's proxy variables apply;
// connecting (TLS included) is limited to 20 s and the response headers must come within 30 s
// more. QUILLAX_DEV_RESOLVE ("host=address:port,…") sends the connections for a host to another
// address while TLS still checks the original host name.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace qx::http {

struct Header {
  std::string name;
  std::string value;
};

// Header lines in the order received; names compare without regard to case.
class Headers {
 public:
  void add(std::string name, std::string value) { list_.push_back({std::move(name), std::move(value)}); }
  // The first value of that name.
  std::optional<std::string_view> get(std::string_view name) const;
  const std::vector<Header>& all() const { return list_; }
  void clear() { list_.clear(); }

 private:
  std::vector<Header> list_;
};

// Cookies kept across the requests of one download (a file host's session). Thread-safe.
class CookieJar {
 public:
  // Stores cookies for the given site: each gets the path "/" and applies to the site's host and
  // its sub-domains.
  void seed(std::string_view host, const std::vector<std::pair<std::string, std::string>>& cookies);

  // Internal: cookies in the line format of the transfer library, and the merge of a request's
  // cookies back into the jar.
  std::vector<std::string> lines() const;
  void merge(const std::vector<std::string>& lines);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> byKey_;  // domain \t path \t name → line
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;             // sent as is for POST and the like
  bool followRedirects = true;  // at most 10, http and https only; else 3xx answers come back as they are
  std::shared_ptr<CookieJar> jar;
  // Whole time limit of the request, body included; zero for none.
  std::chrono::milliseconds totalLimit{0};
};

class Response {
 public:
  ~Response();
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  int status() const { return status_; }
  const Headers& headers() const { return headers_; }
  // The Content-Length of the answer, -1 when it gave none.
  std::int64_t contentLength() const { return contentLength_; }
  // The address that answered, after redirects.
  const std::string& finalURL() const { return finalURL_; }

  // Reads up to buf.size() bytes of the body; 0 at its end. Fails on a transport error, when
  // `stop` is requested, or when no byte arrives within the idle limit (then the connection is
  // closed).
  Result<std::size_t> read(std::span<char> buf, std::stop_token stop);
  // Reads the rest of the body, failing when it exceeds `limit` bytes.
  Result<std::string> readAll(std::stop_token stop, std::size_t limit = 16 << 20);
  void setIdleLimit(std::chrono::milliseconds limit) { idleLimit_ = limit; }
  // Ends the transfer; a connection whose body was not read to the end is not reused.
  void close();

  struct Impl;

 private:
  friend Result<std::unique_ptr<Response>> send(const Request&, std::stop_token);
  explicit Response(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  int status_ = 0;
  Headers headers_;
  std::int64_t contentLength_ = -1;
  std::string finalURL_;
  std::chrono::milliseconds idleLimit_{30000};
};

// Sends a request and returns when the final answer's status and headers are in.
Result<std::unique_ptr<Response>> send(const Request& req, std::stop_token stop);

// The standard reason phrase of a status code ("Not Found"), empty when it has none.
std::string_view reasonPhrase(int status);

// "host=address" entries separated by commas; entries are trimmed and cut at their first "=";
// entries without "=" are ignored; a later entry for a host wins.
std::map<std::string, std::string> parseHostOverrides(std::string_view text);

}  // namespace qx::http
