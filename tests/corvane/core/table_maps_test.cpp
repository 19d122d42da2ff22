// The two map renderings of a table: column by column with raw cells, and
// by reporting period with dates as keys.
#include "corvane/core/table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using corvane::Column;
using corvane::Table;
using corvane::TableError;
using corvane::Value;

// A Value holding this NaN is a number without a value. It is unequal to itself, so checks on it
// go through std::isnan.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(TableMaps, ColumnMapKeepsLabelKindsAndRawCells) {
  // Rows without labels of their own; a mixed column with a date-time.
  Table t = Table::fromColumns({{"avg", Column::doubles({1.5, kNaN})},
                                {"when", Column::fromValues({corvane::makeDateTime("2024-09-28T00:00:00"), "x"})}});
  // Each entry pairs a column label with (row label, cell) pairs. The table sets no labels, so the
  // rows carry their positions 0 and 1 as integers.
  auto cols = corvane::columnMap(t);
  ASSERT_EQ(cols.size(), 2u);
  EXPECT_EQ(cols[0].label, "avg");
  ASSERT_EQ(cols[0].cells.size(), 2u);
  EXPECT_EQ(cols[0].cells[1].first, 1);
  EXPECT_TRUE(cols[0].cells[1].first.is_number_integer());
  EXPECT_TRUE(std::isnan(cols[0].cells[1].second.get<double>()));
  EXPECT_TRUE(corvane::isDateTime(cols[1].cells[0].second));

  // Here row labels become text keys, so 1 turns into "1". NaN is dumped as null, so the text
  // alone cannot tell the two apart and the cell is checked again below.
  Value v = corvane::columnMapValue(t);
  EXPECT_EQ(v.dump(), R"({"avg":{"0":1.5,"1":null},"when":{"0":{"__datetime__":"2024-09-28T00:00:00"},"1":"x"}})");
  EXPECT_TRUE(std::isnan(v["avg"]["1"].get<double>())) << "a missing number stays NaN, not null";
  EXPECT_EQ(corvane::columnMapValue(Table{}), Value::object());
}

TEST(TableMaps, StatementMapKeysPeriodsByTheirOwnDate) {
  // A dated name is cut to the date it spells, with no shift to UTC: midnight on 2024-02-09 at
  // +09:00 stays 2024-02-09, although it is still 2024-02-08 in UTC. "TTM" is no date and stays
  // whole.
  Table t = Table::fromColumns({{"2024-09-28 00:00:00", Column::doubles({391035000000.0, kNaN})},
                                {"2024-02-09 00:00:00+09:00", Column::fromValues({0, 2})},
                                {"TTM", Column::fromValues({Value("n/a"), nullptr})}});
  t.setLabels({Value("Total Revenue"), Value(7)});
  Value m = corvane::statementMap(t);
  EXPECT_EQ(m.dump(), R"({"2024-09-28":{"Total Revenue":391035000000.0,"7":null},)"
                      R"("2024-02-09":{"Total Revenue":0,"7":2},"TTM":{"Total Revenue":"n/a","7":null}})");
  EXPECT_TRUE(m["2024-09-28"]["7"].is_null()) << "a missing cell is null";
  EXPECT_TRUE(m["2024-02-09"]["Total Revenue"].is_number_integer()) << "0 stays an integer 0";
}

TEST(TableMaps, StatementMapColumnsOnOneDateShareTheKeyWithTheLaterValues) {
  // The first and third columns both shorten to 2024-06-30. The key keeps the place of the first
  // one while 3.0 replaces 1.0, so June still precedes September.
  Table t = Table::fromColumns({{"2024-06-30 00:00:00", Column::doubles({1.0})},
                                {"2024-09-28 00:00:00", Column::doubles({2.0})},
                                {"2024-06-30 16:00:00-04:00", Column::doubles({3.0})}});
  t.setLabels({Value("Net Income")});
  EXPECT_EQ(corvane::statementMap(t).dump(), R"({"2024-06-30":{"Net Income":3.0},"2024-09-28":{"Net Income":2.0}})");
}

TEST(TableMaps, StatementMapRefusesARepeatedRowLabel) {
  Table t = Table::fromColumns({{"2024-09-28 00:00:00", Column::doubles({1.0, 2.0})}});
  t.setLabels({Value("Net Income"), Value("Net Income")});
  // Two rows with one label would need the same key inside a period. Unlike columns on a shared
  // date, they are refused rather than overwritten.
  EXPECT_THROW(corvane::statementMap(t), TableError);
  t.setLabels({Value(1), Value(1.0)});
  EXPECT_THROW(corvane::statementMap(t), TableError) << "1 and 1.0 are one label";
}

}  // namespace
