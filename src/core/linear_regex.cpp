/*
 * Translates a Python-style pattern into RE2 syntax, throwing RegexUnsupported for what RE2 cannot
 * match in linear time: back-references, look-around, atomic and conditional groups, possessive
 * repetitions. Translator reads the pattern once, left to right, with i_ as its position,
 * appending to out_ and keeping the active flags on a stack, one entry per open group. LinearRegex
 * compiles the translation, then compiles a second, narrow translation to measure the pattern's
 * shape and rejects it beyond kMaxRegexWidth. match_prefix then matches only at the start of a
 * text.
 */
#include "core/linear_regex.h"

#include <re2/re2.h>

#include <cstdio>
#include <vector>

namespace orvane::core {

namespace {

// The characters Python's \s stands for in a text (str.isspace).
constexpr const char* kUnicodeSpaces =
    "\\t\\n\\x{b}\\f\\r\\x{1c}-\\x{1f} \\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}"
    "\\x{2029}\\x{202f}\\x{205f}\\x{3000}";
// Used for \s and \S under (?a).
constexpr const char* kAsciiSpaces = "\\t\\n\\x{b}\\f\\r ";

// Saved on groups_ when a group opens and restored at its ')', so flags set inside a group end
// with it.
struct Flags {
  bool ascii = false;    // \d \w \s \b on ASCII only
  bool verbose = false;  // whitespace and # comments outside classes are not part of it
  bool ignore_case = false;
};

// The members of a class escape (\d, \W...) in RE2's class syntax; `complement` when the escape
// stands for the characters NOT among them, which no RE2 class member can say.
struct ClassEscape {
  std::string members;
  bool complement = false;
};

// U+00E9 becomes \x{e9}; 16 bytes hold the longest form, \x{ffffffff}, and its terminator.
std::string code(char32_t c) {
  char text[16];
  std::snprintf(text, sizeof text, "\\x{%x}", static_cast<unsigned>(c));
  return text;
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Translator {
 public:
  // `narrow`: every character, class and class escape becomes the one letter "a", so that the
  // program measures the pattern's shape alone (see width()).
  Translator(std::string_view pattern, bool narrow) : p_(pattern), narrow_(narrow) {}

  std::string run() {
    while (i_ < p_.size()) {
      const char c = p_[i_];
      // skip_verbose returns true after consuming whitespace or a # comment, so the loop looks
      // again at the new position.
      if (flags_.verbose && skip_verbose(c)) continue;
      switch (c) {
        case '\\':
          ++i_;
          escape();
          break;
        case '[':
          ++i_;
          char_class();
          break;
        case '(':
          ++i_;
          open_group();
          break;
        case ')':
          ++i_;
          if (groups_.empty()) unsupported("an unbalanced parenthesis");
          flags_ = groups_.back();
          groups_.pop_back();
          out_ += ')';
          break;
        case '{':
          ++i_;
          brace();
          break;
        case '*':
        case '+':
        case '?':
          ++i_;
          out_ += c;
          repetition_mode();
          break;
        case '|':
        case '^':
        case '$':
        case '.':
          ++i_;
          out_ += c;
          break;
        default:
          // Any other byte starts a UTF-8 character, which literal() emits so RE2 reads it as
          // itself.
          literal(next_char());
      }
    }
    if (!groups_.empty()) unsupported("an unbalanced parenthesis");
    return out_;
  }

 private:
  [[noreturn]] static void unsupported(const std::string& what) {
    throw RegexUnsupported(what + " cannot be matched in linear time");
  }

  char peek(std::size_t ahead = 0) const {
    return i_ + ahead < p_.size() ? p_[i_ + ahead] : '\0';
  }

  // A comment runs up to the newline, which the next pass then skips as whitespace.
  bool skip_verbose(char c) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      ++i_;
      return true;
    }
    if (c != '#') return false;
    while (i_ < p_.size() && p_[i_] != '\n') ++i_;
    return true;
  }

  // One UTF-8 character.
  char32_t next_char() {
    const auto lead = static_cast<unsigned char>(p_[i_++]);
    // The lead byte gives the count of continuation bytes: C3 A9 yields (0x03 << 6) | 0x29 = 0xE9.
    // A sequence cut short by the pattern's end keeps the bits read so far.
    const int more = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
    char32_t c = more == 0 ? lead : lead & (0x3F >> more);
    for (int k = 0; k < more && i_ < p_.size(); ++k)
      c = (c << 6) | (static_cast<unsigned char>(p_[i_++]) & 0x3F);
    return c;
  }

