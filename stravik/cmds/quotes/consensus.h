#pragma once
// consensus: what the analysts think of one stock, from Yahoo Finance:
// price targets, rating counts, EPS and revenue estimates, the EPS trend,
// the direction of ratings and estimates, the beat and miss history and a
// few valuation figures.
#include "corvane/core/table.h"
#include "corvane/core/value.h"

#include <string>

namespace stravik::cmds::quotes::consensus {

using corvane::Table;
using corvane::Value;

// Period label -> {lower-cased column: double, or the cell itself where it
// is no number}. Missing cells and periods without a cell are left out.
Value _parse_estimate_df(const Table& df);
// The same, with cells that are no number left out.
Value _parse_eps_trend(const Table& df);
// [{"date", "estimate_eps", "reported_eps", "surprise_pct"}] for the rows
// with a reported EPS, in table order. Throws for a kept cell that is no
// number.
Value _parse_earnings_dates(const Table& df);
// The first row's counts {"total_analysts", "strong_buy", "buy", "hold",
// "sell", "strong_sell"}, or null (a count column lacking, a null count, all
// zero). Throws for a count that is NaN, infinite, out of range or text that
// is no whole number.
Value _parse_ratings(const Table& df);

// {"direction", "net_score_current", "net_score_prior", "change"} comparing
// the first row with row min(rows - 1, 3); null for fewer than 2 rows or no
// strong-buy column. Throws for a count of those two rows that is no integer.
Value _compute_rating_direction(const Table& df);
// {"overall", "rating", "eps"[, "eps_30d_change_pct"][, "eps_90d_change_pct"]}
// from an EPS trend map and a rating direction record (each may be null).
Value _compute_revision_direction(const Value& eps_trend, const Value& rating_dir);

// The blocking fetch of one normalised symbol (worker thread).
Value _fetch_yfinance(const std::string& symbol);
// The consensus record of a non-empty fetch record.
Value _build(const std::string& symbol, const Value& d);

// Registers the command word "consensus" (idempotent).
void load();

}  // namespace stravik::cmds::quotes::consensus
