// How downloads enter the list and how the user acts on them.

#include <algorithm>
#include <system_error>

#include "base/text.hpp"
#include "manager/manager.hpp"
#include "manager/naming.hpp"
#include "shell/desktop.hpp"
#include "torrent/magnet.hpp"

namespace qx::manager {

namespace fs = std::filesystem;

namespace {

std::string trimmed(std::string_view s) {
  return std::string(trimSpace(s));
}

}  // namespace

// Does nothing until the item has both a name and a folder. Torrent links may produce a directory
// tree, so they are removed recursively, with errors swallowed in ec. The part file is always
// removed, and the final file only when asked.
void removeData(const Item& it, bool alsoFinal) {
  if (it.FileName.empty() || it.Folder.empty()) return;
  std::error_code ec;
  bool tree = torrent::isTorrentLink(it.URL);
  auto remove = [&](const fs::path& p) {
    if (tree)
      fs::remove_all(p, ec);
    else
      fs::remove(p, ec);
  };
  remove(it.partPath());
  if (alsoFinal) remove(it.fullPath());
}

// The caller must hold mu. Size -1 marks an unknown size, and the item starts queued or paused. A
// given name is made safe and categorised; otherwise the name stays empty.
std::shared_ptr<Item> Manager::newItemLocked(const std::string& url, const std::string& fileName,
                                             const std::string& folder, int connections, bool start,
                                             const std::string& referer, const std::string& cookies,
                                             const std::string& userAgent) {
  auto it = std::make_shared<Item>();
  it->ID = newID();
  it->URL = url;
  it->Connections = connections;
  it->Referer = referer;
  it->Cookies = cookies;
  it->UserAgent = userAgent;
  it->Added = clock_.wallNow();
  it->Size = -1;
  it->State = start ? State::queued : State::paused;
  it->Folder = trimmed(folder);
  if (!fileName.empty()) {
    it->FileName = safeName(fileName);
    it->Category = categoryOf(it->FileName);
  }
  items.push_back(it);
  return it;
}

int Manager::add(const AddRequest& req) {
  int created = 0;
  {
    std::lock_guard lock(mu);
    // The request's values are defaults. A matching pending entry overrides them with its stored
    // referer, cookies and user agent, and is then removed.
    std::string referer = req.Referer, cookies = req.Cookies, userAgent = req.UserAgent;
    if (!req.PendingID.empty()) {
      auto p = std::find_if(pending.begin(), pending.end(), [&](auto& x) { return x->ID == req.PendingID; });
      if (p != pending.end()) {
        referer = (*p)->Referer;
        cookies = (*p)->Cookies;
        userAgent = (*p)->UserAgent;
        pending.erase(p);
      }
    }
    // Counts outside 1 to 32 fall back to the configured count, so 0 or 64 use cfg.Connections.
    int connections = req.Connections < 1 || req.Connections > 32 ? cfg.Connections : req.Connections;
    std::vector<std::string> links;
    for (const auto& u : req.URLs)
      if (auto t = trimmed(u); !t.empty()) links.push_back(t);
    // A file name applies only when exactly one non-blank link remains, since one name cannot fit
    // several files.
    std::string name = links.size() == 1 ? trimmed(req.FileName) : std::string();
    for (const auto& link : links) {
      newItemLocked(link, name, req.Folder, connections, req.Start, referer, cookies, userAgent);
      ++created;
    }
  }
  // Saving and scheduling run after mu is released.
  save();
  schedule();
  return created;
}

bool Manager::queuePending(Pending p) {
  std::lock_guard lock(mu);
  // A URL already pending is refused and false is returned.
  if (std::any_of(pending.begin(), pending.end(), [&](auto& x) { return x->URL == p.URL; })) return false;
  pending.push_back(std::make_shared<Pending>(std::move(p)));
  return true;
}

int Manager::cancelPending() {
  std::lock_guard lock(mu);
  int n = static_cast<int>(pending.size());
  pending.clear();
  return n;
}

int Manager::startPending(const std::string& folder, int connections) {
  int created = 0;
  {
    std::lock_guard lock(mu);
    if (connections < 1 || connections > 32) connections = cfg.Connections;
    std::vector<std::string> seen;
    // Each item's URL is read under the item's own lock while mu is held, taking the list lock
    // before the item lock.
    for (const auto& it : items) {
      std::lock_guard itemLock(it->mu);
      seen.push_back(it->URL);
    }
    for (const auto& p : pending) {
      // Skips links already in the list and repeats within the pending list. All pending entries
      // are cleared afterwards, including the skipped ones.
      if (std::find(seen.begin(), seen.end(), p->URL) != seen.end()) continue;
      seen.push_back(p->URL);
      newItemLocked(p->URL, trimmed(p->FileName), folder, connections, true, p->Referer, p->Cookies, p->UserAgent);
      ++created;
    }
    pending.clear();
  }
  save();
  schedule();
  return created;
}

void Manager::action(const std::string& name, const std::vector<std::string>& ids) {
  std::vector<std::shared_ptr<Item>> targets;
  {
    std::lock_guard lock(mu);
    // The pause_all and resume_all actions target every item only when no ids are given. Unknown
    // ids are ignored.
    if (ids.empty() && (name == "resume_all" || name == "pause_all")) targets = items;
    for (const auto& id : ids) {
      auto it = std::find_if(items.begin(), items.end(), [&](auto& x) { return x->ID == id; });
      if (it != items.end()) targets.push_back(*it);
    }
  }
  // Targets are copied as shared pointers under mu and handled without it, so an item removed
  // meanwhile stays alive until this loop ends.
  for (const auto& it : targets) {
    if (name == "open") {
      fs::path path;
      bool completed;
      {
        std::lock_guard lock(it->mu);
        path = it->fullPath();
        completed = it->State == State::completed;
      }
      std::error_code ec;
      // Opens only completed items whose file exists. A test hook replaces the desktop call when
      // set.
      if (completed && fs::exists(path, ec)) openPathFn ? openPathFn(path) : shell::openPath(path);
    } else if (name == "pause" || name == "pause_all") {
      std::lock_guard lock(it->mu);
      if (it->State == State::queued || it->State == State::downloading) {
        it->State = State::paused;
        it->RetryAt.reset();
        // The state changes under the item lock, and the worker is asked to stop but not waited
        // for.
        if (it->worker) it->worker->stop();
      }
    } else if (name == "resume" || name == "resume_all") {
      std::lock_guard lock(it->mu);
      // Only paused or failed items return to the queue. The schedule call at the end can then
      // pick them up.
      if (it->State == State::paused || it->State == State::error) {
        it->State = State::queued;
        it->Error.clear();
        it->RetryAt.reset();
      }
    } else if (name == "reveal") {
      fs::path path;
      std::string folder;
      bool named;
      {
        std::lock_guard lock(it->mu);
        // Completed items reveal the final file and others the part file. When that file is
        // missing or unnamed, the folder is opened instead.
        path = it->State == State::completed ? it->fullPath() : it->partPath();
        folder = it->Folder;
        named = !it->FileName.empty();
      }
      std::error_code ec;
      if (named && fs::exists(path, ec))
        revealPathFn ? revealPathFn(path) : shell::revealPath(path);
      else if (!folder.empty())
        openPathFn ? openPathFn(folder) : shell::openPath(folder);
    } else if (name == "restart") {
      // The worker is stopped and awaited, without the item lock held, before the data and
      // segments are cleared.
      stopAndWait(it);
      std::lock_guard lock(it->mu);
      removeData(*it, false);
      it->Segments.clear();
      it->Size = -1;
      it->Error.clear();
      it->Finished.reset();
      it->RetryAt.reset();
      it->State = State::queued;
    } else if (name == "remove" || name == "remove_file") {
      stopAndWait(it);
      {
        std::lock_guard lock(mu);
        // The item leaves the list under mu, and its files are then removed under the item lock.
        std::erase(items, it);
      }
      std::lock_guard lock(it->mu);
      // The final file is deleted only for remove_file on a completed item.
      removeData(*it, name == "remove_file" && it->State == State::completed);
      if (auto magnet = torrent::parseMagnet(it->URL)) {
        std::error_code ec;
        // Magnet items also drop their cached torrent file, ignoring any error.
        fs::remove(torrent::torrentCachePath(dataDir, magnet->hash), ec);
      }
    }
  }
  // Saving and scheduling run once after all targets are handled, even when no id matched.
  save();
  schedule();
}

}  // namespace qx::manager
