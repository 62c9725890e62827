#pragma once
// JSON reading and writing without exceptions. Object members keep the order they were set in.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace qx {

using Json = nlohmann::ordered_json;

// Parses a whole document; anything after it but white space is an error.
Result<Json> parseJSON(std::string_view text);

// Serialises a value: compact when indent < 0, else with that many spaces per level. Text that is
// not valid UTF-8 is written with U+FFFD in place of the bad bytes instead of failing.
std::string dumpJSON(const Json& value, int indent = -1);

// Appends `text` as a JSON string literal, as dumpJSON would write it (bytes that are not UTF-8
// become U+FFFD). For answers built by hand where speed matters.
void appendJSONString(std::string& out, std::string_view text);

// Drops a leading UTF-8 byte-order mark (EF BB BF) when the text is longer than two bytes.
std::string_view skipBOM(std::string_view text);

}  // namespace qx
