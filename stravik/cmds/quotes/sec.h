#pragma once
// sec: a company's income-statement figures from its SEC XBRL filings: the
// key metrics of one quarter with its business segments (one filing's XBRL
// statement), or a trend over several quarters with quarter-over-quarter
// and year-over-year changes (the company facts).
//
// Money amounts are millions (the filed amount / 1000000, not rounded);
// per-share amounts are not scaled. Every function below that takes a
// client blocks while it fetches: they run together as one job off the
// console's loop.
#include "corvane/core/table.h"
#include "corvane/core/value.h"
#include "stravik/cmds/quotes/secfilings.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace stravik::cmds::quotes::sec {

using corvane::Table;
using corvane::Value;
using Year = std::optional<std::int64_t>;
using Count = std::optional<std::int64_t>;
using Quarters = std::vector<std::int64_t>;

// ---- the words ----------------------------------------------------------

// A year 1900 to 2100; nullopt for "", a word beginning with "q" or "Q",
// anything that is no whole number (one outside 64 bits too) or out of range.
Year _parse_year(const std::string& y_str);
// The digits 1 to 4 of the word in their order, repeats kept ("q3q1" 3, 1);
// every other character is skipped.
Quarters _parse_quarter(const std::string& q_str);
// "" 1; "all" and "p0" (any case) every period (nullopt); "p" + a whole
// number, or a whole number, that number (saturated at the 64-bit bounds);
// any other word 4.
Count _parse_periods(const std::string& p_str);

struct Request {
  std::string symbol;  // upper-cased, not trimmed
  Year year;
  Quarters quarters;
  Count periods;
};
// The request of the four words (`symbol` not empty): a second word
// beginning with "q" adds its quarters (merged ascending, once each, when it
// gives any), one beginning with "p" gives the count; either leaves no year.
Request _read_request(const std::string& symbol, const std::string& year_input, const std::string& quarter_input,
                      const std::string& periods_input);
// "MSFT year=2025 quarters=[1] periods=1" (None for an absent value).
std::string _describe(const std::string& symbol, Year year, const std::optional<Quarters>& quarters, Count periods);

// True exactly for a count of 1.
bool _is_single_period(Count periods);

// ---- periods and comparisons ----------------------------------------------

// The labels holding the year's digits (any label when there is no year or
// it is 0) and, when quarters are given, "q" + one of them in lower case.
std::vector<std::string> _filter_periods(const std::vector<std::string>& period_cols, Year year,
                                         const Quarters& quarters);
// The labels a multi-period result names: filtered by year and quarters,
// then cut by the count (secvalues::leadingPeriods).
std::vector<std::string> _extract_display_periods(const std::vector<std::string>& all_period_cols, Year year,
                                                  const std::optional<Quarters>& quarters, Count periods);
// Adds to each metric with "values" its "yoy" (against the label four
// places on) and "qoq" (one place on) comparison entries {"value",
// "prior_period", "current", "prior"}: a relative change, or the plain
// difference for an "is_ratio" metric; a missing or zero prior gives none.
// Changes `metrics` in place and returns it. Fewer than two labels: unchanged.
Value& _calculate_comparisons(Value& metrics, const std::vector<std::string>& period_cols);

// ---- metrics and segments ---------------------------------------------------

// The lenient cell reader: a number (a bool 1.0 / 0.0; NaN gives nullopt),
// or a text with "%" and "," removed and blanks stripped, read as a float
// ("", "-", "N/A", "nan" give nullopt; "NaN" reads as NaN).
std::optional<double> _safe_parse(const Value& v);
// "Revenue", "Operating Income", "Net Income", "EPS" as the rows first claim
// them by keyword, then "Operating Margin" {"values", "is_ratio": true}.
// Empty for no table, no rows or fewer than two period columns.
Value _extract_metrics(const Table* df, const std::vector<std::string>& period_cols);
// The dimensional lines of a statement: with `seg_col` the flat map of line
// name to its value in that column; without, the segment record of type
// ("revenue", "cost", "operating_income", "other") to line name to
// {"values": period to millions}.
Value _extract_segments(const Table& df, const std::vector<std::string>& period_cols, const std::string& seg_col = "");

// The fiscal quarter a filing's period labels give (4 for "(FY"), nullopt
// when its statement cannot be read or no label says.
std::optional<std::int64_t> _get_filing_period_quarter(const secfilings::Filing& filing);

// The flat segment map of the first filing of `form` whose quarter is
// `quarter` and whose statement has that period's column in `year`; empty
// when none has, or (with a warning) when the search fails.
Value _get_xbrl_segments_for_filing(secfilings::Client& client, const std::string& identity,
                                    const secfilings::Company& company, const std::string& form, std::int64_t year,
                                    std::int64_t quarter);
// The fourth quarter of fiscal year `year`, line by line: the year's 10-K
// segments less those of its three 10-Qs, rounded to 3 places, under "Q4".
// Empty when it cannot be derived.
Value _calculate_q4_segments(secfilings::Client& client, const std::string& identity,
                             const secfilings::Company& company, std::int64_t year);

// ---- the two paths and the orchestration ---------------------------------

// {"symbol", "periods", "consolidated", "segments"} of one filing's income
// statement (`xbrl` may be null), or an error record. A given `segments`
// replaces the extracted ones; a non-empty `periods_override` the periods.
Value _earnings_single_period(const std::string& symbol, const secfilings::Xbrl* xbrl, const Value* segments = nullptr,
                              const std::vector<std::string>* periods_override = nullptr);
// {"symbol", "filter", "periods", "consolidated"} over the company facts'
// 16 quarters, or an error record. Only set_identity may throw.
Value _earnings_multi_period(secfilings::Client& client, const std::string& identity, const std::string& symbol,
                             Year year, const std::optional<Quarters>& quarters, Count periods);
// The command's record for a request: the multi-period path for any count
// but 1; otherwise the filing the request names (a derived fourth quarter
// where it applies). Only set_identity may throw.
Value _earnings(secfilings::Client& client, const std::string& identity, const std::string& symbol, Year year,
                const std::optional<Quarters>& quarters, Count periods);

// Registers "sec" (idempotent).
void load();

}  // namespace stravik::cmds::quotes::sec
