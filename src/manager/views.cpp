// What the interface sees of the list.

#include <fmt/format.h>
#include <algorithm>
#include <iterator>

#include "base/text.hpp"
#include "base/time.hpp"
#include "base/url.hpp"
#include "hosts/onefichier.hpp"
#include "manager/manager.hpp"
#include "manager/naming.hpp"
#include "torrent/magnet.hpp"

namespace qx::manager {

// The cache lives in it.facts and is written through a const Item, so the caller must hold it.mu.
// It is recomputed only when the URL has changed or was never examined.
const Item::UrlFacts& urlFactsLocked(const Item& it) {
  if (it.facts.url != it.URL || !it.facts.known) {
    it.facts.url = it.URL;
    it.facts.host = hostOf(it.URL);
    it.facts.torrent = torrent::isTorrentLink(it.URL);
    it.facts.oneFichier = hosts::isOneFichier(it.URL);
    it.facts.known = true;
  }
  return it.facts;
}

// Order: FileName, then the magnet's name, or "BitTorrent" when the magnet has none, then the
// decoded last path segment unless it is empty, "/" or ".", then the URL itself. For example,
// "…/b%20c.zip" gives "b c.zip".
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

// The JSON is built by hand. Every writer appends a trailing comma, and "host", written last
// without one, closes the object. Empty or absent optional fields are omitted.
void appendItemViewJSON(std::string& out, const ItemView& v) {
  auto key = [&](std::string_view k) {
    out += '"';
    out += k;
    out += "\":";
  };
  auto text = [&](std::string_view k, std::string_view value) {
    key(k);
    appendJSONString(out, value);
    out += ',';
  };
  auto number = [&](std::string_view k, auto n) {
    key(k);
    fmt::format_to(std::back_inserter(out), "{},", n);
  };
  auto boolean = [&](std::string_view k, bool b) {
    key(k);
    out += b ? "true," : "false,";
  };
  out += '{';
  text("id", v.ID);
  text("url", v.URL);
  text("name", v.Name);
  text("folder", v.Folder);
  text("category", v.Category);
  number("size", v.Size);
  number("downloaded", v.Downloaded);
  key("speed");
  // One decimal: 1234.56 gives 1234.6.
  fmt::format_to(std::back_inserter(out), "{:.1f},", v.Speed);
  text("state", stateText(v.State));
  if (!v.Error.empty()) text("error", v.Error);
  if (!v.Note.empty()) text("note", v.Note);
  boolean("resumable", v.Resumable);
  number("connections", v.Connections);
  number("active", v.Active);
  text("added", formatRFC3339(v.Added));
  if (v.Finished) text("finished", formatRFC3339(*v.Finished));
  if (v.WaitUntil) text("wait_until", formatRFC3339(*v.WaitUntil));
  if (!v.Segments.empty()) {
    key("segments");
    out += '[';
    for (std::size_t i = 0; i < v.Segments.size(); ++i) {
      const auto& s = v.Segments[i];
      // A comma goes before every segment except the first. "{{" and "}}" are fmt's escapes for
      // braces.
      fmt::format_to(std::back_inserter(out), "{}{{\"start\":{},\"end\":{},\"done\":{}}}", i ? "," : "", s.Start, s.End,
                     s.Done);
    }
    out += "],";
  }
  key("host");
  appendJSONString(out, v.Host);
  out += '}';
}

Json itemViewJSON(const ItemView& v) {
  std::string text;
  appendItemViewJSON(text, v);
  // The hand-built text is parsed back. If parsing fails, an empty object is returned.
  return parseJSON(text).value_or(Json::object());
}

std::vector<ItemView> Manager::view(bool withSegments) const {
  std::vector<std::shared_ptr<Item>> list;
  std::optional<WallTime> gate;
  bool keyed;
  {
    std::lock_guard lock(mu);
    // items, freeGate and the key state are copied under mu. Each item is then read under its own
    // lock.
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
    // A completed item shows its full size as downloaded.
    v.Downloaded = it->State == State::completed ? it->Size : it->downloaded();
    v.Speed = it->speed;
    v.State = it->State;
    v.Error = it->Error;
    v.Note = it->note;
    v.Resumable = it->Resumable;
    v.Connections = it->Connections;
    // Active counts the worker's connections plus its peers.
    if (it->worker) v.Active = it->worker->activeCount() + static_cast<int>(it->worker->peers.load());
    v.Added = it->Added;
    v.Finished = it->Finished;
    const auto& facts = urlFactsLocked(*it);
    v.Host = facts.host;
    if (facts.torrent) {
      v.Host = "BitTorrent";
      v.Connections = 50;
    }
    std::optional<WallTime> w = it->RetryAt;
    // For a keyless, queued oneFichier item, the later of its own RetryAt and the shared gate is
    // shown.
    if (it->State == State::queued && !keyed && facts.oneFichier && gate && *gate > now && (!w || *gate > *w)) w = gate;
    if (it->State == State::queued && w && *w > now) v.WaitUntil = w;
    if (withSegments)
      for (const auto& s : it->Segments) v.Segments.push_back(*s);
    out.push_back(std::move(v));
  }
  // Newest first. The stable sort keeps list order for items added at the same time.
  std::stable_sort(out.begin(), out.end(), [](const ItemView& a, const ItemView& b) { return a.Added > b.Added; });
  return out;
}

}  // namespace qx::manager
