/*
 * Wraps the curl URL parser to split an address into a lower-cased scheme and host, a port, the
 * raw path and the query. It also adds small path and query text helpers that work on plain
 * strings. Curl handles and the strings curl returns are held by unique_ptrs with custom deleters,
 * so each is released on every return path.
 */
#include "base/url.hpp"

#include <curl/curl.h>

#include <memory>

#include "base/text.hpp"

namespace qx {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

// Returns an empty string both when the part is absent and when curl fails. The std::string result
// is built from out before hold frees curl's buffer.
std::string part(CURLU* u, CURLUPart what, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, what, &out, flags) != CURLUE_OK || out == nullptr) return {};
  std::unique_ptr<char, CurlFree> hold(out);
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<URL> parseURL(std::string_view text) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return fail(ErrorKind::failed, "out of memory");
  std::string s(text);
  // Keep the path as written and refuse addresses without a scheme.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
  if (rc != CURLUE_OK) return fail(ErrorKind::invalid, std::string("invalid address: ") + curl_url_strerror(rc));
  URL out;
  out.scheme = asciiLower(part(u.get(), CURLUPART_SCHEME));
  out.host = asciiLower(part(u.get(), CURLUPART_HOST));
  // Strips the brackets curl keeps around an IPv6 literal, so "[::1]" becomes "::1".
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']')
    out.host = out.host.substr(1, out.host.size() - 2);
  if (auto p = part(u.get(), CURLUPART_PORT); !p.empty()) out.port = std::stoi(p);
  out.path = part(u.get(), CURLUPART_PATH);
  out.query = part(u.get(), CURLUPART_QUERY);
  // Only the web schemes require a host. Other schemes may parse without one.
  if ((out.scheme == "http" || out.scheme == "https") && out.host.empty())
    return fail(ErrorKind::invalid, "invalid address: no host");
  return out;
}

std::string hostOf(std::string_view address) {
  auto u = parseURL(address);
  return u ? u->host : std::string();
}

std::string pathBase(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  auto slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::optional<std::string> unescapePath(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // An escape needs two characters after the percent sign, so "%4" or a trailing "%" makes the
    // whole segment fail.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Example: "%2F" gives '/', so a decoded segment may contain characters that were escaped.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string escapeQuery(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Reads each byte as unsigned char so values above 127 index the hex table correctly. For
  // example, 0xC3 becomes "%C3".
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace qx
