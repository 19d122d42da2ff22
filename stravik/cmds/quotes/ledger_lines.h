#pragma once
// ledger-lines: a company's income statement, balance sheet or cash-flow
// statement (or all three) in full from SEC XBRL data: every line with its
// hierarchy level and its value per period in millions, for the latest
// filing or over the company facts' quarters.
#include "corvane/core/table.h"
#include "corvane/core/value.h"
#include "stravik/cmds/quotes/secfilings.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace stravik::cmds::quotes::ledger_lines {

using corvane::Table;
using corvane::Value;
using Count = std::optional<std::int64_t>;

inline constexpr const char* KIND_IS = "IS";
inline constexpr const char* KIND_BS = "BS";
inline constexpr const char* KIND_CF = "CF";
inline constexpr const char* KIND_ALL = "ALL";

struct StatementMethod {
  std::string method;   // the client's statement method
  std::string display;  // "Income Statement"
};
// Statement kind to its method and display name, in kind order.
const std::vector<std::pair<std::string, StatementMethod>>& STATEMENT_METHODS();
// The columns of XBRL and of company-facts statement tables that hold no
// period.
const std::set<std::string>& METADATA_COLS();
const std::set<std::string>& FACTS_METADATA_COLS();

// The line records {"level", "label", "values"} of a statement table, in
// row order: rows without a label ("" or "nan"), without a level cell or
// without a value are left out. Values are millions, except on per-share
// lines. A level that is no whole number throws.
Value _extract_lines(const Table& df, const std::vector<std::string>& period_cols);

// "" 8; "all" and "p0" every period (nullopt); "p" + a whole number (a sign
// allowed, saturated at the 64-bit bounds) that number; anything else 8.
Count _parse_periods(const std::string& raw);
bool _is_single_period(Count periods);

// The latest 10-Q filing, else the latest 10-K; nullptr when there is none.
std::unique_ptr<secfilings::Filing> _get_latest_filing(const secfilings::Company& company);

// {"symbol", kind entries...} from the latest filing's XBRL statements, or
// {"error": "No filing found" / "No XBRL data"}. A kind that fails is its
// error entry; the filing selection and its XBRL data may throw.
Value _fetch_xbrl(const secfilings::Company& company, const std::string& symbol, const std::string& kind);
// {"symbol", kind entries...} from the company facts (the cash-flow
// statement as a note), or {"error": "No company facts available"}. The
// company facts may throw.
Value _fetch_facts(const secfilings::Company& company, const std::string& symbol, const std::string& kind,
                   Count periods);

// What `ledger-lines` does on a client, from handing it `identity` on: the
// words as typed in, the ledger result or an error record out. set_identity
// and the failures the fetch methods pass on throw.
Value _run(secfilings::Client& client, const std::string& identity, const std::string& symbol,
           const std::string& kind, const std::string& periods_str);

// Registers "ledger-lines" and its aliases "finstmt", "fstmt" (idempotent).
void load();

}  // namespace stravik::cmds::quotes::ledger_lines
