#include "base/error.hpp"

#include <fmt/core.h>
#include <cstring>

namespace qx {

Error systemError(std::string_view context, int errnum, ErrorKind kind) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  if (context.empty()) return Error(kind, msg, errnum);
  return Error(kind, fmt::format("{}: {}", context, msg), errnum);
}

}  // namespace qx
