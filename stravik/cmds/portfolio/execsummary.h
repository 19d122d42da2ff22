#pragma once
// The tables of the `executions` command: the fill table built from the
// broker client's fills, the "Execution Summary" made from it, and the
// profit reports (per half hour of each trading day, per trading day, per
// complete order).
//
// The steps are separate functions so that each can be tested on a fixture
// of fills and timed on its own; `executions` runs them in this order:
//   fillTable -> sortedByTime -> (filters) -> deriveColumns
//   -> ExecutionProfitSummaries(snapshot) and executionTable(table)
//
// Column names are those of the broker records (`secType`, `orderId`,
// `realizedPNL` ...). Inside the fill table the execution time is kept as
// whole nanoseconds since the Unix epoch (`time` until deriveColumns turns it
// into its text; then `timestamp`), so sorting and binning never parse text.
// Pure functions over values; no console state is read.
#include "brimo/broker.h"
#include "corvane/core/markettime.h"
#include "corvane/core/table.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace stravik::cmds::portfolio {

// The zone in which dates and times of executions are shown.
const corvane::tz::Zone* USE_TZ();

// The trading day of an instant: its US/Eastern calendar date, or the next
// date from 18:00 US/Eastern on. No weekend or holiday rule.
corvane::mtime::Date assign_trading_day(corvane::clock::TimePoint t);

// One row per fill, labelled 0, 1, ... in the order given, with the columns
// of the contract (`secType`, `conId`, `symbol`,
// `lastTradeDateOrContractMonth`, `right`, `strike`, `exchange`,
// `tradingClass`, `localSymbol`, `multiplier`), of the execution (`time` as
// epoch nanoseconds, `clientId`, `orderId`, `side`, `shares`, `cumQty`,
// `price`, `avgPrice`) and of the commission report (`commission`,
// `realizedPNL`, NaN when missing). Where two records share a field name the
// contract's is kept (`exchange`).
corvane::Table fillTable(const std::vector<brimo::Fill>& fills);

// Rows by execution time, then client id, ascending; ties keep their order.
corvane::Table sortedByTime(const corvane::Table& fills);

// Adds the derived columns in place: `timestamp` (epoch nanoseconds),
// `date` ("%Y-%m-%d") and `time` ("%H:%M:%S") in USE_TZ, `c_each`,
// `clientId` and `orderId` as text ("" for 0), `multiplier` as a number (1
// when unset), `total` (shares x avgPrice rounded to cents, half to even,
// times the multiplier), `dayProfit` (running sum of realizedPNL),
// `RPNL_each`, `c_pct`, `c_pct_RPNL`. Division by zero gives inf or NaN.
void deriveColumns(corvane::Table& fills);

// The 25 columns of the printed and returned "Execution Summary", in order.
const std::vector<corvane::ColumnName>& executionColumns();

// The derived fill table closed by the six summary rows ("sum", "sum-buy",
// "sum-sell", "profit", "med", "mean"), its figures as price text, missing
// contract ids -1, other missing cells "", cut to executionColumns().
corvane::Table executionTable(corvane::Table fills);

// The profit reports of one set of derived fills (the snapshot taken before
// the summary rows are added).
class ExecutionProfitSummaries {
 public:
  explicit ExecutionProfitSummaries(const corvane::Table& snapshot);

  // One row per (orderId, side, localSymbol), labelled by that triple, in
  // ascending key order: date/min, time/start, time/finish, price/mean,
  // shares/sum, total/sum, commission/sum, c_each/mean (the last five as
  // price text), duration (seconds from start to finish as times of day),
  // c_pct.
  const corvane::Table& dfByTrade() const { return byTrade_; }
  // dfByTrade sorted for printing: date, start time, order id, local symbol
  // (as text); ties keep the key order.
  corvane::Table completeOrders() const;

  // The trading days with fills, ascending.
  std::vector<corvane::mtime::Date> tradingDays() const;
  // The half-hour table of one trading day: one row per 30-minute bin of
  // USE_TZ wall time from the day's first fill to its last, empty bins
  // included, labelled by the bin's start; the aggregation columns, then
  // dayProfit (running realized total); then the row "sum" of the counts.
  corvane::Table halfHourTable(corvane::mtime::Date day) const;
  // One row per trading day: the aggregation columns and totalProfit (the
  // day's own realized total).
  corvane::Table tradingDaySummary() const;

  // Prints the half-hour tables, the trading-day table and the
  // complete-order table, each title ending in `desc`.
  void print(const std::string& desc) const;

 private:
  corvane::Table byTrade_;
  // The time-profit rows: orderId, realizedPNL, profit, loss, opening,
  // closing, trading day (days since the epoch) and the USE_TZ wall time in
  // seconds, one row per fill. Order ids that are texts are kept as one
  // number per distinct text, since the reports only count them.
  corvane::Table byTime_;
  // The rows of byTime_ by trading day, ascending.
  std::map<std::int64_t, std::vector<size_t>> rowsByDay_;
};

}  // namespace stravik::cmds::portfolio
