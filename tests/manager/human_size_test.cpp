/*
 * Checks that humanSize writes -1 as "?", whole bytes below 1024, and larger values in powers of
 * 1024 with three significant digits. Above TB the count keeps growing, for example 2^50 gives
 * "1024 TB". Units and the decimal sign follow the language set by setLang.
 */
#include "manager/human_size.hpp"

#include <gtest/gtest.h>

#include "shell/i18n.hpp"

namespace qx::manager {
namespace {

TEST(HumanSize, English) {
  shell::setLang("en");
  struct Case {
    std::int64_t n;
    const char* want;
  } cases[] = {
      {-1, "?"},
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.00 KB"},
      {15360, "15.0 KB"},
      {150 << 10, "150 KB"},
      {1073741824, "1.00 GB"},
      {std::int64_t{1} << 50, "1024 TB"},
      {std::int64_t{5} << 52, "20480 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(humanSize(c.n), c.want) << c.n;
}

TEST(HumanSize, OtherLanguagesUseTheirUnitsAndDecimalSign) {
  shell::setLang("fr");
  EXPECT_EQ(humanSize(1536), "1,50 Ko");
  EXPECT_EQ(humanSize(12), "12 o");
  shell::setLang("ru");
  EXPECT_EQ(humanSize(3 << 20), "3,00 МБ");
  // Puts the language back so that later tests start in English.
  shell::setLang("en");
}

}  // namespace
}  // namespace qx::manager
