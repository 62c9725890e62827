/*
 * Wraps nlohmann's ordered_json so that parsing and dumping report problems as values instead of
 * throwing, and adds a hand-written string escaper and a byte-order-mark skipper. parseJSON parses
 * with exceptions off and maps a discarded result to a protocol error. dumpJSON and
 * appendJSONString both put U+FFFD in place of invalid UTF-8.
 */
#include "base/json.hpp"

namespace qx {

Result<Json> parseJSON(std::string_view text) {
  // With exceptions disabled, a parse error gives a discarded value instead of throwing; the null
  // callback filters nothing out.
  Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return fail(ErrorKind::protocol, "invalid JSON");
  return value;
}

std::string dumpJSON(const Json& value, int indent) {
  // The replace handler writes U+FFFD for invalid UTF-8 instead of throwing; false leaves
  // non-ASCII characters unescaped.
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

void appendJSONString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    // Printable ASCII other than quote and backslash, DEL included, is copied byte for byte.
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
      }
      ++i;
      continue;
    }
    // A multi-byte character: copied when it is valid UTF-8, else replaced.
    std::size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    // n is the length announced by the lead byte: F0–F4 four, E0–EF three, C2–DF two; C0, C1,
    // F5–FF and stray continuation bytes get 0 and are replaced, as is a sequence cut off by the
    // end of the text.
    bool ok = n != 0 && i + n <= text.size();
    for (std::size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    // Rejects overlong three-byte forms (E0 then below A0) and UTF-16 surrogates (ED then above
    // 9F).
    if (ok && n == 3) {
      auto c1 = static_cast<unsigned char>(text[i + 1]);
      ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 > 0x9F);
    }
    // Rejects overlong four-byte forms (F0 then below 90) and code points past U+10FFFF (F4 then
    // above 8F).
    if (ok && n == 4) {
      auto c1 = static_cast<unsigned char>(text[i + 1]);
      ok = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 > 0x8F);
    }
    if (ok) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      // Only the lead byte is consumed, so the following bytes are examined again on their own; C3
      // then 41 gives U+FFFD then "A".
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  out += '"';
}

std::string_view skipBOM(std::string_view text) {
  // A text made only of the mark becomes empty.
  if (text.size() > 2 && text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

}  // namespace qx
