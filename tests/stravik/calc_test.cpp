/*
 * Checks a calculator that evaluates bracketed prefix expressions, from plain arithmetic through
 * quote and account lookups to the console command built on it. Most tests build a CalcFixture,
 * plant quotes or cash in its state, and compare the string eval returns with the one in a table
 * of cases. Expected values are compared as text, so trailing zeros and exponent form count as
 * well as the number. Lookup tests also capture the log, because each lookup reports the value it
 * used or why there was none. Numbers taken from quotes are doubles, which is why some
 * expectations are long binary expansions.
 */
#include "stravik/calc.h"

#include "brimo/simbroker.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace stravik::calc {
namespace {

using corvane::logger::ScopedCapture;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A console state over a simulated broker that is never started: the
// calculator reads only the quote table and the account.
struct CalcFixture {
  explicit CalcFixture(double cash = 1'000'000.0) : broker(options(cash)), cache(dir.path), state(broker, cache) {}
  static brimo::SimBroker::Options options(double cash) {
    brimo::SimBroker::Options o;
    o.startingCash = cash;
    return o;
  }
  // A live quote under `key` with the given ticker fields.
  brimo::Ticker& quote(const std::string& key, const std::string& localSymbol) {
    // Inserting under a key already present replaces the entry, so a reference returned earlier
    // for that key must not be used afterwards. The caller sets prices on the returned ticker,
    // which the stored quote shares.
    brimo::LiveQuote q;
    q.contract.symbol = key;
    q.contract.localSymbol = localSymbol;
    q.ticker = std::make_shared<brimo::Ticker>();
    state.quoteState.insert_or_assign(key, q);
    return *state.quoteState.at(key).ticker;
  }
  // The value's text, "None" for no value, or "error: <kind>".
  std::string eval(const std::string& text) {
    // Only CalcError is turned into text; any other exception leaves eval and fails the test.
    try {
      auto v = calc.calc(text);
      return v ? v->toSciString() : "None";
    } catch (const CalcError& e) {
      switch (e.kind()) {
        case CalcError::Kind::syntax: return "error: syntax";
        case CalcError::Kind::arity: return "error: arity";
        case CalcError::Kind::type: return "error: type";
        // Arithmetic failures keep their full message, since the operator name and the cause are
        // what the cases check. The other kinds are reduced to one word.
        case CalcError::Kind::arithmetic: return std::string("error: ") + e.what();
        case CalcError::Kind::lookup: return "error: lookup";
      }
    }
    // Reached only when a CalcError carries a kind the switch does not list.
    return "?";
  }

