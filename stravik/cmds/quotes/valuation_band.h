#pragma once
// The PE and PB computation of valuation-band, apart from the network, for
// tests.
#include "corvane/core/table.h"
#include "corvane/core/value.h"

#include <optional>
#include <string>
#include <vector>

namespace stravik::cmds::quotes::valuation_band {

// The raw market data of one symbol: what the fetch obtained.
struct Raw {
  std::optional<corvane::Table> history;                // labels: trading-day date-times; column "Close"
  std::optional<corvane::Table> quarterly_financials;   // rows: line items; columns: quarter ends
  std::optional<corvane::Table> quarterly_balance_sheet;
  corvane::Value info = corvane::Value::object();
};

// The first candidate that is one of the table's row labels, or nullopt.
std::optional<std::string> _locate_row(const corvane::Table& df, const std::vector<std::string>& candidates);
// Percentile rank of `value` within the present values of `series`, one
// decimal; null for fewer than 5 present values or a NaN `value`.
corvane::Value _percentile(const std::vector<double>& series, double value);
// {"current_price", "pe"?, "pb"?}; {} without a history.
corvane::Value _compute_pe_pb(const Raw& raw);

}  // namespace stravik::cmds::quotes::valuation_band
