#include "core/md5.h"

#include <openssl/evp.h>

#include "core/hex.h"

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
  return hex_text(digest, size);
}

}  // namespace orvane::core