  // Members are built in this order and destroyed in reverse. The cache needs the directory's
  // path, the state needs the broker and the cache, and the calculator needs the state, so
  // reordering them would hand a constructor something not yet built.
  testing::TempDir dir;
  brimo::SimBroker broker;
  brimo::Cache cache;
  brimo::State state;
  Calculator calc{state};
};

// One row of a table: the expression typed, and the text expected back.
struct Case {
  const char* text;
  const char* expect;
};

// Results are rounded to ten significant digits by the operators, not on reading: the bare
// 123456789012345 comes back whole, while + or * with that single operand gives 1.234567890E+14.
TEST(Calculator, EvaluatesPrefixExpressionsInTenDigitDecimal) {
  CalcFixture f;
  // Worked values: gains 3 6 is (6 - 3) / 3 * 100 = 100; o 2 1.5 is 2 * 1.5 * 100, the 100 being
  // replaced by a third operand; og 2 1.5 2.25 is 2 * 0.75 * 100. For ac, (10 * 3.33 + 4 * 2.22) /
  // 14 = 3.012857143, and a missing last price counts as zero: 33.3 / 14. (grow1 2) reads as grow
  // 1 2, hence 1.02. r rounds halves to the even neighbour, so 2.5 gives 2 and 3.5 gives 4, and it
  // cuts a digit count of 2.9 to 2.
  const Case cases[] = {
      {"(+ 1 2 3)", "6"},
      {"(- 10 1 2 3)", "4"},
      {"(-5)", "-5"},
      {"(- 5)", "-5"},
      {"(- -5)", "5"},
      {"(* 2 3 4)", "24"},
      {"(+ 0.1 0.2)", "0.3"},
      {"(/ 10 4)", "2.5"},
      {"(/ 1 3)", "0.3333333333"},
      {"(/ 0 5)", "0"},
      {"(/ 5.000)", "5.000"},
      {"123456789012345", "123456789012345"},
      {"(+ 123456789012345)", "1.234567890E+14"},
      {"(* 123456789012345)", "1.234567890E+14"},
      {"1_000", "1000"},
      {"1_0.5", "10.5"},
      {"1e3", "1E+3"},
      {"(gains 3 6)", "100"},
      {"(GAINS 6 3)", "-50.0"},
      {"(grow 100 10 2)", "121.00"},
      {"(grow 100 5)", "105.00"},
      {"(grow1 2)", "1.02"},
      {"(o 2 1.5)", "300.0"},
      {"(o 2 1.5 50)", "150.0"},
      {"(og 2 1.5 2.25)", "150.00"},
      {"(Og 2 2.25 1.5)", "-150.00"},
      {"(ac 10 3.33 4 2.22)", "3.012857143"},
      {"(AC 10 3.33 4 2.22)", "3.012857143"},
      {"(ac 10 3.33 4)", "2.378571429"},
      {"(r 2.5)", "2"},
      {"(R 3.5)", "4"},
      {"(r -2.5)", "-2"},
      {"(r 3.14159 2)", "3.14"},
      {"(r 3.14159 2.9)", "3.14"},
      {"(r 1234 -2)", "1.2E+3"},
      {"(abs -5)", "5"},
      {"(abs -5 7)", "5"},
      {"(* (+ 1 2) (- 5 1))", "12"},
      {"( +\t1\n 2 )", "3"},
      {"(grow 100 5 0.5)", "102.4695077"},
  };
  for (const auto& c : cases) EXPECT_EQ(f.eval(c.text), c.expect) << c.text;
}

TEST(Calculator, DivisionGuardGivesNaNAndOtherFailuresAreErrors) {
  CalcFixture f;
  // How some cases fail: ac 1 2 -1 3 has quantities that sum to zero; r 123456789.5 2 would need
  // eleven digits, one more than the precision; grow -100 -200 0.5 takes the root of 1 - 2 = -1. A
  // lone underscore is read as a number whose text is empty once the underscore is dropped.
  const Case cases[] = {
      // a zero divisor in "/" is NaN, and NaN flows through quietly
      {"(/ 1 0)", "NaN"},
      {"(/ 5 2 0)", "NaN"},
      {"(/ 0 0)", "NaN"},
      {"(/ 4 0.00)", "NaN"},
      {"(/ 4 -0)", "NaN"},
      {"(+ (/ 1 0) 1)", "NaN"},
      {"(r (/ 1 0) 2)", "NaN"},
      // elsewhere the decimal errors end the calculation
      {"(gains 0 5)", "error: [gains] division by zero"},
      {"(gains 0 0)", "error: [gains] invalid operation: 0 / 0"},
      {"(ac 1 2 -1 3)", "error: [ac] division by zero"},
      {"(r 123456789.5 2)", "error: [r] invalid operation: quantize result has too many digits"},
      {"(r 1 (/ 1 0))", "error: [r] cannot convert NaN to an integer"},
      {"(grow -100 -200 0.5)", "error: [grow] invalid operation: negative number to a fractional power"},
      {"_", "error: invalid decimal text ''"},
      {"(+ 1e999999999)", "error: [+] decimal overflow: exponent above Emax"},
      {"(grow 100 10 1e999999999)", "error: [grow] decimal overflow: exponent above Emax"},
      {"(r 1 1e9)", "error: [r] invalid operation: quantize exponent out of bounds"},
      {"(r 1 1e999999999)", "error: [r] invalid operation: quantize exponent out of bounds"},
      // operand counts
      {"(gains 1 2 3)", "error: arity"},
      {"(gains 1)", "error: arity"},
      {"(grow 1)", "error: arity"},
      {"(o 1)", "error: arity"},
      {"(og 1 2)", "error: arity"},
      // text outside the language
      {"(x 1)", "error: syntax"},
      {"(+)", "error: syntax"},
      {"1 2", "error: syntax"},
      {"", "error: syntax"},
      {"   ", "error: syntax"},
      {"(+ 1 2", "error: syntax"},
      {"(+ 1 2))", "error: syntax"},
      {"(- - 5)", "error: syntax"},
      {"(+ 1 %)", "error: syntax"},
      {"(+ 1 2) 3", "error: syntax"},
  };
  for (const auto& c : cases) EXPECT_EQ(f.eval(c.text), c.expect) << c.text;
}

// A character outside the language is quoted as typed: a whole UTF-8
// character, not its first byte; a byte that starts no character as \xNN.
TEST(Calculator, SyntaxErrorsQuoteTheWholeCharacter) {
  // Positions count from 1, so in "(+ 1 %)" the percent sign is at 6.
  CalcFixture f;
  const Case cases[] = {
      {"(+ 1 \xc3\xbc)", "syntax error at position 6: unexpected character '\xc3\xbc'"},           // ü
      {"\xe2\x82\xac", "syntax error at position 1: unexpected character '\xe2\x82\xac'"},       // €
      {"(* 2 \xf0\x9f\x98\x80 3)", "syntax error at position 6: unexpected character '\xf0\x9f\x98\x80'"},
      {"(+ 1 %)", "syntax error at position 6: unexpected character '%'"},
      {"(+ 1 \xc3)", "syntax error at position 6: unexpected character '\\xc3'"},  // cut short
      {"\xff", "syntax error at position 1: unexpected character '\\xff'"},
      {"\xc0\xaf", "syntax error at position 1: unexpected character '\\xc0'"},  // overlong form
  };
  for (const auto& c : cases) {
    try {
      // Calls the calculator directly because eval would reduce a syntax error to its kind and
      // lose the message. ADD_FAILURE is reached only if nothing was thrown.
      f.calc.calc(c.text);
      ADD_FAILURE() << c.text << " was taken";
    } catch (const CalcError& e) {
      EXPECT_EQ(e.kind(), CalcError::Kind::syntax) << c.text;
      EXPECT_EQ(std::string(e.what()), c.expect) << c.text;
    }
  }
}

TEST(Calculator, NestingIsBounded) {
  CalcFixture f;
  std::string ok, deep;
  // 200 open brackets must still evaluate. The 100000 below must come back as an error instead of
  // exhausting the stack.
  for (int i = 0; i < 200; ++i) ok += "(+ ";
  ok += "1" + std::string(200, ')');
  EXPECT_EQ(f.eval(ok), "1");
  for (int i = 0; i < 100000; ++i) deep += "(+ ";
  EXPECT_EQ(f.eval(deep + "1"), "error: syntax");
}

// A token that is both a number and a name reads as a number.
TEST(Calculator, AmbiguousUnderscoreTokensReadAsNumbers) {
  CalcFixture f;
  // This quote makes the token truly ambiguous: without it, a reading as a name would have nothing
  // to find.
  f.quote("_5", "X").last = 9;
  EXPECT_EQ(f.eval("_5"), "5");
  EXPECT_EQ(f.eval("(+ _5 1)"), "6");
  EXPECT_EQ(f.eval("_5a"), "None");  // longer as a name, and no such quote
}

TEST(CalculatorLookups, RowsReadTheMidPriceAndLogTheirUse) {
  CalcFixture f;
  auto& a = f.quote("AAA", "AAA");
  // The zero bid size is deliberate. By row the mid, (1.00 + 1.50) / 2 = 1.25, is used whatever
  // the sizes are; by name the same quote would give its last price.
  a.bid = 1.00, a.ask = 1.50, a.bidSize = 0, a.askSize = 5, a.last = 1.4;
  auto& b = f.quote("BBB", "BBB 1");
  // The mid of two 0.1 doubles is exact only in binary, so :1 alone prints the whole expansion and
  // (+ :1 0) rounds it to ten digits. The local symbol differs from the key to show which of them
  // the log prints.
  b.bid = 0.1, b.ask = 0.1, b.bidSize = 1, b.askSize = 1;
  for (int i = 0; i < 11; ++i) {
    // Appended, not "Q" + std::to_string(i): g++ 12 at -O3 reports that
    // inlined insert as an overlapping memcpy, a false -Wrestrict (GCC bug 105329).
    std::string key = "Q";
    key += std::to_string(i);
    f.quote(key, key).bid = 1;
  }
  // The twelfth quote has row number 11, as rows count from 0 in the order the quotes were added:
  // AAA, BBB, then Q0 to Q9. It is read as :1_1, where a single underscore between digits is
  // dropped, giving (2 + 4) / 2 = 3.
  auto& row12 = *f.state.quoteState.at("Q9").ticker;
  row12.bid = 2, row12.ask = 4;
  // Row 13. By name the zero ask size would lead on to the close of 7; by row there is no such
  // fallback, so the result is NaN.
  auto& nan = f.quote("NANQ", "NANQ");
  nan.bidSize = 1, nan.askSize = 0, nan.close = 7;

  ScopedCapture log;
  const Case cases[] = {
      {":0", "1.25"},
      {": 0", "1.25"},
      {":1", "0.1000000000000000055511151231257827021181583404541015625"},
      {"(+ :1 0)", "0.1000000000"},
      {":1_1", "3"},
      {":0_0", "1.25"},
      {":1__1", "error: lookup"},
      {":1_", "error: lookup"},
      {":_1", "error: lookup"},
      {":99", "error: lookup"},
      {":99999999999999999999", "error: lookup"},
      {":13", "NaN"},  // last is NaN, and by row bid and ask are there, as NaN
  };
  for (const auto& c : cases) EXPECT_EQ(f.eval(c.text), c.expect) << c.text;
  auto lines = log.texts();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "[:0 -> AAA] Using value: 1.250000");
  EXPECT_TRUE(log.contains("[:1 -> BBB 1] Using value: 0.100000"));
  EXPECT_TRUE(log.contains("[:11 -> Q9] Using value: 3.000000"));
  // A row number out of range raises the lookup error without logging a value.
  EXPECT_FALSE(log.contains("[:99"));
}

