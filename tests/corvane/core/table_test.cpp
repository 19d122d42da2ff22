/*
 * Exercises typed columns and the tables made of them, from building rows out of records to
 * sorting, grouping, joining and writing JSON. The tests build small tables or columns in place,
 * apply an operation and read back cells, row labels and column types. Row labels are compared
 * alongside the cells because they travel with their rows and show where each one came from.
 * Missing cells recur throughout: aggregates skip them, sorts put them last and rolling windows
 * give no result over them. No table is shared between tests, so they can run in any order.
 */
#include "corvane/core/table.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {
using namespace corvane;

// Marks a missing number in a column of doubles. It compares unequal to itself, so results that
// may be NaN are checked with missing() or std::isnan instead of EXPECT_EQ.
const double NaN = std::nan("");

// Rows 0 and 2 agree in all three text keys, while rows 1 and 3 differ only in sym, so grouping by
// the three keys makes three groups of four rows. The null pnl is alone in its group, which gives
// a sum and a count over nothing. The totals in the tests below depend on these numbers.
Table fills() {
  // orderId, side, sym, shares, price, pnl (missing on row 3)
  return Table::fromRecords({
      {{"orderId", "10"}, {"side", "BOT"}, {"sym", "AAPL"}, {"shares", 100}, {"price", 10.0}, {"pnl", 0.0}},
      {{"orderId", "9"}, {"side", "SLD"}, {"sym", "AAPL"}, {"shares", 50}, {"price", 12.0}, {"pnl", 100.0}},
      {{"orderId", "10"}, {"side", "BOT"}, {"sym", "AAPL"}, {"shares", 25}, {"price", 11.0}, {"pnl", -20.0}},
      {{"orderId", "9"}, {"side", "SLD"}, {"sym", "MSFT"}, {"shares", 10}, {"price", 300.0}, {"pnl", nullptr}},
  });
}

// Gives one Value per row in row order, for comparison with a literal list. A NaN among the cells
// would make that comparison fail.
std::vector<Value> column(const Table& t, const ColumnName& name) {
  std::vector<Value> out;
  for (size_t i = 0; i < t.rows(); ++i) out.push_back(t.at(i, name));
  return out;
}

TEST(Table, RecordsBecomeTypedColumnsAndComeBack) {
  // Columns line up in the order their names are first met, so c follows a and b although only
  // later records have it. A record without a name leaves a missing cell there. Column c gets 2.5
  // and the integer 1, so it is Double and the 1 comes back as 1.0.
  auto t = Table::fromRecords({{{"a", 1}, {"b", "x"}}, {{"b", "y"}, {"c", 2.5}}, {{"a", 3}, {"c", 1}}});
  EXPECT_EQ(t.rows(), 3u);
  ASSERT_EQ(t.columnNames(), (std::vector<ColumnName>{"a", "b", "c"}));
  EXPECT_EQ(t.col("a").type(), ColumnType::Int);
  EXPECT_EQ(t.col("b").type(), ColumnType::Text);
  EXPECT_EQ(t.col("c").type(), ColumnType::Double);
  EXPECT_TRUE(t.col("a").missing(1));
  EXPECT_TRUE(t.col("b").missing(2));
  EXPECT_EQ(t.labels(), (std::vector<Value>{0, 1, 2}));
  auto recs = t.toRecords();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].dump(), R"({"a":1,"b":"x","c":null})");  // a missing number reads as NaN
  EXPECT_TRUE(recs[0]["c"].is_number_float());
  EXPECT_TRUE(recs[2]["b"].is_null());                        // a missing text as null
  EXPECT_EQ(recs[2]["c"], Value(1.0));
  EXPECT_THROW(Table::fromRecords({Value(1)}), TableError);
}

