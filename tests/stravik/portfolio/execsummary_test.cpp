// The profit reports of the executions command: trading days, half-hour
// bins, the per-day table and the complete-order table.
#include "stravik/cmds/portfolio/execsummary.h"

#include "corvane/core/frame.h"
#include "corvane/core/output.h"
#include "fills.h"

#include <gtest/gtest.h>

using corvane::ColumnName;
using corvane::Table;
using corvane::Value;
using namespace stravik::cmds::portfolio;
using stravik::testing::FillSpec;
using stravik::testing::makeFill;

namespace {

// Takes fills the way the reports need them: put into a table, sorted by time, then given their
// derived columns in place. The summaries are built last because they read those columns.
ExecutionProfitSummaries summarize(const std::vector<FillSpec>& specs) {
  std::vector<brimo::Fill> fills;
  for (const auto& s : specs) fills.push_back(makeFill(s));
  Table t = sortedByTime(fillTable(fills));
  deriveColumns(t);
  return ExecutionProfitSummaries(t);
}

std::string day(const corvane::mtime::Date& d) { return corvane::mtime::isoDate(d); }

std::vector<std::string> labelTexts(const Table& t) {
  std::vector<std::string> out;
  for (const auto& l : t.labels()) out.push_back(corvane::cellText(l));
  return out;
}

std::int64_t intAt(const Table& t, size_t row, const ColumnName& c) { return t.at(row, c).get<std::int64_t>(); }

}  // namespace

TEST(ExecSummary, TradingDayRollsOverAt1800Eastern) {
  struct Case { const char* when; const char* day; };
  // Fills from 18:00 on belong to the next calendar date, with no skipping of weekends. The hour
  // is New York wall time: 18:00 is 22:00 UTC on 2026-03-08 but 23:00 UTC in winter, so a fixed
  // offset would fail the clock-change rows.
  const Case cases[] = {
      {"2025-03-10 17:59:59", "2025-03-10"},  // Monday before the roll-over
      {"2025-03-10 18:00:00", "2025-03-11"},
      {"2025-03-10 23:59:59", "2025-03-11"},
      {"2025-03-11 00:00:01", "2025-03-11"},
      {"2025-03-14 18:30:00", "2025-03-15"},  // Friday evening counts for Saturday
      {"2026-03-08 18:00:00", "2026-03-09"},  // the day clocks went forward
      {"2026-11-01 17:59:59", "2026-11-01"},  // and back
  };
  for (const auto& c : cases) {
    EXPECT_EQ(day(assign_trading_day(stravik::testing::eastern(c.when))), c.day) << c.when;
    // The same time also goes through a whole report, so the function and the grouping of the
    // summaries cannot drift apart.
    auto one = summarize({{.when = c.when}});
    ASSERT_EQ(one.tradingDays().size(), 1u);
    EXPECT_EQ(day(one.tradingDays()[0]), c.day) << c.when << " in the reports";
  }

  auto s = summarize({{.when = "2025-03-14 17:00:00"}, {.when = "2025-03-14 18:30:00"}});
  ASSERT_EQ(s.tradingDays().size(), 2u);
  EXPECT_EQ(day(s.tradingDays()[0]), "2025-03-14");
  EXPECT_EQ(day(s.tradingDays()[1]), "2025-03-15") << "a Saturday gets its own half-hour table";
}

