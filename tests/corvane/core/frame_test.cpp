#include "corvane/core/frame.h"

#include "corvane/core/output.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {
using namespace corvane;

TEST(Frame, AlignsColumnsUnderTheTitle) {
  auto t = Table::fromRecords({{{"price", "10.50"}, {"size", 600}, {"x", 1.5}},
                               {{"price", "10.40"}, {"size", 50}, {"x", nullptr}}});
  t.appendRow("sum", {{"size", 650}, {"x", 2.25}});
  EXPECT_EQ(formatFrame(t, "AAPL :: 1 of 3"),
            "AAPL :: 1 of 3\n"
            "     price  size     x\n"
            "0    10.50   600  1.50\n"
            "1    10.40    50   NaN\n"
            "sum          650  2.25\n");
}

TEST(Frame, FloatsShareTheirDecimalsPerColumn) {
  struct Case { std::vector<double> xs; std::vector<std::string> want; } cases[] = {
      {{1.0, 2.0}, {"1.0", "2.0"}},
      {{1.5, 2.25}, {"1.50", "2.25"}},
      {{0.123456789, 1.0}, {"0.123457", "1.000000"}},
      {{123456.789, -2.0}, {"123456.789", "-2.000"}},
      {{-0.0, 1.0}, {"0.0", "1.0"}},
      {{1e-10, 1.0}, {"1.000000e-10", "1.000000e+00"}},
      {{INFINITY, 1.0}, {"inf", "1.0"}},
  };
  for (const auto& c : cases) {
    Table t;
    t.addColumn("v", Column::doubles(c.xs));
    std::string text = formatFrame(t);
    for (const auto& w : c.want) EXPECT_NE(text.find(" " + w + "\n"), std::string::npos) << text << " wants " << w;
  }
}

TEST(Frame, TwoLevelHeadersAndTupleLabels) {
  auto t = Table::fromRecords({{{"orderId", "10"}, {"side", "BOT"}, {"price", 10.0}, {"shares", 100}},
                               {{"orderId", "10"}, {"side", "BOT"}, {"price", 11.0}, {"shares", 25}},
                               {{"orderId", "9"}, {"side", "SLD"}, {"price", 12.0}, {"shares", 50}}});
  auto g = t.groupBy({"orderId", "side"}, {{"price", AggFn::Mean}, {"price", AggFn::Max}, {"shares", AggFn::Sum}});
  g.addColumn("duration", Column::ints({845, 0}));
  EXPECT_EQ(formatFrame(g, "By Order"),
            "By Order\n"
            "         price       shares  duration\n"
            "         mean   max     sum\n"
            "10  BOT  10.5  11.0     125       845\n"
            "9   SLD  12.0  12.0      50         0\n");
}

TEST(Frame, MissingTextIsBlankAndDatesReadAsDates) {
  auto t = Table::fromRecords({{{"w", "a"}, {"b", true}, {"n", 1}}, {{"w", nullptr}, {"b", nullptr}, {"n", nullptr}}});
  t.setLabels({makeDateTime("2025-03-14T09:30:00-04:00"), makeDate("2025-03-15")});
  EXPECT_EQ(formatFrame(t),
            "                           w     b    n\n"
            "2025-03-14 09:30:00-04:00  a  True    1\n"
            "2025-03-15                          NaN\n");
}

TEST(Frame, EmptyTableSaysSo) {
  Table t = Table::fromRecords({{{"a", 1}}}).filter([](const Table&, size_t) { return false; });
  EXPECT_EQ(formatFrame(t, "T"), "T\nEmpty table\nColumns: [a]\n");
}

TEST(Frame, PrintFrameWritesToTheConsoleOutput) {
  output::ScopedCapture cap;
  printFrame(Table::fromRecords({{{"a", 1}}}), "Title");
  EXPECT_EQ(cap.text(), "Title\n   a\n0  1\n");
  output::out("more\n");
  EXPECT_EQ(cap.text(), "Title\n   a\n0  1\nmore\n");
}

}  // namespace