  void literal(char32_t c) {
    if (narrow_) c = 'a';
    // Only ASCII letters, digits, underscore and space go out raw; every other character,
    // metacharacters included, becomes a \x{...} escape that RE2 reads literally. In narrow mode
    // each literal is the letter a.
    const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                       (c >= 'A' && c <= 'Z') || c == '_' || c == ' ';
    out_ += plain ? std::string(1, static_cast<char>(c)) : code(c);
  }

  // Exactly `digits` hex digits are read, fewer throws: \x41 gives 0x41, \x4 followed by a
  // non-digit fails.
  char32_t hex(int digits) {
    char32_t c = 0;
    for (int k = 0; k < digits; ++k) {
      const int v = hex_value(peek());
      if (v < 0) unsupported("a short hexadecimal escape");
      c = c * 16 + static_cast<char32_t>(v);
      ++i_;
    }
    return c;
  }

  // Up to `most` octal digits after the first, already read.
  char32_t octal(char first, int most) {
    // \012 gives 10; with the first digit at most three digits in all.
    char32_t c = static_cast<char32_t>(first - '0');
    for (int k = 0; k < most && is_octal(peek()); ++k) c = c * 8 + static_cast<char32_t>(p_[i_++] - '0');
    return c;
  }

  // The character an escape stands for, after the backslash (also inside a class, where \b is
  // a backspace and every number an octal code).
  char32_t escaped_char(bool in_class) {
    const char c = p_[i_++];
    switch (c) {
      case 'a': return 7;
      case 'b': return 8;  // only reached inside a class
      case 'f': return 12;
      case 'n': return 10;
      case 'r': return 13;
      case 't': return 9;
      case 'v': return 11;
      case 'x': return hex(2);
      case 'u': return hex(4);
      case 'U': return hex(8);
      case 'N': unsupported("a character by name (\\N{...}; write \\x{...} instead)");
      default: break;
    }
    // \0 starts an octal code. Outside a class \1 to \9 is a back-reference unless three octal
    // digits follow from it, as in \101, which is 65.
    if (c == '0') return octal(c, 2);
    if (c >= '1' && c <= '9') {
      if (in_class && is_octal(c)) return octal(c, 2);
      if (is_octal(c) && is_octal(peek()) && is_octal(peek(1))) return octal(c, 2);
      unsupported("a back-reference (\\" + std::string(1, c) + ")");
    }
    // Steps back so a multibyte character after the backslash is decoded whole; \. yields '.',
    // which literal() then escapes.
    --i_;
    return next_char();  // any other character stands for itself
  }

  // Under (?a), \D and \W map to RE2's own \D and \W, which RE2 defines over ASCII; otherwise they
  // use Unicode properties, and \W becomes the complement of letters, numbers and underscore. The
  // default branch is reached for 'S'.
  ClassEscape class_escape(char c) const {
    if (flags_.ascii) {
      switch (c) {
        case 'd': return {"0-9"};
        case 'D': return {"\\D"};
        case 'w': return {"0-9A-Za-z_"};
        case 'W': return {"\\W"};
        case 's': return {kAsciiSpaces};
        default: return {kAsciiSpaces, true};
      }
    }
    switch (c) {
      case 'd': return {"\\p{Nd}"};
      case 'D': return {"\\P{Nd}"};
      case 'w': return {"\\p{L}\\p{N}_"};
      case 'W': return {"\\p{L}\\p{N}_", true};
      case 's': return {kUnicodeSpaces};
      default: return {kUnicodeSpaces, true};
    }
  }

