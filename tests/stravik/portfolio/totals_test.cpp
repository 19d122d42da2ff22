// The positions table's totals and display texts, and its closing-order
// cells under the console's closing-price sign convention.
#include "stravik/cmds/portfolio/totals.h"

#include "corvane/core/frame.h"

#include <gtest/gtest.h>

#include <cmath>

using corvane::Table;
using corvane::Value;
using stravik::cmds::portfolio::closeOrderCells;
using stravik::cmds::portfolio::POSITION_COLUMNS;
using stravik::cmds::portfolio::totalFrame;

namespace {

// A positions table of the given rows (a key a row lacks is missing).
Table positions(const std::vector<Value>& rows) {
  // Columns follow the order of POSITION_COLUMNS and exist even when there are no rows, so an
  // empty list gives a table with columns but zero rows.
  std::vector<std::pair<corvane::ColumnName, corvane::Column>> cols;
  for (const auto& name : POSITION_COLUMNS()) {
    std::vector<Value> cells;
    for (const auto& r : rows) cells.push_back(r.contains(name) ? r.at(name) : Value());
    cols.emplace_back(name, corvane::Column::fromValues(cells));
  }
  return Table::fromColumns(std::move(cols));
}

// A position row whose summed columns are all non-zero unless overridden.
Value row(double cost, double value, double pct, Value extra = Value::object()) {
  // The unrealized profit is derived from value less cost, so those three agree unless a test
  // overrides one of them.
  Value r{{"type", "STK"},        {"sym", "AAPL"},     {"conId", 265598},      {"position", 10.0},
          {"averageCost", 10.0},  {"marketPrice", 11.0}, {"marketValue", value}, {"totalCost", cost},
          {"unrealizedPNL", value - cost}, {"dailyPNL", 1.0}, {"%", pct},      {"delta", 10.0},
          {"gamma", 0.5},         {"theta", -0.25},    {"vega", 0.75},         {"dollarValue", 110.0}};
  // Overrides go in last and replace the defaults: a null makes the cell missing, and a key
  // without a default, such as closeOrder, is added.
  for (auto& [k, v] : extra.items()) r[k] = v;
  return r;
}

// Text cells come back as they are, others as their JSON dump. A missing cell would read "null",
// so expecting "" proves that the cell holds an empty text.
std::string text(const Table& t, size_t i, const std::string& col) {
  Value v = t.at(i, col);
  return v.is_string() ? v.get<std::string>() : v.dump();
}

}  // namespace

