/*
 * Checks that the C++ formatting helpers give the same text, the same numbers and the same error
 * messages as Python. The tests climb from single format specs through whole templates to the
 * pieces underneath: float text, rounding, number parsing and repr. Values enter as Value, whose
 * kind (integer, float, text, list or tagged object) decides which specs are allowed and how the
 * result looks. Refused input is expected either as a FormatError with Python's wording or, in the
 * parsers, as nullopt.
 */
#include "corvane/core/pyfmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

using corvane::Value;
using namespace std::literals;
namespace py = corvane::py;

namespace {

// NaN is unequal to itself, so expectations that use it are compared as text or with isnan.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One value with one spec. The same shape serves the table of results and the table of errors.
struct SpecCase {
  // The kind matters as much as the number: 1.5 refuses the code d, while an integer accepts f and
  // % by being turned into a float.
  Value value;
  std::string_view spec;
  // The formatted text, or the error message in the table of refused specs.
  std::string_view expected;
};

// Every expected text below is what Python 3.11 prints for format(value, spec).
const SpecCase kSpecCases[] = {
    {Value(std::int64_t(1234567LL)), ",", "1,234,567"},
    {Value(1234567.891), ",", "1,234,567.891"},
    {Value(0.5), ",", "0.5"},
    {Value(1e+16), ",", "1e+16"},
    {Value(-1234.5), ",", "-1,234.5"},
    {Value(1234.5), ",.2f", "1,234.50"},
    {Value(std::int64_t(1234LL)), ",.2f", "1,234.00"},
    {Value(-0.004), ",.2f", "-0.00"},
    {Value(1e+22), ",.2f", "10,000,000,000,000,000,000,000.00"},
    {Value(2.675), ",.2f", "2.67"},
    {Value(0.125), ".2f", "0.12"},
    {Value(0.375), ".2f", "0.38"},
    {Value(1.005), ".2f", "1.00"},
    {Value(0.1), ">6,.2f", "  0.10"},
    {Value(-0.1), ">6,.2f", " -0.10"},
    {Value(12345.678), ">6,.2f", "12,345.68"},
    {Value(0.1234), ".2%", "12.34%"},
    {Value(-0.5), ".2%", "-50.00%"},
    {Value(std::int64_t(1LL)), ".2%", "100.00%"},
    {Value(1234.56789), ",.4f", "1,234.5679"},
    {Value("AAPL"), "30s", "AAPL                          "},
    {Value("AAPL"), ">10", "      AAPL"},
    {Value("AAPL"), "<7", "AAPL   "},
    {Value(std::int64_t(7LL)), ">3d", "  7"},
    {Value(std::int64_t(1234LL)), ">3d", "1234"},
    {Value(0.000123456), ",.6f", "0.000123"},
    {Value(2.5), ".0f", "2"},
    {Value(3.5), ".0f", "4"},
    {Value(-2.5), ".0f", "-2"},
    {Value(1234567.5), ",.0f", "1,234,568"},
    {Value(std::int64_t(42LL)), ">10", "        42"},
    {Value(4.5), "<7", "4.5    "},
    {Value(4.5), ">10", "       4.5"},
    {Value(std::int64_t(42LL)), "*^9", "***42****"},
    {Value(std::int64_t(42LL)), "*<6", "42****"},
    {Value(std::int64_t(-42LL)), "=+8", "-     42"},
    {Value(std::int64_t(-42LL)), "08", "-0000042"},
    {Value(std::int64_t(42LL)), "+", "+42"},
    {Value(std::int64_t(42LL)), " ", " 42"},
    {Value(std::int64_t(-42LL)), " ", "-42"},
    {Value(3.0), "+.1f", "+3.0"},
    {Value(std::int64_t(1234LL)), "010,", "00,001,234"},
    {Value(std::int64_t(1234LL)), "08,", "0,001,234"},
    {Value(std::int64_t(1234LL)), "09,", "0,001,234"},
    {Value(-1234.5), "012,.2f", "-0,001,234.50"},
    {Value(std::int64_t(1234LL)), "0=10,", "00,001,234"},
    {Value(std::int64_t(1234LL)), "x=10,", "xxxxx1,234"},
    {Value(std::int64_t(5LL)), "<05", "50000"},
    {Value("ab"), "05", "ab000"},
    {Value("ab"), "^6", "  ab  "},
    {Value("ab"), "-^7", "--ab---"},
    {Value("\xc3""\xa9"""), "*^5", "**\xc3""\xa9""**"},
    {Value("abc"), "\xe2""\x86""\x92"">6", "\xe2""\x86""\x92""\xe2""\x86""\x92""\xe2""\x86""\x92""abc"},
    {Value("abcdef"), ".3", "abc"},
    {Value("abcdef"), "8.2s", "ab      "},
    {Value(kNan), "010", "0000000nan"},
    {Value(kInf), "+", "+inf"},
    {Value(kNan), "+", "+nan"},
    {Value(-kInf), ".2f", "-inf"},
    {Value(kInf), "F", "INF"},
    {Value(kNan), "E", "NAN"},
    {Value(kInf), "%", "inf%"},
    {Value(kNan), ",.2f", "nan"},
    {Value(std::int64_t(255LL)), "x", "ff"},
    {Value(std::int64_t(255LL)), "#X", "0XFF"},
    {Value(std::int64_t(255LL)), "#010x", "0x000000ff"},
    {Value(std::int64_t(-255LL)), "#x", "-0xff"},
    {Value(std::int64_t(5LL)), "b", "101"},
    {Value(std::int64_t(5LL)), "#b", "0b101"},
    {Value(std::int64_t(8LL)), "o", "10"},
    {Value(std::int64_t(8LL)), "#o", "0o10"},
    {Value(std::int64_t(65535LL)), "_x", "ffff"},
    {Value(std::int64_t(1000000LL)), "_", "1_000_000"},
    {Value(std::int64_t(1000000LL)), "_d", "1_000_000"},
    {Value(std::int64_t(255LL)), "_b", "1111_1111"},
    {Value(std::int64_t(65LL)), "c", "A"},
    {Value(std::int64_t(233LL)), "c", "\xc3""\xa9"""},
    {Value(std::int64_t(65LL)), ">3c", "  A"},
    {Value(std::int64_t(1234LL)), "n", "1234"},
    {Value(std::numeric_limits<std::int64_t>::min()), ",", "-9,223,372,036,854,775,808"},
    {Value(std::int64_t(9223372036854775807LL)), ",", "9,223,372,036,854,775,807"},
    {Value(std::int64_t(3LL)), "e", "3.000000e+00"},
    {Value(std::int64_t(3LL)), "g", "3"},
    {Value(std::int64_t(10LL)), "g", "10"},
    {Value(1.5), "e", "1.500000e+00"},
    {Value(1.5), "E", "1.500000E+00"},
    {Value(12345.6789), ".3e", "1.235e+04"},
    {Value(1.0), ".0e", "1e+00"},
    {Value(1.0), "#.0e", "1.e+00"},
    {Value(1.0), "#.0f", "1."},
    {Value(0.0001), "g", "0.0001"},
    {Value(1e-05), "g", "1e-05"},
    {Value(123456.0), "g", "123456"},
    {Value(1234567.0), "g", "1.23457e+06"},
    {Value(1234567.0), "G", "1.23457E+06"},
    {Value(1e-10), "G", "1E-10"},
    {Value(100.0), ".2g", "1e+02"},
    {Value(100.0), "#.3g", "100."},
    {Value(0.0), "g", "0"},
    {Value(-0.0), "g", "-0"},
    {Value(1.0), ".3", "1.0"},
    {Value(1234.5), ".2", "1.2e+03"},
    {Value(10.0), ".2", "1e+01"},
    {Value(12.0), ".3", "12.0"},
    {Value(1.0), ".1", "1e+00"},
    {Value(9.5), ".1", "1e+01"},
    {Value(99.0), ".2", "9.9e+01"},
    {Value(0.0), ".1", "0e+00"},
    {Value(123.0), "#.3", "1.23e+02"},
    {Value(0.5), ".1", "0.5"},
    {Value(123.456), ".5", "123.46"},
    {Value(0.0), ".0", "0e+00"},
    {Value(1e+16), "", "1e+16"},
    {Value(1e+16), ">10", "     1e+16"},
    {Value(1.0), "#", "1.0"},
    {Value(1e+16), "#", "1.e+16"},
    {Value(0.30000000000000004), "", "0.30000000000000004"},
    {Value(0.30000000000000004), ".17", "0.30000000000000004"},
    {Value(-0.0), "", "-0.0"},
    {Value(-0.0), ".1f", "-0.0"},
    {Value(-0.0001), "z.2f", "0.00"},
    {Value(-0.0), "z", "0.0"},
    {Value(-1.5), "z.0f", "-2"},
    {Value(1e-05), "", "1e-05"},
    {Value(1.2345678901234568e+17), "", "1.2345678901234568e+17"},
    {Value(1.23456789), ".5n", "1.2346"},
    {Value(2.0), "n", "2"},
    {Value(1e+300), ".3g", "1e+300"},
    {Value(5e-324), "", "5e-324"},
    {Value(1.7976931348623157e+308), "", "1.7976931348623157e+308"},
    {Value(1.7976931348623157e+308), ",.0f", "179,769,313,486,231,570,814,527,423,731,704,356,798,070,567,525,844,996,598,917,476,803,157,260,780,028,538,760,589,558,632,766,878,171,540,458,953,514,382,464,234,321,326,889,464,182,768,467,546,703,537,516,986,049,910,576,551,282,076,245,490,090,389,328,944,075,868,508,455,133,942,304,583,236,903,222,948,165,808,559,332,123,348,274,797,826,204,144,723,168,738,177,180,919,299,881,250,404,026,184,124,858,368"},
    {Value(true), "d", "1"},
    {Value(true), ">5", "    1"},
    {Value(false), ".1f", "0.0"},
    {Value(true), "#x", "0x1"},
};

// Some rows need working out. Zero padding takes part in grouping: 1234 with "010," gives
// 00,001,234, and with "08," it gives 0,001,234, nine characters, because a comma may not lead.
// 0.125 is an exact tie and goes to the even 0.12, 0.375 to 0.38, while 2.675 is stored slightly
// below and gives 2.67. A bare precision switches to exponent form early: 1234.5 with ".2" becomes
// 1.2e+03.
TEST(FormatSpec, EachCaseMatchesPython) {
  for (const auto& c : kSpecCases) {
    // The repr in the trace shows the kind as well: 5 is an integer, 5.0 a float and '5' a text.
    SCOPED_TRACE(py::repr(c.value) + " with '" + std::string(c.spec) + "'");
    EXPECT_EQ(py::formatValue(c.value, c.spec), c.expected);
  }
}

// Specs a value refuses, with Python's message.
const SpecCase kSpecErrors[] = {
    {Value(1.5), "d", "Unknown format code 'd' for object of type 'float'"},
    {Value(2.5), "x", "Unknown format code 'x' for object of type 'float'"},
    {Value(std::int64_t(5LL)), ".2d", "Precision not allowed in integer format specifier"},
    {Value(std::int64_t(5LL)), ".2", "Precision not allowed in integer format specifier"},
    {Value("a"), "d", "Unknown format code 'd' for object of type 'str'"},
    {Value("a"), ",", "Cannot specify ',' with 's'."},
    {Value("a"), "+", "Sign not allowed in string format specifier"},
    {Value("a"), "#", "Alternate form (#) not allowed in string format specifier"},
    {Value("a"), "=", "'=' alignment not allowed in string format specifier"},
    {Value("a"), "=5", "'=' alignment not allowed in string format specifier"},
    {Value(std::int64_t(5LL)), ",,", "Cannot specify ',' with ','."},
    {Value(std::int64_t(5LL)), ",_", "Cannot specify both ',' and '_'."},
    {Value(std::int64_t(5LL)), "_,", "Cannot specify both ',' and '_'."},
    {Value(std::int64_t(5LL)), ",x", "Cannot specify ',' with 'x'."},
    {Value(std::int64_t(5LL)), ",n", "Cannot specify ',' with 'n'."},
    {Value(std::int64_t(5LL)), ".f", "Format specifier missing precision"},
    {Value(std::int64_t(5LL)), "abc", "Invalid format specifier 'abc' for object of type 'int'"},
    {Value(1.0), "xx", "Invalid format specifier 'xx' for object of type 'float'"},
    {Value(std::int64_t(-1LL)), "c", "%c arg not in range(0x110000)"},
    {Value(std::int64_t(1114112LL)), "c", "%c arg not in range(0x110000)"},
    {Value(std::int64_t(65LL)), "+c", "Sign not allowed with integer format specifier 'c'"},
    {Value(std::int64_t(65LL)), "#c", "Alternate form (#) not allowed with integer format specifier 'c'"},
    {Value(std::int64_t(5LL)), "z", "Negative zero coercion (z) not allowed in integer format specifier"},
    {Value(true), "s", "Unknown format code 's' for object of type 'bool'"},
    {Value(std::int64_t(5LL)), ",c", "Cannot specify ',' with 'c'."},
    {Value("a"), ",s", "Cannot specify ',' with 's'."},
    {Value("x"), "z", "Negative zero coercion (z) not allowed in string format specifier"},
    {Value(1.0), ",c", "Cannot specify ',' with 'c'."},
    {Value(nullptr), ">6", "unsupported format string passed to NoneType.__format__"},
    {Value::array({1}), "d", "unsupported format string passed to list.__format__"},
    {Value(1.0), ".2000000f", "Too many decimal digits in format string"},
    {Value("a"), "99999999999", "Too many decimal digits in format string"},
};

// The wording is checked in full, since it names the offending code and the Python type: float,
// str, bool, NoneType or list. The same spec can be fine for one kind and refused for another;
// ".2" works on floats and texts but not on integers.
TEST(FormatSpec, RefusedSpecsThrowWithPythonsMessage) {
  for (const auto& c : kSpecErrors) {
    SCOPED_TRACE(py::repr(c.value) + " with '" + std::string(c.spec) + "'");
    try {
      py::formatValue(c.value, c.spec);
      // Reached when the bad spec was accepted.
      ADD_FAILURE() << "no error";
    } catch (const py::FormatError& e) {
      // expected is a string_view, so this compares characters; two plain C strings would be
      // compared by address.
      EXPECT_EQ(e.what(), c.expected);
    }
  }
}

// Covers sizes at which a signed integer or a fixed buffer would fail.
TEST(FormatSpec, UnsignedIntegersAndHugePrecisionsWork) {
  // 2^64 - 1 does not fit a signed 64-bit integer, where the same bits would mean -1.
  EXPECT_EQ(py::formatValue(Value(std::uint64_t(18446744073709551615ULL)), ","),
            "18,446,744,073,709,551,615");
  EXPECT_EQ(py::formatValue(Value(std::uint64_t(18446744073709551615ULL)), "#x"), "0xffffffffffffffff");
  // exact binary expansion of 0.1, then zeros
  std::string s = py::formatValue(Value(0.1), ".60f");
  // The binary value of 0.1 ends after 55 decimals, so the last five digits are true zeros and not
  // noise.
  EXPECT_EQ(s, "0.100000000000000005551115123125782702118158340454101562500000");
  // One digit, the point, 1000 decimals and "e+00" make 1 + 1 + 1000 + 4 = 1006.
  EXPECT_EQ(py::formatValue(Value(1.0), ".1000e").size(), 1006u);
  // Here 5000 is the width of the field, so the short text is padded with blanks.
  EXPECT_EQ(py::formatValue(Value(2.0), "5000").size(), 5000u);
}

// A template with its arguments and the text it should become.
struct TemplateCase {
  std::string_view name;
  std::string_view tmpl;
  // Held by value, so the arguments live as long as the table.
  std::vector<Value> args;
  std::string_view expected;
};

// Automatic numbers are handed out from left to right, an outer field before the ones nested in
// its spec. In the "nested precision" row 1234.5678 is argument 2, the inner {} takes argument 3
// as the precision, and "2m" is argument 4. A conversion runs before the spec: !r turns ab into
// the four characters 'ab', which are then padded to eight.
TEST(Template, FieldsAreFilledAsStrFormatDoes) {
  const TemplateCase cases[] = {
      {"auto numbering", "{} and {}", {"a", 1}, "a and 1"},
      {"explicit indexes repeat", "{1} {0} {1}", {"a", "b"}, "b a b"},
      {"doubled braces", "{{}} {{{}}}", {5}, "{} {5}"},
      {"nested precision", "[key {}] {:,} @ ${:,.{}f} ({} ago)", {"k", 1500, 1234.5678, 3, "2m"},
       "[key k] 1,500 @ $1,234.568 (2m ago)"},
      {"conversions", "{!r} {!s} {!a}", {"it's", "x", "\xc3\xa9"}, "\"it's\" x '\\xe9'"},
      {"conversion then spec", "{0!r:>8}|", {"ab"}, "    'ab'|"},
      {"item lookups", "{0[1]} {1[a]}", {Value::array({1, 2}), Value{{"a", "z"}}}, "2 z"},
      {"nested width", "{:^{}}|", {"ab", 6}, "  ab  |"},
      {"spec built from two fields", "{0:{1}{2}}", {3.14159, ".", "3"}, "3.14"},
      {"a list shows its members by repr", "{}", {Value::array({1.0, "a", nullptr, true})},
       "[1.0, 'a', None, True]"},
      {"integers stay integers", "{} {} {}", {0, 0.0, -0.0}, "0 0.0 -0.0"},
      {"text without fields", "plain text", {}, "plain text"},
      {"attribute of a broker object", "{0.symbol}",
       {corvane::makeObject("Stock", Value{{"conId", 7}, {"symbol", "AAPL"}})}, "AAPL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // This form takes the arguments as a list of Values built at run time.
    EXPECT_EQ(py::format(c.tmpl, c.args), c.expected);
  }
  // fmt takes plain C++ arguments and must turn each into the right kind: two floats and a text
  // here.
  EXPECT_EQ(py::fmt("{:>6,.2f}|{:.2%}|{:30s}|", 0.1, 0.1234, "AAPL"),
            "  0.10|12.34%|AAPL                          |");
}

// Covers unbalanced braces, mixed numbering, missing arguments and failed lookups. Nested fields
// obey the numbering rule as well, so "{0:{}}" mixes manual with automatic. Nesting stops at one
// level inside a spec.
TEST(Template, BadTemplatesThrowWithPythonsMessage) {
  // Three arguments make index 3 the first one out of range. The first is a list of one member, so
  // item 5, attribute x and the code d each fail in their own way.
  const std::vector<Value> args{Value::array({1}), 2, 3};
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"{", "Single '{' encountered in format string"},
      {"}", "Single '}' encountered in format string"},
      {"x{", "Single '{' encountered in format string"},
      {"{0", "expected '}' before end of string"},
      {"{0}{}", "cannot switch from manual to automatic field numbering"},
      {"{}{0}", "cannot switch from automatic to manual field numbering"},
      {"{0:{}}", "cannot switch from manual to automatic field numbering"},
      {"{3}", "Replacement index 3 out of range for positional args tuple"},
      {"{}{}{}{}", "Replacement index 3 out of range for positional args tuple"},
      {"{99999999999999999999}", "Too many decimal digits in format string"},
      {"{!x}", "Unknown conversion specifier x"},
      {"{!}", "unmatched '{' in format spec"},
      {"{0!r x}", "expected ':' after conversion specifier"},
      {"{:{:{}}}", "Max string recursion exceeded"},
      {"{a}", "KeyError: 'a'"},
      {"{0[5]}", "list index out of range"},
      {"{0.x}", "'list' object has no attribute 'x'"},
      {"{0[0]x}", "Only '.' or '[' may follow ']' in format field specifier"},
      {"{0.}", "Empty attribute in format string"},
      {"{0[}", "Missing ']' in format string"},
      {"{:d}", "unsupported format string passed to list.__format__"},
  };
  for (const auto& [tmpl, message] : cases) {
    SCOPED_TRACE(std::string(tmpl));
    try {
      py::format(tmpl, args);
      ADD_FAILURE() << "no error";
    } catch (const py::FormatError& e) {
      // Lookup failures arrive as FormatError too; for a missing name the text includes Python's
      // exception name.
      EXPECT_EQ(e.what(), message);
    }
  }
}

