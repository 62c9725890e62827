// What the interface sees of the list.

#include <algorithm>

#include "base/text.hpp"
#include "base/time.hpp"
#include "base/url.hpp"
#include "hosts/onefichier.hpp"
#include "manager/manager.hpp"
#include "manager/naming.hpp"
#include "torrent/magnet.hpp"

namespace qx::manager {

std::string displayName(const Item& it) {
  if (!it.FileName.empty()) return it.FileName;
  if (it.URL.size() > 7 && asciiLower(std::string_view(it.URL).substr(0, 7)) == "magnet:") {
    auto m = torrent::parseMagnet(it.URL);
    return m && !m->name.empty() ? m->name : std::string("BitTorrent");
  }
  if (auto u = parseURL(it.URL)) {
    auto name = unescapePath(pathBase(u->path));
    if (name && !name->empty() && *name != "/" && *name != ".") return *name;
  }
  return it.URL;
}

Json itemViewJSON(const ItemView& v) {
  Json j = Json::object();
  j["id"] = v.ID;
  j["url"] = v.URL;
  j["name"] = v.Name;
  j["folder"] = v.Folder;
  j["category"] = v.Category;
  j["size"] = v.Size;
  j["downloaded"] = v.Downloaded;
  j["speed"] = v.Speed;
  j["state"] = stateText(v.State);
  if (!v.Error.empty()) j["error"] = v.Error;
  if (!v.Note.empty()) j["note"] = v.Note;
  j["resumable"] = v.Resumable;
  j["connections"] = v.Connections;
  j["active"] = v.Active;
  j["added"] = formatRFC3339(v.Added);
  if (v.Finished) j["finished"] = formatRFC3339(*v.Finished);
  if (v.WaitUntil) j["wait_until"] = formatRFC3339(*v.WaitUntil);
  if (!v.Segments.empty()) {
    Json segs = Json::array();
    for (const auto& s : v.Segments) segs.push_back(Json{{"start", s.Start}, {"end", s.End}, {"done", s.Done}});
    j["segments"] = std::move(segs);
  }
  j["host"] = v.Host;
  return j;
}

std::vector<ItemView> Manager::view(bool withSegments) const {
  std::vector<std::shared_ptr<Item>> list;
  std::optional<WallTime> gate;
  bool keyed;
  {
    std::lock_guard lock(mu);
    list = items;
    gate = freeGate;
    keyed = !cfg.OneFichierKey.empty();
  }
  WallTime now = clock_.wallNow();
  std::vector<ItemView> out;
  out.reserve(list.size());
  for (const auto& it : list) {
    std::lock_guard lock(it->mu);
    ItemView v;
    v.ID = it->ID;
    v.URL = it->URL;
    v.Name = displayName(*it);
    v.Folder = it->Folder;
    v.Category = it->Category.empty() ? categoryOf(v.Name) : it->Category;
    v.Size = it->Size;
    v.Downloaded = it->State == State::completed ? it->Size : it->downloaded();
    v.Speed = it->speed;
    v.State = it->State;
    v.Error = it->Error;
    v.Note = it->note;
    v.Resumable = it->Resumable;
    v.Connections = it->Connections;
    if (it->worker) v.Active = it->worker->activeCount() + static_cast<int>(it->worker->peers.load());
    v.Added = it->Added;
    v.Finished = it->Finished;
    v.Host = hostOf(it->URL);
    if (torrent::isTorrentLink(it->URL)) {
      v.Host = "BitTorrent";
      v.Connections = 50;
    }
    std::optional<WallTime> w = it->RetryAt;
    if (it->State == State::queued && !keyed && hosts::isOneFichier(it->URL) && gate && *gate > now &&
        (!w || *gate > *w))
      w = gate;
    if (it->State == State::queued && w && *w > now) v.WaitUntil = w;
    if (withSegments)
      for (const auto& s : it->Segments) v.Segments.push_back(*s);
    out.push_back(std::move(v));
  }
  std::stable_sort(out.begin(), out.end(), [](const ItemView& a, const ItemView& b) { return a.Added > b.Added; });
  return out;
}

}  // namespace qx::manager
