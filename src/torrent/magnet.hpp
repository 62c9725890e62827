#pragma once
// Magnet links and the tests that tell a torrent link from other links.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace qx::torrent {

using InfoHash = std::array<std::uint8_t, 20>;

struct MagnetLink {
  InfoHash hash{};
  std::string name;                   // the first "dn", may be empty
  std::vector<std::string> trackers;  // every "tr", in order
  std::vector<std::string> peers;     // every "x.pe", in order
};

// Reads a magnet link with a BitTorrent v1 info-hash (hexadecimal or base32).
Result<MagnetLink> parseMagnet(std::string_view text);
// Decodes a 40-digit hexadecimal or 32-character base32 info-hash.
bool parseInfoHash(std::string_view text, InfoHash& out);
// An http or https address whose path ends in ".torrent".
bool isTorrentURL(std::string_view text);
// A magnet link or a .torrent address.
bool isTorrentLink(std::string_view text);
// The cache file of a torrent's metadata in the data directory.
std::filesystem::path torrentCachePath(const std::filesystem::path& dataDir, const InfoHash& hash);
std::string hexOf(const InfoHash& hash);

}  // namespace qx::torrent
