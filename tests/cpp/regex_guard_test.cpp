/*
 * runaway_regex gives back nothing for a pattern it expects to run in linear or square time. For
 * any other pattern it gives back a text saying why. The checks look for a phrase inside that
 * text, so the wording around the phrase may vary.
 */
#include "core/regex_guard.h"

#include <gtest/gtest.h>

#include <string>

using orvane::core::runaway_regex;

TEST(RegexGuard, PatternsOfLinearOrSquareTimePass) {
  for (const char* pattern :
       {"gate\\.Measure\\.Q\\d+", "Q[0-9]+\\.setting", "(Q|R)\\d+", "(?:ab)+", "a{2,5}b", "[(+*]+x",
        "x{abc", "(a)?b*", "\\(a+\\)+", "^Q\\d{1,3}(\\.\\w+)?$", "a+?b*?"})
    EXPECT_EQ(runaway_regex(pattern), std::nullopt) << pattern;
}

TEST(RegexGuard, PatternsThatRunAwayAreNamed) {
  const struct {
    const char* pattern;
    const char* why;
  } cases[] = {
      {"(a+)+$", "repetition of a part that repeats"}, {"(.*)*x", "repetition of a part"},
      {"(a|ab)*c", "repetition of a part that repeats or alternates"},
      {"((a+))+", "repetition of a part"}, {"(a*b*){2,9}", "repetition of a part"},
      {"(a)\\1", "back-reference"}, {"(?P<x>a)(?P=x)", "back-reference"},
      {"a*a*a*b", "more than 2 unbounded"}, {"\\w+\\d+.*x", "more than 2 unbounded"},
  };
  // Each case checks two things: that the pattern was flagged, and that the reason contains the
  // expected phrase. The full reason is printed when the phrase is missing.
  for (const auto& c : cases) {
    const auto why = runaway_regex(c.pattern);
    ASSERT_TRUE(why.has_value()) << c.pattern;
    EXPECT_NE(why->find(c.why), std::string::npos) << c.pattern << ": " << *why;
  }
}
