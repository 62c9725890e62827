// The JSON endpoints of the web interface.

#include <httplib.h>

#include <charconv>

#include "base/product.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/url.hpp"
#include "control/server.hpp"
#include "shell/i18n.hpp"
#include "torrent/magnet.hpp"
#include "transfer/throttle.hpp"

namespace qx::control {

namespace {

std::string trimmed(std::string_view s) {
  return std::string(trimSpace(s));
}

Answer badRequest() {
  return Answer::text(400, "bad request");
}

// Readers that fail on a member of the wrong type; absent or null members give zero values.
struct Body {
  // Borrows the request document, so a Body must not outlive the JSON it reads.
  const Json& j;
  // A sticky flag: any reader that meets a wrong type clears it. Callers read every field first
  // and test ok once.
  bool ok = true;
  std::string text(const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) ok = false;
    return it->is_string() ? it->get<std::string>() : std::string();
  }
  std::optional<std::string> optionalText(const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
      ok = false;
      return std::nullopt;
    }
    return it->get<std::string>();
  }
  std::int64_t integer(const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return 0;
    if (!it->is_number_integer()) {
      ok = false;
      return 0;
    }
    // Large unsigned values are capped before any signed read, so 5000000000 gives INT32_MAX.
    // Signed values are clamped to the int32 range, which keeps the callers' later
    // static_cast<int> lossless.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT32_MAX)) return INT32_MAX;
    return std::clamp<std::int64_t>(it->get<std::int64_t>(), INT32_MIN, INT32_MAX);
  }
  bool boolean(const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return false;
    if (!it->is_boolean()) ok = false;
    // A member of the wrong type reads as false and also clears ok.
    return it->is_boolean() && it->get<bool>();
  }
};

}  // namespace

bool validURL(std::string_view text) {
  std::string t = trimmed(text);
  // The magnet prefix is matched case-insensitively and needs at least one character after it.
  // Such a link is judged only by the magnet parser.
  if (t.size() > 7 && asciiLower(t.substr(0, 7)) == "magnet:") return torrent::parseMagnet(t).has_value();
  auto u = parseURL(t);
  // Everything that is not a magnet link must be an http or https address with a host.
  return u && (u->scheme == "http" || u->scheme == "https") && !u->host.empty();
}

Json Server::settingsView() const {
  manager::Settings s = m.settings();
  Json v = Json::object();
  v["folder"] = s.Folder;
  v["connections"] = s.Connections;
  v["max_parallel"] = s.MaxParallel;
  v["speed_limit_kb"] = s.SpeedLimitKB;
  v["port"] = s.Port;
  v["category_folders"] = s.CategoryFolders;
  v["confirm_browser"] = s.ConfirmBrowser;
  v["open_browser"] = s.OpenBrowser;
  v["app_window"] = s.AppWindow;
  v["language"] = s.Language;
  v["language_current"] = shell::currentLang();
  v["onefichier_set"] = !s.OneFichierKey.empty();
  v["sendnow_set"] = !s.SendNowKey.empty();
  // Reports only whether each key is set, never the key itself. A session time appears only when
  // the manager marks that session usable.
  if (auto of = m.session("1fichier"); of.usable) v["onefichier_session"] = formatRFC3339(of.updated);
  if (auto sn = m.session("sendnow"); sn.usable) v["sendnow_session"] = formatRFC3339(sn.updated);
  return v;
}

Answer Server::state(const Request& req) {
  std::int64_t since = 0;
  std::string s = req.query("since");
  // A since value that is malformed or only partly numeric, such as "12x", falls back to 0, which
  // returns every stored event.
  if (auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), since);
      ec != std::errc() || end != s.data() + s.size())
    since = 0;
  // The item views are taken outside the block that holds m.mu.
  auto views = m.view(false);
  Json events = Json::array();
  Json pending = Json::array();
  std::int64_t seq;
  {
    std::lock_guard lock(m.mu);
    // Recording the poll time lets extensionAdd see that a page is open and skip opening another.
    m.lastPoll = systemClock().wallNow();
    for (const auto& e : m.events)
      if (e.Seq > since) events.push_back(manager::eventJSON(e));
    // The sequence is read under the same lock as the events, so it matches the list just copied.
    seq = m.eventSeq;
    for (const auto& p : m.pending) pending.push_back(manager::pendingJSON(*p));
  }
  Json doc = Json::object();
  doc["events"] = std::move(events);
  doc["seq"] = seq;
  doc["pending"] = std::move(pending);
  doc["settings"] = settingsView();
  doc["platform"] = "linux";
  doc["version"] = kVersion;
  doc["update"] = "";
  if (std::string notice = m.takeNotice(); !notice.empty())
    doc["notice"] = Json{{"title", shell::T(notice)},
                         {"text", shell::T(notice + ".text")},
                         {"kind", notice == "list.lost" || notice == "list.unreadable" ? "error" : "info"}};
  // The items are written straight into the answer: with a long list they are most of it.
  std::string body = "{\"items\":[";
  // Reserves an estimate of about 320 bytes per item plus room for the rest, to avoid regrowing
  // the string.
  body.reserve(views.size() * 320 + 1024);
  for (std::size_t i = 0; i < views.size(); ++i) {
    if (i > 0) body += ',';
    manager::appendItemViewJSON(body, views[i]);
  }
  body += "],";
  // doc always has members, so dropping its opening brace appends them after the items array
  // inside one object, giving {"items":[...],"events":...}.
  body += std::string_view(dumpJSON(doc)).substr(1);
  Answer a;
  a.body = std::move(body);
  return a;
}