// The shortest digits that identify the double are printed, with .0 added to whole numbers.
// Exponent form starts at 1e16 and again below 0.0001: 1234567890123456.0 is written out, 1e+16 is
// not. The sign of a NaN is dropped, that of a zero is kept.
TEST(FloatText, ReprIsShortestWithPythonsLayout) {
  const std::pair<double, std::string_view> cases[] = {
    {20.0, "20.0"},
    {7.5, "7.5"},
    {1e+16, "1e+16"},
    {1e-05, "1e-05"},
    {0.0001, "0.0001"},
    {1.2345678901234568e+17, "1.2345678901234568e+17"},
    {0.30000000000000004, "0.30000000000000004"},
    {-0.0, "-0.0"},
    {1234567890123456.0, "1234567890123456.0"},
    {1e+22, "1e+22"},
    {1.5e-07, "1.5e-07"},
    {100.0, "100.0"},
    {9007199254740992.0, "9007199254740992.0"},
    {0.3333333333333333, "0.3333333333333333"},
    {-1e-300, "-1e-300"},
    {1e+16, "1e+16"},
      {kNan, "nan"},
      {-kNan, "nan"},
      {kInf, "inf"},
      {-kInf, "-inf"},
  };
  for (const auto& [x, text] : cases) {
    EXPECT_EQ(py::floatRepr(x), text);
    // For these values shortestFloat must give the same text as floatRepr.
    EXPECT_EQ(py::shortestFloat(x), text);
  }
}

