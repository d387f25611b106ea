/*
 * Tests two kinds of matching: single path components matched against glob text, and dotted
 * patterns matched against a list of keys. A component match decodes both sides from UTF-8 first.
 * A path match is a walk: start() gives the first state, step() advances it by one key, accepts()
 * says whether the keys so far match the whole pattern, and continues() says whether any further
 * key could still match.
 */
#include "core/pathglob.h"

#include <gtest/gtest.h>

using orvane::core::decode_utf8;
using orvane::core::glob_match;
using orvane::core::PathPattern;

namespace {

// Threads one State value through step() for each key in order, then asks accepts() only once at
// the end, so a pattern that matched partway and then failed gives false.
bool matches(const char* pattern, std::initializer_list<const char*> keys) {
  const PathPattern p(pattern);
  PathPattern::State s = p.start();
  for (const char* k : keys) s = p.step(s, k);
  return p.accepts(s);
}

// Both sides are decoded to characters before matching, which is what lets "?" take the two-byte
// "Ω" as one character.
bool glob(const char* pattern, const char* text) {
  return glob_match(decode_utf8(pattern), decode_utf8(text));
}

}  // namespace

TEST(PathGlob, ComponentRules) {
  EXPECT_TRUE(glob("Q*", "Q12"));
  EXPECT_TRUE(glob("Q*", "Q"));
  EXPECT_FALSE(glob("Q*", "R1"));
  EXPECT_TRUE(glob("Q?", "Q1"));
  EXPECT_FALSE(glob("Q?", "Q12"));
  EXPECT_TRUE(glob("Q[0-3]", "Q2"));
  EXPECT_FALSE(glob("Q[!0-3]", "Q2"));
  EXPECT_TRUE(glob("Q[^0-3]", "Q7"));
  EXPECT_TRUE(glob("[]]", "]"));
  EXPECT_TRUE(glob("a[b", "a[b"));  // an unclosed set is a plain "["
  EXPECT_TRUE(glob("*a*b*", "xxaxxbxx"));
  EXPECT_FALSE(glob("*a*b", "xxaxxbxx"));
  EXPECT_TRUE(glob("?λ", "Ωλ"));  // "?" is one character, not one byte
}

TEST(PathGlob, OneComponentPerLevel) {
  EXPECT_TRUE(matches("*.setting.LO", {"Q0", "setting", "LO"}));
  EXPECT_FALSE(matches("*.setting.LO", {"Q0", "x", "setting", "LO"}));
  EXPECT_FALSE(matches("*.setting", {"Q0", "setting", "LO"}));
  // A single "*" needs exactly one component, so a path that ends at "Q1" falls short; compare
  // "Q1.**" below, which accepts it.
  EXPECT_FALSE(matches("Q1.*", {"Q1"}));
}

TEST(PathGlob, DoubleStarSpansZeroOrMoreLevels) {
  EXPECT_TRUE(matches("**.LO", {"LO"}));
  EXPECT_TRUE(matches("**.LO", {"a", "b", "c", "LO"}));
  EXPECT_TRUE(matches("Q1.**", {"Q1"}));
  EXPECT_TRUE(matches("Q1.**", {"Q1", "x", "y"}));
  // The first "**" can take nothing or the first "b", and either way a "b" is left for the literal
  // level, so the path matches.
  EXPECT_TRUE(matches("a.**.b.**.c", {"a", "b", "b", "c"}));
  EXPECT_FALSE(matches("a.**.b", {"a", "x", "c"}));
}

TEST(PathGlob, DeadStateStopsTheWalk) {
  const PathPattern p("Q1.setting");
  const auto s = p.step(p.start(), "Q2");
  EXPECT_FALSE(p.continues(s));
  const auto done = p.step(p.step(p.start(), "Q1"), "setting");
  EXPECT_TRUE(p.accepts(done));
  // Once the whole pattern has been used, no further key can match, so the walk may stop even
  // though the state accepts.
  EXPECT_FALSE(p.continues(done));
}

TEST(PathGlob, TooManyComponentsIsRefused) {
  std::string pattern = "a";
  // Builds 64 components: one "a" plus 63 more ".a".
  for (int i = 0; i < 63; ++i) pattern += ".a";
  EXPECT_THROW(PathPattern{pattern}, std::invalid_argument);
}