Answer Server::item(const Request& req) {
  std::string id = req.query("id");
  // A linear scan over every view. It answers 404 when no view has the id.
  for (const auto& v : m.view(true))
    if (v.ID == id) return Answer::json(manager::itemViewJSON(v));
  return Answer::text(404, "404 page not found");
}

Answer Server::add(const Request& req) {
  auto body = readJSON(req);
  if (!body) return badRequest();
  auto r = manager::addRequestFromJSON(*body);
  if (!r) return badRequest();
  for (const auto& u : r->URLs) {
    // Blank links are skipped rather than rejected. The first invalid link aborts the whole
    // request with a translated error, and nothing is added.
    if (trimmed(u).empty()) continue;
    if (!validURL(u)) return Answer::json(Json{{"error", shell::T("err.badurl", u)}});
  }
  return Answer::json(Json{{"added", m.add(*r)}});
}

Answer Server::action(const Request& req) {
  auto body = readJSON(req);
  if (!body || !body->is_object()) return badRequest();
  Body b{*body};
  std::string name = b.text("action");
  std::vector<std::string> ids;
  // ids may be absent or null. Otherwise it must be an array of strings, or the request is
  // rejected.
  if (auto it = body->find("ids"); it != body->end() && !it->is_null()) {
    if (!it->is_array()) return badRequest();
    for (const auto& id : *it) {
      if (!id.is_string()) return badRequest();
      ids.push_back(id.get<std::string>());
    }
  }
  // Checked after ids, so a wrong-typed action also gives 400.
  if (!b.ok) return badRequest();
  m.action(name, ids);
  return Answer::json(Json{{"ok", true}});
}

Answer Server::settings(const Request& req) {
  // Any method other than POST only reads the settings.
  if (req.method != "POST") return Answer::json(settingsView());
  auto body = readJSON(req);
  if (!body || !body->is_object()) return badRequest();
  Body b{*body};
  std::string folder = trimmed(b.text("folder"));
  auto connections = b.integer("connections");
  auto parallel = b.integer("max_parallel");
  auto limit = b.integer("speed_limit_kb");
  // port is read only for its type check. The listening port is never changed here.
  b.integer("port");
  bool categories = b.boolean("category_folders");
  bool confirm = b.boolean("confirm_browser");
  bool openBrowser = b.boolean("open_browser");
  bool appWindow = b.boolean("app_window");
  std::string language = b.text("language");
  auto ofKey = b.optionalText("onefichier_key");
  auto snKey = b.optionalText("sendnow_key");
  if (!b.ok) return badRequest();
  {
    std::lock_guard lock(m.mu);
    auto& c = m.cfg;
    // An empty folder keeps the current one, but every other field is overwritten. Absent numbers
    // become 0 and absent booleans false before c.normalize() runs.
    if (!folder.empty()) c.Folder = folder;
    c.Connections = static_cast<int>(connections);
    c.MaxParallel = static_cast<int>(parallel);
    c.SpeedLimitKB = limit;
    c.CategoryFolders = categories;
    c.ConfirmBrowser = confirm;
    c.OpenBrowser = openBrowser;
    c.AppWindow = appWindow;
    c.Language = shell::matchLang(language);
    shell::setLang(c.Language);
    // A key changes only when its member is a string, and an empty string clears it. A null or
    // absent member leaves the key as it was.
    if (ofKey) c.OneFichierKey = trimmed(*ofKey);
    if (snKey) c.SendNowKey = trimmed(*snKey);
    c.normalize();
    // The throttle is set under the same lock from the normalized limit, with KB times 1024 giving
    // bytes; 100 gives 102400.
    transfer::downloadThrottle().setLimit(c.SpeedLimitKB * 1024);
  }
  // Saving and scheduling run after m.mu is released.
  m.saveSettings();
  m.schedule();
  return Answer::json(settingsView());
}

Answer Server::dismiss(const Request& req) {
  std::string id;
  // A malformed body leaves id empty, which matches no pending entry, and the call still answers
  // ok.
  if (auto body = readJSON(req); body && body->is_object()) {
    if (auto it = body->find("id"); it != body->end() && it->is_string()) id = it->get<std::string>();
  }
  {
    std::lock_guard lock(m.mu);
    auto it = std::find_if(m.pending.begin(), m.pending.end(), [&](auto& p) { return p->ID == id; });
    if (it != m.pending.end()) m.pending.erase(it);
  }
  return Answer::json(Json{{"ok", true}});
}

Answer Server::pendingAll(const Request& req) {
  auto body = readJSON(req);
  if (!body || !body->is_object()) return badRequest();
  Body b{*body};
  std::string act = b.text("action");
  std::string folder = b.text("folder");
  auto connections = b.integer("connections");
  // Only start and cancel are accepted. Start turns the pending links into items using the given
  // folder and connection count.
  if (!b.ok || (act != "start" && act != "cancel")) return badRequest();
  int count = act == "start" ? m.startPending(folder, static_cast<int>(connections)) : m.cancelPending();
  return Answer::json(Json{{"count", count}});
}

}  // namespace qx::control