TEST(ExecSummary, HalfHourBinsIncludeEmptyOnesAndTheRunningTotalStaysLevel) {
  // The first two fills fall into the 09:30 bin, the second just before its end, and the last into
  // 11:00. The two bins between them have no fills but still get rows.
  auto s = summarize({
      {.when = "2026-03-16 09:31:00", .realized = 10, .orderId = 1},
      {.when = "2026-03-16 09:59:59", .realized = -4, .orderId = 2},
      {.when = "2026-03-16 11:02:00", .realized = 5, .orderId = 2},
  });
  Table t = s.halfHourTable(s.tradingDays().at(0));
  EXPECT_EQ(labelTexts(t), (std::vector<std::string>{"2026-03-16 09:30:00-04:00", "2026-03-16 10:00:00-04:00",
                                                      "2026-03-16 10:30:00-04:00", "2026-03-16 11:00:00-04:00", "sum"}));
  struct Row { const char* pnl; const char* running; int orders; int executions; int profit; int loss; int closing; };
  // The first bin holds 10 - 4 = 6.00. The running total stays at 6.00 through the empty bins and
  // reaches 11.00 with the last fill. The sum row adds up the counts but leaves both money cells
  // blank.
  const Row rows[] = {
      {"6.00", "6.00", 2, 2, 1, 1, 2},
      {"0.00", "6.00", 0, 0, 0, 0, 0},
      {"0.00", "6.00", 0, 0, 0, 0, 0},
      {"5.00", "11.00", 1, 1, 1, 0, 1},
      {"", "", 3, 3, 2, 1, 3},  // order 2 counts once in each of its bins
  };
  for (size_t i = 0; i < 5; ++i) {
    const Row& r = rows[i];
    EXPECT_EQ(corvane::cellText(t.at(i, {"realizedPNL", "sum"})), r.pnl) << i;
    EXPECT_EQ(corvane::cellText(t.at(i, "dayProfit")), r.running) << i;
    EXPECT_EQ(intAt(t, i, {"orderId", "orders"}), r.orders) << i;
    EXPECT_EQ(intAt(t, i, {"orderId", "executions"}), r.executions) << i;
    EXPECT_EQ(intAt(t, i, {"profit", "count"}), r.profit) << i;
    EXPECT_EQ(intAt(t, i, {"loss", "count"}), r.loss) << i;
    EXPECT_EQ(intAt(t, i, {"closing", "nunique"}), r.closing) << i;
    // Each fill here realized something other than zero, so no order counts as opening.
    EXPECT_EQ(intAt(t, i, {"opening", "nunique"}), 0) << i;
  }
}

TEST(ExecSummary, OpeningAndClosingFollowTheRealizedProfit) {
  // A fill with zero or no realized profit opens, any other closes. On the 16th, orders 1 and 4
  // open and 2 and 3 close. Order 1 has two fills but counts once, which gives 4 orders and 5
  // executions. Zero counts neither as profit nor as loss, and the day's total is -3 + 8 = 5.00.
  auto s = summarize({
      {.when = "2026-03-16 10:00:00", .realized = 0, .orderId = 1},
      {.when = "2026-03-16 10:01:00", .realized = 0, .orderId = 1},
      {.when = "2026-03-16 10:02:00", .realized = -3, .orderId = 2},
      {.when = "2026-03-16 10:03:00", .realized = 8, .orderId = 3},
      {.when = "2026-03-16 10:04:00", .orderId = 4},  // no realized profit: an opening fill
      {.when = "2026-03-17 10:00:00", .realized = 1, .orderId = 5},
  });
  Table d = s.tradingDaySummary();
  EXPECT_EQ(labelTexts(d), (std::vector<std::string>{"2026-03-16", "2026-03-17"}));
  EXPECT_EQ(intAt(d, 0, {"opening", "nunique"}), 2);
  EXPECT_EQ(intAt(d, 0, {"closing", "nunique"}), 2);
  EXPECT_EQ(intAt(d, 0, {"profit", "count"}), 1);
  EXPECT_EQ(intAt(d, 0, {"loss", "count"}), 1);
  EXPECT_EQ(intAt(d, 0, {"orderId", "orders"}), 4);
  EXPECT_EQ(intAt(d, 0, {"orderId", "executions"}), 5);
  for (size_t i = 0; i < d.rows(); ++i)
    EXPECT_EQ(d.at(i, "totalProfit"), d.at(i, {"realizedPNL", "sum"})) << "a day's own total, not a running one";
  EXPECT_EQ(d.at(0, "totalProfit"), "5.00");
  EXPECT_EQ(d.at(1, "totalProfit"), "1.00");
}

