/*
 * Tests password hashing and checking. hash_password writes "pbkdf2-sha256$iterations$salt$hash"
 * with a fresh salt each time. check_password reports whether the password matches and whether the
 * stored text is outdated: fewer iterations than kPasswordIterations, or a bare MD5 digest.
 * Malformed texts and out-of-range iteration counts never match, and hash_password throws for
 * iteration counts outside its allowed range.
 */
#include "core/password.h"

#include <gtest/gtest.h>

#include <string>

#include "core/md5.h"

using orvane::core::check_password;
using orvane::core::hash_password;
using orvane::core::kPasswordIterations;
using orvane::core::md5_hex;

namespace {

// "pw" hashed with salt 000102...0f and 1000 iterations, as Python's hashlib.pbkdf2_hmac gives it.
constexpr const char* kKnown =
    "pbkdf2-sha256$1000$000102030405060708090a0b0c0d0e0f$"
    "69ebe085b7b1cc2dc10399570936a6f9b825889902f62730b9759c08a6718f8d";

}  // namespace

TEST(Password, StoredTextCarriesItsParametersAndAFreshSalt) {
  // The same password hashed twice gives different texts, because each hash gets a new salt.
  const std::string a = hash_password("secret"), b = hash_password("secret");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.rfind("pbkdf2-sha256$" + std::to_string(kPasswordIterations) + "$", 0), 0u) << a;
  // The salt is written as 32 hex digits and the hash as 64, with a '$' between them. This length
  // assumes a five-digit iteration count.
  EXPECT_EQ(a.size(), std::string("pbkdf2-sha256$50000$").size() + 32 + 1 + 64);
  for (const std::string& stored : {a, b}) {
    EXPECT_TRUE(check_password("secret", stored).matches);
    EXPECT_FALSE(check_password("secret", stored).outdated);
    EXPECT_FALSE(check_password("Secret", stored).matches);
    EXPECT_FALSE(check_password("", stored).matches);
  }
  const std::string empty = hash_password("");
  EXPECT_TRUE(check_password("", empty).matches);
}

TEST(Password, ReadsTextsMadeElsewhereWithTheirOwnParameters) {
  EXPECT_TRUE(check_password("pw", kKnown).matches);
  // The text matches but has fewer iterations than kPasswordIterations, so it is marked for
  // rehashing.
  EXPECT_TRUE(check_password("pw", kKnown).outdated);  // fewer iterations than ours
  EXPECT_FALSE(check_password("pX", kKnown).matches);
}

TEST(Password, OldMd5DigestsVerifyAndAreDueForReplacement) {
  const std::string legacy = md5_hex("907158");
  const auto right = check_password("907158", legacy);
  EXPECT_TRUE(right.matches);
  // A bare MD5 hex digest is accepted as a legacy form and is always outdated when it matches.
  EXPECT_TRUE(right.outdated);
  const auto wrong = check_password("907159", legacy);
  EXPECT_FALSE(wrong.matches);
  // A wrong password is not marked outdated, so a failed check never triggers a rehash.
  EXPECT_FALSE(wrong.outdated);
}

TEST(Password, TextsOfNoKnownFormNeverMatch) {
  const std::string salt = "000102030405060708090a0b0c0d0e0f";
  const std::string hash = "69ebe085b7b1cc2dc10399570936a6f9b825889902f62730b9759c08a6718f8d";
  for (const std::string& stored : {
           std::string(""), std::string("pw"), md5_hex("pw").substr(1),       // not a digest
           "pbkdf2-sha1$1000$" + salt + "$" + hash,                          // other scheme
           "pbkdf2-sha256$0$" + salt + "$" + hash,                           // no work
           "pbkdf2-sha256$99999999999$" + salt + "$" + hash,                 // too much work
           "pbkdf2-sha256$-1000$" + salt + "$" + hash,
           "pbkdf2-sha256$1000x$" + salt + "$" + hash,
           "pbkdf2-sha256$1000$" + salt.substr(1) + "$" + hash,              // odd digits
           "pbkdf2-sha256$1000$0001$" + hash,                                // salt too short
           "pbkdf2-sha256$1000$" + salt + "$" + hash.substr(0, 16),          // hash too short
           "pbkdf2-sha256$1000$" + salt + "$" + hash + "$",                  // trailing field
           "pbkdf2-sha256$1000$" + salt + "$zz" + hash.substr(2)}) {
    // Whatever the defect is (scheme, iteration count, hex, field lengths or an extra field),
    // check_password reports no match instead of throwing.
    EXPECT_FALSE(check_password("pw", stored).matches) << stored;
  }
}

TEST(Password, RefusesWorkOutOfRange) {
  // Iteration counts of 0 and 2,000,000 are both outside the range hash_password accepts.
  EXPECT_THROW(hash_password("pw", 0), std::invalid_argument);
  EXPECT_THROW(hash_password("pw", 2'000'000), std::invalid_argument);
}
