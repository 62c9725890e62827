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

}  // namespace qx::shell