// The totals row's % is recomputed from the summed money, while w% weights each row's own % by the
// size of its cost against the total cost.
TEST(TotalFrame, TotalsPercentAndWeightedPercent) {
  struct Case {
    const char* name;
    std::vector<Value> rows;
    const char* totalPct;
    std::vector<const char*> weighted;  // rows, then the totals row
  };
  // First case: costs sum to 400 and values to 470, so the gain of 70 over the midpoint 435 is
  // 16.09 percent; w% is 10 * 100 / 400 = 2.50 and 20 * 300 / 400 = 15.00. In the short book the
  // gain of 40 over a midpoint of -380 is -10.53, and w% divides the unsigned costs by -400,
  // giving -2.50 and -15.00. A row without % still counts in the money sums, so its total stays
  // 16.09.
  const Case cases[] = {
      {"gain over the midpoint of cost and value",
       {row(100, 110, 10), row(300, 360, 20)}, "16.09", {"2.50", "15.00", "17.50"}},
      {"a zero sum (no options: gamma, theta, vega 0) keeps the plain sum of %",
       {row(100, 110, 10, {{"gamma", 0}, {"theta", 0}, {"vega", 0}}),
        row(300, 360, 20, {{"gamma", 0}, {"theta", 0}, {"vega", 0}})},
       "30.00", {"2.50", "15.00", "17.50"}},
      {"value plus cost of zero keeps the plain sum of %",
       {row(100, -50, 10), row(300, -350, 20)}, "30.00", {"2.50", "15.00", "17.50"}},
      {"a total cost of zero makes every w% zero",
       {row(100, 110, 10), row(-100, -90, 20)}, "30.00", {"0.00", "0.00", "0.00"}},
      {"a short book divides by the signed total cost",
       {row(-100, -90, 10), row(-300, -270, 20)}, "-10.53", {"-2.50", "-15.00", "-17.50"}},
      {"a row without % has no w% and adds nothing",
       {row(100, 110, 10), row(300, 360, 20, {{"%", nullptr}})}, "16.09", {"2.50", "", "2.50"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = totalFrame(positions(c.rows));
    ASSERT_TRUE(t.has_value());
    ASSERT_EQ(t->rows(), c.rows.size() + 1);
    EXPECT_EQ(t->label(t->rows() - 1), Value("Total"));
    EXPECT_EQ(t->columnNames().back(), corvane::ColumnName("w%"));
    EXPECT_EQ(t->cols(), POSITION_COLUMNS().size() + 1);
    EXPECT_EQ(text(*t, c.rows.size(), "%"), c.totalPct);
    // The list is one longer than the rows; its last entry is checked against the totals row,
    // which sums the w% cells.
    for (size_t i = 0; i < c.weighted.size(); ++i) EXPECT_EQ(text(*t, i, "w%"), c.weighted[i]) << "row " << i;
  }
}

// One row each for a zero, a missing and a normal conId, together with positions that are large,
// fractional and tiny.
TEST(TotalFrame, TotalsRowSumsAndDisplayTexts) {
  auto t = totalFrame(positions({row(100, 110, 10, {{"conId", 0}, {"position", 1500.0}}),
                                 row(300, 360, 20, {{"conId", nullptr}, {"position", 2.5}}),
                                 row(1000.5, 1234.5, 2.675, {{"position", 0.00001234}, {"dailyPNL", nullptr}})}));
  ASSERT_TRUE(t.has_value());
  // The totals row comes after the three position rows, so its index equals their count.
  size_t T = 3;
  // summed columns: money as ",.2f", Greeks and dollar value stay numbers
  EXPECT_EQ(text(*t, T, "marketValue"), "1,704.50");
  // 100 + 300 + 1000.5, with the thousands comma that money texts carry.
  EXPECT_EQ(text(*t, T, "totalCost"), "1,400.50");
  // The third row has no daily profit: the sum passes over it, 1 + 1, and the row's own cell below
  // becomes empty text.
  EXPECT_EQ(text(*t, T, "dailyPNL"), "2.00");
  EXPECT_EQ(text(*t, 2, "dailyPNL"), "");
  // Compared as a number, not as text: three rows of 10 each.
  EXPECT_EQ(t->at(T, "delta"), Value(30.0));
  EXPECT_EQ(t->at(T, "dollarValue"), Value(330.0));
  EXPECT_EQ(text(*t, 2, "%"), "2.67") << "2.675 is just below the half";
  // conId: whole-number text, empty for 0, missing and the totals row
  EXPECT_EQ(text(*t, 0, "conId"), "");
  EXPECT_EQ(text(*t, 1, "conId"), "");
  EXPECT_EQ(text(*t, 2, "conId"), "265598");
  EXPECT_EQ(text(*t, T, "conId"), "");
  // position in general form
  EXPECT_EQ(text(*t, 0, "position"), "1,500");
  EXPECT_EQ(text(*t, 1, "position"), "2.5");
  // General form keeps the significant digits and turns to an exponent for very small sizes, where
  // two fixed decimals would show 0.00.
  EXPECT_EQ(text(*t, 2, "position"), "1.234e-05");
  EXPECT_EQ(text(*t, T, "position"), "");
  // without costPrice the totals row has no prices; the rows keep numbers
  EXPECT_EQ(text(*t, T, "averageCost"), "");
  EXPECT_EQ(text(*t, T, "marketPrice"), "");
  EXPECT_EQ(text(*t, T, "strike"), "");
  EXPECT_EQ(t->at(0, "marketPrice"), Value(11.0));
  EXPECT_EQ(text(*t, T, "unrealizedPNLPer"), "");
  // No row has a closing profit here, and the totals cell stays missing instead of becoming an
  // empty text like its neighbours.
  EXPECT_TRUE(corvane::isMissing(t->at(T, "closeOrderProfit")));
}

TEST(TotalFrame, TotalsRowLeavesTheCloseOrderBlankAndTheRowsTheirPrices) {
  // One position with a closing price and one without, so the column mixes a number with a missing
  // cell before the totals row is added.
  auto t = totalFrame(positions({row(100, 110, 10, {{"closeOrder", -2.5}}), row(300, 360, 20, {{"closeOrder", nullptr}})}));
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->at(2, "closeOrder"), Value(""));
  EXPECT_EQ(t->at(0, "closeOrder"), Value(-2.5));
  EXPECT_TRUE(corvane::isMissing(t->at(1, "closeOrder"))) << "a position nothing prices still shows as missing";
  std::string printed = corvane::formatFrame(*t);
  // Cuts from the last "Total" in the print, so a NaN in the position rows above is allowed and
  // only the text from the totals label on is searched.
  auto totalLine = printed.substr(printed.rfind("Total"));
  EXPECT_EQ(totalLine.find("NaN"), std::string::npos) << printed;
}

// With the flag set the prices are added with their signs, as for a spread: 1.5 - 3.0 = -1.5 and
// 2.25 - 3.5 = -1.25. Without it those cells are blank.
TEST(TotalFrame, CostPriceSumsPricesIntoTheTotalsRow) {
  auto t = totalFrame(positions({row(100, 110, 10, {{"averageCost", 1.5}, {"marketPrice", 2.25}}),
                                 row(-300, -360, 20, {{"averageCost", -3.0}, {"marketPrice", -3.5}})}),
                      true);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->at(2, "averageCost"), Value(-1.5));
  EXPECT_EQ(t->at(2, "marketPrice"), Value(-1.25));
}