TEST(ExecSummary, CompleteOrdersSpanMidnightAndSortByDateStartAndIdText) {
  // The fills are grouped by order id, side and symbol. Order 7 crosses midnight, and order 10 has
  // a buy and a sell at the same second.
  auto s = summarize({
      {.when = "2026-03-16 23:59:50", .side = "BOT", .shares = 1, .price = 10, .commission = 1, .orderId = 7},
      {.when = "2026-03-17 00:00:10", .side = "BOT", .shares = 3, .price = 12, .commission = 1, .orderId = 7},
      {.when = "2026-03-16 09:31:05", .side = "BOT", .shares = 2, .price = 5, .orderId = 9},
      {.when = "2026-03-16 09:45:10", .side = "BOT", .shares = 2, .price = 5, .orderId = 9},
      {.when = "2026-03-16 09:31:05", .side = "SLD", .shares = 1, .price = 6, .orderId = 10},
      {.when = "2026-03-16 09:31:05", .side = "BOT", .shares = 1, .price = 6, .orderId = 10},
  });
  Table t = s.completeOrders();
  ASSERT_EQ(t.rows(), 4u) << "a buy and a sell under one order are two orders here";
  struct Row { const char* id; const char* side; const char* date; const char* start; const char* finish; std::int64_t duration; const char* price; const char* shares; };
  // For order 7 the duration is 23:59:50 less 00:00:10, so 86390 - 10 = 86380 seconds, although
  // its fills are 20 seconds apart. Its price is the plain mean (10 + 12) / 2 = 11.00; weighted by
  // shares it would be 11.50. Order 9 runs for 14 minutes 5 seconds, or 845.
  const Row rows[] = {
      // start and finish are the earliest and latest time of day, whatever the date
      {"7", "BOT", "2026-03-16", "00:00:10", "23:59:50", 86380, "11.00", "4.00"},
      // the same date and start: ids compare as text, "10" before "9"; BOT before SLD
      {"10", "BOT", "2026-03-16", "09:31:05", "09:31:05", 0, "6.00", "1.00"},
      {"10", "SLD", "2026-03-16", "09:31:05", "09:31:05", 0, "6.00", "1.00"},
      {"9", "BOT", "2026-03-16", "09:31:05", "09:45:10", 845, "5.00", "4.00"},
  };
  for (size_t i = 0; i < 4; ++i) {
    const Row& r = rows[i];
    // A row label holds id, side and symbol, in that order.
    const auto& label = corvane::members(t.label(i));
    EXPECT_EQ(label[0], r.id) << i;
    EXPECT_EQ(label[1], r.side) << i;
    EXPECT_EQ(label[2], "AAPL") << i;
    EXPECT_EQ(t.at(i, {"date", "min"}), r.date) << i;
    EXPECT_EQ(t.at(i, {"time", "start"}), r.start) << i;
    EXPECT_EQ(t.at(i, {"time", "finish"}), r.finish) << i;
    EXPECT_EQ(intAt(t, i, "duration"), r.duration) << i;
    EXPECT_EQ(t.at(i, {"price", "mean"}), r.price) << i << " (each fill counts once)";
    EXPECT_EQ(t.at(i, {"shares", "sum"}), r.shares) << i;
  }
  // commission share of order 7: 2 / (46 + 2)
  EXPECT_NEAR(t.at(0, "c_pct").get<double>(), 2.0 / 48.0, 1e-12);
}

TEST(ExecSummary, PrintShowsEveryReportWithTheFilterSuffix) {
  // The second fill comes after 18:00, so it opens trading day 2025-03-15 and brings a second
  // half-hour table.
  auto s = summarize({{.when = "2025-03-14 10:00:00", .realized = 2}, {.when = "2025-03-14 19:00:00", .realized = 3}});
  corvane::output::ScopedCapture printed;
  // The suffix is joined to each title as it is, so it brings its own leading space.
  s.print(" Filtered for: AAPL");
  std::string out = printed.text();
  const char* titles[] = {"Profit by Half Hour for Trading Day 2025-03-14 Filtered for: AAPL\n",
                          "Profit by Half Hour for Trading Day 2025-03-15 Filtered for: AAPL\n",
                          "Profit by Trading Day Filtered for: AAPL\n",
                          "Execution Summary by Complete Order Filtered for: AAPL\n"};
  // Each search starts where the last title was found, so the reports must come in this order:
  // half hours by day, trading days, complete orders.
  size_t at = 0;
  for (const char* title : titles) {
    auto found = out.find(title, at);
    ASSERT_NE(found, std::string::npos) << title << "\n" << out;
    at = found;
  }
  EXPECT_NE(out.find("realizedPNL"), std::string::npos) << "two-level headers";
  EXPECT_NE(out.find("nunique"), std::string::npos);
}
