#pragma once

#include <cstdint>
#include <string>

namespace qx::manager {

// A byte count as a person reads it, in the current language: "0 B", "1.00 KB", "15.0 KB",
// "1,50 Ko"; "?" for a negative count.
std::string humanSize(std::int64_t n);

}  // namespace qx::manager