// Links floatRepr with parseFloat: a digit too few in one or a rounding slip in the other shows up
// here.
TEST(FloatText, ReprReadsBackAsTheSameDouble) {
  // a sweep over magnitudes: the shortest text must round-trip exactly
  double x = 1.2345678901234567e-300;
  // The factor is the next double above 3, which keeps the digits irregular. 600 turns carry x
  // from about 1e-300 to about 1e-14.
  for (int i = 0; i < 600; ++i, x *= 3.0000000000000004) {
    auto back = py::parseFloat(py::floatRepr(x));
    // Must stop before the dereference below if the text is refused.
    ASSERT_TRUE(back.has_value()) << py::floatRepr(x);
    // Exact equality is meant; a tolerance would hide a lost last digit.
    EXPECT_EQ(*back, x) << py::floatRepr(x);
  }
}

struct RoundCase {
  double x;
  // Negative counts round to the left of the point: -2 means hundreds.
  int ndigits;
  double expected;
};

// The decision rests on the stored double, not on its decimal spelling: 1.005 lies just below the
// tie and gives 1.0. True ties go to the even neighbour, so 1250 to hundreds gives 1200 and 1350
// gives 1400. Asking for more digits than the number has returns it unchanged, and rounding far
// above its size gives zero.
TEST(Round, TiesGoToEvenOnTheExactBinaryValue) {
  // expected values are Python's round(x, n)
  const RoundCase cases[] = {
    {2.675, 2, 2.67},
    {0.125, 2, 0.12},
    {0.375, 2, 0.38},
    {2.5, 0, 2.0},
    {3.5, 0, 4.0},
    {-0.5, 0, -0.0},
    {0.5, 0, 0.0},
    {1234.5, -2, 1200.0},
    {1250.0, -2, 1200.0},
    {1350.0, -2, 1400.0},
    {50.0, -2, 0.0},
    {51.0, -2, 100.0},
    {-1250.0, -2, -1200.0},
    {149.99, -2, 100.0},
    {-0.001, 2, -0.0},
    {1.005, 2, 1.0},
    {0.30000000000000004, 15, 0.3},
    {12345.6789, 3, 12345.679},
    {1e+300, -300, 1e+300},
    {5e-324, 323, 0.0},
    {5e-324, 400, 5e-324},
    {123.456, -400, 0.0},
    {0.285, 2, 0.28},
    {1.15, 1, 1.1},
    {2.345, 2, 2.35},
    {9.995, 2, 9.99},
    {99999.5, -5, 100000.0},
    {999999.9, -6, 1000000.0},
  };
  for (const auto& c : cases) {
    double got = py::round(c.x, c.ndigits);
    EXPECT_EQ(got, c.expected) << c.x << " to " << c.ndigits;
    // -0.0 == 0.0 holds, so the check above cannot see a lost sign; -0.001 to two digits must stay
    // negative.
    EXPECT_EQ(std::signbit(got), std::signbit(c.expected)) << c.x << " to " << c.ndigits;
  }
  // NaN passes through, but EXPECT_EQ would fail on it even when the result is right.
  EXPECT_TRUE(std::isnan(py::round(kNan, 2)));
  EXPECT_EQ(py::round(-kInf, 2), -kInf);
  // To one digit the largest double becomes 2e308, which no double can hold, so this is an error
  // and not infinity.
  EXPECT_THROW(py::round(1.7976931348623157e308, -308), py::FormatError);
}

