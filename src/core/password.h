#pragma once
// Passwords as stored text: a salted, slow hash whose parameters travel with it,
//   pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>
// (PBKDF2-HMAC-SHA256 through libcrypto). Earlier versions stored the unsalted MD5 digest (32
// hex digits): such a text still verifies, and is reported as due for replacement.
#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::core {

// About 20 ms for one hash on the lab server's cores (bench/bench_password.py measures it).
inline constexpr std::uint32_t kPasswordIterations = 50'000;
// A stored text asking for more work than this is refused: it would stall every login.
inline constexpr std::uint32_t kMaxPasswordIterations = 1'000'000;

// A fresh random salt each call. Throws std::runtime_error when libcrypto fails.
std::string hash_password(std::string_view password,
                          std::uint32_t iterations = kPasswordIterations);

struct PasswordCheck {
  bool matches = false;
  bool outdated = false;  // matches, but stored in an older or weaker form: store it anew
};
// Compares in constant time. A stored text of no known form never matches.
PasswordCheck check_password(std::string_view password, std::string_view stored);

}  // namespace orvane::core
