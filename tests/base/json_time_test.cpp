/*
 * Round-trip tests for RFC 3339 time text and for the JSON helpers: strict parsing, replacement of
 * invalid UTF-8, member order, BOM skipping, and hand-written string escaping that matches the
 * library.
 */
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/time.hpp"

using namespace std::chrono;

namespace qx {
namespace {

// Builds a UTC WallTime from calendar fields; nanoseconds are cut to WallTime's precision.
WallTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, long ns = 0) {
  return time_point_cast<WallTime::duration>(sys_days(year(y) / mo / d) + hours(h) + minutes(mi) + seconds(s) +
                                             nanoseconds(ns));
}

// Trailing zeros of the fraction are trimmed, and a whole second has no fraction; each text must
// parse back to the same time.
TEST(RFC3339, FormatsUTCWithTrimmedFraction) {
  struct Case {
    WallTime t;
    const char* text;
  } cases[] = {
      {at(2026, 12, 16, 9, 18, 24), "2026-12-16T09:18:24Z"},
      {at(2026, 12, 16, 9, 18, 24, 500'000'000), "2026-12-16T09:18:24.5Z"},
      {at(2026, 1, 2, 3, 4, 5, 123'456'789), "2026-01-02T03:04:05.123456789Z"},
      {at(2024, 2, 29, 23, 59, 59, 1000), "2024-02-29T23:59:59.000001Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatRFC3339(c.t), c.text);
    auto back = parseRFC3339(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back, c.t) << c.text;
  }
}

// Offsets are folded into UTC (10:18:24+01:00 is 09:18:24Z), lower-case t and z are accepted, and
// digits past nine are dropped.
TEST(RFC3339, ReadsOffsetsAndLowerCase) {
  EXPECT_EQ(parseRFC3339("2026-12-16T10:18:24+01:00").value(), at(2026, 12, 16, 9, 18, 24));
  EXPECT_EQ(parseRFC3339("2026-12-16T04:48:24.25-04:30").value(), at(2026, 12, 16, 9, 18, 24, 250'000'000));
  EXPECT_EQ(parseRFC3339("2026-12-16t09:18:24z").value(), at(2026, 12, 16, 9, 18, 24));
  EXPECT_EQ(parseRFC3339("2026-12-16T09:18:24.1234567891Z").value(), at(2026, 12, 16, 9, 18, 24, 123'456'789));
}

TEST(RFC3339, RejectsMalformedTexts) {
  // Rejected: a missing time or zone, an impossible date or hour, an empty fraction, an offset
  // without a colon, a trailing space, and a non-digit year.
  for (const char* bad :
       {"", "2026-12-16", "2026-12-16T09:18:24", "2026-13-01T00:00:00Z", "2026-02-30T00:00:00Z", "2026-12-16T24:00:00Z",
        "2026-12-16T09:18:24.Z", "2026-12-16T09:18:24+0100", "2026-12-16T09:18:24Z ", "x026-12-16T09:18:24Z"})
    EXPECT_FALSE(parseRFC3339(bad).has_value()) << bad;
}

TEST(Json, ParseRejectsGarbageWithoutThrowing) {
  EXPECT_TRUE(parseJSON(R"({"a":1})").has_value());
  EXPECT_FALSE(parseJSON(R"({"a":1} x)").has_value());
  EXPECT_FALSE(parseJSON(R"({"a":)").has_value());
  EXPECT_FALSE(parseJSON("").has_value());
}

TEST(Json, DumpReplacesInvalidUTF8InsteadOfFailing) {
  Json j{{"name", std::string("a\xff"
                              "b")}};
  // The invalid byte becomes U+FFFD, encoded as EF BF BD.
  EXPECT_EQ(dumpJSON(j),
            "{\"name\":\"a\xEF\xBF\xBD"
            "b\"}");
}

TEST(Json, KeepsMemberOrderAndIndents) {
  Json j = Json::object();
  j["z"] = 1;
  j["a"] = 2;
  EXPECT_EQ(dumpJSON(j), R"({"z":1,"a":2})");
  // Members keep their insertion order, not key order, in both the compact and the indented
  // output.
  EXPECT_EQ(dumpJSON(j, 2), "{\n  \"z\": 1,\n  \"a\": 2\n}");
}

TEST(Json, SkipBOM) {
  EXPECT_EQ(skipBOM("\xEF\xBB\xBF{}"), "{}");
  EXPECT_EQ(skipBOM("{}"), "{}");
  // An incomplete byte order mark is left in place.
  EXPECT_EQ(skipBOM("\xEF\xBB"), "\xEF\xBB");
}

}  // namespace
}  // namespace qx

namespace qx {
namespace {

TEST(Json, HandWrittenStringsMatchTheLibrary) {
  const std::string valid[] = {
      "plain",
      "",
      "quote \" backslash \\ slash /",
      "tab\tnew\nline\rback\bform\f",
      std::string("nul\0x", 5),
      "\x01\x1f\x7f",
      "é 日本 😀",
  };
  for (const auto& c : valid) {
    std::string mine;
    appendJSONString(mine, c);
    EXPECT_EQ(mine, dumpJSON(Json(c))) << c;
  }
  // Text that is not UTF-8 still gives a valid document, with U+FFFD in place of the bad bytes.
  const std::string invalid[] = {"bad \xff byte", "cut \xe2\x82", "overlong \xc0\xaf", "surrogate \xed\xa0\x80",
                                 "too high \xf4\x90\x80\x80"};
  for (const auto& c : invalid) {
    std::string mine;
    appendJSONString(mine, c);
    auto back = parseJSON(mine);
    ASSERT_TRUE(back.has_value()) << c;
    EXPECT_NE(back->get<std::string>().find("\xEF\xBF\xBD"), std::string::npos) << c;
  }
}

}  // namespace
}  // namespace qx
