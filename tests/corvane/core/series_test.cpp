// Dated series helpers: wall clocks, as-of alignment, fills and statistics.
#include "corvane/core/series.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using corvane::Value;
namespace series = corvane::series;

// Checks the dated series helpers on short literal inputs whose answers can be worked out by hand.
// Readings of a date compare equal when the wall clock agrees, and text that names no real date,
// such as February 30, gives an empty result.
TEST(Series, WallClockReadings) {
  auto at = [](const Value& v) { return series::wallSeconds(v); };
  // An offset is dropped, never applied.
  EXPECT_EQ(at(corvane::makeDateTime("2025-03-07T09:30:00-05:00")), at(corvane::makeDateTime("2025-03-07T09:30:00+02:00")));
  EXPECT_EQ(at(Value("2025-03-07 00:00:00")), at(corvane::makeDate("2025-03-07")));
  EXPECT_FALSE(at(Value("2025-02-30")));
  EXPECT_FALSE(at(Value("not a date")));
  EXPECT_EQ(series::withoutZone(corvane::makeDateTime("2025-03-07T09:30:00-05:00")),
            corvane::makeDateTime("2025-03-07T09:30:00"));
  // 10:59:59.5 lies in the half hour that starts at 10:30, and the offset survives the flooring.
  EXPECT_EQ(series::text(series::floorMinutes(corvane::makeDateTime("2025-03-07T10:59:59.5-05:00"), 30)),
            "2025-03-07 10:30:00-05:00");
  EXPECT_THROW(series::floorMinutes(corvane::makeDate("2025-03-07"), 30), std::invalid_argument);
}

TEST(Series, AsOfTakesTheLatestKeyEvenWhenItsValueIsMissing) {
  std::vector<std::int64_t> keys = {10, 20, 30};
  // Time 5 precedes every key and gives NaN; 25 falls back to key 20; 99 lands on key 30, whose
  // value is NaN.
  auto out = series::asOfBackward(keys, {1.0, 2.0, NAN}, {5, 10, 25, 30, 99});
  EXPECT_TRUE(std::isnan(out[0]));
  EXPECT_EQ(out[1], 1.0);
  EXPECT_EQ(out[2], 2.0);
  EXPECT_TRUE(std::isnan(out[3]));  // an older quarter is not consulted
  EXPECT_TRUE(std::isnan(out[4]));
  auto exact = series::reindexExact(keys, {1.0, 2.0, 3.0}, {20, 21});
  EXPECT_EQ(exact[0], 2.0);
  EXPECT_TRUE(std::isnan(exact[1]));
}

TEST(Series, FillsAndStatistics) {
  std::vector<double> v = {NAN, 2, NAN, 4, NAN};
  // The forward pass gives NAN, 2, 2, 4, 4 and the backward pass then fills only the head; the
  // reverse order would give 2, 2, 4, 4, 4.
  series::fillForwardThenBackward(v);
  EXPECT_EQ(v, (std::vector<double>{2, 2, 2, 4, 4}));
  std::vector<double> none = {NAN, NAN};
  series::fillForwardThenBackward(none);
  EXPECT_TRUE(std::isnan(none[0]));
  EXPECT_EQ(series::finiteOnly({1, INFINITY, NAN, -INFINITY, -2}), (std::vector<double>{1, -2}));
  // The mean is 2.5 and the squared deviations add up to 5, divided by n - 1 = 3; a single value
  // leaves a divisor of zero, hence NaN.
  EXPECT_DOUBLE_EQ(series::sampleStd({1, 2, 3, 4}), std::sqrt(5.0 / 3.0));
  EXPECT_TRUE(std::isnan(series::sampleStd({1})));
  EXPECT_EQ(series::median({4, 1, 3, 2}), 2.5);
  EXPECT_EQ(series::mean({1, NAN, 3}), 2.0);
}

}  // namespace
