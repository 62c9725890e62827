#pragma once
// Calendar times as text (RFC 3339), as the program stores and serves them.

#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace qx {

// UTC with "Z", up to nine fractional-second digits, trailing zeros dropped:
// "2026-12-16T09:18:24.5Z".
std::string formatRFC3339(WallTime t);

// Accepts "T" or "t", "Z", "z" or a "+hh:mm"/"-hh:mm" offset, and any number of fractional digits
// (those past nine are ignored).
Result<WallTime> parseRFC3339(std::string_view text);

}  // namespace qx
