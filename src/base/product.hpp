#pragma once
// Names and numbers that identify the program.

#include <string_view>

namespace qx {

inline constexpr std::string_view kProductName = "Quillax";
inline constexpr std::string_view kVersion = "2.7.0";
// User agent of the program's own requests (trackers, release checks, update packages).
inline constexpr std::string_view kOwnUserAgent = "Quillax/2.7.0";
// The settings file inside the data directory.
inline constexpr std::string_view kSettingsFileName = "reglages.json";
// The file the headless mode writes its result line to, in the destination folder.
inline constexpr std::string_view kResultFileName = "quillax-result.txt";

}  // namespace qx
