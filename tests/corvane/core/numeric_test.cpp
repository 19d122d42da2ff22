#include "corvane/core/numeric.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {
using corvane::fmtPrice;
using corvane::roundnear;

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

TEST(FmtPrice, TakesCellsAndRefusesText) {
  EXPECT_EQ(fmtPrice(corvane::Value(4500)), "4,500.00");
  EXPECT_EQ(fmtPrice(corvane::Value(nullptr)), "nan");
  EXPECT_EQ(fmtPrice(corvane::Value(1.5)), "1.50");
  EXPECT_THROW(fmtPrice(corvane::Value("4500")), std::invalid_argument);
}

TEST(Roundnear, RoundsToTheNearestMultipleWithHalvesAwayFromZero) {
  struct Case { std::int64_t step; double price, want; } cases[] = {
      {5, 4512.4, 4510}, {5, 4512.5, 4515}, {5, 4512.6, 4515}, {5, 2.5, 5},
      {5, -2.5, -5},     {5, 7.5, 10},      {25, 4512.5, 4525}, {25, 4487.5, 4500},
      {1, 0.5, 1},       {1, 1.5, 2},       {1, 2.5, 3},        {10, 4.99, 0},
      {10, 1001, 1000},  {3, 4.5, 6},       {100, -149.99, -100},
  };
  for (const auto& c : cases) EXPECT_EQ(roundnear(c.step, c.price), c.want) << c.step << " " << c.price;
}

TEST(Roundnear, RefusesAStepOfZeroOrBelowAndPassesMissingThrough) {
  EXPECT_THROW(roundnear(0, 10.0), std::invalid_argument);
  EXPECT_THROW(roundnear(-5, 10.0), std::invalid_argument);
  EXPECT_TRUE(std::isnan(roundnear(5, std::nan(""))));
  EXPECT_TRUE(std::isinf(roundnear(5, std::numeric_limits<double>::infinity())));
}

}  // namespace
