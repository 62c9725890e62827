#include "base/paths.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace qx {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Sets HOME and the XDG variables through ScopedEnv; a relative XDG_CONFIG_HOME is treated as
// unset.
TEST(Paths, DataDirFollowsXdgConfigHome) {
  TempDir tmp;
  ScopedEnv home("HOME", tmp.path().string());
  {
    ScopedEnv cfg("XDG_CONFIG_HOME", (tmp / "cfg").string());
    EXPECT_EQ(defaultDataDir(), tmp / "cfg" / "Quillax");
  }
  {
    ScopedEnv cfg("XDG_CONFIG_HOME", "relative/cfg");  // ignored: not absolute
    EXPECT_EQ(defaultDataDir(), tmp / ".config" / "Quillax");
  }
  {
    ScopedEnv cfg("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(defaultDataDir(), tmp / ".config" / "Quillax");
    ScopedEnv data("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(dataHomeDir(), tmp / ".local" / "share");
  }
}

// user-dirs.dirs is read from the config directory. $HOME is expanded and absolute paths are taken
// as given, while "$HOME/" alone falls back to ~/Downloads.
TEST(Paths, DownloadsDirReadsUserDirs) {
  TempDir tmp;
  ScopedEnv home("HOME", tmp.path().string());
  ScopedEnv cfg("XDG_CONFIG_HOME", (tmp / "cfg").string());
  EXPECT_EQ(downloadsDir(), tmp / "Downloads");
  tmp.write("cfg/user-dirs.dirs",
            "# comment\nXDG_DESKTOP_DIR=\"$HOME/Bureau\"\nXDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n");
  EXPECT_EQ(downloadsDir(), tmp / "Téléchargements");
  tmp.write("cfg/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/srv/dl\"\n");
  EXPECT_EQ(downloadsDir(), std::filesystem::path("/srv/dl"));
  tmp.write("cfg/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n");  // disabled: falls back
  EXPECT_EQ(downloadsDir(), tmp / "Downloads");
}

}  // namespace
}  // namespace qx
