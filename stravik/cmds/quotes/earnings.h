#pragma once
// earnings: the next earnings report and the quarterly EPS history, from
// Yahoo Finance: the date, the consensus EPS and revenue for that report,
// each reported quarter against its estimate, and the beat rate.
#include "corvane/core/table.h"
#include "corvane/core/value.h"

#include <string>

namespace stravik::cmds::quotes::earnings {

using corvane::Table;
using corvane::Value;

// Per row with an actual EPS, in table order: {"quarter_end", "eps_actual"}
// and, when the estimate is there, "eps_estimate", "eps_difference",
// "eps_surprise_pct" (0.0 for an absent column). Throws for a converted
// cell that is no number.
Value _parse_earnings_history(const Table& df);
// {"eps_beat_count", "eps_miss_count", "eps_total", "eps_beat_pct"}, or null
// for an empty history; an entry without a surprise counts as 0.
Value _compute_beat_rate(const Value& history);

// The blocking fetch of one normalised symbol (worker thread).
Value _fetch_yfinance(const std::string& symbol);
// The earnings record of a non-empty fetch record.
Value _build(const std::string& symbol, const Value& d);

// Registers the command word "earnings" (idempotent).
void load();

}  // namespace stravik::cmds::quotes::earnings
