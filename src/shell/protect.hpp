#pragma once
// The data-protection service of this platform: secrets sealed with a key that only this user can
// read. The key is 256 random bits in a file of the user's own (XDG data folder, mode 0600),
// outside the data directory, created on first use; the seal is AES-256-GCM. A copy of the data
// directory on another account, or another user, cannot open what was sealed here.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace qx::shell {

enum class DpapiOp { protect, unprotect };

// Seals or opens `input`. Empty input fails with "vide".
Result<std::string> dpapi(DpapiOp op, std::string_view input);

// Where the key lives: $XDG_DATA_HOME/Quillax/secret.key (or ~/.local/share/…).
std::filesystem::path secretKeyPath();

}  // namespace qx::shell