TEST(CalculatorLookups, NamesUseTheMidWithBothSizesElseLastElseClose) {
  CalcFixture f;
  auto& a = f.quote("AAA", "AAA");
  a.bid = 1.00, a.ask = 1.50, a.bidSize = 3, a.askSize = 5, a.last = 1.4;
  auto& b = f.quote("BBB", "BBB");
  b.bid = 1.00, b.ask = 1.50, b.bidSize = 0, b.askSize = 5, b.last = 1.4;
  auto& c = f.quote("CCC", "CCC");
  // Each step of the fallback is closed off in turn: a zero size rules out the mid, a NaN last is
  // passed over, and the close is left.
  c.bidSize = 0, c.last = kNaN, c.close = 7;
  auto& d = f.quote("DDD", "DDD");  // sizes not sent yet (NaN) count as non-zero
  d.bid = 2, d.ask = 3;

  ScopedCapture log;
  // A name with no quote gives no value rather than an error. A lone operand of / hands that back
  // as None, but an operator that has to compute with it reports a type error.
  const Case cases[] = {
      {"AAA", "1.25"},
      {"aaa", "1.25"},
      {"BBB", "1.399999999999999911182158029987476766109466552734375"},
      {"(+ BBB)", "1.400000000"},
      {"CCC", "7"},
      {"DDD", "2.5"},
      {"ZZZ", "None"},
      {"(/ zzz)", "None"},
      {"(+ ZZZ 1)", "error: type"},
      {"(/ 1 ZZZ)", "error: type"},
  };
  for (const auto& k : cases) EXPECT_EQ(f.eval(k.text), k.expect) << k.text;
  EXPECT_TRUE(log.contains("[AAA] Using value: 1.250000"));
  EXPECT_TRUE(log.contains("[CCC] Using value: 7.000000"));
  EXPECT_TRUE(log.contains("[ZZZ] No value found! Calculation can't continue."));
}

