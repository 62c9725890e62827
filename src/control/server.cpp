/*
 * Runs the local HTTP front end. bind creates the httplib server with one thread per connection
 * and sends every method and path into handle. handle applies the host guard, picks a kRoutes row
 * by exact path, applies the API guard, calls the member handler and adds common security headers.
 * Paths with no row are served from the embedded web files. bind must run before serve, and close
 * stops a running serve.
 */
#include "control/server.hpp"

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/embedded.hpp"
#include "base/url.hpp"
#include "shell/i18n.hpp"

namespace qx::control {

namespace {

// Each connection on a thread of its own, so a slow client never holds up the page's polling.
class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  // The count rises before the thread starts, so shutdown never sees zero while a task is about to
  // run.
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      ++running_;
    }
    // Each task decrements the count after it runs and wakes shutdown when the last one ends.
    std::thread([this, fn = std::move(fn)] {
      fn();
      std::lock_guard lock(mu_);
      if (--running_ == 0) idle_.notify_all();
    }).detach();
  }
  // Waits a moment for the open connections; the ones still open end with the process.
  void shutdown() override {
    std::unique_lock lock(mu_);
    idle_.wait_for(lock, std::chrono::seconds(1), [&] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  int running_ = 0;
};

// Only the text after the last dot counts, so "app.min.js" is JavaScript and a path without a dot
// is octet-stream.
std::string_view contentTypeOf(std::string_view path) {
  auto dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "js") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "json") return "application/json";
  if (ext == "png") return "image/png";
  if (ext == "ico") return "image/x-icon";
  return "application/octet-stream";
}

}  // namespace

std::string Request::query(const std::string& name) const {
  return raw.get_param_value(name);
}
std::string Request::header(const std::string& name) const {
  return raw.get_header_value(name);
}

Answer Answer::json(const Json& value) {
  Answer a;
  a.body = dumpJSON(value);
  return a;
}

Answer Answer::text(int status, std::string_view message) {
  Answer a;
  a.status = status;
  a.contentType = "text/plain; charset=utf-8";
  a.body = std::string(message) + "\n";
  return a;
}

// handle scans these rows for an exact path match, so a query string never affects routing.
const Server::Route Server::kRoutes[] = {
    // path               API guard  handler
    {"/lang.js", false, &Server::langScript},
    {"/ping", false, &Server::ping},
    {"/add", false, &Server::extensionAdd},
    {"/session", false, &Server::extensionSession},
    {"/api/state", true, &Server::state},
    {"/api/item", true, &Server::item},
    {"/api/add", true, &Server::add},
    {"/api/action", true, &Server::action},
    {"/api/settings", true, &Server::settings},
    {"/api/dismiss", true, &Server::dismiss},
    {"/api/pending", true, &Server::pendingAll},
    {"/api/quit", true, &Server::quitAnswer},
    // Every other path: the embedded web folder, behind the host guard only.
};

Server::Server(manager::Manager& manager, int listenPort) : m(manager), port(listenPort) {}

Server::~Server() {
  close();
}

bool Server::sameOrigin(const Request& req) const {
  std::string origin = req.header("Origin");
  if (origin.empty()) return true;
  auto u = parseURL(origin);
  if (!u) return false;
  // The host part as written in the origin: between "//" and the next "/".
  auto start = origin.find("//");
  if (start == std::string::npos) return false;
  std::string hostPart = origin.substr(start + 2);
  hostPart = hostPart.substr(0, hostPart.find('/'));
  return hostPart == req.header("Host");
}

