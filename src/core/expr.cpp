/*
 * Turns path and formula text into the flat node array of expr.h by scanning tokens and parsing
 * them by precedence. Scanner yields identifiers, numbers and one- or two-character operators,
 * each tagged with its column in the whole text. Parser pulls tokens one at a time and appends
 * each node through add, which records its depth and throws LimitError past kMaxDepth; Nested
 * bounds the parser's own recursion the same way. parse_path splits off the node name at the first
 * dot and passes that offset on, so columns still count from the start of the full text.
 */
#include "core/expr.h"

#include <algorithm>
#include <utility>

namespace orvane::core::expr {

namespace {

enum class Tok { Ident, Int, Real, Op, End };

struct Token {
  Tok kind = Tok::End;
  std::string text;
  std::size_t column = 0;  // 1-based, in the whole text
};

bool ident_start(unsigned char c) {
  // Every byte from 0x80 up counts as a letter, so the bytes of UTF-8 encoded names are accepted
  // one by one.
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80;
}
bool digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool ident_char(unsigned char c) { return ident_start(c) || digit(c); }

std::string quoted(const Token& t) {
  return t.kind == Tok::End ? std::string("end of text") : "'" + t.text + "'";
}

class Scanner {
 public:
  Scanner(std::string_view text, std::size_t offset) : text_(text), offset_(offset) {}

  Token next() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
    Token t;
    // The column is taken after the blanks are skipped, so it points at the token itself. With
    // offset 3 and pos_ 0 it is 4.
    t.column = offset_ + pos_ + 1;
    if (pos_ >= text_.size()) return t;
    const std::size_t start = pos_;
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (ident_start(c)) {
      while (pos_ < text_.size() && ident_char(static_cast<unsigned char>(text_[pos_]))) ++pos_;
      t.kind = Tok::Ident;
    } else if (digit(c) || (c == '.' && pos_ + 1 < text_.size() && digit(text_[pos_ + 1]))) {
      t.kind = number();
    } else {
      t.kind = Tok::Op;
      // Every other character, including ones no rule uses, becomes a one-character Op that the
      // parser then rejects. Only "**" and "//" take two.
      pos_ += two_char_operator() ? 2 : 1;
    }
    t.text = std::string(text_.substr(start, pos_ - start));
    return t;
  }

 private:
  Tok number() {
    Tok kind = Tok::Int;
    digits();
    if (pos_ < text_.size() && text_[pos_] == '.') {
      kind = Tok::Real;
      ++pos_;
      digits();
    }
    // | 0x20 folds 'E' to 'e'. The exponent is taken only when a digit follows, so in "2e" the 'e'
    // is left behind and becomes the next token, an identifier.
    if (pos_ < text_.size() && (text_[pos_] | 0x20) == 'e') {
      std::size_t p = pos_ + 1;
      if (p < text_.size() && (text_[p] == '+' || text_[p] == '-')) ++p;
      if (p < text_.size() && digit(text_[p])) {
        kind = Tok::Real;
        pos_ = p;
        digits();
      }
    }
    return kind;
  }

  void digits() {
    while (pos_ < text_.size() && digit(text_[pos_])) ++pos_;
  }

  bool two_char_operator() const {
    if (pos_ + 1 >= text_.size()) return false;
    const char a = text_[pos_], b = text_[pos_ + 1];
    return (a == '*' && b == '*') || (a == '/' && b == '/');
  }

  std::string_view text_;
  std::size_t offset_;
  std::size_t pos_ = 0;
};

// "**" gets no rank here: unary and path_rest take it, so it binds tighter than every operator
// ranked here.
int precedence(const Token& t) {
  if (t.kind != Tok::Op) return -1;
  if (t.text == "+" || t.text == "-") return 1;
  if (t.text == "*" || t.text == "/" || t.text == "//" || t.text == "%") return 2;
  return -1;
}

Op binary_op(const std::string& text) {
  if (text == "+") return Op::Add;
  if (text == "-") return Op::Sub;
  if (text == "*") return Op::Mul;
  if (text == "/") return Op::Div;
  if (text == "//") return Op::FloorDiv;
  // Only reached for tokens that precedence ranked, so whatever the earlier tests leave is "%".
  return Op::Mod;
}

class Parser {
 public:
  Parser(std::string_view text, std::size_t offset) : scanner_(text, offset) { advance(); }