// The choice is made for a whole column. One text that is no number keeps the strikes as they
// came, with "4500" formatted as a price, while the market prices all read as numbers and so
// become numbers.
TEST(TotalFrame, DetailColumnsShowNumberTextsAsPrices) {
  auto t = totalFrame(positions({row(100, 110, 10, {{"strike", "4500"}, {"marketPrice", "12.5"}}),
                                 row(300, 360, 20, {{"strike", "see legs"}, {"marketPrice", 3.0}}),
                                 row(300, 360, 20, {{"strike", 95.0}})}));
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->at(0, "strike"), Value("4,500.00")) << "a column with another text keeps texts: shown as a price";
  EXPECT_EQ(t->at(1, "strike"), Value("see legs"));
  EXPECT_EQ(t->at(2, "strike"), Value(95.0));
  EXPECT_EQ(t->at(0, "marketPrice"), Value(12.5)) << "an all-number column takes its texts as numbers";
  EXPECT_EQ(t->at(1, "marketPrice"), Value(3.0));
}

TEST(TotalFrame, EmptyTableGivesNothing) {
  // The table has its columns but no rows. The answer is no table at all, not one with a lone
  // totals row, whichever way the flag is set.
  Table empty = positions({});
  EXPECT_FALSE(totalFrame(empty).has_value());
  EXPECT_FALSE(totalFrame(empty, true).has_value());
}

// The closing price is negative when closing sells and positive when it buys. The value is price
// times position times multiplier, so it comes out negative for long and short alike: -2.0 * 2 *
// 100 and 2.5 * -2 * 100.
TEST(CloseOrderCells, LongAndShortShowTheProfitOfClosing) {
  using Ladder = std::vector<std::pair<double, double>>;
  struct Case {
    const char* name;
    // Either a single price or a ladder of quantity and price pairs.
    brimo::State::ClosePrice close;
    double position, multiplier, averageCost;
    const char* value;
    const char* profit;
  };
  // Long profit is proceeds less cost, 400 - 2 * 150 = 100; short profit is what the sale brought
  // less the buyback, 2 * 300 - 500 = 100. A ladder is worked out rung by rung: the long one sells
  // one contract for 200 and one for 190, each costing 150, so its cells read 50.00 and 40.00.
  const Case cases[] = {
      // bought 2 at 1.50 (150 a contract); the bid is 2.00: closing sells for 400
      {"long sold at the bid", -2.0, 2, 100, 150, "-400.00", "100.00"},
      {"long at a loss", -1.0, 2, 100, 150, "-200.00", "-100.00"},
      // sold 2 at 3.00 (300 a contract); the ask is 2.50: buying back costs 500
      {"short bought back at the ask", 2.5, -2, 100, 300, "-500.00", "100.00"},
      {"short at a loss", 4.0, -2, 100, 300, "-800.00", "-200.00"},
      {"stock long", -190.25, 10, 1, 180, "-1,902.50", "102.50"},
      {"zero position", 1.0, 0, 100, 0, "0.00", "0.00"},
      {"long ladder", Ladder{{1, -2.0}, {1, -1.9}}, 2, 100, 150, "-200.00 -190.00", "50.00 40.00"},
      {"short ladder", Ladder{{-1, 2.5}, {-1, 2.6}}, -2, 100, 300, "-250.00 -260.00", "50.00 40.00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cells = closeOrderCells(c.close, c.position, c.multiplier, c.averageCost);
    EXPECT_EQ(cells.value, c.value);
    EXPECT_EQ(cells.profit, c.profit);
  }
  // A single price stays a number in the cell, while a ladder becomes text listing its pairs.
  EXPECT_EQ(closeOrderCells(-2.0, 2, 100, 150).closeOrder, Value(-2.0));
  EXPECT_EQ(closeOrderCells(Ladder{{1, -2.0}, {1, -1.9}}, 2, 100, 150).closeOrder, Value("(1.0, -2.0) (1.0, -1.9)"));
}