Answer Server::handle(const Request& req) {
  // Host guard: only our own name and port, so a foreign site's name (DNS rebinding) never reaches us.
  std::string hostHeader = req.header("Host");
  auto colon = hostHeader.rfind(':');
  std::string host, portText;
  // rfind takes the last colon. A Host with a ']' or with no colon leaves host empty, which fails
  // the check below.
  if (colon != std::string::npos && hostHeader.find(']') == std::string::npos) {
    host = hostHeader.substr(0, colon);
    portText = hostHeader.substr(colon + 1);
  }
  Answer a;
  // With port 8080, "localhost:8080" passes, while "localhost:80" or "example.com:8080" gets 403.
  if ((host != "127.0.0.1" && host != "localhost") || portText != std::to_string(port)) {
    a = Answer::text(403, "forbidden");
    a.headers.push_back({"X-Content-Type-Options", "nosniff"});
    return a;
  }
  const Route* route = nullptr;
  for (const auto& r : kRoutes)
    if (r.path == req.path) route = &r;
  if (route == nullptr) {
    a = staticFile(req);
  } else if (route->api &&
             (!req.raw.has_header("X-Quillax") || req.header("X-Quillax") != kMarker || !sameOrigin(req))) {
    a = Answer::text(403, "forbidden");
  } else {
    // Calls the handler chosen from the table through its member pointer.
    a = (this->*route->handler)(req);
    if (route->api) a.headers.push_back({"Cache-Control", "no-store"});
  }
  a.headers.push_back({"X-Content-Type-Options", "nosniff"});
  a.headers.push_back({"X-Frame-Options", "DENY"});
  a.headers.push_back({"Referrer-Policy", "no-referrer"});
  return a;
}

Answer Server::staticFile(const Request& req) {
  // "/" maps to index.html. Any path containing ".." is refused before lookup, so no parent step
  // reaches an embedded name.
  std::string path = req.path == "/" ? "/index.html" : req.path;
  if (path.find("..") == std::string::npos) {
    if (auto bytes = embedded::file("web" + path)) {
      Answer a;
      a.contentType = contentTypeOf(path);
      a.body = std::string(*bytes);
      return a;
    }
  }
  return Answer::text(404, "404 page not found");
}

Answer Server::ping(const Request&) {
  Answer a;
  a.contentType = "text/plain; charset=utf-8";
  a.body = kIdentification;
  return a;
}

Answer Server::langScript(const Request&) {
  Answer a;
  a.contentType = "text/javascript; charset=utf-8";
  a.headers.push_back({"Cache-Control", "no-store"});
  a.body = shell::langScript();
  return a;
}

Answer Server::quitAnswer(const Request&) {
  // exchange lets only the first quit request start the delayed close. Later requests just answer
  // ok.
  if (!quitting_.exchange(true)) {
    std::thread([&mgr = m] {
      // The pause gives this answer time to be written before the manager's quit signal is closed.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      mgr.quit.close();
    }).detach();
  }
  return Answer::json(Json{{"ok", true}});
}

Result<Json> readJSON(const Request& req) {
  // The size is checked before parsing, so bodies over 1 MiB are refused undecoded, even though
  // the transport accepts up to kTorrentLimit.
  if (req.body.size() > kJSONLimit) return fail(ErrorKind::invalid, "body too large");
  return parseJSON(req.body);
}

bool Server::bind() {
  http_ = std::make_unique<httplib::Server>();
  // httplib calls this factory to get its task queue instead of its default pool.
  http_->new_task_queue = [] { return new ThreadPerConnection(); };
  // Reads time out after 10 seconds, so a stalled client frees its thread.
  http_->set_read_timeout(10, 0);
  // Never SO_REUSEPORT: a second instance must find the port taken.
  http_->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // The transport limit is the larger torrent limit, and the JSON endpoints apply their own
  // smaller one.
  http_->set_payload_max_length(kTorrentLimit);
  auto dispatch = [this](const httplib::Request& raw, httplib::Response& res) {
    // The Request borrows body and raw from httplib's request, so it is valid only during this
    // callback.
    Request req{raw.method, raw.path, raw.body, raw};
    Answer a = handle(req);
    res.status = a.status;
    for (auto& [k, v] : a.headers) res.set_header(k, v);
    res.set_content(std::move(a.body), a.contentType);
  };
  // No route restricts the method: the handlers that care look at it.
  http_->Get(".*", dispatch);
  http_->Post(".*", dispatch);
  http_->Put(".*", dispatch);
  http_->Delete(".*", dispatch);
  http_->Options(".*", dispatch);
  http_->Patch(".*", dispatch);
  // Listens on loopback only, and returns false if the port is already taken.
  return http_->bind_to_port("127.0.0.1", port);
}

void Server::serve() {
  // Blocks until close calls stop, and does nothing if bind never ran.
  if (http_) http_->listen_after_bind();
}

void Server::close() {
  if (http_) http_->stop();
}

}  // namespace qx::control
