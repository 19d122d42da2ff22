#include "corvane/decimal/decimal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace corvane {
namespace {

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : line) {
    if (c == '|') out.push_back(cur), cur.clear();
    else cur += c;
  }
  out.push_back(cur);
  return out;
}

std::string outcome(const std::function<Decimal()>& f) {
  try {
    return f().toSciString();
  } catch (const DecimalError& e) {
    switch (e.signal()) {
      case DecimalError::Signal::DivisionByZero: return "!DivisionByZero";
      case DecimalError::Signal::InvalidOperation: return "!InvalidOperation";
      case DecimalError::Signal::Overflow: return "!Overflow";
    }
  }
  return "?";
}

// Every case that Python's decimal module computed (gen_decimal_cases.py,
// committed with its output) gives the same text or the same error here.
TEST(Decimal, AgreesWithPythonDecimalOnGeneratedCases) {
  std::ifstream in(std::string(STRAVIK_SOURCE_DIR) + "/tests/corvane/decimal/decimal_cases.txt");
  ASSERT_TRUE(in) << "decimal_cases.txt missing";
  std::string line;
  int cases = 0, failures = 0;
  std::ostringstream report;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto f = split(line);
    ASSERT_EQ(f.size(), 5u) << line;
    DecimalContext ctx(std::stoi(f[0]));
    const std::string& op = f[1];
    std::string got = outcome([&]() -> Decimal {
      if (op == "fromdouble") return Decimal::fromDouble(std::strtod(f[2].c_str(), nullptr));
      Decimal a = Decimal::parse(f[2]);
      if (op == "str") return a;
      if (op == "minus") return ctx.minus(a);
      if (op == "plus") return ctx.plus(a);
      if (op == "abs") return ctx.abs(a);
      if (op == "quantize") return ctx.quantize(a, std::stoll(f[3]));
      Decimal b = Decimal::parse(f[3]);
      if (op == "add") return ctx.add(a, b);
      if (op == "sub") return ctx.subtract(a, b);
      if (op == "mul") return ctx.multiply(a, b);
      if (op == "div") return ctx.divide(a, b);
      if (op == "pow") return ctx.power(a, b);
      ADD_FAILURE() << "unknown operation " << op;
      return Decimal();
    });
    ++cases;
    if (got != f[4]) {
      if (++failures <= 30) report << line << "  got " << got << "\n";
    }
  }
  EXPECT_GT(cases, 3000);
  EXPECT_EQ(failures, 0) << report.str();
}

// Exponents are kept as numbers: operands and results far outside the
// bounds cost no more than ordinary ones, and fail or round as the bounds
// say (each of these would need a billion digits if expanded).
TEST(Decimal, HugeExponentsAreHandledWithoutExpandingThem) {
  DecimalContext ctx(10);
  auto d = [](const char* s) { return Decimal::parse(s); };
  struct Case {
    const char* what;
    std::function<Decimal()> f;
    std::string expect;
  } cases[] = {
      {"literal kept as written", [&] { return d("1e999999999"); }, "1E+999999999"},
      {"rounding it overflows", [&] { return ctx.plus(d("1e999999999")); }, "!Overflow"},
      {"sum across a huge gap", [&] { return ctx.add(d("1e999999999"), d("1e-999999999")); }, "!Overflow"},
      {"tiny addend only rounds", [&] { return ctx.add(d("1"), d("1e-999999999")); }, "1.000000000"},
      {"product back in range", [&] { return ctx.multiply(d("1e999999999"), d("1e-999999999")); }, "1"},
      {"quantize to 1e9 places", [&] { return ctx.quantize(d("1"), -1000000000); }, "!InvalidOperation"},
      {"quantize a huge literal", [&] { return ctx.quantize(d("1e999999999"), 0); }, "!InvalidOperation"},
      {"integral power overflows", [&] { return ctx.power(d("1.1"), d("1e999999999")); }, "!Overflow"},
      {"integral power underflows", [&] { return ctx.power(d("0.9"), d("1e999999999")); }, "0E-1000008"},
      {"near-one base, huge power", [&] { return ctx.power(d("1.000000001"), d("1e8")); }, "1.105170918"},
      {"fractional power of a huge literal", [&] { return ctx.power(d("1e999999999"), d("0.5")); }, "!Overflow"},
      {"tiny fractional power", [&] { return ctx.power(d("2"), d("1e-999999999")); }, "1.000000000"},
      {"division by a huge literal", [&] { return ctx.divide(d("1"), d("1e999999999")); }, "0E-1000008"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.f), c.expect) << c.what;
}

// Each context keeps its own precision: nothing is shared between them.
TEST(Decimal, ContextsAreIndependent) {
  DecimalContext ten(10), five(5);
  Decimal third = ten.divide(Decimal::fromInt(1), Decimal::fromInt(3));
  EXPECT_EQ(third.toSciString(), "0.3333333333");
  EXPECT_EQ(five.divide(Decimal::fromInt(1), Decimal::fromInt(3)).toSciString(), "0.33333");
  EXPECT_EQ(ten.divide(Decimal::fromInt(2), Decimal::fromInt(3)).toSciString(), "0.6666666667");
}

TEST(Decimal, BadTextIsAnInvalidOperation) {
  for (const char* s : {"", "-", ".", "e5", "1e", "1e+", "1.2.3", "1 ", "0x10", "1e1000000000000000000"})
    EXPECT_EQ(outcome([&] { return Decimal::parse(s); }), "!InvalidOperation") << "'" << s << "'";
}

}  // namespace
}  // namespace corvane
