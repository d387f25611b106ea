/*
 * Checks that LinearRegex matches a prefix the way Python's re does: Unicode classes by default,
 * the ASCII flag, case-insensitive and verbose flags, numeric escapes, class edge cases, and
 * braces taken literally when they are not a repetition. Patterns whose match time could blow up
 * must still answer. Features that the RE2 engine cannot express, and patterns too large for it,
 * must be refused with RegexUnsupported whose message names the reason.
 */
#include "core/linear_regex.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

using namespace std::literals;
using orvane::core::LinearRegex;
using orvane::core::RegexUnsupported;

// The length Python's re.match(pattern, text).group(0) has in UTF-8, or -1 for no match.
struct Case {
  std::string_view pattern, text;
  int length;
};

TEST(LinearRegex, MatchesAsPythonDoes) {
  const Case cases[] = {
      {R"(gate\.Measure\.Q\d+)", "gate.Measure.Q12.params", 16},
      {R"(Q\d+)", "Q\u06634.x", 4},  // an Arabic-Indic digit is a digit
      {R"((?a)Q\d+)", "Q\u06634.x", -1},
      {R"(\w+)", "Q\u00e9_\u00fc9.x", 7},
      {R"((?a)\w+)", "Q\u00e9_\u00fc9.x", 1},
      {R"([\w.]+)", "a.b c", 3},
      {R"(\s*Q)", "\u3000 Q", 5},
      {R"([^\s]+)", "ab\u2003cd", 2},
      {R"(\S+)", "ab\u2003cd", 2},
      {R"(a{,3})", "aaaa", 3},
      {R"(a{2,})", "aaaa", 4},
      {R"(a{})", "a{}", 3},
      {R"(a{,})", "aaa", 3},
      {R"(x{abc)", "x{abc", 5},
      {R"(a{1,2)", "a{1,2", 5},
      {R"((?i)gate\.q1)", "GATE.Q1.x", 7},
      {R"((?i:q)1)", "Q1", 2},
      {R"((?x) Q \d+  # the qubit)", "Q12", 3},
      {R"((?x)[ ]Q)", " Q", 2},
      {R"(\x41\u00e9\U0001F600)", "A\u00e9\U0001F600!", 7},
      {R"(\101\0)", "A\0"sv, 2},
      {R"([\101-\103]+)", "ABCD", 3},
      {R"([]a]+)", "]a]b", 3},
      {R"([[:alpha:]]+)", "[:a]x", -1},  // no POSIX class in Python: '[' ':' 'a' ... then ']'
      {R"([a-]+)", "a-a-b", 4},
      {R"(\$\.\*)", "$.*x", 3},
      {R"((?P<q>Q)\d)", "Q1", 2},
      {R"(Q(?#comment)1)", "Q1", 2},
      {R"(a*?)", "aaa", 0},
      {R"(a+?)", "aaa", 1},
      {R"((a|ab)(c|bcd))", "abcd", 4},  // the first alternative that leads to a match
      {R"(^Q\d{1,3}(\.\w+)?$)", "Q12.abc", 7},
      {R"(Q1\Z)", "Q1", 2},
      {R"(\AQ)", "Q1", 1},
      {R"([\b])", "\b", 1},
      {R"((?a)\bQ1\b)", "Q1.x", 2},
      {R"((?a)Q\B)", "Qx", 1},
      {R"((a?){27}a{27})", "aaaaaaaaaaaaaaaaaaaaaaaaaaa", 27},
      {R"((.*)*x)", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", -1},
      {R"([\u00e9-\u00fc]+)", "\u00e9\u00f6\u00fcx", 6},
      {R"((?i)ÉCOLE)", "école", 6},
      {"", "Q", 0},
      {R"([\d\s]+)", "1 2\u30003", 7},
      {R"([x\W]+)", "x.-y", 3},
      {R"([^a-c]+)", "xyza", 3},
  };
  for (const Case& c : cases) {
    const LinearRegex regex(c.pattern);
    // match_prefix anchors at the start of the text and returns the byte length of the match, or
    // nothing when there is none.
    const auto found = regex.match_prefix(c.text);
    EXPECT_EQ(found ? static_cast<int>(*found) : -1, c.length) << c.pattern;
  }
}

TEST(LinearRegex, AUnicodeClassIsOneStepWide) {
  // Width grows with the size of the pattern, not with the size of a class: \w counts the same as
  // a single letter, while a{100} unrolls to more than 100.
  EXPECT_EQ(LinearRegex(R"(\w)").width(), LinearRegex("a").width());
  EXPECT_EQ(LinearRegex(R"(Q\d+\.\w+)").width(), LinearRegex(R"(Qa+\.a+)").width());
  EXPECT_GT(LinearRegex("a{100}").width(), 100);
}

TEST(LinearRegex, RefusesWhatRe2CannotExpressSayingWhy) {
  const struct {
    std::string_view pattern, why;
  } cases[] = {
      {R"((a)\1)", "back-reference"},
      {R"((?P<x>a)(?P=x))", "back-reference"},
      {R"(a(?=b))", "look-ahead or look-behind"},
      {R"((?<!a)b)", "look-ahead or look-behind"},
      {R"((?>a+)b)", "atomic group"},
      {R"(a*+b)", "possessive repetition"},
      {R"((a)?(?(1)b|c))", "conditional group"},
      {R"(\N{DIGIT ONE})", "character by name"},
      {R"(\bQ)", "word boundary over Unicode letters"},
      {R"((?ai)q)", "ASCII-only case-insensitive"},
      {R"(Q[^\W\d])", "negated class holding \\W or \\S"},
      {R"(a{1001})", "RE2 cannot take it"},
      {R"([ab]*a[ab]{600}x)", "too large to match quickly"},
  };
  // Each pattern must throw RegexUnsupported with the reason in its message. A pattern that is
  // accepted is recorded as a failure, and the loop goes on to the next case.
  for (const auto& c : cases) {
    try {
      LinearRegex regex(c.pattern);
      ADD_FAILURE() << c.pattern << " was accepted";
    } catch (const RegexUnsupported& e) {
      EXPECT_NE(std::string_view(e.what()).find(c.why), std::string_view::npos)
          << c.pattern << ": " << e.what();
    }
  }
}
