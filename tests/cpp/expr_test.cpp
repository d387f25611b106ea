/*
 * Tests the path and arithmetic expression parser. A path names a node before its first dot and
 * may then hold an expression whose leftmost operand is a dotted chain. NumberEnv evaluates the
 * parsed tree to a double, which lets precedence be checked by the resulting value. Other tests
 * cover syntax errors with columns, the choice between path and wildcard, and depth and length
 * limits that must fail with LimitError.
 */
#include "core/expr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

namespace expr = orvane::core::expr;

namespace {

// Reads chains from a table of numbers, so the tree can be checked by its value.
struct NumberEnv {
  std::map<std::string, double> table;
  std::vector<std::string> reads;

  // Joins the names with dots, so {"setting", "LO"} gives the key "setting.LO". It logs each key
  // in reads, and table.at throws for a key that is not in the table.
  double chain(const std::vector<std::string>& names) {
    std::string key;
    for (const auto& n : names) key += (key.empty() ? "" : ".") + n;
    reads.push_back(key);
    return table.at(key);
  }
  double integer(const std::string& t) { return std::stod(t); }
  double real(const std::string& t) { return std::stod(t); }
  double name(const std::string& t) { throw std::runtime_error("name " + t); }
  double unary(expr::Op op, double v) { return op == expr::Op::Neg ? -v : v; }
  double binary(expr::Op op, double a, double b) {
    switch (op) {
      case expr::Op::Add: return a + b;
      case expr::Op::Sub: return a - b;
      case expr::Op::Mul: return a * b;
      case expr::Op::Div: return a / b;
      case expr::Op::FloorDiv: return std::floor(a / b);
      // This is floor modulo with the sign of b. For 5 % 3 it gives 5 - 3*floor(1.67) = 2, and for
      // -1 % 3 it gives -1 - 3*floor(-0.33) = 2.
      case expr::Op::Mod: return a - b * std::floor(a / b);
      case expr::Op::Pow: return std::pow(a, b);
      default: throw std::logic_error("not binary");
    }
  }
};

double value_of(const std::string& path) {
  // The node segment "Q0" is not looked up here. Only the chain after it reads the table, where
  // setting.LO is 5 and a is 2.
  NumberEnv env{{{"setting.LO", 5}, {"a", 2}}, {}};
  return expr::evaluate<double>(expr::parse_path(path).expr, env);
}

}  // namespace

TEST(ExprPath, NodeAloneOrWithTrailingDotNamesTheNode) {
  for (const char* text : {"Q1", "Q1."}) {
    const auto p = expr::parse_path(text);
    EXPECT_EQ(p.node, "Q1");
    EXPECT_TRUE(p.expr.empty()) << text;
  }
}

TEST(ExprPath, ChainIsTheLeftmostOperand) {
  const auto p = expr::parse_path("Q0.setting.LO*2");
  EXPECT_EQ(p.node, "Q0");
  const auto& root = p.expr.nodes[p.expr.root];
  ASSERT_EQ(root.op, expr::Op::Mul);
  EXPECT_EQ(p.expr.nodes[root.lhs].chain, (std::vector<std::string>{"setting", "LO"}));
}

struct ArithmeticCase {
  const char* path;
  double value;
};

class ExprArithmetic : public testing::TestWithParam<ArithmeticCase> {};

TEST_P(ExprArithmetic, FollowsThePrecedenceOfTheValuesLanguage) {
  EXPECT_DOUBLE_EQ(value_of(GetParam().path), GetParam().value) << GetParam().path;
}

// Worked values: a**3**2 groups to the right as 2**9 = 512. a*-2**2 is 2*-(2**2) = -8, because **
// binds tighter than unary minus. a-1-1 groups to the left as 0. a//3 is floor(0.67) = 0. The
// trailing dot in "Q0.a." is ignored, giving 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExprArithmetic,
    testing::Values(ArithmeticCase{"Q0.setting.LO", 5}, ArithmeticCase{"Q0.setting.LO*2", 10},
                    ArithmeticCase{"Q0.setting.LO * 2 + 500", 510},
                    ArithmeticCase{"Q0.setting.LO+2*3", 11}, ArithmeticCase{"Q0.a**3**2", 512},
                    ArithmeticCase{"Q0.a**-1", 0.5}, ArithmeticCase{"Q0.a*-2**2", -8},
                    ArithmeticCase{"Q0.a-(1-4)", 5}, ArithmeticCase{"Q0.a//3", 0},
                    ArithmeticCase{"Q0.setting.LO%3", 2}, ArithmeticCase{"Q0.a/4", 0.5},
                    ArithmeticCase{"Q0.a*1.5e1", 30}, ArithmeticCase{"Q0.a*.5", 1},
                    ArithmeticCase{"Q0.a-1-1", 0}, ArithmeticCase{"Q0.a.", 2}));