  void escape() {
    if (i_ >= p_.size()) unsupported("a trailing backslash");
    const char c = p_[i_];
    switch (c) {
      case 'd': case 'D': case 'w': case 'W': case 's': case 'S': {
        ++i_;
        const ClassEscape e = class_escape(c);
        // Outside a class a complement is written as a negated class; narrow mode writes a
        // instead.
        out_ += narrow_ ? "a" : (e.complement ? "[^" : "[") + e.members + "]";
        return;
      }
      case 'b':
      case 'B':
        ++i_;
        // Word boundaries pass through only under (?a), where RE2's ASCII \b and \B mean the same.
        if (!flags_.ascii)
          unsupported("a word boundary over Unicode letters (\\" + std::string(1, c) +
                      "; (?a) makes it one over ASCII letters, which RE2 matches)");
        out_ += '\\';
        out_ += c;
        return;
      case 'A':
        ++i_;
        out_ += "\\A";
        return;
      case 'Z':
        ++i_;
        // RE2's \z matches at the very end of the text only.
        out_ += "\\z";
        return;
      default:
        literal(escaped_char(false));
    }
  }

  void char_class() {
    // A ']' right after '[' or '[^' is a member, so []a] means ']' or 'a'. Members are gathered as
    // \x{...} codes; complement escapes are kept apart because RE2 cannot nest a negated set in a
    // class.
    const bool negated = peek() == '^';
    if (negated) ++i_;
    std::string members;
    std::vector<std::string> complements;
    for (bool first = true;; first = false) {
      if (i_ >= p_.size()) unsupported("an unterminated class");
      if (p_[i_] == ']' && !first) {
        ++i_;
        break;
      }
      char32_t low;
      if (p_[i_] == '\\') {
        ++i_;
        const char e = peek();
        if (e == 'd' || e == 'D' || e == 'w' || e == 'W' || e == 's' || e == 'S') {
          ++i_;
          const ClassEscape found = class_escape(e);
          (found.complement ? complements.emplace_back() : members) += found.members;
          continue;
        }
        low = escaped_char(true);
      } else {
        low = next_char();
      }
      members += code(low);
      // A range needs a character after '-' other than ']': [a-z] becomes [\x{61}-\x{7a}], while
      // the '-' of [a-] is taken on the next pass as a member.
      if (peek() == '-' && peek(1) != ']' && i_ + 1 < p_.size()) {
        ++i_;
        const char32_t high = p_[i_] == '\\' ? (++i_, escaped_char(true)) : next_char();
        members += '-';
        members += code(high);
      }
    }
    if (narrow_) {
      out_ += 'a';
    } else if (complements.empty()) {
      out_ += (negated ? "[^" : "[") + members + "]";
    } else if (negated) {
      // Negating a class that holds a complement would take an intersection, which this
      // translation does not write.
      unsupported("a negated class holding \\W or \\S (name the characters it keeps instead)");
    } else {
      // [ab\W] is a or b or a character outside \w: one class each, as alternatives.
      out_ += "(?:";
      // [a\W] becomes (?:[\x{61}]|[^\p{L}\p{N}_]).
      if (!members.empty()) out_ += "[" + members + "]|";
      for (std::size_t k = 0; k < complements.size(); ++k)
        out_ += (k ? "|[^" : "[^") + complements[k] + "]";
      out_ += ")";
    }
  }

  void open_group() {
    // Pushed first so the matching ')' restores the outer flags; the comment group and a
    // whole-pattern flag group pop it again, since they leave no ')' to do so.
    groups_.push_back(flags_);
    if (peek() != '?') {
      out_ += '(';
      return;
    }
    ++i_;
    const char k = peek();
    if (k == ':') {
      ++i_;
      out_ += "(?:";
    } else if (k == 'P' && peek(1) == '<') {
      while (i_ < p_.size() && p_[i_] != '>') ++i_;
      ++i_;
      out_ += '(';  // only the whole match is used: names do not matter
    } else if (k == 'P' && peek(1) == '=') {
      unsupported("a back-reference ((?P=...))");
    } else if (k == '#') {
      while (i_ < p_.size() && p_[i_] != ')') ++i_;
      ++i_;
      groups_.pop_back();
    } else if (k == '=' || k == '!' || (k == '<' && (peek(1) == '=' || peek(1) == '!'))) {
      unsupported("a look-ahead or look-behind");
    } else if (k == '>') {
      unsupported("an atomic group ((?>...))");
    } else if (k == '(') {
      unsupported("a conditional group ((?(...)...))");
    } else {
      flag_group();
    }
  }

