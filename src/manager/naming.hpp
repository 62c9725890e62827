#pragma once
// How downloaded files are named: the category of an extension, the folder of a category, a name
// the file system accepts, and a name that overwrites nothing.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "manager/model.hpp"

namespace qx::manager {

inline constexpr std::string_view kDefaultName = "telechargement";
inline constexpr std::string_view kPartSuffix = ".qlx";
inline constexpr std::string_view kOtherCategory = "Autres";

// The category key of a file name from its extension ("Vidéos", "Musique", … or "Autres").
std::string categoryOf(std::string_view name);
// The folder a file of that category goes to.
std::filesystem::path folderFor(std::string_view category, const Settings& settings);
// A name safe to create: no control or reserved characters, no surrounding blanks or trailing
// dots, valid UTF-8, at most 180 bytes (cut on a whole character, the extension kept).
std::string safeName(std::string_view name);
// `path` when neither it nor its partial file exists, else the first "stem (n).ext" that is free.
std::filesystem::path unique(const std::filesystem::path& path);

enum class PartKind { file, folder };

// Chooses a free name like `unique` and creates its partial file (or folder) in the same step,
// exclusively, so two downloads choosing at the same moment never receive the same name. Returns
// the final path; the partial file is that path followed by ".qlx", created empty.
Result<std::filesystem::path> claimUnique(const std::filesystem::path& path, PartKind kind = PartKind::file);

// The whole extension → category table, for tests and the interface.
const std::vector<std::pair<std::string_view, std::string_view>>& categoryTable();

}  // namespace qx::manager