// The result is an integer, so there is no negative zero: -0.5 gives 0. For 2.4999999999999996
// adding a half and cutting off would be risky, since the sum can round up to 3.
TEST(Round, WithoutDigitsGivesAnIntegerTiesToEven) {
  // The last row is -2^63, the lowest value that still fits.
  const std::pair<double, long long> cases[] = {
    {0.5, 0LL},
    {1.5, 2LL},
    {2.5, 2LL},
    {-0.5, 0LL},
    {-1.5, -2LL},
    {2.4999999999999996, 2LL},
    {2.6, 3LL},
    {-2.6, -3LL},
    {1000000000000000.5, 1000000000000000LL},
    {4503599627370497.0, 4503599627370497LL},
    {-9.223372036854776e+18, std::numeric_limits<long long>::min()},
  };
  for (const auto& [x, expected] : cases) EXPECT_EQ(py::roundInt(x), expected) << x;
  // Neither NaN nor infinity has an integer to return.
  EXPECT_THROW(py::roundInt(kNan), py::FormatError);
  EXPECT_THROW(py::roundInt(kInf), py::FormatError);
  // 9.3e18 is finite but above the 64-bit maximum of about 9.22e18; converting it unchecked would
  // be undefined behaviour.
  EXPECT_THROW(py::roundInt(9.3e18), py::FormatError);
}

