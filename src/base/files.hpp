#pragma once
// Small file-system helpers that report failures as values.

#include <filesystem>
#include <string>

#include "base/error.hpp"

namespace qx {

// The whole content of a file.
Result<std::string> readFile(const std::filesystem::path& path);

// True when the file system reports something at path; a failure to look counts as nothing there.
bool pathExists(const std::filesystem::path& path) noexcept;

}  // namespace qx