TEST(Table, WritingACellWidensTheColumnAndNarrowingGoesBack) {
  auto t = Table::fromRecords({{{"n", 1}}, {{"n", 2}}});
  // A column has one type for all its cells, so writing 2.5 turns the neighbouring 2 into 2.0 as
  // well. Text fits no number type, so the next write moves the column to Any, where each cell
  // keeps its own kind.
  t.set(0, "n", 2.5);
  EXPECT_EQ(t.col("n").type(), ColumnType::Double);
  EXPECT_EQ(t.at(1, "n"), Value(2.0));
  t.set(1, "n", "text");
  EXPECT_EQ(t.col("n").type(), ColumnType::Any);
  EXPECT_EQ(t.at(0, "n"), Value(2.5));  // nothing lost on the way
  EXPECT_EQ(t.at(1, "n"), Value("text"));

  // Narrowing picks the tightest type that holds all present cells. Missing ones have no say: 1.0,
  // 2.0 and NaN become Int, and "a" with null becomes Text. 1e300 is whole too, but int64 ends
  // near 9.2e18.
  struct Case { std::vector<Value> cells; ColumnType want; } cases[] = {
      {{Value(1.0), Value(2.0), Value(NaN)}, ColumnType::Int},   // whole floats
      {{Value(1), Value(2.5)}, ColumnType::Double},
      {{Value("a"), Value(nullptr)}, ColumnType::Text},
      {{Value(true), Value(false)}, ColumnType::Bool},
      {{Value(1), Value("a")}, ColumnType::Any},
      {{Value(1e300)}, ColumnType::Double},                       // beyond int64
  };
  for (const auto& c : cases) {
    // Starting from Any lets every kind of cell be written as it is, so the resulting type is the
    // choice of narrowed() alone.
    Column col(ColumnType::Any, c.cells.size());
    for (size_t i = 0; i < c.cells.size(); ++i) col.set(i, c.cells[i]);
    EXPECT_EQ(col.narrowed().type(), c.want) << Value(c.cells).dump();
  }
  // An integer has no NaN, so the gap has to survive the change of type as a missing mark, not as
  // a number.
  Column whole = Column::doubles({1.0, NaN, 3.0}).narrowed();
  EXPECT_EQ(whole.get(0), Value(1));
  EXPECT_TRUE(whole.missing(1));
}

