#pragma once
// The desktop around the program: opening files, folders and links with the user's programs.
// Every opening starts its program detached, passes the path as one argument (never through a
// shell) and reports nothing on failure.

#include <filesystem>
#include <string>
#include <vector>

namespace qx::shell {

// Opens a file or folder with the program the desktop associates with it.
void openPath(const std::filesystem::path& path);
// Shows the file selected in the file manager when it can, else opens its folder.
void revealPath(const std::filesystem::path& path);
// Opens a web address in the user's default browser.
void openURL(const std::string& url);

// Starts a program with its arguments, detached from this process; false when it cannot start.
bool startDetached(const std::string& program, const std::vector<std::string>& args);

// Whether a graphical session is there to show windows on.
bool hasDisplay();
// A message box titled "Quillax" (zenity or kdialog on a display, else the text on standard
// error). `question` asks Yes/No. Answers 1 for OK or Yes, 0 otherwise or when it cannot be shown.
int messageBox(const std::string& text, bool question = false);
// An error message box; the answer is ignored.
void showError(const std::string& text);

// The browsers that can open the interface as an application window, in order of preference,
// found on the PATH: Chromium, Google Chrome, Microsoft Edge.
std::vector<std::string> appBrowsers();
// Opens the address as an application window; false when no browser could be started.
bool openAppWindow(const std::string& url);
// Opens the interface: as an application window when asked and possible, else in the browser.
void openUI(const std::string& url, bool appWindow);

}  // namespace qx::shell