TEST(CalculatorLookups, AccountAliasesReadTheAccountCaseInsensitively) {
  // Cash other than the default makes the multiples distinct: bp and bp4 are 4 times 1,500,000,
  // bp3 is 3 times and bp2 is 2 times. With nothing bought, omv is 0.
  CalcFixture f(1'500'000.0);
  ScopedCapture log;
  const Case cases[] = {
      {":nl", "1500000"},
      {":NL", "1500000"},
      {":Nl", "1500000"},
      {":tcv", "1500000"},
      {":bp", "6000000"},
      {":bp4", "6000000"},
      {":bp3", "4500000"},
      {":bp2", "3000000"},
      {":ewl", "1500000"},
      {":elv", "1500000"},
      {":ewlv", "1500000"},
      {":sma", "1500000"},
      {":af", "1500000"},
      {":omv", "0"},
      {":xyz", "None"},
      {"(+ :xyz 1)", "error: type"},
      {"(/ :xyz)", "None"},
  };
  for (const auto& c : cases) EXPECT_EQ(f.eval(c.text), c.expect) << c.text;
  EXPECT_TRUE(log.contains("[NL] Using value: 1,500,000.000000"));
  EXPECT_TRUE(log.contains("[XYZ] Invalid account variable requested! Calculation can't continue!"));
}

