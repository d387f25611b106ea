#include "core/regex_guard.h"

#include <cctype>
#include <vector>

namespace orvane::core {

namespace {

// The repetition that follows an atom at `i`: how far it reaches (nothing when none) and where
// the pattern goes on after it.
struct Quantifier {
  bool repeats = false;    // may match more than once
  bool unbounded = false;  // without an upper bound
  std::size_t next = 0;
};

Quantifier quantifier_at(std::string_view p, std::size_t i) {
  Quantifier q{false, false, i};
  if (i >= p.size()) return q;
  if (p[i] == '*' || p[i] == '+') {
    q = {true, true, i + 1};
  } else if (p[i] == '?') {
    q.next = i + 1;
  } else if (p[i] == '{') {
    const std::size_t close = p.find('}', i);
    if (close == std::string_view::npos) return q;
    const std::string_view body = p.substr(i + 1, close - i - 1);
    const std::size_t comma = body.find(',');
    for (char c : body)
      if (!std::isdigit(static_cast<unsigned char>(c)) && c != ',') return q;  // a literal "{"
    if (comma == std::string_view::npos) {
      q = {body != "0" && body != "1", false, close + 1};
    } else {
      const std::string_view high = body.substr(comma + 1);
      q = {high.empty() || (high != "0" && high != "1"), high.empty(), close + 1};
    }
  }
  // a lazy or possessive mark changes the order of attempts, not their number
  if (q.next > i && q.next < p.size() && (p[q.next] == '?' || p[q.next] == '+')) ++q.next;
  return q;
}

// The end of the character class that starts at `i` ("[").
std::size_t class_end(std::string_view p, std::size_t i) {
  std::size_t j = i + 1;
  if (j < p.size() && p[j] == '^') ++j;
  if (j < p.size() && p[j] == ']') ++j;  // a leading "]" is a member
  for (; j < p.size() && p[j] != ']'; ++j)
    if (p[j] == '\\') ++j;
  return j + 1;
}

}  // namespace

std::optional<std::string> runaway_regex(std::string_view p) {
  // Per open group: whether something inside it repeats or alternates.
  std::vector<bool> groups{false};
  int unbounded = 0;
  std::size_t i = 0;
  while (i < p.size()) {
    bool varies = false;  // the atom just read repeats or alternates inside
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 < p.size() && p[i + 1] >= '1' && p[i + 1] <= '9') return "a back-reference";
      i += 2;
    } else if (c == '[') {
      i = class_end(p, i);
    } else if (c == '(') {
      if (p.substr(i, 4) == "(?P=") return "a back-reference";
      groups.push_back(false);
      ++i;
      continue;
    } else if (c == ')') {
      if (groups.size() > 1) {
        varies = groups.back();
        groups.pop_back();
      }
      ++i;
    } else if (c == '|') {
      groups.back() = true;
      ++i;
      continue;
    } else {
      ++i;
    }
    const Quantifier q = quantifier_at(p, i);
    if (q.repeats && varies) return "a repetition of a part that repeats or alternates";
    if (q.unbounded && ++unbounded > kMaxUnbounded)
      return "more than " + std::to_string(kMaxUnbounded) + " unbounded repetitions";
    if (q.repeats || varies) groups.back() = true;
    i = q.next;
  }
  return std::nullopt;
}

}  // namespace orvane::core
