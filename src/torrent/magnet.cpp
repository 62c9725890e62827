/*
 * Parses magnet links into a MagnetLink and recognises torrent links by their scheme or their
 * address path. parseMagnet trims the text and checks the magnet scheme, then drops any fragment.
 * It walks the '&'-separated query, unescaping each key and value. From an xt of the urn:btih form
 * it decodes a v1 info-hash with parseInfoHash, which takes 40 hexadecimal digits or 32 base32
 * characters. hexOf writes a hash back as 40 lowercase digits, and torrentCachePath uses those
 * digits to name the metadata cache file.
 */
#include "torrent/magnet.hpp"

#include "base/text.hpp"
#include "base/url.hpp"
#include "shell/i18n.hpp"

namespace qx::torrent {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One query component: "+" is a space, percent escapes decoded; nothing when malformed.
std::optional<std::string> unescapeQuery(std::string_view s) {
  // '+' is turned into a space before unescaping, so an escaped %2B still comes out as a literal
  // '+'.
  std::string plus(s);
  for (auto& c : plus)
    if (c == '+') c = ' ';
  return unescapePath(plus);
}

}  // namespace

bool parseInfoHash(std::string_view text, InfoHash& out) {
  // Two hex digits per byte, in either case: "0a" gives 0 * 16 + 10 = 10.
  if (text.size() == 40) {
    InfoHash h{};
    for (std::size_t i = 0; i < 20; ++i) {
      int hi = hexValue(text[2 * i]), lo = hexValue(text[2 * i + 1]);
      if (hi < 0 || lo < 0) return false;
      h[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    out = h;
    return true;
  }
  // Each base32 character adds 5 bits to acc, and a byte is taken whenever 8 or more are pending;
  // 32 characters carry 160 bits, exactly 20 bytes. For example, 8 characters make 40 bits, which
  // yield 5 bytes with none left over.
  if (text.size() == 32) {
    InfoHash h{};
    std::uint64_t acc = 0;
    int bits = 0;
    std::size_t n = 0;
    for (char c : text) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      // Letters map to 0–25 and the digits 2 to 7 map to 26–31; any other character, padding '='
      // included, rejects the hash.
      int v = c >= 'A' && c <= 'Z' ? c - 'A' : c >= '2' && c <= '7' ? c - '2' + 26 : -1;
      if (v < 0) return false;
      acc = (acc << 5) | static_cast<std::uint64_t>(v);
      bits += 5;
      if (bits >= 8) {
        bits -= 8;
        h[n++] = static_cast<std::uint8_t>(acc >> bits);
      }
    }
    if (n != 20) return false;
    out = h;
    return true;
  }
  return false;
}

Result<MagnetLink> parseMagnet(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  // Every malformed link gets the same translated message, looked up under tor.e.link.
  auto bad = [] { return fail(ErrorKind::invalid, shell::T("tor.e.link")); };
  auto colon = text.find(':');
  // The scheme is compared without regard to case, so "MAGNET:?…" is accepted.
  if (colon == std::string_view::npos || asciiLower(text.substr(0, colon)) != "magnet") return bad();
  std::string_view rest = text.substr(colon + 1);
  if (auto hashMark = rest.find('#'); hashMark != std::string_view::npos) rest = rest.substr(0, hashMark);
  auto q = rest.find('?');
  // Without '?' there are no parameters, so the loop is skipped and the link is refused for lack
  // of a hash.
  std::string_view query = q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);
  MagnetLink link;
  bool haveName = false, gotHash = false, sawV2 = false;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto key = unescapeQuery(pair.substr(0, eq));
    auto value = unescapeQuery(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // A malformed escape in any pair rejects the whole link, even in a parameter that would
    // otherwise be ignored.
    if (!key || !value) return bad();
    // Only the first dn names the link; later ones are skipped.
    if (*key == "dn" && !haveName) {
      link.name = *value;
      haveName = true;
    } else if (*key == "tr") {
      link.trackers.push_back(*value);
    } else if (*key == "x.pe") {
      link.peers.push_back(*value);
    } else if (*key == "xt") {
      std::string l = asciiLower(*value);
      if (l.starts_with("urn:btih:")) {
        // An unreadable btih hash is skipped, and a later xt may still supply one; when several
        // parse, the last one is kept.
        if (parseInfoHash(std::string_view(*value).substr(9), link.hash)) gotHash = true;
      } else if (l.starts_with("urn:btmh:")) {
        sawV2 = true;
      }
    }
  }
  // A v1 hash wins over any btmh entry; a link with only btmh gets its own message, looked up
  // under tor.e.v2.
  if (gotHash) return link;
  if (sawV2) return fail(ErrorKind::invalid, shell::T("tor.e.v2"));
  return bad();
}

bool isTorrentURL(std::string_view text) {
  auto u = parseURL(text);
  if (!u || (u->scheme != "http" && u->scheme != "https")) return false;
  // The path is compared without regard to case, so "/a/FILE.TORRENT" counts.
  return asciiLower(u->path).ends_with(".torrent");
}

bool isTorrentLink(std::string_view text) {
  // The size test requires at least one character after "magnet:", so the bare scheme alone does
  // not count.
  if (text.size() > 7 && asciiLower(text.substr(0, 7)) == "magnet:") return true;
  return isTorrentURL(text);
}

std::string hexOf(const InfoHash& hash) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : hash) {
    // High nibble first, in lowercase, the form parseInfoHash reads back.
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::filesystem::path torrentCachePath(const std::filesystem::path& dataDir, const InfoHash& hash) {
  return dataDir / "torrents" / (hexOf(hash) + ".info");
}

}  // namespace qx::torrent
