#pragma once
// The control server: the program's only door, on 127.0.0.1. It serves the embedded web page, its
// JSON API, the endpoints of the browser extension, the identification and the quit request.
// Every request passes the host guard; the API rows pass the API guard too.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "manager/manager.hpp"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace qx::control {

// The answer of "/ping": seven bytes that identify this program.
inline constexpr std::string_view kIdentification = "quillax";
// The value of the X-Quillax header that every API call carries.
inline constexpr std::string_view kMarker = "1";
inline constexpr std::size_t kJSONLimit = 1 << 20;
inline constexpr std::size_t kTorrentLimit = 128 << 20;

struct Request {
  std::string method;
  std::string path;
  std::string query(const std::string& name) const;
  std::string header(const std::string& name) const;
  const std::string& body;
  const httplib::Request& raw;
};

struct Answer {
  int status = 200;
  std::string contentType = "application/json; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  static Answer json(const Json& value);
  static Answer text(int status, std::string_view message);  // "message\n", plain text
};

class Server {
 public:
  Server(manager::Manager& m, int port);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds 127.0.0.1:port; false when the port cannot be had.
  bool bind();
  // Serves until close(); call on a task of its own.
  void serve();
  void close();

  // Opens the interface in the user's browser (the extension asks for it); tests replace it.
  std::function<void(const std::string& url, bool appWindow)> openUI;

  // The answer to one request that passed no guard yet; the HTTP server calls it for every
  // request, and tests may call it directly.
  Answer handle(const Request& req);

  bool sameOrigin(const Request& req) const;
  Json settingsView() const;

  manager::Manager& m;
  const int port;

 private:
  struct Route {
    std::string_view path;
    bool api;
    Answer (Server::*handler)(const Request&);
  };
  static const Route kRoutes[];

  Answer staticFile(const Request& req);
  Answer ping(const Request& req);
  Answer quitAnswer(const Request& req);
  Answer langScript(const Request& req);
  Answer state(const Request& req);
  Answer item(const Request& req);
  Answer add(const Request& req);
  Answer action(const Request& req);
  Answer settings(const Request& req);
  Answer dismiss(const Request& req);
  Answer pendingAll(const Request& req);
  Answer extensionAdd(const Request& req);
  Answer extensionSession(const Request& req);

  std::unique_ptr<httplib::Server> http_;
  std::atomic<bool> quitting_{false};
};

// Whether a link may be added: http or https with a host, or a magnet link the parser accepts.
bool validURL(std::string_view text);
// The body decoded as one JSON value, at most 1 MiB.
Result<Json> readJSON(const Request& req);
// A POST from a browser extension or a local tool (no Origin), never from a web page.
bool fromExtension(const Request& req);

}  // namespace qx::control