TEST(ExprPath, UnknownNameIsReportedOnlyWhenReached) {
  NumberEnv env{{{"a", 2}}, {}};
  const auto p = expr::parse_path("Q0.a*x.y");
  EXPECT_THROW(expr::evaluate<double>(p.expr, env), std::runtime_error);
  // Only "a" was read before the failure, which shows the operands are evaluated left to right and
  // an unknown name fails only when evaluation reaches it.
  EXPECT_EQ(env.reads, std::vector<std::string>{"a"});  // the chain was read first
}

TEST(ExprPath, RefusesTextsThatAreNotPaths) {
  for (const char* text :
       {"Q0.-x", "Q0.a b", "Q0.a(1)", "x.system('id')", "Q0.a[0]", "Q0.a..b", "Q0.1a",
        "Q0.(a)", "Q0.a*", "Q0.a*(1", "Q0.a;b", "Q0.a=1", "Q0.*.LO", "Q1.setting.*",
        "Q0.a*x(1)", "Q0.a @ 2", "Q0.a.5"}) {
    // Among the refused texts are calls, indexing, empty segments, a leading operator or digit, a
    // dangling operator, an unclosed parenthesis, wildcards, and characters outside the grammar.
    EXPECT_THROW(expr::parse_path(text), expr::SyntaxError) << text;
  }
}

TEST(ExprPath, SyntaxErrorNamesTheColumn) {
  try {
    expr::parse_path("Q0.ab-)");
    FAIL();
  } catch (const expr::SyntaxError& e) {
    // The column counts from 1. In "Q0.ab-)" the characters are Q=1, 0=2, .=3, a=4, b=5, -=6, so
    // the unexpected ')' is at 7.
    EXPECT_EQ(e.column(), 7u);
    EXPECT_NE(std::string(e.what()).find("')'"), std::string::npos) << e.what();
  }
}

TEST(ExprPath, WildcardOnlyWhenTheTextIsNoPath) {
  EXPECT_TRUE(expr::reads_as_path("Q0.setting.LO*2"));
  EXPECT_TRUE(expr::reads_as_path("Q0.a**2"));
  for (const char* text : {"*.setting.LO", "Q*.setting", "Q1.setting.*", "Q*", "**.LO"})
    EXPECT_FALSE(expr::reads_as_path(text)) << text;
}

TEST(ExprArithmeticOnly, FormulaWithoutChain) {
  NumberEnv env;
  EXPECT_DOUBLE_EQ(expr::evaluate<double>(expr::parse_arithmetic("10+500"), env), 510);
  EXPECT_DOUBLE_EQ(expr::evaluate<double>(expr::parse_arithmetic("-(2)**2"), env), -4);
  EXPECT_THROW(expr::parse_arithmetic("2*"), expr::SyntaxError);
  EXPECT_THROW(expr::parse_arithmetic(""), expr::SyntaxError);
}

TEST(ExprNames, Identifiers) {
  EXPECT_TRUE(expr::is_identifier("LO_2"));
  EXPECT_FALSE(expr::is_identifier("a-b"));
  EXPECT_FALSE(expr::is_identifier("2a"));
}

std::string repeated(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(ExprBounds, TooLongOrTooDeepIsALimitErrorBeforeAnyRecursion) {
  // One level past kMaxDepth must already fail. The 40000-long inputs check that the limit is
  // raised without recursing that deep.
  const int deep = expr::kMaxDepth + 1;
  for (const std::string& text :
       {"Q0.a*" + repeated("-", 40000) + "2", "Q0." + repeated("(", 40000),
        "Q0.a*" + repeated("-", deep) + "2", "Q0.a*" + repeated("(", deep) + "2" + repeated(")", deep),
        "Q0.a" + repeated("*2", deep), "Q0.a" + repeated("**2", deep), "Q0.a+" + repeated("2**", deep) + "2"})
    EXPECT_THROW(expr::parse_path(text), expr::LimitError) << text.substr(0, 40);
  EXPECT_THROW(expr::parse_arithmetic(repeated("1+", 3000) + "1"), expr::LimitError);
}

TEST(ExprBounds, NestingUpToTheLimitParsesAndEvaluates) {
  const int levels = expr::kMaxDepth - 2;
  EXPECT_DOUBLE_EQ(value_of("Q0.a*" + repeated("(", levels) + "1" + repeated(")", levels)), 2);
  // The path adds 1 a total of kMaxDepth - 1 times to a = 2, which gives 2 + kMaxDepth - 1.
  EXPECT_DOUBLE_EQ(value_of("Q0.a" + repeated("+1", expr::kMaxDepth - 1)), 2 + expr::kMaxDepth - 1);
}

TEST(ExprBounds, AnOverLargePathIsStillAPathNotAPattern) {
  // Choosing between path and wildcard does not depend on length. A path twice the depth limit
  // still counts as a path, and the same tail after "*." still counts as a pattern.
  EXPECT_TRUE(expr::reads_as_path("Q0.a" + repeated("*2", 2 * expr::kMaxDepth)));
  EXPECT_FALSE(expr::reads_as_path("*.a" + repeated("*2", 2 * expr::kMaxDepth)));
}
