#pragma once
// Files of the web/ and extension/ folders, compiled into the program.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace qx::embedded {

struct EmbeddedFile {
  std::string_view path;  // relative to the source root, e.g. "web/i18n/en.json"
  std::string_view data;
};

// The bytes of one embedded file, or nothing when there is no such file.
std::optional<std::string_view> file(std::string_view path);

// Every embedded file, sorted by path.
std::vector<EmbeddedFile> files();

namespace detail {
extern const EmbeddedFile kFiles[];
extern const std::size_t kFileCount;
}  // namespace detail

}  // namespace qx::embedded
