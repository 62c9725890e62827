#pragma once
// Standard Base64 (RFC 4648, with "=" padding).

#include <optional>
#include <string>
#include <string_view>

namespace qx {

std::string base64Encode(std::string_view bytes);
// Nothing when the text is not valid padded standard Base64.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace qx
