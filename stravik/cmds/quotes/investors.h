#pragma once
// investors: an institutional manager's latest 13F-HR holdings, its first N
// positions, or its changes against the previous quarter.
#include "corvane/core/value.h"
#include "stravik/cmds/quotes/secfilings.h"
#include "stravik/cmds/quotes/secvalues.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace stravik::cmds::quotes::investors {

using corvane::Value;
using secvalues::_safe_float;
using secvalues::_safe_int;
using secvalues::_safe_str;

// (CIK digits, company name) for a typed word: digits alone are a CIK
// without its leading zeros (zeros alone kept whole), the client not asked;
// anything else is a ticker looked up upper-cased, giving the company's CIK
// and its name ("" when it has none). (nullopt, null) for an empty word or a
// ticker the client cannot resolve.
std::pair<std::optional<std::string>, Value> _resolve_cik(secfilings::Client& client, const std::string& raw);

// A count word of decimal digits alone as its value (no upper bound; past
// 64 bits the largest count); anything else 20.
std::int64_t _parse_limit(const std::string& val);

// {"manager", "cik", "report_period", "total_holdings", "total_value",
// "count", "holdings"}: the first `limit` holdings in table order (all for 0
// or less), each with its percentage of the total value; or
// {"error": "No holdings data in 13F filing"}. A member the report lacks
// throws.
Value _format_portfolio(const secfilings::Company& company, const Value& company_name,
                        const secfilings::HoldingsReport& thirteenf, std::int64_t limit = 0);

// {"manager", "cik", "report_period", then "increased" / "reduced" /
// "unchanged" groups in first-occurrence order, ["previous_period"]}; or
// {"error": "Previous quarter holdings unavailable for comparison"} /
// {"error": "No comparison data available"}.
Value _format_changes(const secfilings::Company& company, const Value& company_name,
                      const secfilings::HoldingsReport& thirteenf);

// What `investors` does on a client, from handing it `identity` on: the
// chosen view or an error record. Only the client's set_identity throws.
Value _run(secfilings::Client& client, const std::string& identity, const std::string& symbol_or_cik,
           const std::string& action, const std::string& limit_val);

// Registers "investors" and its alias "inv" (idempotent).
void load();

}  // namespace stravik::cmds::quotes::investors
