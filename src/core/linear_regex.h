#pragma once
// Regular expressions written in Python's syntax, matched by RE2 in time linear in the text
// whatever the pattern: a pattern a client declares can never hold the server. A pattern is
// translated into RE2's syntax with Python's meaning (Unicode \d \w \s, the flags a, i, m, s, u
// and x, octal and \u escapes, "{,n}"); one RE2 cannot express (a back-reference, a look-around,
// an atomic group or possessive repetition, a Unicode word boundary...) is refused, saying so.
// Python's "$" may also match before a final line break; on texts without line breaks the
// two agree, and a text holding one is no registry path.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace orvane::core {

// A valid Python pattern RE2 cannot express, or one too large to match quickly; the text
// says why.
struct RegexUnsupported : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// How wide a pattern (or a list of them, matched one after the other) may be: matching takes at
// most time proportional to the text's length times the width, some 10 ms of a processor for
// 4096 characters at this limit. A Unicode class counts as one step, as it costs about one.
inline constexpr int kMaxRegexWidth = 128;

class LinearRegex {
 public:
  // `pattern` (UTF-8) must be one Python's re accepts; RegexUnsupported otherwise.
  explicit LinearRegex(std::string_view pattern);
  ~LinearRegex();
  LinearRegex(const LinearRegex&) = delete;
  LinearRegex& operator=(const LinearRegex&) = delete;

  // The length in bytes of the match at the start of `text` (UTF-8), as re.match(...).group(0)
  // finds it; nothing when the pattern does not match there.
  std::optional<std::size_t> match_prefix(std::string_view text) const;
  // The steps of the pattern's program with every character and class counted as one: how many
  // ways a match may be under way at once, and so what a character of text may cost.
  int width() const { return width_; }

 private:
  std::unique_ptr<re2::RE2> re_;
  int width_ = 0;
};

// RE2's syntax for a Python pattern; RegexUnsupported when it has none.
std::string to_re2(std::string_view pattern);

}  // namespace orvane::core
