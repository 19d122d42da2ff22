#pragma once
// kpi-summary: a fixed set of key figures of a company's income statement,
// balance sheet and cash-flow statement from SEC XBRL data, for the latest
// filing or over several quarters of the company facts.
//
// Money figures are millions of US dollars rounded to 3 places; per-share
// figures are US dollars per share.
#include "corvane/core/table.h"
#include "corvane/core/value.h"
#include "stravik/cmds/quotes/secfilings.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace stravik::cmds::quotes::kpi_summary {

using corvane::Table;
using corvane::Value;
using Count = std::optional<std::int64_t>;

inline constexpr const char* KIND_IS = "IS";
inline constexpr const char* KIND_BS = "BS";
inline constexpr const char* KIND_CF = "CF";

// Statement kind to the client's statement method, in kind order.
const std::vector<std::pair<std::string, std::string>>& STATEMENT_METHODS();

// How one figure is found: a row must hold one "include" keyword and none of
// the "exclude" ones, in its label (and its concept unless `label_only`).
struct KeywordRule {
  std::vector<std::string> include;
  std::vector<std::string> exclude;
  bool label_only = false;
};
// Metric name to rule, in the order of the metrics in every result.
using Keywords = std::vector<std::pair<std::string, KeywordRule>>;
// Statement kind to its metrics.
const std::vector<std::pair<std::string, Keywords>>& KPI_KEYWORDS();

// The metric map of a statement table: metric name to {"values": period
// column to number, "unit"}, from the first matching row that has a value.
Value _extract_kpis(const Table& df, const Keywords& keywords, const std::vector<std::string>& period_cols);

// "p" + a whole number (blanks and a sign allowed, saturated at the 64-bit
// bounds), after lower-casing and trimming; nullopt for everything else,
// "all" and "p0" included.
Count _parse_periods(const std::string& raw);
bool _is_multi_period(Count periods);

// The latest 10-Q filing, else (except for "CF") the latest 10-K; nullptr
// when there is none. Client failures throw.
std::unique_ptr<secfilings::Filing> _get_latest_filing(const secfilings::Company& company, const std::string& kind);
// The kind's entry {"period", "metrics"} from the latest filing's first
// period column, or {"error"}. Never throws.
Value _fetch_single_period(const secfilings::Company& company, const std::string& kind, const std::string& method,
                           const Keywords& keywords);
// The kind's entry {"periods", "metrics"} over the company facts' 16
// quarters cut by the count (for "CF" the single-period entry), or {"error"}.
// Never throws.
Value _fetch_multi_period(const secfilings::Company& company, const std::string& kind, const std::string& method,
                          const Keywords& keywords, Count periods);
// One kind's entry by the count. An unknown kind throws.
Value _fetch_kpis(const secfilings::Company& company, const std::string& kind, Count periods);

// What `kpi-summary` does on a client, from handing it `identity` on: the
// words as typed in, {"symbol", kind entries...} or an error record out.
// Only the client's set_identity may throw.
Value _run(secfilings::Client& client, const std::string& identity, const std::string& symbol,
           const std::string& kind, const std::string& periods_str);

// Registers "kpi-summary" and its aliases "finreport", "frep" (idempotent).
void load();

}  // namespace stravik::cmds::quotes::kpi_summary
