/*
 * Keeps the current language and a cache of parsed dictionaries in one process-wide State guarded
 * by a shared_mutex. Readers take it shared, and writers take it exclusively. setLang chooses the
 * language once, and translate then looks keys up in the cached dictionary for that language.
 * Dictionaries come from embedded JSON files and are parsed on first use.
 */
#include "shell/i18n.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "base/embedded.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "base/product.hpp"

namespace qx::shell {

namespace {

struct State {
  std::shared_mutex mu;
  // Stays "fr" until setLang runs.
  std::string current = "fr";
  std::unordered_map<std::string, std::shared_ptr<const Dictionary>> cache;
};

State& state() {
  static State s;
  return s;
}

// A code with no embedded file gives an empty view.
std::string_view dictionaryBytes(std::string_view code, std::string& pathBuf) {
  pathBuf = "web/i18n/";
  pathBuf.append(code).append(".json");
  auto bytes = embedded::file(pathBuf);
  return bytes ? *bytes : std::string_view();
}

}  // namespace

// Trims blanks, cuts at the first of "-_.@:", lowercases, and accepts only codes listed in
// kLanguages. For example, "  en_US.UTF-8" becomes "en" if "en" is listed, and anything else gives
// an empty string.
std::string matchLang(std::string_view text) {
  auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && isSpace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && isSpace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  std::string s(text.substr(0, text.find_first_of("-_.@:")));
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (auto code : kLanguages)
    if (s == code) return s;
  return {};
}

void setLang(std::string_view text) {
  std::string code = matchLang(text);
  // Falls back from the given text to the OS locale, then to "en".
  if (code.empty()) code = matchLang(osLocale());
  if (code.empty()) code = "en";
  std::unique_lock lock(state().mu);
  state().current = std::move(code);
}

// Any failure, such as a missing file, bad JSON or a missing or non-string "language", gives an
// empty string.
std::string savedLang() {
  auto content = readFile(defaultDataDir() / kSettingsFileName);
  if (!content) return {};
  auto doc = parseJSON(skipBOM(*content));
  if (!doc || !doc->is_object()) return {};
  auto it = doc->find("language");
  if (it == doc->end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string currentLang() {
  std::shared_lock lock(state().mu);
  return state().current;
}

// On a miss the dictionary is built outside the lock, so two threads may build the same one; the
// later store replaces the earlier. An unknown code caches an empty dictionary, and non-string
// values are skipped.
std::shared_ptr<const Dictionary> dict(std::string_view code) {
  {
    std::shared_lock lock(state().mu);
    if (auto it = state().cache.find(std::string(code)); it != state().cache.end()) return it->second;
  }
  auto d = std::make_shared<Dictionary>();
  std::string path;
  if (auto parsed = parseJSON(dictionaryBytes(code, path)); parsed && parsed->is_object()) {
    for (const auto& [k, v] : parsed->items())
      if (v.is_string()) d->emplace(k, v.get<std::string>());
  }
  std::unique_lock lock(state().mu);
  state().cache[std::string(code)] = d;
  return d;
}

std::string osLocale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

std::string langScript() {
  std::string code = currentLang();
  std::string path;
  std::string_view bytes = dictionaryBytes(code, path);
  // The embedded bytes are inserted unparsed. A missing dictionary becomes "{}".
  if (bytes.empty()) bytes = "{}";
  std::string out = "window.QLX_LANG=";
  out += dumpJSON(Json(code));
  out += ";window.QLX_DICT=";
  out += bytes;
  out += ";";
  return out;
}

namespace detail {

// A missing key yields the key itself. Each "{i}" is then replaced by args[i] in turn: "{0} de
// {1}" with ("a", "b") gives "a de b".
std::string translate(std::string_view key, std::span<const std::string> args) {
  auto d = dict(currentLang());
  std::string text;
  if (auto it = d->find(std::string(key)); it != d->end())
    text = it->second;
  else
    text = key;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string mark = "{" + std::to_string(i) + "}";
    std::string next;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(mark, from)) != std::string::npos; from = at + mark.size()) {
      next.append(text, from, at - from);
      next += args[i];
    }
    // from stays 0 only when the mark was not found, and the text is then left as it is.
    if (from == 0) continue;
    next.append(text, from);
    text = std::move(next);
  }
  return text;
}

}  // namespace detail

}  // namespace qx::shell
