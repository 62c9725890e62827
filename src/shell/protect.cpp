/*
 * Seals and opens secrets with AES-256-GCM under a 32-byte per-user key kept in a file under the
 * data home directory. dpapi gets the key through userKey, which runs under a process-wide mutex.
 * If an entry exists at the key path, userKey reads it with readKey. If not, it writes fresh
 * random bytes to a temporary file and links that file into place. A sealed value is one version
 * byte, a 12-byte nonce, the ciphertext (as long as the plaintext) and a 16-byte tag. A fixed
 * context string is authenticated on both sides, so opening fails unless key, nonce, body, tag and
 * context all match.
 */
#include "shell/protect.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <mutex>

#include "base/paths.hpp"
#include "base/random.hpp"

namespace qx::shell {

namespace {

// With the version byte these sizes fix the sealed layout: a 5-byte secret seals to 1 + 12 + 5 +
// 16 = 34 bytes.
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr unsigned char kVersion = 1;
// Fed as additional authenticated data when sealing and opening, so changing it makes every
// earlier seal fail to open.
constexpr std::string_view kContext = "Quillax secret";

// Deleter that lets unique_ptr free the cipher context on every return path of dpapi.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

Result<std::array<unsigned char, kKeyBytes>> readKey(const std::filesystem::path& path) {
  // O_NOFOLLOW makes the open fail when the key path itself is a symbolic link.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(systemError(path.string(), errno));
  struct stat st {};
  std::array<unsigned char, kKeyBytes> key{};
  ssize_t n = -1;
  // The key is read only from a regular file owned by the effective user, with no group or other
  // permission bits, and exactly 32 bytes long; otherwise n stays -1.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0 &&
      st.st_size == static_cast<off_t>(kKeyBytes))
    n = ::read(fd, key.data(), key.size());
  ::close(fd);
  // A short read also ends here, since n must equal the full key size.
  if (n != static_cast<ssize_t>(kKeyBytes))
    return fail(ErrorKind::io, path.string() + ": not a private key of this user");
  return key;
}

// The user's key, created on first use.
Result<std::array<unsigned char, kKeyBytes>> userKey() {
  // Serializes key creation within this process; across processes the link step below settles the
  // race.
  static std::mutex mu;
  std::lock_guard lock(mu);
  auto path = secretKeyPath();
  if (path.empty()) return fail(ErrorKind::io, "no home folder for the secret key");
  std::error_code ec;
  // Any existing entry, even a dangling link or another kind of file, goes to readKey and its
  // checks instead of being replaced; only a missing path leads to creation.
  if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found) return readKey(path);
  // Errors of these two steps are not checked; a missing directory shows up as the open failure of
  // the temporary file.
  std::filesystem::create_directories(path.parent_path(), ec);
  ::chmod(path.parent_path().c_str(), 0700);
  std::array<unsigned char, kKeyBytes> key{};
  randomBytes(std::as_writable_bytes(std::span(key)));
  // The key is written and synced under a temporary name first, so the final path only ever
  // appears with all 32 bytes in it.
  std::string tmp = path.string() + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(systemError(tmp, errno));
  bool ok = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
  ::close(fd);
  // link() fails when another process created the key meanwhile: then theirs is the key.
  if (!ok || ::link(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    if (!ok) return fail(ErrorKind::io, "cannot write the secret key");
    return readKey(path);
  }
  ::unlink(tmp.c_str());
  // After link() the final path holds the key, so only the temporary name was removed.
  return key;
}

}  // namespace

std::filesystem::path secretKeyPath() {
  auto base = dataHomeDir();
  return base.empty() ? std::filesystem::path() : base / "Quillax" / "secret.key";
}

Result<std::string> dpapi(DpapiOp op, std::string_view input) {
  // Empty input is refused for both operations before the key is fetched, so an empty call never
  // creates a key file.
  if (input.empty()) return fail(ErrorKind::invalid, "vide");
  auto key = userKey();
  if (!key) return fail(key.error());
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  auto bytes = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  int len = 0;
  if (op == DpapiOp::protect) {
    // Sized up front for the whole layout; GCM is a stream mode, so the ciphertext is exactly as
    // long as the input and the final step adds no bytes.
    std::string out(1 + kNonceBytes + input.size() + kTagBytes, '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    o[0] = kVersion;
    randomBytes(std::as_writable_bytes(std::span(o + 1, kNonceBytes)));
    // The update with a null output feeds kContext as additional authenticated data; the tag is
    // then written straight after the ciphertext.
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), o + 1) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(kContext), static_cast<int>(kContext.size())) != 1 ||
        EVP_EncryptUpdate(ctx.get(), o + 1 + kNonceBytes, &len, bytes(input), static_cast<int>(input.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), o + 1 + kNonceBytes + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                            o + 1 + kNonceBytes + input.size()) != 1)
      return fail(ErrorKind::failed, "protection failed");
    return out;
  }
  // Anything shorter than the 29 bytes of version, nonce and tag, or with another version byte, is
  // refused before any decryption.
  if (input.size() < 1 + kNonceBytes + kTagBytes || static_cast<unsigned char>(input[0]) != kVersion)
    return fail(ErrorKind::invalid, "not a protected secret");
  const auto* in = bytes(input);
  std::size_t bodyLen = input.size() - 1 - kNonceBytes - kTagBytes;
  std::string out(bodyLen, '\0');
  std::array<unsigned char, kTagBytes> tag{};
  // The last 16 bytes are the tag: for a 34-byte input, bodyLen is 34 − 29 = 5 and the tag starts
  // at offset 18.
  std::copy(in + 1 + kNonceBytes + bodyLen, in + input.size(), tag.begin());
  // DecryptFinal checks the tag, so a wrong key or a changed nonce, body, tag or context all end
  // in this one error, and out is returned only after that check passes.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), in + 1) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(kContext), static_cast<int>(kContext.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, in + 1 + kNonceBytes,
                        static_cast<int>(bodyLen)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &len) != 1)
    return fail(ErrorKind::invalid, "the secret was sealed with another key or is damaged");
  return out;
}

}  // namespace qx::shell