  // The attribute chain, then the operators that act on the value it reaches.
  Expr path_rest() {
    // For "Q0." the trailing dot was stripped, leaving no tokens. The expression stays empty, with
    // root -1.
    if (tok_.kind == Tok::End) return std::move(expr_);
    Node chain{Op::Chain, {}, {}};
    chain.chain.push_back(expect_ident("an attribute name"));
    while (is_op(".")) {
      advance();
      chain.chain.push_back(expect_ident("an attribute name after '.'"));
    }
    int lhs = add(std::move(chain));
    // The chain counts as a primary of its own, so a "**" right after it is bound here before
    // binary sees + - * /. "Q0.a**2*3" is (a**2)*3.
    if (is_op("**")) {
      advance();
      lhs = add(Node{Op::Pow, {}, {}, lhs, unary()});
    }
    expr_.root = binary(lhs, 0);
    finish();
    return std::move(expr_);
  }

  Expr arithmetic() {
    expr_.root = binary(unary(), 0);
    finish();
    return std::move(expr_);
  }

 private:
  void advance() { tok_ = scanner_.next(); }
  bool is_op(const char* text) const { return tok_.kind == Tok::Op && tok_.text == text; }

  [[noreturn]] void fail(const std::string& expected) const {
    throw SyntaxError("invalid syntax: " + expected + " expected, got " + quoted(tok_) +
                          " at column " + std::to_string(tok_.column),
                      tok_.column);
  }

  std::string expect_ident(const char* what) {
    if (tok_.kind != Tok::Ident) fail(what);
    std::string name = std::move(tok_.text);
    advance();
    return name;
  }

  void finish() {
    if (tok_.kind != Tok::End) fail("an operator");
  }

  // A subtree's depth is that of its deeper operand plus one; a chain like 1+1+1+... is as
  // deep as it is long.
  int add(Node n) {
    // A literal has depth 1 and 1+2 has depth 2. In a left-leaning chain, 99 additions reach 100
    // and one more throws.
    int depth = 1;
    for (const int operand : {n.lhs, n.rhs})
      if (operand >= 0) depth = std::max(depth, depth_[static_cast<std::size_t>(operand)] + 1);
    if (depth > kMaxDepth) too_deep();
    expr_.nodes.push_back(std::move(n));
    depth_.push_back(depth);
    return static_cast<int>(expr_.nodes.size()) - 1;
  }

  [[noreturn]] void too_deep() const {
    throw LimitError("nested too deeply: more than " + std::to_string(kMaxDepth) +
                          " levels at column " + std::to_string(tok_.column),
                      tok_.column);
  }

  // Counts the parser's own recursion (signs, powers, parentheses) before it goes deeper.
  class Nested {
   public:
    explicit Nested(Parser& p) : p_(p) {
      // Parentheses add no node, so "((((1))))" deepens the recursion without raising any node's
      // depth; this counter is what bounds it.
      if (++p_.nesting_ > kMaxDepth) p_.too_deep();
    }
    ~Nested() { --p_.nesting_; }
    Nested(const Nested&) = delete;
    Nested& operator=(const Nested&) = delete;

   private:
    Parser& p_;
  };

  // Precedence climbing over two levels. For "1+2*3", '+' takes 2, then sees '*' ranked higher and
  // recurses, giving Add(1, Mul(2,3)). For "1-2-3", equal ranks loop, giving (1-2)-3. The test
  // prec > 0 stops at any unranked token, such as ')' or End.
  int binary(int lhs, int min_prec) {
    for (int prec = precedence(tok_); prec >= min_prec && prec > 0; prec = precedence(tok_)) {
      const Op op = binary_op(tok_.text);
      advance();
      int rhs = unary();
      while (precedence(tok_) > prec) rhs = binary(rhs, prec + 1);
      lhs = add(Node{op, {}, {}, lhs, rhs});
    }
    return lhs;
  }

