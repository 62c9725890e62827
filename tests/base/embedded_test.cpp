/*
 * Checks that every embedded file matches its source file byte for byte and that file() returns
 * the same storage as files() lists, compared by pointer. The list is sorted by path; unknown
 * paths, directories and the empty path are not found.
 */
#include "base/embedded.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace qx {
namespace {

std::string onDisk(const std::string& rel) {
  std::ifstream in(std::string(QX_SOURCE_DIR) + "/" + rel, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Embedded, EveryFileMatchesItsSourceByteForByte) {
  auto all = embedded::files();
  ASSERT_FALSE(all.empty());
  for (const auto& f : all) {
    EXPECT_EQ(f.data, onDisk(std::string(f.path))) << f.path;
    auto found = embedded::file(f.path);
    ASSERT_TRUE(found.has_value()) << f.path;
    EXPECT_EQ(found->data(), f.data.data());
  }
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](auto& a, auto& b) { return a.path < b.path; }));
}

TEST(Embedded, DictionariesAreThereAndUnknownPathsAreNot) {
  EXPECT_TRUE(embedded::file("web/i18n/en.json").has_value());
  EXPECT_TRUE(embedded::file("web/i18n/ar.json").has_value());
  EXPECT_FALSE(embedded::file("web/i18n/xx.json").has_value());
  EXPECT_FALSE(embedded::file("web/i18n").has_value());
  EXPECT_FALSE(embedded::file("").has_value());
}

}  // namespace
}  // namespace qx