  // (?aimsux) for the whole pattern, or (?aimsux-imsx:...) for a group.
  void flag_group() {
    std::string on, off;
    bool removing = false;
    for (; i_ < p_.size() && p_[i_] != ':' && p_[i_] != ')'; ++i_) {
      const char f = p_[i_];
      if (f == '-') {
        removing = true;
        continue;
      }
      // The letters a and x change how the rest is read here; only i, m and s go on to RE2, and
      // any other letter is dropped. (?x-i:...) is written as (?-i:.
      if (f == 'a') flags_.ascii = true;
      if (f == 'x') flags_.verbose = !removing;
      if (f == 'i') flags_.ignore_case = !removing;
      if (f == 'i' || f == 'm' || f == 's') (removing ? off : on) += f;
    }
    if (flags_.ascii && flags_.ignore_case)
      unsupported("ASCII-only case-insensitive matching ((?a) with (?i))");
    // After the letters comes ':' for a scoped group or ')' for flags that hold until the
    // enclosing group ends; ++i_ consumes either.
    const bool whole = peek() == ')';
    ++i_;
    std::string set = on + (off.empty() ? "" : "-" + off);
    if (whole) {
      groups_.pop_back();  // the flags stay for the rest of the pattern
      if (!set.empty()) out_ += "(?" + set + ")";
      return;
    }
    out_ += "(?" + set + ":";
  }

  // A repetition {m}, {m,}, {,n}, {m,n}; a brace that starts none is itself.
  void brace() {
    // {2,5} is kept, {,3} becomes {0,3}; a brace with no digits or comma before '}', as in {} or
    // {x, is written as a literal \{ and the text after it is read as usual.
    const std::size_t start = i_;
    std::string low, high;
    while (peek() >= '0' && peek() <= '9') low += p_[i_++];
    const bool comma = peek() == ',';
    if (comma) {
      ++i_;
      while (peek() >= '0' && peek() <= '9') high += p_[i_++];
    }
    if (peek() != '}' || (start == i_)) {
      i_ = start;
      out_ += "\\{";
      return;
    }
    ++i_;
    out_ += '{';
    out_ += low.empty() ? "0" : low;
    if (comma) (out_ += ',') += high;
    out_ += '}';
    repetition_mode();
  }

  // A lazy mark after a repetition keeps its meaning; a possessive one has none in RE2.
  void repetition_mode() {
    // A lazy '?' after a repetition is copied as it is; a '+' there is rejected.
    if (peek() == '?') {
      ++i_;
      out_ += '?';
    } else if (peek() == '+') {
      unsupported("a possessive repetition (*+, ++, ?+, {m,n}+)");
    }
  }

  std::string_view p_;
  bool narrow_;
  std::size_t i_ = 0;
  std::string out_;
  std::vector<Flags> groups_;  // the flags outside each open group
  Flags flags_;
};

}  // namespace

// Throws RegexUnsupported for any construct Translator rejects.
std::string to_re2(std::string_view pattern) { return Translator(pattern, false).run(); }

LinearRegex::LinearRegex(std::string_view pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_never_capture(true);  // the whole match is all that is used
  re_ = std::make_unique<RE2>(to_re2(pattern), options);
  // Any pattern RE2 itself refuses after translation is reported the same way as an unsupported
  // construct.
  if (!re_->ok()) throw RegexUnsupported("RE2 cannot take it: " + re_->error());
  // In the narrow translation every character, class and class escape is the single letter a, so
  // the program size reflects the pattern's operators and repetitions rather than the size of its
  // character sets.
  options.set_encoding(RE2::Options::EncodingLatin1);
  const RE2 shape(Translator(pattern, true).run(), options);
  width_ = shape.ProgramSize();
  if (width_ > kMaxRegexWidth)
    throw RegexUnsupported("it is too large to match quickly (" + std::to_string(width_) +
                           " steps wide, at most " + std::to_string(kMaxRegexWidth) + ")");
}

LinearRegex::~LinearRegex() = default;

std::optional<std::size_t> LinearRegex::match_prefix(std::string_view text) const {
  re2::StringPiece found;
  // Anchored at the start, with submatch 0 as the whole match: returns its length, 0 for an empty
  // match, and nothing when no match begins at the first character.
  if (!re_->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::ANCHOR_START,
                  &found, 1))
    return std::nullopt;
  return found.size();
}

}  // namespace orvane::core
