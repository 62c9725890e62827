/*
 * Runs the long-lived manager process. It loads settings from the data directory, takes the port
 * from the command line or else from the settings, and claims that port with the control server.
 * When the port is taken, whoListens probes the address, and the process either opens the
 * interface already there or ends through fatal. Once bound, serving and the manager loop run on
 * their own tasks. The main task waits for a signal or the manager's quit flag, then shuts down in
 * a fixed order.
 */
#include "app/resident.hpp"

#include <fmt/core.h>
#include <csignal>
#include <cstdio>
#include <thread>

#include "base/http.hpp"
#include "base/paths.hpp"
#include "base/product.hpp"
#include "control/server.hpp"
#include "manager/manager.hpp"
#include "shell/desktop.hpp"
#include "shell/i18n.hpp"

namespace qx::app {

using namespace std::chrono_literals;

// The message goes to stderr first, so it is seen even without a display. _Exit skips destructors
// and static cleanup, which is why output is flushed by hand before it.
void fatal(const std::string& message) {
  std::fprintf(stderr, "%s : %s\n", std::string(kProductName).c_str(), message.c_str());
  std::fflush(stderr);
  if (shell::hasDisplay()) shell::showError(message);
  std::fflush(nullptr);
  std::_Exit(1);
}

// Makes two requests, each limited to 3 s, under a stop source that is never triggered. A failed
// ping, or a ping body other than the identification text, gives "other". A ping that matches but
// an api/state request with the marker header that fails or answers other than 200 gives "legacy".
std::string whoListens(const std::string& address) {
  std::stop_source never;
  auto ping = http::send({.url = address + "ping", .totalLimit = 3s}, never.get_token());
  if (!ping) return "other";
  // A ping body longer than 64 bytes fails readAll and counts as "other".
  auto body = (*ping)->readAll(never.get_token(), 64);
  (*ping)->close();
  if (!body || *body != control::kIdentification) return "other";
  auto state = http::send(
      {.url = address + "api/state", .headers = {{"X-Quillax", std::string(control::kMarker)}}, .totalLimit = 3s},
      never.get_token());
  if (!state) return "legacy";
  return (*state)->status() == 200 ? "current" : "legacy";
}

int resident(StartOptions opts) {
  if (opts.dataDir.empty()) opts.dataDir = defaultDataDir().string();
  auto m = manager::Manager::newManager(opts.dataDir);
  manager::Settings s = m->settings();
  shell::setLang(s.Language);
  // With no "--port", or with "--port 0", s.Port is used. With "--port 8000", port 8000 is used.
  int port = opts.port != 0 ? opts.port : s.Port;
  std::string address = fmt::format("http://127.0.0.1:{}/", port);

  // Signals are taken by the main task alone: every task started from here inherits the mask.
  sigset_t signals;
  // The mask must be set before any task starts, because threads inherit it. SIGINT, SIGTERM and
  // SIGHUP then stay pending for sigtimedwait below instead of ending the process.
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  control::Server server(*m, port);
  server.openUI = shell::openUI;
  bool bound = server.bind();
  // After an update the old process may still hold the port. Up to 40 retries 250 ms apart wait
  // about 10 s for it to go.
  for (int retry = 0; !bound && opts.updated && retry < 40; ++retry) {
    std::this_thread::sleep_for(250ms);
    bound = server.bind();
  }
  if (!bound) {
    std::string who = whoListens(address);
    // fatal does not return, so each of these branches ends here.
    if (who == "legacy") fatal(shell::T("fatal.legacy", port));
    if (who == "current") {
      shell::openUI(address, s.AppWindow);
      return 0;
    }
    fatal(shell::T("fatal.port", port));
  }

  // Both tasks capture server and m by reference and are joined before those go out of scope.
  std::jthread serving([&] { server.serve(); });
  std::jthread looping([&] { m->loop(); });
  // The update check and the clean-up after an update start here.

  fmt::print("{} {} — interface : {}\nCtrl+C : quit\n", kProductName, kVersion, address);
  std::fflush(stdout);
  if (!opts.noBrowser && s.OpenBrowser) shell::openUI(address, s.AppWindow);

  // A 100 ms wait per turn, so a quit requested through the interface is seen within that time
  // even when no signal arrives.
  timespec tick{0, 100'000'000};
  while (!m->quit.closed()) {
    if (sigtimedwait(&signals, nullptr, &tick) > 0) break;
  }

  // Downloads stop and settings are saved first. Closing quit and then the server lets both tasks
  // leave their loops before the joins.
  m->shutdown();
  m->saveSettings();
  m->quit.close();
  server.close();
  serving.join();
  looping.join();
  return 0;
}

}  // namespace qx::app
