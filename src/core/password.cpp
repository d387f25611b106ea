/*
 * Hashes and verifies passwords as self-describing texts of four "$"-separated fields, scheme,
 * iterations, salt hex and hash hex, using PBKDF2-HMAC-SHA256 from libcrypto. hash_password draws
 * a random salt and writes the text. check_password first recognises a bare 32-digit hex MD5 text,
 * then falls back to parse(), which rejects any text outside set bounds before derive() spends
 * time on it. Both comparisons go through CRYPTO_memcmp, and the result also says when a match
 * should be re-hashed with the current iteration count.
 */
#include "core/password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

#include "core/hex.h"
#include "core/md5.h"

namespace orvane::core {

namespace {

constexpr std::string_view kScheme = "pbkdf2-sha256";
constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kHashSize = 32;
// What a stored text may carry; anything outside is not one of ours.
constexpr std::size_t kMinSalt = 8, kMaxSalt = 64, kMinHash = 16, kMaxHash = 64;
constexpr std::size_t kMd5Digits = 32;

using Bytes = std::vector<unsigned char>;

Bytes derive(std::string_view password, const Bytes& salt, std::uint32_t iterations,
             std::size_t size) {
  // PKCS5_PBKDF2_HMAC takes lengths as int. The iteration cast is in range because callers hold
  // iterations to at most kMaxPasswordIterations.
  if (password.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    throw std::invalid_argument("password too long");
  Bytes out(size);
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                        static_cast<int>(size), out.data()) != 1)
    throw std::runtime_error("PBKDF2 failed in libcrypto");
  return out;
}

// CRYPTO_memcmp takes the same time wherever the first difference lies, so timing reveals nothing
// about how much of the hash matched.
bool same(const unsigned char* a, const unsigned char* b, std::size_t size) {
  return CRYPTO_memcmp(a, b, size) == 0;
}

struct Stored {
  std::uint32_t iterations = 0;
  Bytes salt, hash;
};

// The next "$"-separated field of `rest`, which loses it.
std::string_view field(std::string_view& rest) {
  const auto end = rest.find('$');
  const std::string_view out = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return out;
}

std::optional<Stored> parse(std::string_view text) {
  // Exactly three "$" gives exactly four fields, for example "pbkdf2-sha256$50000$<32 hex
  // digits>$<64 hex digits>". An empty text or a wrong scheme returns nothing.
  if (std::count(text.begin(), text.end(), '$') != 3 || field(text) != kScheme) return std::nullopt;
  Stored s;
  const std::string_view count = field(text);
  const char* count_end = count.data() + count.size();
  // from_chars rejects signs, spaces and trailing characters, and the bounds check refuses 0 or a
  // count above the maximum, which would stall a login.
  const auto [end, error] = std::from_chars(count.data(), count_end, s.iterations);
  if (error != std::errc() || end != count_end || s.iterations == 0 ||
      s.iterations > kMaxPasswordIterations)
    return std::nullopt;
  auto salt = hex_bytes(field(text));
  auto hash = hex_bytes(field(text));
  if (!salt || !hash || salt->size() < kMinSalt || salt->size() > kMaxSalt ||
      hash->size() < kMinHash || hash->size() > kMaxHash)
    return std::nullopt;
  s.salt = std::move(*salt);
  s.hash = std::move(*hash);
  return s;
}

}  // namespace

std::string hash_password(std::string_view password, std::uint32_t iterations) {
  if (iterations == 0 || iterations > kMaxPasswordIterations)
    throw std::invalid_argument("PBKDF2 iterations out of range");
  Bytes salt(kSaltSize);
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1)
    throw std::runtime_error("no random salt from libcrypto");
  const Bytes hash = derive(password, salt, iterations, kHashSize);
  return std::string(kScheme) + "$" + std::to_string(iterations) + "$" +
         hex_text(salt.data(), salt.size()) + "$" + hex_text(hash.data(), hash.size());
}

PasswordCheck check_password(std::string_view password, std::string_view stored) {
  // A PBKDF2 text can never pass this test, since "$" is not a hex digit. The hex digest texts are
  // compared, so an MD5 text matches only when its letters are lower case, as md5_hex writes them.
  if (stored.size() == kMd5Digits && hex_bytes(stored)) {
    const std::string digest = md5_hex(password);
    const bool matches = same(reinterpret_cast<const unsigned char*>(digest.data()),
                              reinterpret_cast<const unsigned char*>(stored.data()), kMd5Digits);
    // A matching MD5 text is always outdated.
    return {matches, matches};
  }
  const std::optional<Stored> s = parse(stored);
  if (!s) return {};
  // Derives as many bytes as the stored hash holds, so stored hashes of any length from 16 to 64
  // bytes still verify.
  const Bytes hash = derive(password, s->salt, s->iterations, s->hash.size());
  const bool matches = same(hash.data(), s->hash.data(), hash.size());
  // The match is outdated when it used fewer iterations than the current count.
  return {matches, matches && s->iterations < kPasswordIterations};
}

}  // namespace orvane::core