TEST(Table, AggregationsSkipMissingCells) {
  // The present values are 3, 1, 4 and 1: their sum is 9, their mean 9 / 4 = 2.25, and sorted as
  // 1, 1, 3, 4 their median is (1 + 3) / 2 = 2. Count leaves the gap out and gives 4, Size
  // includes it and gives 5.
  Column x = Column::doubles({3.0, NaN, 1.0, 4.0, 1.0});
  Column empty = Column::doubles({NaN, NaN});
  Column ints = Column::ints({5, 7});
  Column text = Column::texts({"b", "a", "c"});
  struct Case { const char* name; Value got; Value want; } cases[] = {
      {"sum", aggregate(x, AggFn::Sum), 9.0},
      {"sum of none is 0", aggregate(empty, AggFn::Sum), 0.0},
      {"int sum stays int", aggregate(ints, AggFn::Sum), 12},
      {"mean", aggregate(x, AggFn::Mean), 2.25},
      {"median even count", aggregate(x, AggFn::Median), 2.0},
      {"median odd count", aggregate(Column::ints({9, 1, 5}), AggFn::Median), 5.0},
      {"min", aggregate(x, AggFn::Min), 1.0},
      {"max", aggregate(x, AggFn::Max), 4.0},
      {"count", aggregate(x, AggFn::Count), 4},
      {"size", aggregate(x, AggFn::Size), 5},
      {"nunique", aggregate(x, AggFn::NUnique), 3},
      {"first", aggregate(Column::doubles({NaN, 2.0, 3.0}), AggFn::First), 2.0},
      {"last", aggregate(Column::doubles({1.0, 2.0, NaN}), AggFn::Last), 2.0},
      {"text min", aggregate(text, AggFn::Min), "a"},
      {"text max", aggregate(text, AggFn::Max), "c"},
      {"text nunique", aggregate(Column::texts({"", "", "x"}), AggFn::NUnique), 2},
      {"count of none", aggregate(empty, AggFn::Count), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  // With no present value, a sum is 0 and a count is 0, but a mean, median or maximum has no
  // sensible number and comes back missing.
  EXPECT_TRUE(std::isnan(aggregate(empty, AggFn::Mean).get<double>()));
  EXPECT_TRUE(std::isnan(aggregate(empty, AggFn::Median).get<double>()));
  EXPECT_TRUE(isMissing(aggregate(empty, AggFn::Max)));
  // Texts can be ordered and told apart, so Min, Max and NUnique accept them; adding or averaging
  // them throws.
  EXPECT_THROW(aggregate(text, AggFn::Sum), TableError);
  EXPECT_THROW(aggregate(text, AggFn::Mean), TableError);
  // The exact sum is one more than int64 can hold, so the result switches to a double at the price
  // of its last digits.
  Column big = Column::ints({INT64_MAX, 1});
  EXPECT_TRUE(aggregate(big, AggFn::Sum).is_number_float());  // no silent wrap-around
}

TEST(Table, QuantilesInterpolateLinearly) {
  // values from pandas' documentation of quantile
  Column a = Column::ints({1, 2, 3, 4});
  // The position is q * (n - 1) in the sorted values. For b and q = 0.1 that is 0.3, between 1 and
  // 10, giving 1 + 0.3 * 9 = 3.7.
  Column b = Column::ints({1, 10, 100, 100});
  EXPECT_DOUBLE_EQ(quantile(a, 0.1), 1.3);
  EXPECT_DOUBLE_EQ(quantile(b, 0.1), 3.7);
  EXPECT_DOUBLE_EQ(quantile(a, 0.5), 2.5);
  EXPECT_DOUBLE_EQ(quantile(a, 0.25), 1.75);
  EXPECT_DOUBLE_EQ(quantile(a, 0.0), 1.0);
  EXPECT_DOUBLE_EQ(quantile(a, 1.0), 4.0);
  // The NaN is dropped and the rest sorted to -1, 7, so the result is -1 + 0.75 * 8 = 5.
  EXPECT_DOUBLE_EQ(quantile(Column::doubles({7.0, NaN, -1.0}), 0.75), 5.0);
  EXPECT_TRUE(std::isnan(quantile(Column::doubles({NaN}), 0.5)));
  EXPECT_THROW(quantile(a, 1.5), TableError);
  // NaN needs its own attention in a range check, because both q < 0 and q > 1 are false for it.
  EXPECT_THROW(quantile(a, NaN), TableError);
}

TEST(Table, StableSortPutsMissingLastInEitherDirection) {
  auto t = Table::fromRecords({{{"k", 2}, {"id", "a"}}, {{"k", nullptr}, {"id", "b"}}, {{"k", 1}, {"id", "c"}},
                               {{"k", 2}, {"id", "d"}}, {{"k", 1}, {"id", "e"}}});
  auto up = t.sorted({{"k", true}});
  EXPECT_EQ(column(up, "id"), (std::vector<Value>{"c", "e", "a", "d", "b"}));
  EXPECT_EQ(up.labels(), (std::vector<Value>{2, 4, 0, 3, 1}));  // labels travel with rows
  // Rows with equal keys keep their input order in this direction too, so a stays before d.
  // Reversing the ascending result would swap them and bring the missing key to the front.
  auto down = t.sorted({{"k", false}});
  EXPECT_EQ(column(down, "id"), (std::vector<Value>{"a", "d", "c", "e", "b"}));
  // The second key decides only among equal first keys: e before c for 1, then d before a for 2.
  auto two = t.sorted({{"k", true}, {"id", false}});
  EXPECT_EQ(column(two, "id"), (std::vector<Value>{"e", "c", "d", "a", "b"}));
  // texts compare as texts: "10" before "9"
  auto byText = fills().sorted({{"orderId", true}});
  EXPECT_EQ(column(byText, "orderId"), (std::vector<Value>{"10", "10", "9", "9"}));
  EXPECT_EQ(byText.labels(), (std::vector<Value>{0, 2, 1, 3}));
}

TEST(Table, SortOrdersWholeNumbersExactlyAndMixesColumnAndLabelKeys) {
  // nanosecond stamps one apart: beyond what a double tells apart
  const std::int64_t base = 1'773'000'000'000'000'000;
  // Doubles near 1.77e18 lie 256 apart, so these three keys would look equal if compared as
  // doubles, and a stable sort would leave the rows at 0, 1, 2.
  auto t = Table::fromColumns({{"ns", Column::ints({base + 2, base, base + 1})},
                               {"x", Column::doubles({NaN, 1.5, 0.5})}});
  EXPECT_EQ(t.sorted({{"ns", true}}).labels(), (std::vector<Value>{1, 2, 0}));
  EXPECT_EQ(t.sorted({{"ns", false}}).labels(), (std::vector<Value>{0, 2, 1}));
  EXPECT_EQ(t.sorted({{"x", false}}).labels(), (std::vector<Value>{1, 2, 0})) << "NaN last also downwards";
  t.setLabels({"b", "a", "b"});
  EXPECT_EQ(t.sorted({SortKey::byLabel(0), {"ns", false}}).labels(), (std::vector<Value>{"a", "b", "b"}));
  // Both rows labelled "b" look alike in the label list, so this reads ns to show that the larger
  // stamp came first within them.
  EXPECT_EQ(t.sorted({SortKey::byLabel(0), {"ns", false}}).col("ns").integer(1), base + 2);
}

TEST(Table, GroupByAggregatesUnderTwoLevelNames) {
  // An aggregate without a name of its own is filed under its function, as in (price, mean); a
  // third entry replaces that second level. This allows several aggregates of one column side by
  // side.
  auto g = fills().groupBy({"orderId", "side", "sym"},
                           {{"price", AggFn::Mean},
                            {"shares", AggFn::Sum},
                            {"pnl", AggFn::Sum},
                            {"pnl", AggFn::Count},
                            {"orderId", AggFn::NUnique, "orders"},
                            {"orderId", AggFn::Size, "executions"}});
  ASSERT_EQ(g.rows(), 3u);
  EXPECT_EQ(g.labels()[0], makeTuple({"10", "BOT", "AAPL"}));
  EXPECT_EQ(g.labels()[1], makeTuple({"9", "SLD", "AAPL"}));
  EXPECT_EQ(g.labels()[2], makeTuple({"9", "SLD", "MSFT"}));
  EXPECT_EQ(g.columnNames()[0], ColumnName("price", "mean"));
  EXPECT_EQ(g.columnNames()[4], ColumnName("orderId", "orders"));
  // The first group holds rows 0 and 2: the mean price is (10 + 11) / 2 = 10.5, and the shares add
  // up to 100 + 25 = 125.
  EXPECT_EQ(column(g, {"price", "mean"}), (std::vector<Value>{10.5, 12.0, 300.0}));
  EXPECT_EQ(column(g, {"shares", "sum"}), (std::vector<Value>{125, 50, 10}));
  EXPECT_EQ(g.col({"shares", "sum"}).type(), ColumnType::Int);
  EXPECT_EQ(column(g, {"pnl", "sum"}), (std::vector<Value>{-20.0, 100.0, 0.0}));  // all-missing sums to 0
  EXPECT_EQ(column(g, {"pnl", "count"}), (std::vector<Value>{2, 1, 0}));
  EXPECT_EQ(column(g, {"orderId", "executions"}), (std::vector<Value>{2, 1, 1}));

  // The false argument gives plain column names instead of two-level ones. With a single key the
  // labels are plain values too, not tuples.
  auto bySide = fills().groupBy({"side"}, {{"shares", AggFn::Max}}, false);
  EXPECT_EQ(bySide.labels(), (std::vector<Value>{"BOT", "SLD"}));
  EXPECT_EQ(bySide.columnNames(), (std::vector<ColumnName>{"shares"}));
  EXPECT_EQ(column(bySide, "shares"), (std::vector<Value>{100, 50}));

  auto firstSeen = fills().groupBy({"orderId"}, {{"shares", AggFn::Sum}}, true, false);
  EXPECT_EQ(firstSeen.labels(), (std::vector<Value>{"10", "9"}));
  EXPECT_THROW(fills().groupBy({"nope"}, {}), TableError);
  // Both aggregates would be named (shares, sum), and a column name has to be unique within a
  // table.
  EXPECT_THROW(fills().groupBy({"side"}, {{"shares", AggFn::Sum}, {"shares", AggFn::Sum}}), TableError);
}

TEST(Table, MissingKeysFormTheirOwnLastGroup) {
  auto t = Table::fromRecords({{{"k", "b"}, {"v", 1}}, {{"k", nullptr}, {"v", 2}}, {{"k", "a"}, {"v", 3}},
                               {{"v", 4}}});
  // A null key and an absent one count as the same key, so rows 1 and 3 share a group with 2 + 4 =
  // 6. It comes after the sorted keys a and b.
  auto g = t.groupBy({"k"}, {{"v", AggFn::Sum}}, false);
  ASSERT_EQ(g.rows(), 3u);
  EXPECT_EQ(g.labels()[0], Value("a"));
  EXPECT_TRUE(isMissing(g.labels()[2]));
  EXPECT_EQ(column(g, "v"), (std::vector<Value>{3, 1, 6}));
}

TEST(Table, ResampleKeepsEmptyBins) {
  // fills at 09:31 and 11:02 (seconds of the day), 30-minute bins
  auto t = Table::fromRecords({{{"pnl", 5.0}, {"id", "1"}}, {{"pnl", -2.0}, {"id", "2"}}, {{"pnl", 1.0}, {"id", "1"}}});
  // The times need not be sorted. 09:31:00 and 09:59:59 both fall into the bin that starts at
  // 09:30, and 11:02 falls into the one at 11:00. The bins at 10:00 and 10:30 have no rows but
  // still appear.
  std::vector<std::int64_t> at = {9 * 3600 + 31 * 60, 11 * 3600 + 2 * 60, 9 * 3600 + 59 * 60 + 59};
  auto r = t.resample(at, 1800, {{"pnl", AggFn::Sum}, {"id", AggFn::NUnique, "orders"}, {"id", AggFn::Size, "executions"}});
  EXPECT_EQ(r.labels(), (std::vector<Value>{9 * 3600 + 1800, 10 * 3600, 10 * 3600 + 1800, 11 * 3600}));
  EXPECT_EQ(column(r, {"pnl", "sum"}), (std::vector<Value>{6.0, 0.0, 0.0, -2.0}));
  // Both rows of the first bin have id "1", so it has one distinct order but, in the next check,
  // two executions.
  EXPECT_EQ(column(r, {"id", "orders"}), (std::vector<Value>{1, 0, 0, 1}));
  EXPECT_EQ(column(r, {"id", "executions"}), (std::vector<Value>{2, 0, 0, 1}));
  // bins are floored below zero too
  auto neg = t.resample({-1, 0, 1}, 10, {{"pnl", AggFn::Sum}}, false);
  // -1 belongs to the bin from -10 up to 0. Integer division in C++ truncates toward zero and
  // would put it together with 0 and 1.
  EXPECT_EQ(neg.labels(), (std::vector<Value>{-10, 0}));
  EXPECT_THROW(t.resample({0, 1}, 10, {}), TableError);                        // one key per row
  // Since empty bins are kept, a width of 1 over this span would need about 9.2e18 rows; the call
  // throws instead of trying to build them.
  EXPECT_THROW(t.resample({0, 0, INT64_MAX}, 1, {}), TableError);              // bounded
  EXPECT_THROW(t.resample(at, 0, {}), TableError);
}

TEST(Table, CumsumAndRollingWindows) {
  // The gap stays missing in its own row, but the running total carries on past it: 1.5 + 2.25 =
  // 3.75.
  EXPECT_EQ(Value(cumsum(Column::doubles({1.5, NaN, 2.25})).get(2)), Value(3.75));
  EXPECT_TRUE(cumsum(Column::doubles({1.5, NaN, 2.25})).missing(1));
  auto ci = cumsum(Column::ints({1, 2, 3}));
  EXPECT_EQ(ci.type(), ColumnType::Int);
  EXPECT_EQ(ci.get(2), Value(6));

  // Turns missing cells into null so that a whole column can be compared as one line of text,
  // which also shows whether numbers are whole or floating.
  auto show = [](const Column& c) {
    std::vector<Value> v;
    for (size_t i = 0; i < c.size(); ++i) v.push_back(c.missing(i) ? Value() : c.get(i));
    return Value(v).dump();
  };
  Column x = Column::doubles({1, 2, 3, 4, 5, 6});
  // A row gets a value only once its window is full, so the first n - 1 rows are missing. The
  // third row is (1 + 2 + 3) / 3 = 2.
  EXPECT_EQ(show(rolling(x, 3, AggFn::Mean)), "[null,null,2.0,3.0,4.0,5.0]");
  EXPECT_EQ(show(rolling(x, 2, AggFn::Max)), "[null,2.0,3.0,4.0,5.0,6.0]");
  EXPECT_EQ(show(rolling(x, 2, AggFn::Min)), "[null,1.0,2.0,3.0,4.0,5.0]");
  // Unlike aggregate() and cumsum(), a window does not skip a gap: both windows that touch the NaN
  // are missing, and the next one is 4 + 5 = 9.
  EXPECT_EQ(show(rolling(Column::doubles({1, 2, NaN, 4, 5, 6}), 2, AggFn::Sum)), "[null,3.0,null,null,9.0,11.0]");
  EXPECT_EQ(show(rolling(x, 7, AggFn::Sum)), "[null,null,null,null,null,null]");
  // The mean is 40 / 8 = 5 and the squared distances add up to 32. With 0 as the last argument the
  // divisor is the full 8, so the result is sqrt(4) = 2; dividing by 7 would give about 2.14.
  auto sd = rollingStd(Column::doubles({2, 4, 4, 4, 5, 5, 7, 9}), 8, 0);
  EXPECT_DOUBLE_EQ(sd.number(7), 2.0);
  EXPECT_THROW(rolling(x, 0, AggFn::Sum), TableError);
}

TEST(Table, AppendRowAddsALabelledPartialRow) {
  auto t = fills();
  // Columns not named here are missing in the new row, and the new name note becomes a column that
  // is missing in all earlier rows. The sum is computed before the row exists, so it covers the
  // four fills only: 185.
  t.appendRow("sum", {{"shares", aggregate(t.col("shares"), AggFn::Sum)}, {"note", "total"}});
  ASSERT_EQ(t.rows(), 5u);
  EXPECT_EQ(t.label(4), Value("sum"));
  EXPECT_EQ(t.at(4, "shares"), Value(185));
  EXPECT_TRUE(t.col("price").missing(4));
  EXPECT_TRUE(t.col("note").missing(0));
  EXPECT_EQ(t.col("note").type(), ColumnType::Text);
  EXPECT_EQ(t.find("sum"), std::optional<size_t>(4));
  // the median now covers the summary row as well
  EXPECT_EQ(aggregate(t.col("shares"), AggFn::Median), Value(50.0));
}

TEST(Table, ColumnsAreSelectedRenamedAndDropped) {
  auto t = fills();
  t.rename("sym", "symbol");
  t.drop({"pnl"});
  auto s = t.select({"symbol", "shares"});
  EXPECT_EQ(s.columnNames(), (std::vector<ColumnName>{"symbol", "shares"}));
  EXPECT_THROW(t.select({"pnl"}), TableError);
  // All names are checked before any column goes, so the unknown one leaves price in place.
  EXPECT_THROW(t.drop({"price", "nope"}), TableError);
  EXPECT_TRUE(t.has("price"));  // a failed drop drops nothing
  EXPECT_THROW(t.rename("symbol", "side"), TableError);
  // A column must have one cell per row, here four.
  EXPECT_THROW(t.addColumn("short", Column::ints({1})), TableError);
  // An existing name is overwritten where it stands, which keeps the column order, with shares
  // still at index 3.
  t.addColumn("shares", Column::ints({0, 0, 0, 0}));  // replaced in place
  EXPECT_EQ(t.columnNames()[3], ColumnName("shares"));
  auto kept = t.filter([](const Table& tb, size_t r) { return tb.at(r, "symbol") == Value("AAPL"); });
  EXPECT_EQ(kept.labels(), (std::vector<Value>{0, 1, 2}));
  // The column moves into the labels and leaves the table. Its values may repeat: "10" labels two
  // rows here.
  kept.setLabelsFromColumn("orderId");
  EXPECT_EQ(kept.labels(), (std::vector<Value>{"10", "9", "10"}));
  EXPECT_FALSE(kept.has("orderId"));
}

TEST(Table, JoinOnLabelsPlacesTablesSideBySide) {
  Table bids = Table::fromRecords({{{"price", "10.50"}, {"size", 600}}, {{"price", "10.40"}, {"size", 50}}});
  bids.appendRow("sum", {{"size", 650}});
  Table asks = Table::fromRecords({{{"price", "10.60"}, {"size", 10}}, {{"price", "10.70"}, {"size", 20}},
                                   {{"price", "10.80"}, {"size", 30}}});
  asks.appendRow("sum", {{"size", 60}});
  // The prefix makes the names two-level, so price and size of both sides can stand next to each
  // other instead of clashing.
  auto j = Table::joinOnLabels(bids.prefixed("Bids"), asks.prefixed("Asks"));
  // Rows meet by label, not by position: both "sum" rows join although one is third and the other
  // fourth. The first table's labels come first, then 2, which only the asks have.
  EXPECT_EQ(j.labels(), (std::vector<Value>{0, 1, "sum", 2}));
  EXPECT_EQ(j.columnNames()[2], ColumnName("Asks", "price"));
  EXPECT_EQ(column(j, {"Asks", "size"}), (std::vector<Value>{10, 20, 60, 30}));
  EXPECT_TRUE(j.col({"Bids", "size"}).missing(3));
  // The fill reaches text columns as well. The price is read back as the number -1, not as a text.
  j.fillMissing(-1);
  EXPECT_EQ(j.at(3, {"Bids", "price"}), Value(-1));
  // a name both sides have is taken from the first
  auto same = Table::joinOnLabels(Table::fromRecords({{{"a", 1}}}), Table::fromRecords({{{"a", 2}, {"b", 3}}}));
  EXPECT_EQ(same.columnNames(), (std::vector<ColumnName>{"a", "b"}));
  EXPECT_EQ(same.at(0, "a"), Value(1));
}

TEST(Table, JsonForms) {
  auto t = Table::fromRecords({{{"close", 1.5}, {"n", 1}, {"w", "a"}}, {{"close", nullptr}, {"n", 2}, {"w", "b"}}});
  t.setLabels({makeDateTime("2025-03-14T09:30:00-04:00"), makeDateTime("2025-03-14T10:00:00-04:00")});
  // This form leaves the row labels out; the split form lists them under index, and the table form
  // repeats them in each row.
  EXPECT_EQ(t.toJson(JsonOrient::Records).dump(), R"([{"close":1.5,"n":1,"w":"a"},{"close":null,"n":2,"w":"b"}])");
  EXPECT_EQ(t.toJson(JsonOrient::Split).dump(),
            R"({"columns":["close","n","w"],"index":["2025-03-14T09:30:00-04:00","2025-03-14T10:00:00-04:00"],)"
            R"("data":[[1.5,1,"a"],[null,2,"b"]]})");
  // The schema puts the labels first as a field called index, typed datetime from their values,
  // and names it as the primary key.
  auto tab = t.toJson(JsonOrient::Table);
  EXPECT_EQ(tab["schema"].dump(),
            R"({"fields":[{"name":"index","type":"datetime"},{"name":"close","type":"number"},)"
            R"({"name":"n","type":"integer"},{"name":"w","type":"string"}],"primaryKey":["index"]})");
  EXPECT_EQ(tab["data"][1].dump(), R"({"index":"2025-03-14T10:00:00-04:00","close":null,"n":2,"w":"b"})");
  auto g = Table::fromRecords({{{"k", "x"}, {"v", 1}}}).groupBy({"k"}, {{"v", AggFn::Sum}});
  // A JSON key is a single text, so the two levels of a grouped column's name are joined with " /
  // ".
  EXPECT_EQ(g.toJson(JsonOrient::Records).dump(), R"([{"v / sum":1}])");
}

}  // namespace

TEST(Table, CellByNameGivesTheDefaultOnlyForAnAbsentColumn) {
  // The second record has no b, so row 1 has a gap in an existing column. That has to stay
  // distinct from a name the table does not know.
  auto t = Table::fromRecords({Value::parse(R"({"a": 1, "b": "x"})"), Value::parse(R"({"a": 2.5})")});
  EXPECT_EQ(t.cell(0, "a"), 1.0);
  EXPECT_EQ(t.cell(0, "b", Value("dflt")), "x");
  EXPECT_TRUE(t.cell(1, "b", Value("dflt")).is_null());  // present column, missing cell: not the default
  EXPECT_TRUE(t.cell(1, "nosuch").is_null());           // absent: null unless a default is given
  EXPECT_EQ(t.cell(1, "nosuch", Value("dflt")), "dflt");
  EXPECT_THROW(t.cell(2, "a"), TableError);             // a row out of range is not an absent column
  // The row is checked even when the column is absent, so a wrong row index cannot pass unnoticed
  // as a default.
  EXPECT_THROW(t.cell(2, "nosuch"), TableError);
}

TEST(Table, NoRowsOrNoColumnsBothCountAsHoldingNothing) {
  Table none;
  EXPECT_TRUE(none.noRowsOrColumns());
  auto cols = Table::fromColumns({{"a", Column::ints({})}});
  EXPECT_TRUE(cols.noRowsOrColumns());  // a column, no rows
  auto full = Table::fromColumns({{"a", Column::ints({1, 2})}});
  EXPECT_FALSE(full.noRowsOrColumns());
  auto labelsOnly = full;
  // Dropping the last column does not remove the rows, which live on through their labels. empty()
  // therefore stays false, and only noRowsOrColumns() reports that there are no cells.
  labelsOnly.drop({"a"});
  EXPECT_EQ(labelsOnly.rows(), 2u);
  EXPECT_FALSE(labelsOnly.empty());
  EXPECT_TRUE(labelsOnly.noRowsOrColumns());  // rows, no columns
}
