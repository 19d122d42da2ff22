#include "corvane/decimal/decimal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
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

// The whole text of an outcome, refusals included, so that a short way that
// refuses differently from the general one shows.
std::string fullOutcome(const std::function<Decimal()>& f) {
  try {
    return f().toSciString();
  } catch (const DecimalError& e) {
    return std::string("!") + std::to_string(static_cast<int>(e.signal())) + " " + e.what();
  }
}

// Operands for the comparison below: coefficients of every length up to and
// past the 38 digits held in 128 bits, halves and near-halves at the places
// the precisions round at, and exponents at and beyond the bounds.
class OperandMaker {
 public:
  explicit OperandMaker(std::uint32_t seed) : rng_(seed) {}

  std::string coefficient() {
    int kind = pick(0, 9);
    if (kind == 0) return std::to_string(pick(0, 9));
    if (kind <= 2) {
      // A tie or a near-tie after `head` digits.
      std::string head = digits(pick(1, 37));
      static const char* const TAILS[] = {"5", "50", "500000", "49999", "50001", "5000000000000000000000"};
      return head + TAILS[pick(0, 5)];
    }
    if (kind == 3) return std::string("1").append(static_cast<std::size_t>(pick(0, 40)), '0');  // powers of ten, 10^38 among them
    if (kind == 4) return std::string(static_cast<std::size_t>(pick(1, 40)), '9');
    return digits(pick(1, kind == 5 ? 45 : 20));
  }
  std::int64_t exponent(const DecimalContext& ctx) {
    switch (pick(0, 5)) {
      case 0: return ctx.emax() - pick(-2, 40);
      case 1: return ctx.etiny() + pick(-40, 2);
      case 2: return ctx.emin() + pick(-3, 3);
      default: return pick(-30, 30);
    }
  }
  Decimal number(const DecimalContext& ctx) {
    // appended in steps: g++ 12 -O3 misreports literal + string as overlapping
    std::string text = pick(0, 2) == 0 ? "-" : "";
    text += coefficient();
    text += "E";
    text += std::to_string(exponent(ctx));
    return Decimal::parse(text);
  }
  std::int64_t pick(std::int64_t lo, std::int64_t hi) { return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng_); }

 private:
  std::string digits(std::int64_t n) {
    std::string s(1, static_cast<char>('1' + pick(0, 8)));
    while (static_cast<std::int64_t>(s.size()) < n) s += static_cast<char>('0' + pick(0, 9));
    return s;
  }
  std::mt19937 rng_;
};

// Values whose coefficients fit 128 bits are computed in machine integers;
// every result and every refusal (its kind and text) must be what the GMP
// way gives for the same operands and context.
TEST(Decimal, ShortWaysAgreeWithTheGeneralWay) {
  const DecimalContext contexts[] = {
      DecimalContext(10),          DecimalContext(1),           DecimalContext(3, 15, -15), DecimalContext(10, 99, -99),
      DecimalContext(20),          DecimalContext(28, 50, -50), DecimalContext(37),         DecimalContext(38, 999, -999),
      DecimalContext(40, 99, -99),
  };
  OperandMaker make(20261219);
  int cases = 0, failures = 0;
  std::ostringstream report;
  for (const auto& fast : contexts) {
    DecimalContext general = fast.generalOnly();
    for (int i = 0; i < 2000; ++i) {
      Decimal a = make.number(fast), b = make.number(fast);
      std::int64_t q = make.pick(0, 1) ? make.exponent(fast) : make.pick(-12, 12);
      Decimal n = Decimal::fromInt(make.pick(-7, 7));
      struct Op {
        const char* name;
        std::function<Decimal(const DecimalContext&)> f;
      } ops[] = {
          {"add", [&](const DecimalContext& c) { return c.add(a, b); }},
          {"sub", [&](const DecimalContext& c) { return c.subtract(a, b); }},
          {"add overlapping", [&](const DecimalContext& c) {
             std::string t = make.pick(0, 1) ? "-" : "";
             t += make.coefficient();
             return c.add(a, Decimal::parse(t + "E" + std::to_string(a.exponent() - make.pick(-3, 45))));
           }},
          {"add same exponent", [&](const DecimalContext& c) { return c.add(a, Decimal::parse("1E" + std::to_string(a.exponent()))); }},
          {"mul", [&](const DecimalContext& c) { return c.multiply(a, b); }},
          {"div", [&](const DecimalContext& c) { return c.divide(a, b); }},
          {"div by small", [&](const DecimalContext& c) { return c.divide(a, n); }},
          {"minus", [&](const DecimalContext& c) { return c.minus(a); }},
          {"plus", [&](const DecimalContext& c) { return c.plus(a); }},
          {"abs", [&](const DecimalContext& c) { return c.abs(b); }},
          {"quantize", [&](const DecimalContext& c) { return c.quantize(a, q); }},
          {"integral power", [&](const DecimalContext& c) { return c.power(Decimal::parse(make.coefficient().substr(0, 3) + "E-2"), n); }},
          {"power of a", [&](const DecimalContext& c) { return c.power(a, n); }},
      };
      for (const auto& op : ops) {
        // Operands drawn inside an op draw once per context side: draw the
        // same ones for both by copying the generator's state.
        OperandMaker saved = make;
        std::string got = fullOutcome([&] { return op.f(fast); });
        make = saved;
        std::string want = fullOutcome([&] { return op.f(general); });
        ++cases;
        if (got != want && ++failures <= 30)
          report << "prec " << fast.precision() << " emax " << fast.emax() << " " << op.name << "(" << a.toSciString()
                 << ", " << b.toSciString() << ", " << q << ", " << n.toSciString() << "): " << got << " vs " << want
                 << "\n";
      }
    }
  }
  EXPECT_GT(cases, 200000);
  EXPECT_EQ(failures, 0) << report.str();
}

// The integer part cut toward zero, held either way.
TEST(Decimal, TruncatedCutsTowardZero) {
  const std::pair<const char*, std::int64_t> cases[] = {
      {"2.9", 2},   {"-2.9", -2}, {"0.5", 0},  {"1E+3", 1000}, {"-1234E-2", -12}, {"999999999999999999E-1", 99999999999999999},
      {"0E+5", 0},  {"12345678901234567890123456789012345678901234567890E-33", 12345678901234567},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(Decimal::parse(text).truncated(), want) << text;
}

TEST(Decimal, BadTextIsAnInvalidOperation) {
  for (const char* s : {"", "-", ".", "e5", "1e", "1e+", "1.2.3", "1 ", "0x10", "1e1000000000000000000"})
    EXPECT_EQ(outcome([&] { return Decimal::parse(s); }), "!InvalidOperation") << "'" << s << "'";
}

}  // namespace
}  // namespace corvane
