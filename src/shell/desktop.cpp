/*
 * Runs the desktop's external programs through posix_spawnp with argument vectors. startDetached
 * serves fire-and-forget openings: the child gets its own session, standard streams on /dev/null,
 * and a background thread that reaps it. runAndWait serves calls whose exit status decides what
 * happens next, such as the file-manager query and the dialog tools. onPath locates dialog tools
 * and browsers on PATH, and each dialog falls back from one tool to the next, then to standard
 * error.
 */
#include "shell/desktop.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <thread>

// Passed to every child so it inherits this process's environment, including the display
// variables.
extern char** environ;

namespace qx::shell {

namespace {
int runAndWait(const std::string& program, const std::vector<std::string>& args);
}  // namespace

bool startDetached(const std::string& program, const std::vector<std::string>& args) {
  // argv[0] is the program, then the arguments, then the null terminator posix_spawn requires. The
  // strings must stay alive until the spawn returns.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own: the program outlives us and never gets our terminal's signals.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawnp searches PATH and returns an error number, not errno.
  int rc = posix_spawnp(&pid, program.c_str(), &files, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return false;
  // Reap it in the background so no zombie stays.
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  return true;
}

void openPath(const std::filesystem::path& path) {
  startDetached("xdg-open", {path.string()});
}

void openURL(const std::string& url) {
  startDetached("xdg-open", {url});
}

// Percent-encodes every byte except letters, digits and "/-_.~". For example, a space (0x20) gives
// kHex[2], kHex[0], that is "%20".
void revealPath(const std::filesystem::path& path) {
  // The freedesktop file-manager interface selects the file; without a file manager answering on
  // the session bus, the folder opens instead. Asked on a task of its own: it may take a moment.
  std::string uri = "file://";
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : path.string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    }
  }
  std::thread([uri, folder = path.parent_path()] {
    int rc = runAndWait("dbus-send", {"--session", "--print-reply", "--reply-timeout=3000",
                                      "--dest=org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                      "org.freedesktop.FileManager1.ShowItems", "array:string:" + uri, "string:"});
    // Any non-zero result, including -1 when dbus-send cannot run, falls back to opening the
    // parent folder.
    if (rc != 0) openPath(folder);
  }).detach();
}

namespace {

// Splits PATH on ':', skips empty entries, and returns the first executable candidate, or an empty
// string.
std::string onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return {};
  std::string_view rest(path);
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    // After the last entry, rest becomes empty, which ends the loop.
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Runs a program and waits for it; its exit status, or -1 when it could not run.
int runAndWait(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  // Standard input is inherited. Only output and errors are silenced.
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &files, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  if (rc != 0) return -1;
  int status = 0;
  // A child ended by a signal also gives -1, the same as one that could not run.
  if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace

bool hasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"})
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return true;
  return false;
}

int messageBox(const std::string& text, bool question) {
  if (hasDisplay()) {
    // A result of 0 or more means the tool ran: exit 0 gives 1, and any other exit, such as No or
    // a closed window, gives 0. A tool that cannot run passes to the next one.
    if (auto zenity = onPath("zenity"); !zenity.empty()) {
      int rc =
          runAndWait(zenity, {question ? "--question" : "--info", "--title=Quillax", "--no-markup", "--text=" + text});
      if (rc >= 0) return rc == 0 ? 1 : 0;
    }
    if (auto kdialog = onPath("kdialog"); !kdialog.empty()) {
      int rc = runAndWait(kdialog, {"--title", "Quillax", question ? "--yesno" : "--msgbox", text});
      if (rc >= 0) return rc == 0 ? 1 : 0;
    }
  }
  std::fprintf(stderr, "%s\n", text.c_str());
  return 0;
}

void showError(const std::string& text) {
  if (hasDisplay()) {
    if (auto zenity = onPath("zenity"); !zenity.empty()) {
      if (runAndWait(zenity, {"--error", "--title=Quillax", "--no-markup", "--text=" + text}) >= 0) return;
    }
    if (auto kdialog = onPath("kdialog"); !kdialog.empty()) {
      if (runAndWait(kdialog, {"--title", "Quillax", "--error", text}) >= 0) return;
    }
  }
  std::fprintf(stderr, "%s\n", text.c_str());
}

std::vector<std::string> appBrowsers() {
  std::vector<std::string> out;
  for (const char* name : {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable", "microsoft-edge",
                           "microsoft-edge-stable"})
    if (auto p = onPath(name); !p.empty()) out.push_back(p);
  return out;
}

bool openAppWindow(const std::string& url) {
  for (const auto& browser : appBrowsers())
    if (startDetached(browser, {"--app=" + url, "--window-size=1280,820"})) return true;
  return false;
}

void openUI(const std::string& url, bool appWindow) {
  if (appWindow && openAppWindow(url)) return;
  openURL(url);
}

}  // namespace qx::shell
