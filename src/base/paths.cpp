/*
 * Finds the user's home, configuration, data and download folders by the XDG conventions on
 * Unix-like systems. homeDir is the root the others fall back on. configDir and dataHomeDir honour
 * their variable only when it is absolute, and downloadsDir reads user-dirs.dirs inside the
 * configuration folder. Undecided cases give an empty path, and joining onto an empty home gives
 * relative paths.
 */
#include "base/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/product.hpp"

namespace qx {

namespace {

// Relative values are ignored, as are unset or empty variables.
fs::path absoluteEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return {};
  fs::path p(v);
  return p.is_absolute() ? p : fs::path();
}

// One value of user-dirs.dirs: a double-quoted path where "$HOME" may start the text.
fs::path userDir(std::string_view key) {
  fs::path cfg = configDir();
  if (cfg.empty()) return {};
  // A missing file leaves the stream failed, so the loop never runs and the result is empty.
  std::ifstream in(cfg / "user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l(line);
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    // The key must be followed directly by "=", so "XDG_DOWNLOAD_DIR_X=" and "XDG_DOWNLOAD_DIR ="
    // do not match.
    if (!l.starts_with(key) || l.size() <= key.size() || l[key.size()] != '=') continue;
    l.remove_prefix(key.size() + 1);
    // The first matching line decides; a malformed one gives an empty path instead of searching
    // further.
    if (l.size() < 2 || l.front() != '"') return {};
    auto close = l.find('"', 1);
    if (close == std::string_view::npos) return {};
    std::string_view v = l.substr(1, close - 1);
    if (v.starts_with("$HOME")) {
      fs::path home = homeDir();
      if (home.empty()) return {};
      std::string rest(v.substr(5));
      while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
      // "$HOME/" alone means the home folder, which user-dirs treats as "disabled".
      if (rest.empty()) return {};
      return home / rest;
    }
    fs::path p(v);
    return p.is_absolute() ? p : fs::path();
  }
  return {};
}

}  // namespace

fs::path homeDir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return fs::path(h);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when there is no fixed limit; 16384 bytes is used then.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_dir != nullptr &&
      *found->pw_dir != '\0')
    return fs::path(found->pw_dir);
  return {};
}

fs::path configDir() {
  if (auto p = absoluteEnv("XDG_CONFIG_HOME"); !p.empty()) return p;
  fs::path home = homeDir();
  return home.empty() ? fs::path() : home / ".config";
}

fs::path dataHomeDir() {
  if (auto p = absoluteEnv("XDG_DATA_HOME"); !p.empty()) return p;
  fs::path home = homeDir();
  return home.empty() ? fs::path() : home / ".local" / "share";
}

fs::path downloadsDir() {
  if (auto p = userDir("XDG_DOWNLOAD_DIR"); !p.empty()) return p;
  // With no home this is the relative path "Downloads".
  return homeDir() / "Downloads";
}

fs::path defaultDataDir() {
  const std::string name(kProductName);
  if (auto cfg = configDir(); !cfg.empty()) return cfg / name;
  return homeDir() / name;
}

}  // namespace qx
