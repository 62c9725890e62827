/*
 * Builds the run errors the manager reacts to, and tells them apart by their ErrorKind. httpError
 * stores the HTTP status in the error's code, and waitError stores the delay in seconds there,
 * which waitOf reads back.
 */
#include "transfer/errors.hpp"

#include <fmt/core.h>

#include "base/http.hpp"
#include "shell/i18n.hpp"

namespace qx::transfer {

Error httpError(int status) {
  return Error(ErrorKind::http, fmt::format("HTTP {} {}", status, http::reasonPhrase(status)), status);
}

bool isHttpError(const Error& e) {
  return e.kind() == ErrorKind::http;
}

Error waitError(std::chrono::seconds wait) {
  // The message shows whole minutes rounded down, so 150 s shows as 2, while the code keeps the
  // exact seconds.
  return Error(ErrorKind::hostWait, shell::T("err.wait", wait.count() / 60), static_cast<int>(wait.count()));
}

bool isWaitError(const Error& e) {
  return e.kind() == ErrorKind::hostWait;
}

std::chrono::seconds waitOf(const Error& e) {
  return std::chrono::seconds(e.code());
}

Error cloudflareError() {
  return Error(ErrorKind::antiBot, shell::T("err.cloudflare"));
}

Error torrentSignal() {
  return Error(ErrorKind::torrent, "torrent");
}

bool isTorrentSignal(const Error& e) {
  return e.kind() == ErrorKind::torrent;
}

}  // namespace qx::transfer