// Blanks around the number are ignored, and an underscore may stand between two digits but not at
// an edge, doubled or beside the point. Numbers beyond the range are not refused: 1e400 gives
// infinity and 1e-400 gives 0.
TEST(Parse, FloatAcceptsWhatPythonsFloatAccepts) {
  // nullopt means the text must be refused.
  const std::pair<std::string_view, std::optional<double>> cases[] = {
    {"1.5", 1.5},
    {" 1.5\x0a""", 1.5},
    {"-2", -2.0},
    {"+3.", 3.0},
    {"  .5", 0.5},
    {"1e3", 1000.0},
    {"1E-3", 0.001},
    {"1_000.000_1", 1000.0001},
    {"1e1_0", 10000000000.0},
    {"inf", kInf},
    {"-Infinity", -kInf},
    {"nAn", kNan},
    {"1e400", kInf},
    {"-1e400", -kInf},
    {"1e-400", 0.0},
    {"5e-324", 5e-324},
    {"0x10", std::nullopt},
    {"1__0", std::nullopt},
    {"_1", std::nullopt},
    {"1_", std::nullopt},
    {"1._5", std::nullopt},
    {"", std::nullopt},
    {".", std::nullopt},
    {"e5", std::nullopt},
    {"1e", std::nullopt},
    {"1.5.2", std::nullopt},
    {"1 2", std::nullopt},
    {"--1", std::nullopt},
    {"nan1", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(std::string(text));
    auto got = py::parseFloat(text);
    // Ends the test on a mismatch; below, one check of got vouches for both optionals.
    ASSERT_EQ(got.has_value(), expected.has_value());
    if (!got) continue;
    // An expected NaN needs its own test because it equals nothing.
    if (std::isnan(*expected)) EXPECT_TRUE(std::isnan(*got));
    else EXPECT_EQ(*got, *expected);
  }
  // The sv suffix keeps the zero byte, so the text has two characters and is refused. Without it
  // the text would end at the zero byte and be accepted as "1".
  EXPECT_FALSE(py::parseFloat("1\0"sv));
  // The digits alone stand for 1e-401, which would underflow to 0. Number and exponent have to be
  // combined before rounding: 1e-401 * 1e400 = 0.1.
  EXPECT_EQ(py::parseFloat("0." + std::string(400, '0') + "1e400"), 0.1);
}

// Unlike Python's unbounded integers, values past 64 bits are refused. Both ends of the range are
// in the table, since negating a parsed positive number would overflow at the lowest one.
TEST(Parse, IntAcceptsWhatPythonsIntAcceptsWithinSixtyFourBits) {
  const std::pair<std::string_view, std::optional<long long>> cases[] = {
    {"42", 42LL},
    {" -7 ", -7LL},
    {"+0", 0LL},
    {"007", 7LL},
    {"1_000", 1000LL},
    {"9223372036854775807", 9223372036854775807LL},
    {"-9223372036854775808", std::numeric_limits<long long>::min()},
    {"9223372036854775808", std::nullopt},  // beyond 64 bits
    {"1.0", std::nullopt},
    {"1e3", std::nullopt},
    {"", std::nullopt},
    {"-", std::nullopt},
    {"1__0", std::nullopt},
    {"0x1F", std::nullopt},
    {" 1_ ", std::nullopt},
    {"12a", std::nullopt},
  };
  // Comparing optionals covers both outcomes: nullopt equals nullopt, and 0 differs from it.
  for (const auto& [text, expected] : cases) EXPECT_EQ(py::parseInt(text), expected) << text;
}

TEST(Repr, StringsAreQuotedAndEscapedAsPythonDoes) {
  // text, repr(text), ascii(text)
  const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
    {"it's"sv, "\"it's\""sv, "\"it's\""sv},
    {"say \"hi\""sv, "'say \"hi\"'"sv, "'say \"hi\"'"sv},
    {"both ' and \""sv, "'both \\' and \"'"sv, "'both \\' and \"'"sv},
    {"tab\x09""here\x0a""nl\x0d"""sv, "'tab\\there\\nnl\\r'"sv, "'tab\\there\\nnl\\r'"sv},
    {"back\\slash"sv, "'back\\\\slash'"sv, "'back\\\\slash'"sv},
    {"\x00""\x1f""\x7f"""sv, "'\\x00\\x1f\\x7f'"sv, "'\\x00\\x1f\\x7f'"sv},
    {"\xc3""\xa9"" \xc3""\xbc"" \xe6""\xbc""\xa2""\xe5""\xad""\x97"""sv, "'\xc3""\xa9"" \xc3""\xbc"" \xe6""\xbc""\xa2""\xe5""\xad""\x97""'"sv, "'\\xe9 \\xfc \\u6f22\\u5b57'"sv},
    {"\xc2""\x85""\xc2""\xa0""\xc2""\xad"""sv, "'\\x85\\xa0\\xad'"sv, "'\\x85\\xa0\\xad'"sv},
    {"\xe2""\x80""\xa8""\xef""\xbb""\xbf"""sv, "'\\u2028\\ufeff'"sv, "'\\u2028\\ufeff'"sv},
    {"\xf0""\x9f""\x98""\x80"""sv, "'\xf0""\x9f""\x98""\x80""'"sv, "'\\U0001f600'"sv},
  };
  for (const auto& [text, r, a] : cases) {
    // Built from a std::string with its length, so the zero byte survives into the Value.
    Value v = std::string(text);
    EXPECT_EQ(py::repr(v), r);
    EXPECT_EQ(py::format("{!a}", {v}), a);
    // str of a text is the text itself, with no quotes or escapes.
    EXPECT_EQ(py::str(v), text);
  }
  // bytes that are not UTF-8 cannot crash the printer
  EXPECT_EQ(py::repr(Value("a\xff\xc3"s)), "'a\\xff\\xc3'");
}

