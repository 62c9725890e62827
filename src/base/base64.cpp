/*
 * Encodes and decodes standard Base64 with '=' padding. A 256-entry reverse table, built at
 * compile time from the alphabet, maps each byte to its 6-bit value or to -1. Encoding packs three
 * bytes into 24 bits and emits four characters. Decoding works four characters at a time and
 * rejects a bad length, unknown characters, misplaced padding and nonzero unused bits.
 */
#include "base/base64.hpp"

#include <array>

namespace qx {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte outside the alphabet, '=' included, maps to -1.
constexpr std::array<int, 256> decodeTable() {
  std::array<int, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr auto kDecode = decodeTable();
}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out;
  // Four output characters for each started group of three bytes: 4 input bytes reserve (4+2)/3*4
  // = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // "Man" is 0x4D 0x61 0x6E, so v = 0x4D616E. The four 6-bit groups are 19, 22, 5 and 46, which
  // give "TWFu".
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte gives two characters and "==", and two give three characters and "=". For
  // example "M" (0x4D) gives 19 and 16, so "TQ==".
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  // Empty text passes this check, skips the loop and decodes to an empty string.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    std::array<int, 4> v{};
    for (int k = 0; k < 4; ++k) {
      char c = text[i + static_cast<std::size_t>(k)];
      // '=' is taken as padding only in the last group at positions 2 or 3. Anywhere else it
      // reaches the table, maps to -1 and is rejected. In "A=B=", the 'B' after the padding is
      // rejected.
      if (c == '=' && last && k >= 2) {
        ++pad;
        v[static_cast<std::size_t>(k)] = 0;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      int d = kDecode[static_cast<unsigned char>(c)];
      if (d < 0) return std::nullopt;
      v[static_cast<std::size_t>(k)] = d;
    }
    // The four 6-bit values rebuild 24 bits. Padded positions count as 0 and emit one fewer byte
    // each.
    unsigned n = (static_cast<unsigned>(v[0]) << 18) | (static_cast<unsigned>(v[1]) << 12) |
                 (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>((n >> 8) & 255);
    // For example "TQ==" gives n = 0x4D0000 and decodes to "M". "TR==" sets bit 12 and is rejected
    // by the check below.
    if (pad < 1) out += static_cast<char>(n & 255);
    // Unused bits of the last character must be zero in canonical Base64.
    if ((pad == 1 && (n & 255) != 0) || (pad == 2 && (n & 0xFFFF) != 0)) return std::nullopt;
  }
  return out;
}

}  // namespace qx
