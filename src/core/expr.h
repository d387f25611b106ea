#pragma once
// The grammar of registry paths: a node name, an attribute chain, then arithmetic on the value
// reached with numeric literals, + - * / // % **, unary signs and parentheses. A path is client
// input, so it is parsed into a tree and never executed as code; the caller applies the tree to
// its own values through an environment (see evaluate below).

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::core::expr {

enum class Op { Chain, Int, Real, Name, Pos, Neg, Add, Sub, Mul, Div, FloorDiv, Mod, Pow };

struct Node {
  Op op;
  std::string text;                // digits of a literal, or the unknown name
  std::vector<std::string> chain;  // attribute names of a Chain, read from the node's object
  int lhs = -1;                    // operand of a sign, left operand of a binary operator
  int rhs = -1;                    // right operand of a binary operator
};

struct Expr {
  std::vector<Node> nodes;
  int root = -1;  // -1: nothing after the node name, the path names the node itself
  bool empty() const { return root < 0; }
};

struct Path {
  std::string node;  // the text before the first "."
  Expr expr;         // what follows it; its leftmost operand is the attribute chain
};

// Paths come from clients: no registry needs a longer one or deeper nesting, and within these
// bounds parsing and evaluating take a small, fixed amount of stack.
inline constexpr std::size_t kMaxLength = 4096;
inline constexpr int kMaxDepth = 100;

class SyntaxError : public std::runtime_error {
 public:
  SyntaxError(const std::string& what, std::size_t column)
      : std::runtime_error(what), column_(column) {}
  std::size_t column() const { return column_; }  // 1-based, in the whole text

 private:
  std::size_t column_;
};

// A text past kMaxLength or kMaxDepth: a path too large to read, not a pattern.
class LimitError : public SyntaxError {
 public:
  using SyntaxError::SyntaxError;
};

// LimitError for a text longer than kMaxLength.
void check_length(std::string_view text);

// "Q0", "Q0.", "Q0.setting.LO", "Q0.setting.LO*2 + 1". One trailing "." is ignored. Texts
// longer than kMaxLength, and nesting (signs, powers, parentheses, operator chains) deeper
// than kMaxDepth, are LimitErrors: the tree evaluate() walks is never deeper than that.
Path parse_path(std::string_view text);

// Arithmetic on literals only, as a formula reads once its fields are filled in.
Expr parse_arithmetic(std::string_view text);

// True when the text parses as a path whose node name holds no "*": such a text is read as a
// path even when its arithmetic has "*" in it; any other text with "*" is a wildcard pattern.
// A text that would be such a path but for its size counts as one, to be refused as a path.
bool reads_as_path(std::string_view text);

// A name an attribute chain may hold: letters, digits and "_", not starting with a digit.
bool is_identifier(std::string_view name);

// Applies an expression. Env provides, for its value type V:
//   V chain(const std::vector<std::string>&), V integer(const std::string&),
//   V real(const std::string&), V name(const std::string&) (which reports the unknown name),
//   V unary(Op, const V&), V binary(Op, const V&, const V&).
// Operands are evaluated left to right, as the language of the values would.
template <typename V, typename Env>
V evaluate(const Expr& e, int at, Env& env) {
  const Node& n = e.nodes[static_cast<std::size_t>(at)];
  switch (n.op) {
    case Op::Chain: return env.chain(n.chain);
    case Op::Int: return env.integer(n.text);
    case Op::Real: return env.real(n.text);
    case Op::Name: return env.name(n.text);
    case Op::Pos:
    case Op::Neg: return env.unary(n.op, evaluate<V>(e, n.lhs, env));
    default: {
      V left = evaluate<V>(e, n.lhs, env);
      V right = evaluate<V>(e, n.rhs, env);
      return env.binary(n.op, left, right);
    }
  }
}

template <typename V, typename Env>
V evaluate(const Expr& e, Env& env) {
  return evaluate<V>(e, e.root, env);
}

}  // namespace orvane::core::expr
