/*
 * Looks up files compiled into the program by binary search over kFiles, so that table must be
 * sorted by path. files() copies the whole table.
 */
#include "base/embedded.hpp"

#include <algorithm>

namespace qx::embedded {

std::optional<std::string_view> file(std::string_view path) {
  const auto* begin = detail::kFiles;
  const auto* end = detail::kFiles + detail::kFileCount;
  auto it = std::lower_bound(begin, end, path, [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  // lower_bound gives the first path not less than the one asked for, so the equality check tells
  // a real match from a missing file.
  if (it == end || it->path != path) return std::nullopt;
  return it->data;
}

std::vector<EmbeddedFile> files() {
  return {detail::kFiles, detail::kFiles + detail::kFileCount};
}

}  // namespace qx::embedded
