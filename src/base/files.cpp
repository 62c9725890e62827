/*
 * Reads whole files and checks for existence through POSIX calls, turning errno values into Error
 * results.
 */
#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qx {

Result<std::string> readFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    // errno is saved before anything else can change it. A missing file is notFound, and any other
    // failure is io.
    return fail(systemError(path.string(), e, e == ENOENT ? ErrorKind::notFound : ErrorKind::io));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(systemError(path.string(), e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

bool pathExists(const std::filesystem::path& path) noexcept {
  struct stat st {};
  // lstat does not follow a final symlink, so a dangling link counts as present.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace qx
