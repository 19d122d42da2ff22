/*
 * Checks how prices are turned into text and how they are rounded to a step. Beside fixed tables,
 * two-decimal output is compared with an independent slow formatter over a large set of ties,
 * neighbours and random sizes.
 */
#include "corvane/core/numeric.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <string>

namespace {
using corvane::fmtPrice;
using corvane::roundnear;

// From 1 upward a price has two decimals and grouped thousands; below 1 it has two to four
// decimals. At 1e15 the table expects exponent form, and NaN and infinity print as words.
TEST(FmtPrice, ShowsPricesByTheirSize) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case { double x; const char* text; } cases[] = {
      {0, "0.00"},
      {1, "1.00"},
      {1234.5, "1,234.50"},
      {-1234.5, "-1,234.50"},
      {1234567.891, "1,234,567.89"},
      {2.675, "2.67"},       // the double lies just below 2.675
      {0.125, "0.125"},      // small: up to four decimals
      {0.0065, "0.0065"},
      {0.5, "0.50"},         // at least two decimals
      {0.123456, "0.1235"},
      {-0.05, "-0.05"},
      {0.99996, "1.00"},
      {-0.001, "-0.001"},
      {-0.00001, "0.00"},    // rounds to zero: no minus sign
      {1e15, "1e+15"},
      {1.7976931348623157e308, "1.79769e+308"},  // the broker's "unset" price
      {std::nan(""), "nan"},
      {inf, "inf"},
      {-inf, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmtPrice(c.x), c.text) << c.x;
}

// Two decimals the long way: the exact binary value rounded half to even by
// std::to_chars, then "," between groups of three digits.
std::string referenceCents(double x) {
  // Room enough: the largest double has 309 digits before the point.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, 2);
  // to_chars writes no terminating zero, so the end comes from r.ptr.
  std::string s(buf, r.ptr);
  bool neg = s[0] == '-';
  // The sign is set aside so that grouping counts digits alone.
  if (neg) s.erase(0, 1);
  std::string ip = s.substr(0, s.find('.')), grouped;
  for (size_t i = 0; i < ip.size(); ++i) {
    // A comma goes where the digits left are a multiple of three: 1234567 gets one at i = 1 (six
    // left) and one at i = 4 (three left). The test for i > 0 keeps 123 from starting with a
    // comma.
    if (i > 0 && (ip.size() - i) % 3 == 0) grouped += ',';
    grouped += ip[i];
  }
  return (neg ? "-" : "") + grouped + s.substr(s.find('.'));
}

TEST(FmtPrice, TwoDecimalsAgreeWithExactRoundingAcrossMagnitudesAndTies) {
  std::vector<double> xs = {1.0, 1.005, 1.015, 1.125, 2.675, 999.995, 999.994999, 1000.0, 999999.995,
                            1.0000000000000002, 0.1 * 3 * 100, 4503599627370.495, 35184372088831.99,
                            35184372088831.995, 12345678901.125, 100.0 / 3.0};
  // exact ties (k + 1/2 cents, representable) and their neighbours
  for (double k : {100.0, 101.0, 4321.0, 1e9 + 7, 3e12 + 1}) {
    double tie = (k + 0.5) / 100.0;
    // Adds the value and its next two doubles upward; the line below does the same downward, where
    // rounding should flip.
    for (double t = tie, i = 0; i < 3; ++i, t = std::nextafter(t, 1e300)) xs.push_back(t);
    for (double t = tie, i = 0; i < 3; ++i, t = std::nextafter(t, 0.0)) xs.push_back(t);
    xs.push_back(k / 8.0);  // eighths: exact halves of a cent at some scale
  }
  // A fixed seed keeps a failure repeatable.
  std::mt19937_64 rng(7);
  // Drawing the logarithm evenly spreads x over magnitudes from 1 to 2^45; drawing x itself would
  // give almost nothing but huge numbers.
  std::uniform_real_distribution<double> expo(0.0, 45.0 * std::log(2.0));
  for (int i = 0; i < 200000; ++i) {
    double x = std::exp(expo(rng));
    if (i % 3 == 0) x = std::round(x * 1000) / 1000;  // prices with few decimals, near the ties
    xs.push_back(x);
  }
  for (double x : xs) {
    // Below 1 up to four decimals are shown, so the two-decimal reference does not apply.
    if (!(std::fabs(x) >= 1)) continue;
    // Stops at the first mismatch instead of flooding the output; hexfloat shows the exact double.
    ASSERT_EQ(fmtPrice(x), referenceCents(x)) << std::hexfloat << x;
    ASSERT_EQ(fmtPrice(-x), referenceCents(-x)) << std::hexfloat << -x;
  }
}

TEST(FmtPrice, TakesCellsAndRefusesText) {
  EXPECT_EQ(fmtPrice(corvane::Value(4500)), "4,500.00");
  // A null cell prints like a missing number.
  EXPECT_EQ(fmtPrice(corvane::Value(nullptr)), "nan");
  EXPECT_EQ(fmtPrice(corvane::Value(1.5)), "1.50");
  // Text is refused even when it spells a number.
  EXPECT_THROW(fmtPrice(corvane::Value("4500")), std::invalid_argument);
}

// 4512.5 / 5 = 902.5 goes up to 903, giving 4515; -2.5 / 5 = -0.5 goes to -1, giving -5. Ties to
// even would give 4510 and 0.
TEST(Roundnear, RoundsToTheNearestMultipleWithHalvesAwayFromZero) {
  struct Case { std::int64_t step; double price, want; } cases[] = {
      {5, 4512.4, 4510}, {5, 4512.5, 4515}, {5, 4512.6, 4515}, {5, 2.5, 5},
      {5, -2.5, -5},     {5, 7.5, 10},      {25, 4512.5, 4525}, {25, 4487.5, 4500},
      {1, 0.5, 1},       {1, 1.5, 2},       {1, 2.5, 3},        {10, 4.99, 0},
      {10, 1001, 1000},  {3, 4.5, 6},       {100, -149.99, -100},
  };
  for (const auto& c : cases) EXPECT_EQ(roundnear(c.step, c.price), c.want) << c.step << " " << c.price;
}

// A step must be positive, but a price that is NaN or infinite comes back as it is rather than
// failing.
TEST(Roundnear, RefusesAStepOfZeroOrBelowAndPassesMissingThrough) {
  EXPECT_THROW(roundnear(0, 10.0), std::invalid_argument);
  EXPECT_THROW(roundnear(-5, 10.0), std::invalid_argument);
  EXPECT_TRUE(std::isnan(roundnear(5, std::nan(""))));
  EXPECT_TRUE(std::isinf(roundnear(5, std::numeric_limits<double>::infinity())));
}

}  // namespace