// repr and str differ for texts, dates and instants at the top level. Inside a container members
// are shown by repr in both, so a text in a list keeps its quotes.
TEST(Repr, ValuesShowAsPythonShowsThem) {
  using corvane::makeDate;
  using corvane::makeDateTime;
  using corvane::makeObject;
  using corvane::makeSet;
  using corvane::makeTuple;
  // Details that are easy to lose: a tuple of one keeps its comma, the set drops the repeated 1,
  // and an empty set is not {}. The fraction .25 becomes 250000 microseconds. West offsets count
  // back from a full day (-4 h is one day less plus 72000 s), while +05:30 is plainly 19800 s. A
  // date that cannot be read falls back to its own text.
  const std::tuple<std::string_view, Value, std::string_view, std::string_view> cases[] = {
      // name, value, repr, str
      {"none", nullptr, "None", "None"},
      {"bools", Value::array({true, false}), "[True, False]", "[True, False]"},
      {"integral float keeps .0", 20.0, "20.0", "20.0"},
      {"integer", -7, "-7", "-7"},
      {"string", "a'b", "\"a'b\"", "a'b"},
      {"list", Value::array({1, 2.5, "x"}), "[1, 2.5, 'x']", "[1, 2.5, 'x']"},
      {"empty list", Value::array(), "[]", "[]"},
      {"dict keeps order", Value{{"b", 1}, {"a", Value::array({nullptr})}}, "{'b': 1, 'a': [None]}",
       "{'b': 1, 'a': [None]}"},
      {"empty dict", Value::object(), "{}", "{}"},
      {"tuple of two", makeTuple({495.0, "call"}), "(495.0, 'call')", "(495.0, 'call')"},
      {"tuple of one", makeTuple({1}), "(1,)", "(1,)"},
      {"empty tuple", makeTuple({}), "()", "()"},
      {"set", makeSet({1, 2, 1}), "{1, 2}", "{1, 2}"},
      {"empty set", makeSet({}), "set()", "set()"},
      {"date", makeDate("2026-04-17"), "datetime.date(2026, 4, 17)", "2026-04-17"},
      {"instant with offset", makeDateTime("2026-04-17T09:30:00-04:00"),
       "datetime.datetime(2026, 4, 17, 9, 30, tzinfo=datetime.timezone(datetime.timedelta(days=-1, "
       "seconds=72000)))",
       "2026-04-17 09:30:00-04:00"},
      {"instant in UTC with seconds", makeDateTime("2026-01-02T03:04:05Z"),
       "datetime.datetime(2026, 1, 2, 3, 4, 5, tzinfo=datetime.timezone.utc)", "2026-01-02 03:04:05+00:00"},
      {"naive instant with fraction", makeDateTime("2026-01-02 03:04:05.25"),
       "datetime.datetime(2026, 1, 2, 3, 4, 5, 250000)", "2026-01-02 03:04:05.250000"},
      {"east offset", makeDateTime("2026-01-02T00:00+05:30"),
       "datetime.datetime(2026, 1, 2, 0, 0, tzinfo=datetime.timezone(datetime.timedelta(seconds=19800)))",
       "2026-01-02 00:00:00+05:30"},
      {"unreadable date shows its text", makeDate("someday"), "'someday'", "someday"},
      {"broker object", makeObject("Option", Value{{"conId", 1}, {"symbol", "AAPL"}, {"strike", 495.0}}),
       "Option(conId=1, symbol='AAPL', strike=495.0)", "Option(conId=1, symbol='AAPL', strike=495.0)"},
      {"members nest", Value::array({makeTuple({makeSet({}), Value::object()})}), "[(set(), {})]",
       "[(set(), {})]"},
      {"nan in a list", Value::array({kNan, -kInf}), "[nan, -inf]", "[nan, -inf]"},
  };
  for (const auto& [name, v, r, s] : cases) {
    SCOPED_TRACE(std::string(name));
    EXPECT_EQ(py::repr(v), r);
    EXPECT_EQ(py::str(v), s);
    // A field without a spec must use str, not repr.
    EXPECT_EQ(py::format("{}", {v}), s);
  }
}

// repr goes one level deeper for every nested list, so it needs a depth limit of its own that ends
// in a FormatError instead of a stack overflow.
TEST(Repr, DeepNestingIsRefusedNotACrash) {
  Value v = Value::array();
  // Every turn wraps the previous value in a new list of one member, giving 5000 levels around the
  // empty list.
  for (int i = 0; i < 5000; ++i) v = Value::array({std::move(v)});
  EXPECT_THROW(py::repr(v), py::FormatError);
}

}  // namespace
