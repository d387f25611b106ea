#pragma once
// Wildcard patterns over dotted paths of nested dictionaries. The pattern's "."-separated
// components each match one level by glob rules ("*", "?", "[...]" with "!" or "^" to negate);
// a component "**" matches zero or more levels. The caller walks its tree depth-first and feeds
// each key to step(): the state says which pattern positions are still alive, so a subtree whose
// state is dead is never entered and every path is tested once.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::core {

class PathPattern {
 public:
  using State = std::uint64_t;  // bit i: the next key is matched against component i

  // Throws std::invalid_argument for a pattern of more than 63 components.
  explicit PathPattern(std::string_view pattern);

  State start() const { return start_; }
  State step(State state, std::string_view key) const;
  bool accepts(State state) const { return (state >> components_.size()) & 1u; }
  // False when no key below can match any more: the subtree need not be entered.
  bool continues(State state) const {
    return (state & ((State{1} << components_.size()) - 1)) != 0;
  }

 private:
  struct Component {
    std::string text;
    bool any_depth = false;  // "**"
    bool literal = false;    // no glob characters: compared byte for byte
    std::u32string glob;     // decoded text, for glob matching
  };

  State closure(State state) const;

  std::vector<Component> components_;
  State start_ = 0;
};

// fnmatch-style matching of one component against one key (both UTF-8).
bool glob_match(std::u32string_view pattern, std::u32string_view text);
std::u32string decode_utf8(std::string_view text);

}  // namespace orvane::core
