#pragma once
// Where the user's folders are, following the XDG base-directory conventions.

#include <filesystem>

namespace qx {

namespace fs = std::filesystem;

// $HOME, else the password database; empty when neither names a folder.
fs::path homeDir();
// $XDG_CONFIG_HOME when it is an absolute path, else ~/.config; empty when there is no home.
fs::path configDir();
// $XDG_DATA_HOME when it is an absolute path, else ~/.local/share; empty when there is no home.
fs::path dataHomeDir();
// The user's download folder: XDG_DOWNLOAD_DIR from user-dirs.dirs when set, else ~/Downloads
// ("Downloads", relative, when there is no home).
fs::path downloadsDir();
// The folder of the settings, list and sessions files: the configuration folder joined with
// "Quillax", else the home folder joined with it, else "Quillax" relative to the working folder.
fs::path defaultDataDir();

}  // namespace qx