  // Signs bind looser than "**" on their right: -2**2 is -(2**2), 2**-1 is 2**(-1).
  int unary() {
    // Held until this call returns, so nested signs, powers and parentheses each count one level.
    const Nested nested(*this);
    if (is_op("+") || is_op("-")) {
      const Op op = tok_.text == "+" ? Op::Pos : Op::Neg;
      advance();
      return add(Node{op, {}, {}, unary()});
    }
    const int base = primary();
    if (!is_op("**")) return base;
    advance();
    // The exponent is parsed by unary, so "**" groups to the right, 2**3**2 being 2**(3**2), and a
    // signed exponent such as 2**-1 is accepted.
    return add(Node{Op::Pow, {}, {}, base, unary()});
  }

  int primary() {
    if (tok_.kind == Tok::Int || tok_.kind == Tok::Real) {
      // The node keeps the literal's characters as written; turning them into a value is left to
      // the Env.
      Node n{tok_.kind == Tok::Int ? Op::Int : Op::Real, std::move(tok_.text), {}};
      advance();
      return add(std::move(n));
    }
    if (tok_.kind == Tok::Ident) {
      // A name other than the chain is unknown: reported when reached, as an undefined name.
      Node n{Op::Name, std::move(tok_.text), {}};
      advance();
      // Attributes after an unknown name are checked as syntax and then dropped: "x.y.z" becomes
      // Name "x".
      while (is_op(".")) {
        advance();
        expect_ident("an attribute name after '.'");
      }
      return add(std::move(n));
    }
    if (is_op("(")) {
      advance();
      // The parenthesised expression's own node is returned, so grouping leaves no node in the
      // tree.
      const int inner = binary(unary(), 0);
      if (!is_op(")")) fail("')'");
      advance();
      return inner;
    }
    fail("a number, a name or '('");
  }

  Scanner scanner_;
  Token tok_;
  Expr expr_;
  std::vector<int> depth_;  // per node of expr_
  // How many Nested guards are alive, that is, the current depth of unary recursion.
  int nesting_ = 0;
};

}  // namespace

// The column reported is always kMaxLength + 1, the first one past the limit, however long the
// text is.
void check_length(std::string_view text) {
  if (text.size() > kMaxLength)
    throw LimitError("path of " + std::to_string(text.size()) + " characters is longer than " +
                          std::to_string(kMaxLength),
                      kMaxLength + 1);
}

Path parse_path(std::string_view text) {
  check_length(text);
  Path path;
  // Everything before the first dot is the node name, taken as is without scanning; only the rest
  // is tokenised.
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos) {
    path.node = std::string(text);
    return path;
  }
  path.node = std::string(text.substr(0, dot));
  std::string_view rest = text.substr(dot + 1);
  // One trailing dot is dropped: "Q0.setting." parses as "Q0.setting".
  if (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
  // With offset dot + 1, columns count from the whole text. In "Q0.a+" the missing operand is
  // reported at column 6, just past the end.
  path.expr = Parser(rest, dot + 1).path_rest();
  return path;
}

Expr parse_arithmetic(std::string_view text) {
  check_length(text);
  return Parser(text, 0).arithmetic();
}

bool reads_as_path(std::string_view text) {
  // A '*' before the first dot means a pattern with no parse at all. "Q*.x" is a pattern, while
  // "Q0.x*2" goes on to the parse.
  if (text.substr(0, text.find('.')).find('*') != std::string_view::npos) return false;
  try {
    parse_path(text);
    return true;
  } catch (const LimitError&) {
    return true;
  } catch (const SyntaxError&) {
    return false;
  }
}

bool is_identifier(std::string_view name) {
  // An empty name is not an identifier.
  if (name.empty() || !ident_start(static_cast<unsigned char>(name[0]))) return false;
  for (const char c : name)
    if (!ident_char(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace orvane::core::expr
