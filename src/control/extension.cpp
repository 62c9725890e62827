// The two endpoints of the browser extension: links to download and shared sessions.

#include <httplib.h>

#include "base/clock.hpp"
#include "control/server.hpp"

namespace qx::control {

// Only POST passes. Besides the two extension schemes, an empty Origin is accepted, so a request
// whose Origin is an ordinary page address is refused.
bool fromExtension(const Request& req) {
  if (req.method != "POST") return false;
  std::string origin = req.header("Origin");
  return origin.empty() || origin.starts_with("chrome-extension://") || origin.starts_with("moz-extension://");
}

Answer Server::extensionSession(const Request& req) {
  if (!fromExtension(req)) return Answer::text(403, "forbidden");
  auto body = readJSON(req);
  if (!body || !body->is_object()) return Answer::text(400, "bad request");
  // Clears ok on a non-string member. Absent or null members give an empty string.
  auto text = [&](const char* key, bool& ok) {
    auto it = body->find(key);
    if (it == body->end() || it->is_null()) return std::string();
    if (!it->is_string()) ok = false;
    return it->is_string() ? it->get<std::string>() : std::string();
  };
  bool ok = true;
  std::string host = text("host", ok), cookies = text("cookies", ok), ua = text("useragent", ok);
  // Only the two known session names may be stored.
  if (!ok || (host != "1fichier" && host != "sendnow")) return Answer::text(400, "bad request");
  // The session is stamped with the current wall time, which settingsView later reports as its
  // update time.
  m.setSession(host, cookies, ua, systemClock().wallNow());
  Answer a;
  a.contentType = "text/plain; charset=utf-8";
  a.body = "ok";
  return a;
}

Answer Server::extensionAdd(const Request& req) {
  if (!fromExtension(req)) return Answer::text(403, "forbidden");
  auto body = readJSON(req);
  // Every failure here answers "bad url", even when it is the body that is malformed.
  if (!body || !body->is_object()) return Answer::text(400, "bad url");
  bool ok = true;
  auto text = [&](const char* key) {
    auto it = body->find(key);
    if (it == body->end() || it->is_null()) return std::string();
    if (!it->is_string()) ok = false;
    return it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string url = text("url"), referer = text("referer"), cookies = text("cookies"), name = text("filename"),
              ua = text("useragent");
  if (!ok || !validURL(url)) return Answer::text(400, "bad url");
  manager::Settings s = m.settings();
  if (s.ConfirmBrowser) {
    // With confirmation on, the link waits in the pending list. queuePending drops it silently if
    // the same URL is already pending.
    m.queuePending({manager::newID(), url, name, referer, cookies, ua});
    WallTime lastPoll;
    {
      std::lock_guard lock(m.mu);
      lastPoll = m.lastPoll;
    }
    // Opens the interface only when no page has ever polled or none has polled in the last five
    // seconds. A page that polls recently will show the new pending link itself.
    if (lastPoll == WallTime{} || systemClock().wallNow() - lastPoll >= std::chrono::seconds(5)) {
      std::string address = "http://127.0.0.1:" + std::to_string(port) + "/";
      if (openUI) openUI(address, s.AppWindow);
    }
  } else {
    // Without confirmation the link is added at once, queued to start, with no folder of its own.
    m.add({.URLs = {url}, .FileName = name, .Start = true, .Referer = referer, .Cookies = cookies, .UserAgent = ua});
  }
  Answer a;
  a.contentType = "text/plain; charset=utf-8";
  a.body = "ok";
  return a;
}

}  // namespace qx::control
