/*
 * Turns a byte count into text by dividing by 1024 once per step up a translated, comma-separated
 * unit list, then printing the number with the translated decimal mark.
 */
#include "manager/human_size.hpp"

#include <fmt/core.h>

#include <string_view>
#include <vector>

#include "shell/i18n.hpp"

namespace qx::manager {

std::string humanSize(std::int64_t n) {
  if (n < 0) return "?";
  std::string unitText = shell::T("units");
  std::vector<std::string> units;
  for (std::size_t from = 0;;) {
    auto comma = unitText.find(',', from);
    units.push_back(unitText.substr(from, comma - from));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  double v = static_cast<double>(n);
  std::size_t i = 0;
  while (v >= 1024 && i + 1 < units.size()) {
    v /= 1024;
    ++i;
  }
  if (i == 0) return fmt::format("{} {}", n, units[0]);
  // Fewer decimals as the number grows: 1536 bytes gives v = 1.5 and "1.50", 15360 gives "15.0",
  // 153600 gives "150".
  int decimals = v < 10 ? 2 : v < 100 ? 1 : 0;
  std::string num = fmt::format("{:.{}f}", v, decimals);
  if (auto dot = num.find('.'); dot != std::string::npos) num.replace(dot, 1, shell::T("decimal"));
  return num + " " + units[i];
}

}  // namespace qx::manager
