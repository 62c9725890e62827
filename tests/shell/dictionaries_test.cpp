// The nine dictionaries must stay in step with the English one.

#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "base/embedded.hpp"
#include "base/json.hpp"
#include "shell/i18n.hpp"

namespace qx::shell {
namespace {

// Returns the entries of the embedded web/i18n/<code>.json in the order items() yields them. A
// missing or unparsable file gives an empty list after a failed expectation. A non-string value is
// kept as an empty string, so indices still line up with the file's keys.
std::vector<std::pair<std::string, std::string>> load(std::string_view code) {
  auto bytes = embedded::file("web/i18n/" + std::string(code) + ".json");
  EXPECT_TRUE(bytes.has_value()) << code;
  if (!bytes) return {};
  auto doc = parseJSON(*bytes);
  EXPECT_TRUE(doc.has_value() && doc->is_object()) << code << ": not a JSON object";
  std::vector<std::pair<std::string, std::string>> out;
  if (!doc) return out;
  for (const auto& [k, v] : doc->items()) {
    EXPECT_TRUE(v.is_string()) << code << ": " << k;
    out.emplace_back(k, v.is_string() ? v.get<std::string>() : "");
  }
  return out;
}

// Every "{n}" with its number of occurrences.
std::map<std::string, int> placeholders(const std::string& text) {
  // Counts are compared, not positions: "{0} of {1}" and "{1} of {0}" give the same map, so a
  // translation may reorder placeholders but must use each one as often as English does.
  static const std::regex re(R"(\{[0-9]+\})");
  std::map<std::string, int> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
    ++out[it->str()];
  return out;
}

// Unlike placeholders, tags keep their order, so "<b>x</b>" and "</b>x<b>" differ; only lower-case
// tag names without attributes match the pattern.
std::vector<std::string> tags(const std::string& text) {
  static const std::regex re(R"(</?[a-z]+>)");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
    out.push_back(it->str());
  return out;
}

TEST(Dictionaries, SameKeysOrderAndPlaceholdersAsEnglish) {
  auto en = load("en");
  // The count is pinned, so adding or dropping a key, even in every dictionary at once, also means
  // updating this number.
  ASSERT_EQ(en.size(), 236u);
  for (auto code : kLanguages) {
    auto d = load(code);
    ASSERT_EQ(d.size(), en.size()) << code;
    for (std::size_t i = 0; i < en.size(); ++i) {
      // ASSERT stops at the first misplaced key, because every later index would then compare
      // unrelated entries.
      ASSERT_EQ(d[i].first, en[i].first) << code << ": key " << i << " out of order";
      EXPECT_EQ(placeholders(d[i].second), placeholders(en[i].second)) << code << ": " << d[i].first;
      EXPECT_FALSE(d[i].second.empty()) << code << ": " << d[i].first << " is empty";
      // Markup is compared only for the ext.step texts.
      if (d[i].first.starts_with("ext.step")) {
        EXPECT_EQ(tags(d[i].second), tags(en[i].second)) << code << ": " << d[i].first;
      }
    }
  }
}

TEST(Dictionaries, NumberFormatsPerLanguage) {
  const std::map<std::string, std::pair<std::string, std::string>> want = {
      {"fr", {"o,Ko,Mo,Go,To", ","}}, {"en", {"B,KB,MB,GB,TB", "."}}, {"ar", {"B,KB,MB,GB,TB", "."}},
      {"zh", {"B,KB,MB,GB,TB", "."}}, {"de", {"B,KB,MB,GB,TB", ","}}, {"es", {"B,KB,MB,GB,TB", ","}},
      {"it", {"B,KB,MB,GB,TB", ","}}, {"pt", {"B,KB,MB,GB,TB", ","}}, {"ru", {"Б,КБ,МБ,ГБ,ТБ", ","}},
  };
  for (auto code : kLanguages) {
    auto d = load(code);
    // The guard keeps d[0] and d[1] in bounds; want.at throws, failing the test, for a language
    // code absent from the table.
    ASSERT_GE(d.size(), 2u);
    EXPECT_EQ(d[0], (std::pair<std::string, std::string>("units", want.at(std::string(code)).first))) << code;
    EXPECT_EQ(d[1], (std::pair<std::string, std::string>("decimal", want.at(std::string(code)).second))) << code;
  }
}

TEST(Dictionaries, CategoryNamesCanBeFolderNames) {
  for (auto code : kLanguages)
    for (const auto& [k, v] : load(code))
      if (k.starts_with("cat.")) {
        // Characters rejected in file names on common file systems are refused, as are the two
        // names that denote the current and parent folder.
        EXPECT_EQ(v.find_first_of("/\\:*?\"<>|"), std::string::npos) << code << ": " << k << " = " << v;
        EXPECT_NE(v, ".");
        EXPECT_NE(v, "..");
      }
}

}  // namespace
}  // namespace qx::shell
