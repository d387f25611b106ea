/*
 * Matches dotted paths against patterns of glob components by running a small automaton held in
 * one 64-bit word. The constructor splits the pattern at "." and classifies each component as
 * "**", a literal, or a glob decoded to code points. closure() then lets each live "**" also skip
 * ahead by zero levels. step() moves every live bit past one key: literals compare bytes, globs go
 * through glob_match on the key decoded at most once a step, and "**" stays live. The bit just
 * past the last component means the path so far is accepted.
 */
#include "core/pathglob.h"

#include <stdexcept>

namespace orvane::core {

namespace {

// Bit i stands for component i, and one more bit, at the component count, means accepted. So 63
// components plus that bit fill the 64-bit State.
constexpr std::size_t kMaxComponents = 63;

// Matches a "[...]" set at pattern[p] against c; sets `end` past the set. Returns false with
// end == p when the set is not closed (the "[" is then an ordinary character).
bool match_set(std::u32string_view pattern, std::size_t p, char32_t c, std::size_t& end) {
  std::size_t i = p + 1;
  bool negate = false;
  if (i < pattern.size() && (pattern[i] == U'!' || pattern[i] == U'^')) {
    negate = true;
    ++i;
  }
  bool found = false;
  bool first = true;
  for (; i < pattern.size(); ++i) {
    // A "]" right after "[" or "[!" is a member, not the end: "[]a]" holds "]" and "a".
    if (pattern[i] == U']' && !first) {
      end = i + 1;
      return found != negate;
    }
    first = false;
    // "a-z" is a range. A "-" just before the closing "]" is an ordinary member. Example: "[!a-c]"
    // against 'd' finds nothing, and found (false) != negate (true) gives a match.
    if (i + 2 < pattern.size() && pattern[i + 1] == U'-' && pattern[i + 2] != U']') {
      if (pattern[i] <= c && c <= pattern[i + 2]) found = true;
      i += 2;
    } else if (pattern[i] == c) {
      found = true;
    }
  }
  end = p;
  return false;
}

}  // namespace

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The lead byte gives the count of continuation bytes, and 0x3F >> extra keeps its payload
    // bits (0x1F, 0x0F or 0x07). For "é", C3 A9: c = 0xC3 & 0x1F = 3, then (3 << 6) | 0x29 = 0xE9.
    // Any byte below 0xC0 becomes one code point of its own value, and a sequence cut short by the
    // end keeps the bits read so far.
    int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
    char32_t c = extra == 0 ? b : b & (0x3F >> extra);
    ++i;
    for (; extra > 0 && i < text.size(); --extra, ++i)
      c = (c << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
    out.push_back(c);
  }
  return out;
}

bool glob_match(std::u32string_view pattern, std::u32string_view text) {
  // Iterative matching with one backtrack point for the last "*": linear in practice.
  std::size_t p = 0, t = 0;
  std::size_t star = std::u32string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size()) {
      const char32_t pc = pattern[p];
      // Records the star and where the text stood. A later mismatch retries just after the star
      // with one more text character given to it. For "a*b" against "axb", 'b' fails on 'x', the
      // star takes 'x', and 'b' then matches.
      if (pc == U'*') {
        star = p++;
        resume = t;
        continue;
      }
      if (pc == U'?') {
        ++p;
        ++t;
        continue;
      }
      if (pc == U'[') {
        std::size_t end = p;
        const bool ok = match_set(pattern, p, text[t], end);
        // A closed set that fails falls through to backtracking. An unclosed "[" is compared as a
        // literal character.
        if (end != p) {
          if (ok) {
            p = end;
            ++t;
            continue;
          }
        } else if (text[t] == U'[') {
          ++p;
          ++t;
          continue;
        }
      } else if (pc == text[t]) {
        ++p;
        ++t;
        continue;
      }
    }
    if (star == std::u32string_view::npos) return false;
    p = star + 1;
    t = ++resume;
  }
  while (p < pattern.size() && pattern[p] == U'*') ++p;
  return p == pattern.size();
}

PathPattern::PathPattern(std::string_view pattern) {
  std::size_t begin = 0;
  while (true) {
    // The pattern is split at every ".", so "" or "a..b" yields empty literal components, which
    // match only an empty key.
    const std::size_t dot = pattern.find('.', begin);
    const std::string_view part =
        pattern.substr(begin, dot == std::string_view::npos ? std::string_view::npos : dot - begin);
    Component c;
    c.text = std::string(part);
    c.any_depth = part == "**";
    c.literal = part.find_first_of("*?[") == std::string_view::npos;
    if (!c.literal && !c.any_depth) c.glob = decode_utf8(part);
    components_.push_back(std::move(c));
    if (dot == std::string_view::npos) break;
    begin = dot + 1;
  }
  if (components_.size() > kMaxComponents)
    throw std::invalid_argument("pattern has more than 63 components");
  // Position 0 is live at the start; a leading "**" also makes position 1 live, so it can match
  // zero levels.
  start_ = closure(1);
}

PathPattern::State PathPattern::closure(State state) const {
  // Ascending order lets a chain like "**.**" pass its bit along in one sweep.
  for (std::size_t i = 0; i < components_.size(); ++i)
    if (((state >> i) & 1u) && components_[i].any_depth) state |= State{1} << (i + 1);
  return state;
}

PathPattern::State PathPattern::step(State state, std::string_view key) const {
  State next = 0;
  std::u32string decoded;
  bool have_decoded = false;
  for (std::size_t i = 0; i < components_.size(); ++i) {
    if (!((state >> i) & 1u)) continue;
    const Component& c = components_[i];
    bool matched;
    if (c.any_depth) {
      // "**" consumes this key and stays live, so it can go on matching deeper levels. Closure
      // then makes the component after it live as well. For "a.**.c" and keys "a", "x", "c", the
      // bits go {0}, then {1,2}, then {1,2}, then {1,2,3}, and bit 3 accepts.
      next |= State{1} << i;
      continue;
    }
    if (c.literal) {
      matched = c.text == key;
    } else {
      // The key is decoded only once, even when several live glob components test it.
      if (!have_decoded) {
        decoded = decode_utf8(key);
        have_decoded = true;
      }
      matched = glob_match(c.glob, decoded);
    }
    if (matched) next |= State{1} << (i + 1);
  }
  return closure(next);
}

}  // namespace orvane::core
