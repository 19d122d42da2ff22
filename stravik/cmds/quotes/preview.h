#pragma once
// preview: a company's next earnings report ahead of time, from Yahoo
// Finance: the date and the days to it, the current quarter's EPS and
// revenue consensus, recent EPS revisions, growth estimates and the beat
// rate of past quarters.
#include "corvane/core/table.h"
#include "corvane/core/value.h"

#include <string>

namespace stravik::cmds::quotes::preview {

using corvane::Table;
using corvane::Value;

// Period label -> {lower-cased column: integer count}; the "currency"
// column and missing cells left out. Throws for a cell that is no integer.
Value _parse_eps_revisions(const Table& df);
// Period label -> {lower-cased column: cell x 100 rounded to 2 places}.
// Throws for a cell that is no number.
Value _parse_growth_estimates(const Table& df);
// [{"eps_surprise_pct": double or null}] per row with an actual EPS.
Value _parse_earnings_history(const Table& df);
// {"eps_beat_count", "eps_miss_count", "eps_total", "eps_beat_pct"}, or null
// for an empty history; a null surprise counts in the total only.
Value _compute_beat_rate(const Value& history);

// The blocking fetch of one normalised symbol (worker thread).
Value _fetch_yfinance(const std::string& symbol);
// The preview record of a non-empty fetch record.
Value _build(const std::string& symbol, const Value& d);

// Registers the command word "preview" (idempotent).
void load();

}  // namespace stravik::cmds::quotes::preview
