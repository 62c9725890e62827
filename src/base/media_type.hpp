#pragma once
// Header values of the form "type; name=value; …" (Content-Type, Content-Disposition).

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qx {

struct MediaType {
  std::string type;                           // lower case
  std::map<std::string, std::string> params;  // lower-case names
};

// Parses the value. Extended parameters ("filename*=UTF-8''%E2%82%AC.txt") and their numbered
// continuations are decoded into the plain name and take precedence over it. Nothing on a syntax
// error or a repeated parameter.
std::optional<MediaType> parseMediaType(std::string_view text);

}  // namespace qx
