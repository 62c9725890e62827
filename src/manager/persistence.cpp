// The settings, list and sessions files of the data directory.

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "base/base64.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/product.hpp"
#include "manager/manager.hpp"
#include "shell/protect.hpp"
#include "transfer/throttle.hpp"

namespace qx::manager {

namespace fs = std::filesystem;

namespace {

// SHA-256 of the serialized list in clear form. save compares it with savedSum so that a list
// whose content has not changed since the last successful write is not written again.
std::array<std::uint8_t, 32> sha256Of(std::string_view data) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

// Opens the directory and fsyncs it so that a rename done inside it reaches the disk. An empty
// path means the current directory. If the directory cannot be opened, nothing is flushed and
// nothing is reported.
void flushFolder(const fs::path& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Reads a list file: a JSON array of items.
Result<std::vector<std::shared_ptr<Item>>> decodeList(std::string_view content) {
  auto doc = parseJSON(content);
  if (!doc) return fail(doc.error());
  if (!doc->is_array()) return fail(ErrorKind::protocol, "the list is not an array");
  std::vector<std::shared_ptr<Item>> out;
  for (const auto& j : *doc) {
    auto it = itemFromJSON(j);
    // One item that fails to parse fails the whole list, and loadItems then treats the file as
    // damaged.
    if (!it) return fail(it.error());
    // Cookies are stored protected; a list written by hand may hold them in clear.
    std::string& c = (*it)->Cookies;
    if (c.starts_with("dpapi:") || c.starts_with("plain:")) c = unprotect(c);
    out.push_back(std::move(*it));
  }
  return out;
}

}  // namespace

// Writes to path + ".tmp" with mode 0600, syncs it, then renames it over path, so path always
// holds either the old or the new complete content. With keepBackup the current file first becomes
// path + ".bak". That rename fails quietly when no file exists yet. The folder is flushed last so
// the renames themselves are durable.
Result<void> writeFile(const fs::path& path, std::string_view bytes, bool keepBackup) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    ::chmod(path.parent_path().c_str(), 0700);
  }
  std::string tmp = path.string() + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(systemError(tmp, errno));
  int err = 0;
  // A short write continues from `at`, and EINTR retries. Any other error ends the loop and
  // removes the temporary file.
  for (std::size_t at = 0; at < bytes.size() && err == 0;) {
    ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno != EINTR) err = errno;
    if (n > 0) at += static_cast<std::size_t>(n);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return fail(systemError(tmp, err));
  }
  if (keepBackup) ::rename(path.c_str(), (path.string() + ".bak").c_str());
  // On failure the temporary file is removed and the error names the final path, not the ".tmp"
  // one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    err = errno;
    ::unlink(tmp.c_str());
    return fail(systemError(path.string(), err));
  }
  flushFolder(path.parent_path());
  return {};
}

// Empty text stays empty. If sealing fails, the result is also empty, so the value is dropped
// rather than stored unsealed.
std::string protect(std::string_view text) {
  if (text.empty()) return {};
  auto sealed = shell::dpapi(shell::DpapiOp::protect, text);
  if (!sealed) return {};
  return "dpapi:" + base64Encode(*sealed);
}

// The prefix before the first colon chooses the treatment, and the rest is base64. "dpapi" is
// base64-decoded, then unsealed. Any other prefix, such as "plain", gives the decoded bytes as
// they are. No colon, bad base64 or a failed unseal all give an empty string.
std::string unprotect(std::string_view stored) {
  auto colon = stored.find(':');
  if (colon == std::string_view::npos) return {};
  auto raw = base64Decode(stored.substr(colon + 1));
  if (!raw) return {};
  if (stored.substr(0, colon) == "dpapi") {
    auto opened = shell::dpapi(shell::DpapiOp::unprotect, *raw);
    return opened ? *opened : std::string();
  }
  return *raw;
}

Manager::Manager(std::string dir, Clock& clock) : dataDir(std::move(dir)), clock_(clock) {
  cfg = defaultSettings();
}

// Load order: sessions, settings, keys, normalize, throttle, then the list. An item still marked
// downloading has no worker after a restart. It becomes paused, so schedule, which starts only
// queued items, leaves it until the user resumes it.
std::unique_ptr<Manager> Manager::newManager(const std::string& dir, Clock& clock) {
  auto m = std::make_unique<Manager>(dir, clock);
  if (auto content = readFile(m->file(kSessionsFileName))) {
    // setSession protects the whole sessions text as one blob, so it is unprotected before
    // parsing. An entry that fails sessionFromJSON is skipped, and the others are kept.
    if (auto doc = parseJSON(unprotect(*content)); doc && doc->is_object()) {
      for (const auto& [key, value] : doc->items())
        if (auto s = sessionFromJSON(value)) m->sessions[key] = *s;
    }
  }
  if (auto content = readFile(m->file(kSettingsFileName))) {
    std::string_view text = skipBOM(*content);
    if (auto doc = parseJSON(text)) {
      // The values are laid over the defaults set by the constructor, so keys missing from the
      // file keep their default values.
      decodeSettingsOver(*doc, m->cfg);
    } else {
      fs::path p = m->file(kSettingsFileName);
      ::rename(p.c_str(), (p.string() + ".abime").c_str());
    }
    // Only the protected forms are stored on disk. The clear keys exist in memory only.
    m->cfg.OneFichierKey = unprotect(m->cfg.OneFichierKeyEnc);
    m->cfg.SendNowKey = unprotect(m->cfg.SendNowKeyEnc);
  }
  m->cfg.normalize();
  // The setting is in KiB and the throttle takes bytes, e.g. 500 → 512000.
  transfer::downloadThrottle().setLimit(m->cfg.SpeedLimitKB * 1024);
  m->loadItems();
  for (auto& it : m->items)
    if (it->State == State::downloading) it->State = State::paused;
  return m;
}

