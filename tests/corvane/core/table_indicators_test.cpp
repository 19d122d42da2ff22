// The column table's indicator helpers: Wilder's average, the difference to
// the previous row, and rounding ties to even.
#include "corvane/core/table.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {
using namespace corvane;

const double NaN = std::nan("");

std::vector<double> cells(const Column& c) {
  std::vector<double> out;
  for (size_t i = 0; i < c.size(); ++i) out.push_back(c.number(i));
  return out;
}

// NaN-aware comparison with a small tolerance.
void expectCells(const Column& c, const std::vector<double>& want) {
  auto got = cells(c);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << "row " << i << " holds " << got[i];
    } else {
      EXPECT_NEAR(got[i], want[i], 1e-12) << "row " << i;
    }
  }
}

TEST(TableIndicators, WilderAverageStartsAtTheFirstValueAndWaitsForNValues) {
  // n = 2: 10, 10 + (12 - 10)/2 = 11, 11 + (8 - 11)/2 = 9.5
  expectCells(wwma(Column::doubles({10, 12, 8}), 2), {NaN, 11, 9.5});
  // n = 1: every value is the input itself
  expectCells(wwma(Column::ints({3, 4, 5}), 1), {3, 4, 5});
  // fewer rows than n: nothing
  expectCells(wwma(Column::doubles({1, 2}), 3), {NaN, NaN});
}

TEST(TableIndicators, WilderAverageSkipsMissingCellsWithoutResettingOrWeighing) {
  // the NaN neither counts toward n nor moves the mean: 10, (skip), 11, 9.5
  expectCells(wwma(Column::doubles({10, NaN, 12, 8}), 2), {NaN, NaN, 11, 9.5});
  // a leading gap: the first present value starts the mean
  expectCells(wwma(Column::doubles({NaN, 4, 8}), 2), {NaN, NaN, 6});
  EXPECT_THROW(wwma(Column::doubles({1}), 0), TableError);
}

TEST(TableIndicators, DiffIsMissingInTheFirstRowAndNextToAGap) {
  expectCells(diff(Column::ints({100, 103, 101})), {NaN, 3, -2});
  expectCells(diff(Column::doubles({1, NaN, 4, 6})), {NaN, NaN, NaN, 2});
  EXPECT_EQ(diff(Column::ints({})).size(), 0u);
}

TEST(TableIndicators, RoundingGoesHalfToEvenOnTheBinaryValueAndKeepsGaps) {
  struct Case {
    double x;
    int digits;
    double want;
  };
  const std::vector<Case> cases = {
      {2.675, 2, 2.67},    // 2.675 is just below the half in binary
      {0.125, 2, 0.12},    // an exact half goes to the even digit
      {0.375, 2, 0.38},
      {100.004, 2, 100.0},
      {-1.5, 0, -2},
      {2.5, 0, 2},
      {1234.5678, -2, 1200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    expectCells(rounded(Column::doubles({c.x, NaN}), c.digits), {c.want, NaN});
  }
  Column whole = Column::ints({1, 2});
  EXPECT_EQ(rounded(whole, 2).type(), ColumnType::Int);
  EXPECT_THROW(rounded(Column::texts({"a"}), 2), TableError);
}

TEST(TableIndicators, RoundedNumbersLeavesTextAndAnyColumnsAlone) {
  auto t = Table::fromRecords({{{"d", makeDate("2026-01-02")}, {"w", "+"}, {"n", 3}, {"x", 1.005}},
                               {{"d", makeDate("2026-01-05")}, {"w", "-"}, {"n", 4}, {"x", 2.3456}}});
  auto r = t.roundedNumbers(2);
  EXPECT_EQ(r.at(0, "d"), makeDate("2026-01-02"));
  EXPECT_EQ(r.at(1, "w"), "-");
  EXPECT_EQ(r.col("n").type(), ColumnType::Int);
  EXPECT_EQ(r.at(0, "x").get<double>(), 1.0);  // 1.005 lies below the half
  EXPECT_EQ(r.at(1, "x").get<double>(), 2.35);
  EXPECT_EQ(t.at(1, "x").get<double>(), 2.3456) << "the original stays";
}

}  // namespace
