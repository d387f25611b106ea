#include "core/md5.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace orvane::core {

namespace {

// The algorithm, fetched from the provider once: an implicit fetch on every digest costs more
// than hashing a short text. Kept for the life of the process.
const EVP_MD* md5() {
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
  static const EVP_MD* fetched = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return fetched;
#else
  return EVP_md5();
#endif
}

}  // namespace

std::string md5_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  const EVP_MD* algorithm = md5();
  if (algorithm == nullptr || EVP_Digest(data.data(), data.size(), digest, &size, algorithm, nullptr) != 1)
    throw std::runtime_error("MD5 digest failed in libcrypto");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(2 * size, '0');
  for (unsigned int i = 0; i < size; ++i) {
    text[2 * i] = kHex[digest[i] >> 4];
    text[2 * i + 1] = kHex[digest[i] & 0x0f];
  }
  return text;
}

}  // namespace orvane::core
