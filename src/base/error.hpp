#pragma once
// Errors are values: every fallible operation returns Result<T>, whose error keeps the text a
// person may read and a kind that callers can act on.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace qx {

enum class ErrorKind {
  failed,     // anything without a more precise kind
  cancelled,  // the caller's stop token was triggered
  timeout,    // a time limit ran out
  io,         // the file system refused
  network,    // connecting, sending or receiving failed
  http,       // the server answered with a status that ends the request
  protocol,   // a peer or server sent something that cannot be understood
  invalid,    // the caller passed something unusable
  notFound,   // what was asked for does not exist
  hostWait,   // a file host imposes a delay before the next download (code: seconds)
  antiBot,    // an anti-bot check blocks a file host's page
  torrent,    // the link serves a torrent: the run takes the BitTorrent road
};

class Error {
 public:
  Error() = default;
  Error(ErrorKind kind, std::string text, int code = 0) : kind_(kind), text_(std::move(text)), code_(code) {}
  explicit Error(std::string text) : text_(std::move(text)) {}

  ErrorKind kind() const noexcept { return kind_; }
  // The user-visible message, already localized where it reaches a person.
  const std::string& text() const noexcept { return text_; }
  // A number that goes with the kind: an HTTP status, an errno value; 0 when none.
  int code() const noexcept { return code_; }

  bool is(ErrorKind kind) const noexcept { return kind_ == kind; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  ErrorKind kind_ = ErrorKind::failed;
  std::string text_;
  int code_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for `return fail(...)` in a function that returns Result<T>.
inline std::unexpected<Error> fail(ErrorKind kind, std::string text, int code = 0) {
  return std::unexpected<Error>(std::in_place, kind, std::move(text), code);
}
inline std::unexpected<Error> fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}

// An error from an errno value, with the system's description after the given context.
Error systemError(std::string_view context, int errnum, ErrorKind kind = ErrorKind::io);

}  // namespace qx
