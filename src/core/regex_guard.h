#pragma once
// Regular expressions that a backtracking matcher (Python's re) may take exponential or high
// polynomial time on: a repetition of a part that itself repeats or alternates ("(a+)+",
// "(.*)*x", "(a|ab)*"), a back-reference, or more than kMaxUnbounded unbounded repetitions. Such a
// pattern, matched against a text of a few thousand characters, holds its thread (and Python's
// lock) for ever. Character classes, escapes and bounded repetitions are understood; the check is
// on the pattern's shape, not on what it matches.

#include <optional>
#include <string>
#include <string_view>

namespace orvane::core {

inline constexpr int kMaxUnbounded = 2;

// Why `pattern` may run away, or nothing when its time grows at most as the square of the text.
std::optional<std::string> runaway_regex(std::string_view pattern);

}  // namespace orvane::core
