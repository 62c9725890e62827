/*
 * Converts between wall-clock time points and RFC 3339 text. Formatting always writes UTC with a
 * trailing "Z". Parsing checks the fixed-width date and time fields, reads an optional fraction
 * and a zone, then folds any offset back into UTC. The local digits helper reads each fixed-width
 * decimal field for the parser.
 */
#include "base/time.hpp"

#include <fmt/core.h>
#include <chrono>

namespace qx {

namespace chr = std::chrono;

std::string formatRFC3339(WallTime t) {
  auto ns = chr::time_point_cast<chr::nanoseconds>(t);
  // Uses floor rather than truncation, so times before 1970 fall on the previous day and the time
  // of day stays non-negative.
  auto day = chr::floor<chr::days>(ns);
  chr::year_month_day ymd(day);
  chr::hh_mm_ss hms(ns - day);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  // Example: 500000000 ns formats as "500000000", trims to "5" and gives ".5". A zero fraction
  // writes no dot at all.
  if (auto frac = hms.subseconds().count(); frac != 0) {
    std::string digits = fmt::format("{:09}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += 'Z';
  return out;
}

namespace {

// Fails without touching out when the field runs past the end or holds a non-digit. Fields here
// are at most four digits, so v stays small.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

Result<WallTime> parseRFC3339(std::string_view s) {
  auto bad = [&] { return fail(ErrorKind::invalid, fmt::format("invalid time \"{}\"", s)); };
  int y, mo, d, h, mi, sec;
  // The size check runs before any fixed index past the year is read, because || stops at the
  // first failure. Positions 4 to 18 are then always in range.
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
    return bad();
  chr::year_month_day ymd{chr::year(y), chr::month(static_cast<unsigned>(mo)), chr::day(static_cast<unsigned>(d))};
  // A second of 60 is let through for leap seconds. It is then added as one more second and rolls
  // into the next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return bad();
  std::size_t at = 19;
  std::int64_t frac = 0;
  if (at < s.size() && s[at] == '.') {
    ++at;
    std::size_t n = 0;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      // Digits past the ninth are consumed but ignored, so frac never holds more than nanoseconds.
      if (n < 9) frac = frac * 10 + (s[at] - '0');
      ++n;
      ++at;
    }
    if (n == 0) return bad();
    // Scales the fraction to nanoseconds. For ".5", frac is 5 and eight multiplications give
    // 500000000.
    for (; n < 9; ++n) frac *= 10;
  }
  int offset = 0;
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int oh, om;
    if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !digits(s, at + 4, 2, om) || oh > 23 ||
        om > 59)
      return bad();
    // The offset is in signed minutes. "-05:30" gives -330, and subtracting it below adds five and
    // a half hours to reach UTC.
    offset = (oh * 60 + om) * (s[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return bad();
  }
  if (at != s.size()) return bad();
  auto t = chr::sys_days(ymd) + chr::hours(h) + chr::minutes(mi) + chr::seconds(sec) + chr::nanoseconds(frac) -
           chr::minutes(offset);
  return chr::time_point_cast<WallTime::duration>(t);
}

}  // namespace qx
