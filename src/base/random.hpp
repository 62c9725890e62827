#pragma once
// Random bytes from the cryptographic source.

#include <cstddef>
#include <span>

namespace qx {

// Fills `out` from OpenSSL's generator. Aborts the process if the generator fails, which only
// happens when the system has no entropy source at all.
void randomBytes(std::span<std::byte> out);

}  // namespace qx