// Tries the list, then its ".bak". A damaged list is renamed to ".abime" first. If the list is
// missing and the backup parses, the items come back without a notice. "list.restored" or
// "list.lost" is set only when the main file was damaged.
void Manager::loadItems() {
  fs::path path = file(kListFileName);
  bool damaged = false;
  // A file that is there but cannot be read (access denied, a disk error) is kept as it is, and
  // so is its backup, which the next saves would rotate away: the list starts empty and the user
  // is told once.
  auto freeze = [&] {
    {
      std::lock_guard lock(saveMu);
      // listFrozen is set under saveMu because save reads it under that lock. Once set, every
      // later save returns without writing.
      listFrozen = true;
    }
    std::lock_guard lock(mu);
    notice = "list.unreadable";
  };
  auto content = readFile(path);
  // notFound is not a failure: on a first run there is no list yet.
  if (!content && content.error().kind() != ErrorKind::notFound) return freeze();
  if (content) {
    if (auto list = decodeList(*content)) {
      std::lock_guard lock(mu);
      items = std::move(*list);
      return;
    }
    ::rename(path.c_str(), (path.string() + ".abime").c_str());
    damaged = true;
  }
  auto backup = readFile(path.string() + ".bak");
  if (!backup && backup.error().kind() != ErrorKind::notFound) return freeze();
  if (backup) {
    if (auto list = decodeList(*backup)) {
      std::lock_guard lock(mu);
      items = std::move(*list);
      if (damaged) notice = "list.restored";
      return;
    }
  }
  if (damaged) {
    std::lock_guard lock(mu);
    notice = "list.lost";
  }
}

// Snapshots every item under mu and the item's own lock, then works under saveMu only. The part
// files of running items are synced before the list that records their progress replaces the old
// one.
void Manager::save() {
  // What goes into the file, read under the locks: only progress whose write has completed.
  Json clear = Json::array();
  std::vector<fs::path> running;
  {
    std::lock_guard lock(mu);
    for (const auto& it : items) {
      std::lock_guard itemLock(it->mu);
      bool live = it->worker != nullptr;
      clear.push_back(itemJSONLocked(*it, live));
      // Only items with a worker, a file name and segments have a part file whose progress was
      // just recorded.
      if (live && !it->FileName.empty() && !it->Segments.empty()) running.push_back(it->partPath());
    }
  }
  std::string content = dumpJSON(clear);
  auto digest = sha256Of(content);

  std::lock_guard saveLock(saveMu);
  if (listFrozen || digest == savedSum) return;
  // The progress recorded above must be on the disk before the list says so.
  for (const auto& part : running) {
    // A part file that cannot be opened, for instance not yet created, is skipped.
    int fd = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ::fdatasync(fd);
    ::close(fd);
  }
  // Cookies are protected only in the copy written to disk, after the digest is taken, so the
  // digest compares clear content.
  for (auto& j : clear)
    if (auto c = j.find("cookies"); c != j.end()) *c = protect(c->get<std::string>());
  // savedSum changes only when the write succeeds, so a failed write is attempted again at the
  // next save.
  if (writeFile(file(kListFileName), dumpJSON(clear), true)) savedSum = digest;
}

// Works on a copy taken under mu. The clear keys are protected into the copy's Enc fields, and cfg
// is left untouched. Write errors are ignored, and no backup is kept.
void Manager::saveSettings() {
  Settings copy = settings();
  copy.OneFichierKeyEnc = protect(copy.OneFichierKey);
  copy.SendNowKeyEnc = protect(copy.SendNowKey);
  (void)writeFile(file(kSettingsFileName), dumpJSON(settingsJSON(copy), 2), false);
}

Settings Manager::settings() const {
  std::lock_guard lock(mu);
  return cfg;
}

int Manager::maxRetries() const {
  std::lock_guard lock(mu);
  return cfg.MaxRetries;
}

SessionInfo Manager::session(const std::string& key) const {
  std::lock_guard lock(mu);
  auto it = sessions.find(key);
  if (it == sessions.end()) return {};
  // The last field is true only when cookies are stored. An unknown key gives a default
  // SessionInfo.
  return {it->second.Cookies, it->second.UserAgent, it->second.Updated, !it->second.Cookies.empty()};
}

// Empty cookies remove the session. The whole map is serialized under mu, then written protected
// as one blob outside the lock.
void Manager::setSession(const std::string& key, std::string cookies, std::string userAgent, WallTime updated) {
  std::string content;
  {
    std::lock_guard lock(mu);
    if (!cookies.empty())
      sessions[key] = Session{std::move(cookies), std::move(userAgent), updated};
    else
      sessions.erase(key);
    Json j = Json::object();
    for (const auto& [k, s] : sessions) j[k] = sessionJSON(s);  // std::map: sorted keys
    content = dumpJSON(j);
  }
  (void)writeFile(file(kSessionsFileName), protect(content), false);
}

// Returns the notice and clears it, so each notice is handed out once.
std::string Manager::takeNotice() {
  std::lock_guard lock(mu);
  return std::exchange(notice, std::string());
}

}  // namespace qx::manager
