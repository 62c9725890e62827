/*
 * Converts the manager's records to and from JSON, and holds the small rules on them: state names,
 * file paths, bytes on disk, settings ranges and random identifiers. Reading goes through Fields,
 * which checks each member's type, skips absent or null members and remembers the first bad key
 * for the error text. Items, sessions and add requests fail as a whole on the first bad member,
 * while settings take every good member and skip the rest. Empty strings and unset times are left
 * out when writing and read back as empty or unset.
 */
#include "manager/model.hpp"

#include <fmt/core.h>
#include <array>

#include "base/paths.hpp"
#include "base/random.hpp"
#include "base/time.hpp"

namespace qx::manager {

namespace {

// Indexed by the enum's value in both directions, so its order must match the declaration order of
// State.
constexpr std::array<std::string_view, 5> kStateTexts = {"queued", "downloading", "paused", "error", "completed"};

// Readers of one JSON object that fail on a member of the wrong type and leave the target alone
// when the member is absent or null.
class Fields {
 public:
  // Holds only a reference, so it must not outlive `j`; `bad_` keeps the key that stopped a chain
  // of && calls so the caller can name it.
  explicit Fields(const Json& j) : j_(j) {}

  bool text(const char* key, std::string& out) {
    const Json* v = find(key);
    if (v == nullptr) return true;
    if (!v->is_string()) return bad(key);
    out = v->get<std::string>();
    return true;
  }
  template <class I>
  bool integer(const char* key, I& out) {
    const Json* v = find(key);
    if (v == nullptr) return true;
    if (!v->is_number_integer()) return bad(key);
    // Unsigned values are checked against the target's maximum alone: for an int target,
    // 3000000000 fails here instead of wrapping to a negative number.
    if (v->is_number_unsigned()) {
      auto u = v->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return bad(key);
      out = static_cast<I>(u);
      return true;
    }
    auto n = v->get<std::int64_t>();
    // Signed values must fit both bounds: -5 passes for int, while -3000000000 fails for int and
    // passes for std::int64_t.
    if (n < std::numeric_limits<I>::min() || n > std::numeric_limits<I>::max()) return bad(key);
    out = static_cast<I>(n);
    return true;
  }
  bool boolean(const char* key, bool& out) {
    const Json* v = find(key);
    if (v == nullptr) return true;
    if (!v->is_boolean()) return bad(key);
    out = v->get<bool>();
    return true;
  }
  bool time(const char* key, WallTime& out) {
    const Json* v = find(key);
    if (v == nullptr) return true;
    if (!v->is_string()) return bad(key);
    auto t = parseRFC3339(v->get_ref<const std::string&>());
    if (!t) return bad(key);
    out = *t;
    return true;
  }
  // An absent or null member returns before `out` is touched, so an empty optional stays empty.
  bool optTime(const char* key, std::optional<WallTime>& out) {
    WallTime t{};
    const Json* v = find(key);
    if (v == nullptr) return true;
    if (!time(key, t)) return false;
    out = t;
    return true;
  }
  // A null member counts as absent, so a stored "segments": null reads back as no ranges.
  const Json* find(const char* key) const {
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  const std::string& firstBad() const { return bad_; }

 private:
  // Keeps the first key only; in decodeSettingsOver, where several members can fail, the earliest
  // one is reported.
  bool bad(const char* key) {
    if (bad_.empty()) bad_ = key;
    return false;
  }
  const Json& j_;
  std::string bad_;
};

Error badMember(std::string_view what, const std::string& key) {
  return Error(ErrorKind::protocol, fmt::format("{}: member \"{}\" has the wrong type", what, key));
}

}  // namespace

std::string_view stateText(State s) {
  return kStateTexts[static_cast<std::size_t>(s)];
}

State stateFromText(std::string_view text) {
  for (std::size_t i = 0; i < kStateTexts.size(); ++i)
    if (kStateTexts[i] == text) return static_cast<State>(i);
  return State::paused;
}

std::filesystem::path Item::fullPath() const {
  return std::filesystem::path(Folder) / FileName;
}

std::filesystem::path Item::partPath() const {
  auto p = fullPath();
  p += ".qlx";
  return p;
}

std::int64_t Item::downloaded() const {
  std::int64_t sum = 0;
  for (const auto& s : Segments) {
    // Caps a closed range at its length: Start 100, End 199, Done 120 adds 100. Open-ended and
    // empty ranges (End below zero) add Done as it is.
    if (s->End >= 0)
      sum += std::min(s->Done, s->End + 1 - s->Start);
    else
      sum += s->Done;
  }
  return sum;
}

Json itemJSONLocked(const Item& it, bool writtenOnly) {
  Json j = Json::object();
  j["id"] = it.ID;
  j["url"] = it.URL;
  // Empty strings are left out; itemFromJSON leaves an absent member empty, so they read back
  // unchanged.
  auto optional = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  optional("filename", it.FileName);
  optional("folder", it.Folder);
  optional("category", it.Category);
  optional("referer", it.Referer);
  optional("cookies", it.Cookies);
  optional("useragent", it.UserAgent);
  optional("error", it.Error);
  j["size"] = it.Size;
  j["resumable"] = it.Resumable;
  j["connections"] = it.Connections;
  j["state"] = stateText(it.State);
  if (it.Segments.empty()) {
    j["segments"] = nullptr;
  } else {
    Json segs = Json::array();
    for (const auto& s : it.Segments)
      segs.push_back(Json{{"start", s->Start}, {"end", s->End}, {"done", writtenOnly ? s->Written : s->Done}});
    j["segments"] = std::move(segs);
  }
  j["added"] = formatRFC3339(it.Added);
  if (it.Finished) j["finished"] = formatRFC3339(*it.Finished);
  if (it.RetryAt) j["retry_at"] = formatRFC3339(*it.RetryAt);
  return j;
}

Result<std::shared_ptr<Item>> itemFromJSON(const Json& j) {
  if (!j.is_object()) return fail(ErrorKind::protocol, "item: not an object");
  auto it = std::make_shared<Item>();
  Fields f(j);
  std::string state = "queued";
  // The && chain stops at the first bad member; since `it` is dropped on failure, this only
  // decides which key firstBad names.
  bool ok = f.text("id", it->ID) && f.text("url", it->URL) && f.text("filename", it->FileName) &&
            f.text("folder", it->Folder) && f.text("category", it->Category) && f.text("referer", it->Referer) &&
            f.text("cookies", it->Cookies) && f.text("useragent", it->UserAgent) && f.text("error", it->Error) &&
            f.integer("size", it->Size) && f.boolean("resumable", it->Resumable) &&
            f.integer("connections", it->Connections) && f.text("state", state) && f.time("added", it->Added) &&
            f.optTime("finished", it->Finished) && f.optTime("retry_at", it->RetryAt);
  if (!ok) return fail(badMember("item", f.firstBad()));
  it->State = stateFromText(state);
  // Each range must be an object with integer members; one bad range rejects the whole item.
  if (const Json* segs = f.find("segments")) {
    if (!segs->is_array()) return fail(badMember("item", "segments"));
    for (const auto& sj : *segs) {
      if (!sj.is_object()) return fail(badMember("item", "segments"));
      auto seg = std::make_shared<Segment>();
      Fields sf(sj);
      if (!(sf.integer("start", seg->Start) && sf.integer("end", seg->End) && sf.integer("done", seg->Done)))
        return fail(badMember("segment", sf.firstBad()));
      // Bytes read from the file are taken as already on disk, so Written starts equal to Done.
      seg->Written = seg->Done;
      it->Segments.push_back(std::move(seg));
    }
  }
  return it;
}

Settings defaultSettings() {
  Settings s;
  // The default folder is a fixed subfolder of the user's downloads folder.
  s.Folder = (downloadsDir() / "Quillax").string();
  return s;
}

void Settings::normalize() {
  const Settings d = defaultSettings();
  if (Folder.empty()) Folder = d.Folder;
  // Valid ranges: 1 to 32 connections, 1 to 20 parallel downloads, a non-negative speed limit, at
  // least one retry, and a port from 1024 to 65535.
  if (Connections < 1 || Connections > 32) Connections = d.Connections;
  if (MaxParallel < 1 || MaxParallel > 20) MaxParallel = d.MaxParallel;
  if (SpeedLimitKB < 0) SpeedLimitKB = d.SpeedLimitKB;
  if (MaxRetries < 1) MaxRetries = d.MaxRetries;
  // A stored port of 80 falls back to the default, not to 1024; every bound here works the same
  // way.
  if (Port < 1024 || Port > 65535) Port = d.Port;
}

Json settingsJSON(const Settings& s) {
  Json j = Json::object();
  j["folder"] = s.Folder;
  j["connections"] = s.Connections;
  j["max_parallel"] = s.MaxParallel;
  j["speed_limit_kb"] = s.SpeedLimitKB;
  j["max_retries"] = s.MaxRetries;
  j["port"] = s.Port;
  j["category_folders"] = s.CategoryFolders;
  j["confirm_browser"] = s.ConfirmBrowser;
  j["open_browser"] = s.OpenBrowser;
  j["language"] = s.Language;
  j["app_window"] = s.AppWindow;
  // Empty protected keys are left out rather than stored as empty strings.
  if (!s.OneFichierKeyEnc.empty()) j["onefichier_key"] = s.OneFichierKeyEnc;
  if (!s.SendNowKeyEnc.empty()) j["sendnow_key"] = s.SendNowKeyEnc;
  return j;
}

void decodeSettingsOver(const Json& j, Settings& s) {
  // A non-object leaves the settings untouched; nothing here checks ranges, which is normalize's
  // job.
  if (!j.is_object()) return;
  Fields f(j);
  // Each member on its own: one of the wrong type must not stop the others.
  f.text("folder", s.Folder);
  f.integer("connections", s.Connections);
  f.integer("max_parallel", s.MaxParallel);
  f.integer("speed_limit_kb", s.SpeedLimitKB);
  f.integer("max_retries", s.MaxRetries);
  f.integer("port", s.Port);
  f.boolean("category_folders", s.CategoryFolders);
  f.boolean("confirm_browser", s.ConfirmBrowser);
  f.boolean("open_browser", s.OpenBrowser);
  f.text("language", s.Language);
  f.boolean("app_window", s.AppWindow);
  f.text("onefichier_key", s.OneFichierKeyEnc);
  f.text("sendnow_key", s.SendNowKeyEnc);
}

Json pendingJSON(const Pending& p) {
  return Json{{"id", p.ID}, {"url", p.URL}, {"filename", p.FileName}};
}

Json eventJSON(const Event& e) {
  return Json{{"seq", e.Seq}, {"kind", e.Kind}, {"title", e.Title}, {"text", e.Text}};
}

Json sessionJSON(const Session& s) {
  return Json{{"cookies", s.Cookies}, {"useragent", s.UserAgent}, {"updated", formatRFC3339(s.Updated)}};
}

Result<Session> sessionFromJSON(const Json& j) {
  // A missing "updated" leaves the zero time; one that is present must parse as RFC 3339.
  if (!j.is_object()) return fail(ErrorKind::protocol, "session: not an object");
  Session s;
  Fields f(j);
  if (!(f.text("cookies", s.Cookies) && f.text("useragent", s.UserAgent) && f.time("updated", s.Updated)))
    return fail(badMember("session", f.firstBad()));
  return s;
}

Result<AddRequest> addRequestFromJSON(const Json& j) {
  if (!j.is_object()) return fail(ErrorKind::invalid, "add: not an object");
  AddRequest r;
  Fields f(j);
  // Errors here are of kind invalid, not protocol; only badMember's text is reused.
  auto bad = [](const std::string& key) { return fail(ErrorKind::invalid, badMember("add", key).text()); };
  if (const Json* urls = f.find("urls")) {
    if (!urls->is_array()) return bad("urls");
    for (const auto& u : *urls) {
      if (!u.is_string()) return bad("urls");
      r.URLs.push_back(u.get<std::string>());
    }
  }
  if (!(f.text("filename", r.FileName) && f.text("folder", r.Folder) && f.integer("connections", r.Connections) &&
        f.boolean("start", r.Start) && f.text("referer", r.Referer) && f.text("cookies", r.Cookies) &&
        f.text("useragent", r.UserAgent) && f.text("pending_id", r.PendingID)))
    return bad(f.firstBad());
  return r;
}

// Each random byte yields two hex digits, high half first: byte 0xA7 gives "a7".
std::string newID() {
  std::array<std::byte, 8> raw{};
  randomBytes(raw);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(16);
  for (auto b : raw) {
    auto v = std::to_integer<unsigned>(b);
    out += kHex[v >> 4];
    out += kHex[v & 15];
  }
  return out;
}

}  // namespace qx::manager
