/*
 * Parses header values such as Content-Type and Content-Disposition into a lower-cased type and a
 * map of lower-cased parameter names. parseMediaType checks that the part before the first ";" is
 * a token or token/token, then walks the name=value pairs with consumeToken and consumeValue.
 * Names containing "*" are set aside by their base name. They are then decoded through
 * decodeExtended and the path unescaper, and the result overwrites any plain parameter of that
 * base.
 */
#include "base/media_type.hpp"

#include <algorithm>
#include <vector>

#include "base/text.hpp"
#include "base/url.hpp"

namespace qx {

namespace {

bool isTSpecial(char c) {
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos;
}

// Visible ASCII without the separators; space, controls, DEL and bytes from 0x80 up end a token.
bool isTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !isTSpecial(c);
}

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// Advances s past the longest run of token characters and returns that run, which is empty when s
// does not start with one.
std::string_view consumeToken(std::string_view& s) {
  std::size_t i = 0;
  while (i < s.size() && isTokenChar(s[i])) ++i;
  auto tok = s.substr(0, i);
  s.remove_prefix(i);
  return tok;
}

// A token or a quoted string. A backslash escapes only a special character, so a Windows path
// sent without escaping keeps its backslashes.
std::optional<std::string> consumeValue(std::string_view& s) {
  if (s.empty()) return std::nullopt;
  if (s.front() != '"') {
    auto tok = consumeToken(s);
    if (tok.empty()) return std::nullopt;
    return std::string(tok);
  }
  std::string out;
  // Starts at 1 to skip the opening quote; at the closing quote s is moved past it so the caller
  // goes on after the value.
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    // So \" gives a quote, while C:\dir keeps its backslash because d is not special.
    if (c == '\\' && i + 1 < s.size() && isTSpecial(s[i + 1])) {
      out += s[++i];
    } else if (c == '\r' || c == '\n') {
      return std::nullopt;
    } else {
      out += c;
    }
  }
  return std::nullopt;  // no closing quote
}

// "charset'language'percent-encoded": UTF-8, US-ASCII and ISO-8859-1 are understood.
std::optional<std::string> decodeExtended(std::string_view v) {
  auto q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  auto q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = asciiLower(v.substr(0, q1));
  auto raw = unescapePath(v.substr(q2 + 1));
  if (!raw) return std::nullopt;
  // For these charsets the unescaped bytes are returned as they are.
  if (charset == "utf-8" || charset == "us-ascii") return raw;
  if (charset == "iso-8859-1" || charset == "latin1") {
    std::string out;
    for (unsigned char c : *raw) {
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else {
        // Each byte from 0x80 up becomes two UTF-8 bytes: 0xE9 gives 0xC3 0xA9.
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    return out;
  }
  // Any other charset, an empty one included, leaves the parameter undecoded, and the plain value,
  // if any, stays.
  return std::nullopt;
}

}  // namespace

std::optional<MediaType> parseMediaType(std::string_view text) {
  MediaType mt;
  auto semi = text.find(';');
  std::string_view head = text.substr(0, semi);
  while (!head.empty() && (head.back() == ' ' || head.back() == '\t')) head.remove_suffix(1);
  head = trimLeft(head);
  {
    std::string_view h = head;
    auto major = consumeToken(h);
    if (major.empty()) return std::nullopt;
    if (!h.empty()) {
      if (h.front() != '/') return std::nullopt;
      h.remove_prefix(1);
      if (consumeToken(h).empty() || !h.empty()) return std::nullopt;
    }
  }
  // The head is lower-cased whole, so "Text/HTML" becomes "text/html"; a bare token such as
  // "attachment" passes too.
  mt.type = asciiLower(head);

  std::map<std::string, std::map<std::string, std::string>> extended;
  // rest keeps its ";" so that the loop sees a separator before each parameter.
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : text.substr(semi);
  for (;;) {
    rest = trimLeft(rest);
    if (rest.empty()) break;
    // Anything after a value other than ";" is a syntax error, e.g. "a=b c".
    if (rest.front() != ';') return std::nullopt;
    rest.remove_prefix(1);
    rest = trimLeft(rest);
    if (rest.empty()) break;  // a trailing ";" is tolerated
    std::string key = asciiLower(consumeToken(rest));
    if (key.empty()) return std::nullopt;
    rest = trimLeft(rest);
    if (rest.empty() || rest.front() != '=') return std::nullopt;
    rest.remove_prefix(1);
    rest = trimLeft(rest);
    auto value = consumeValue(rest);
    if (!value) return std::nullopt;
    auto star = key.find('*');
    // Starred names are grouped by the part before the first "*": filename*, filename*0 and
    // filename*1* all land under filename.
    auto& target = star == std::string::npos ? mt.params : extended[key.substr(0, star)];
    // A repeated name rejects the whole value; starred names are checked within their own group.
    if (target.contains(key)) return std::nullopt;
    target[key] = *value;
  }

  for (const auto& [base, pieces] : extended) {
    // A lone name* piece wins over numbered pieces; when it does not decode, the plain value
    // stays.
    if (auto single = pieces.find(base + "*"); single != pieces.end()) {
      if (auto dec = decodeExtended(single->second)) mt.params[base] = *dec;
      continue;
    }
    std::string joined;
    bool any = false;
    // Pieces are joined from 0 upward and stop at the first missing number, so *0 and *2 without
    // *1 keep only *0. Only *0* carries the charset prefix; later starred pieces are only
    // percent-decoded.
    for (int n = 0;; ++n) {
      std::string simple = base + "*" + std::to_string(n);
      if (auto p = pieces.find(simple); p != pieces.end()) {
        joined += p->second;
      } else if (auto e = pieces.find(simple + "*"); e != pieces.end()) {
        if (n == 0) {
          auto dec = decodeExtended(e->second);
          // A piece that fails to decode ends the join. Earlier pieces still form the value, and
          // when *0 itself fails the plain value is left alone.
          if (!dec) break;
          joined += *dec;
        } else {
          auto raw = unescapePath(e->second);
          if (!raw) break;
          joined += *raw;
        }
      } else {
        break;
      }
      any = true;
    }
    // Overwrites the plain parameter of that name, so the extended form takes precedence.
    if (any) mt.params[base] = joined;
  }
  return mt;
}

}  // namespace qx
