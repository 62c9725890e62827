/*
 * Fills buffers with cryptographic random bytes from OpenSSL and ends the process instead of
 * returning when that fails.
 */
#include "base/random.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace qx {

void randomBytes(std::span<std::byte> out) {
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size())) != 1) {
    std::fputs("Quillax : no random source\n", stderr);
    std::abort();
  }
}

}  // namespace qx
