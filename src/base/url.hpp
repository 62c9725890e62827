#pragma once
// Web addresses: parsing, the parts the program needs, and percent-decoding.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace qx {

struct URL {
  std::string scheme;  // lower case
  std::string host;    // lower case, without brackets for IPv6
  int port = 0;        // 0 when the address names none
  std::string path;    // as written (still percent-encoded); may be empty
  std::string query;   // without "?"
};

// Parses an absolute address with a scheme and, for http and https, a host.
Result<URL> parseURL(std::string_view text);

// The lower-cased host name of a link, without port; empty when the link does not parse.
std::string hostOf(std::string_view address);

// The last element of a slash-separated path: trailing slashes ignored, "." for an empty path,
// "/" for a path of slashes only.
std::string pathBase(std::string_view path);

// Decodes the percent escapes of one path segment; nothing when an escape is malformed.
std::optional<std::string> unescapePath(std::string_view text);

// Percent-encodes everything but unreserved characters, for a query value.
std::string escapeQuery(std::string_view text);

}  // namespace qx