TEST(CalculatorLookups, DaysOfMonthAndYearFollowTheEasternCalendar) {
  // 2028 is a leap year, so February has 29 days and the year 366. The clock is set before the
  // fixture exists, and the last case works out as 1,000,000 / 366 = 2732.240437.
  corvane::clock::VirtualTime time(corvane::mtime::easternAt(date::year{2028} / 2 / 10, 12));
  CalcFixture f;
  EXPECT_EQ(f.eval(":dim"), "29");
  EXPECT_EQ(f.eval(":DIY"), "366");
  EXPECT_EQ(f.eval("(/ :nl :diy)"), "2732.240437");
}

// Lookups run as the parser reaches them, so they log in source order, and
// those before a syntax error have run.
TEST(CalculatorLookups, LogInSourceOrderEvenBeforeASyntaxError) {
  CalcFixture f;
  auto& a = f.quote("AAA", "AAA");
  a.bid = 1, a.ask = 3;
  ScopedCapture log;
  // The closing bracket is missing. The unknown :xyz gives no value, which + would refuse as a
  // type error, yet the result is a syntax error: the operator is not applied before its bracket
  // closes.
  EXPECT_EQ(f.eval("(+ :nl :0 AAA :xyz 1"), "error: syntax");
  auto lines = log.texts();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "[NL] Using value: 1,000,000.000000");
  EXPECT_EQ(lines[1], "[:0 -> AAA] Using value: 2.000000");
  EXPECT_EQ(lines[2], "[AAA] Using value: 2.000000");
  EXPECT_EQ(lines[3], "[XYZ] Invalid account variable requested! Calculation can't continue!");
}

// (round 2.5) is the operator r followed by the name "ound".
TEST(CalculatorLookups, OperatorIsTheLongestWordAfterTheBracket) {
  CalcFixture f;
  ScopedCapture log;
  // No quote is called OUND, so r receives no value as its first operand and fails on type.
  EXPECT_EQ(f.eval("(round 2.5)"), "error: type");
  EXPECT_EQ(log.texts().at(0), "[OUND] No value found! Calculation can't continue.");
}

TEST(CalcCommand, PrintsTheValueAndReturnsItsText) {
  // Goes through the console command instead of eval: a value is returned as text and printed
  // after the expression, and no value becomes null but still prints None. A failure returns an
  // object with an error entry, logs the message under [calc] and prints nothing.
  testing::ConsoleFixture f;
  auto r = f.run("calc (grow 100 10 2)");
  EXPECT_EQ(r.result, corvane::Value("121.00"));
  EXPECT_EQ(r.out, "(grow 100 10 2) = 121.00\n");
  r = f.run("calc :xyz");
  EXPECT_TRUE(r.result.is_null());
  EXPECT_EQ(r.out, ":xyz = None\n");
  r = f.run("calc (gains 0 5)");
  EXPECT_EQ(r.result, (corvane::Value{{"error", "[gains] division by zero"}}));
  EXPECT_TRUE(r.logged("[calc] [gains] division by zero"));
  EXPECT_EQ(r.out, "");
  r = f.run("calc");
  EXPECT_TRUE(r.result.contains("error"));
  // math keeps its own word and its infix language
  EXPECT_EQ(f.run("math 1 + 2").result, corvane::Value(3.0));
}

}  // namespace
}  // namespace stravik::calc
