#pragma once
// The nine languages of the program: the current language, the embedded dictionaries and the
// lookup of texts with numbered placeholders.

#include <array>
#include <concepts>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include <fmt/core.h>

#include "base/error.hpp"

namespace qx::shell {

inline constexpr std::array<std::string_view, 9> kLanguages = {"fr", "en", "es", "pt", "de", "it", "ru", "zh", "ar"};

using Dictionary = std::unordered_map<std::string, std::string>;

// The supported code a language or locale name stands for ("PT_br" → "pt"), or empty.
std::string matchLang(std::string_view text);
// Makes the language of `text` current; falls back to the system's locale, then to English.
void setLang(std::string_view text);
// The language saved in the settings file of the default data directory, or empty.
std::string savedLang();
std::string currentLang();
// That language's dictionary, loaded once; empty when the language has no file.
std::shared_ptr<const Dictionary> dict(std::string_view code);
// The user's locale name from the environment (LC_ALL, LC_MESSAGES, LANG), or empty.
std::string osLocale();
// The body of the "/lang.js" script: the current code and its dictionary for the page.
std::string langScript();

namespace detail {
std::string translate(std::string_view key, std::span<const std::string> args);

inline std::string argText(std::string_view s) {
  return std::string(s);
}
inline std::string argText(const char* s) {
  return std::string(s);
}
inline std::string argText(const std::string& s) {
  return s;
}
inline std::string argText(const Error& e) {
  return e.text();
}
template <class N>
requires std::is_arithmetic_v<N> std::string argText(N n) {
  return fmt::format("{}", n);
}
}  // namespace detail

// The text of `key` in the current language (the key itself when no dictionary has it), with
// "{0}", "{1}"… replaced by the arguments in turn.
template <class... Args>
std::string T(std::string_view key, const Args&... args) {
  const std::array<std::string, sizeof...(Args)> texts{detail::argText(args)...};
  return detail::translate(key, texts);
}

}  // namespace qx::shell
