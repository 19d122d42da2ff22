// Command: investors
//
// Category: Live Market Quotes
//
// SEC 13F institutional investor portfolio.
//
// Usage:
//     investors <cik_or_ticker>
//     investors <cik_or_ticker> top <N>
//     investors <cik_or_ticker> changes
//
// Examples:
//     investors BRK-B
//     investors 0001067983
//     investors BRK-B top 20
//     investors BRK-B changes
#include "stravik/cmds/quotes/investors.h"

#include "corvane/core/log.h"
#include "corvane/core/pyfmt.h"
#include "stravik/cmds/base.h"
#include "stravik/cmds/quotes/yfvalues.h"

#include <limits>
#include <stdexcept>

namespace stravik::cmds::quotes::investors {

namespace {

using corvane::Table;
using secvalues::truthy;

// Turns one typed word into a record of an institution's 13F-HR holdings. `_run` hands the client
// its identity, resolves the word to a CIK, opens the company by that number, takes its first
// 13F-HR filing and passes it to the portfolio or the changes formatter. The formatters and their
// helpers throw when the report lacks a member, and `_run` turns such failures into error records.
// The command itself only copies its words into a body that `offloadRun` calls.
constexpr std::int64_t kDefaultLimit = 20;

// An empty string is refused explicitly, since the search alone would accept it. Signs, blanks and
// decimal points fail too, so "-5" counts neither as a CIK nor as a limit.
bool allDigits(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

// A member the object must have; its absence fails as the attribute read would.
Value required(const Value& record, const char* key, const char* kind) {
  // Testing for an object first lets a null or scalar record end in the same error as a missing
  // key. A key that is present but null passes, and most callers handle that with `truthy`.
  if (!record.is_object() || !record.contains(key))
    throw std::runtime_error(std::string("'") + kind + "' object has no attribute '" + key + "'");
  return record[key];
}

// The CIK shown comes from the company's own members, not from what the user typed, and is text
// even if the client holds a number.
std::string cikText(const secfilings::Company& company) {
  return corvane::py::str(required(company.members(), "cik", "Company"));
}

// A CIK typed as digits arrives here with a null name, because `_resolve_cik` asks the client
// nothing in that case; the name in the report then fills in. The report's member is required only
// on that path.
Value managerOf(const Value& company_name, const Value& report) {
  if (truthy(company_name)) return company_name;
  Value name = required(report, "management_company_name", "ThirteenF");
  return truthy(name) ? name : Value("");
}

// An empty or null period becomes "", so its printed null form does not reach the record.
std::string periodOf(const Value& report) {
  Value period = required(report, "report_period", "ThirteenF");
  return truthy(period) ? corvane::py::str(period) : "";
}

double pct2(double x) { return corvane::py::round(x, 2); }

// The view has three groups. The SEC client also marks a position opened
// this quarter (NEW) and one given up (CLOSED): the first grew from nothing,
// the second shrank to nothing, and their entries say so in their shares and
// previous shares.
const char* statusLabel(const std::string& status) {
  if (status == "INCREASED" || status == "NEW") return "increased";
  if (status == "DECREASED" || status == "CLOSED") return "reduced";
  // A status outside the four above, the empty one included, lands here. The comparison is
  // case-sensitive, so the caller upper-cases first: "New" becomes "NEW" and then "increased".
  return "unchanged";
}

}  // namespace

std::pair<std::optional<std::string>, Value> _resolve_cik(secfilings::Client& client, const std::string& raw) {
  std::string text = secvalues::upper(secvalues::strip(raw));
  if (text.empty()) return {std::nullopt, nullptr};
  if (allDigits(text)) {
    // "0001067983" gives "1067983". For "000" there is no nonzero digit, and stripping would leave
    // nothing, so the text stays as it is.
    auto first = text.find_first_not_of('0');
    return {first == std::string::npos ? text : text.substr(first), nullptr};
  }
  // The guard covers both the lookup and the reading of the CIK, so a failed lookup and a company
  // without that member look the same to the caller. `_run` reports both as an unresolved CIK.
  try {
    auto company = client.company(text);
    Value m = company->members();
    std::string cik = corvane::py::str(required(m, "cik", "Company"));
    return {cik, secvalues::member(m, "name", "")};
  } catch (const std::exception&) {
    return {std::nullopt, nullptr};
  }
}

std::int64_t _parse_limit(const std::string& val) {
  // "abc", "-5" and the empty word give 20, while "0" passes and yields 0, which
  // `_format_portfolio` reads as no limit.
  if (!allDigits(val)) return kDefaultLimit;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t n = 0;
  for (char c : val) {
    int d = c - '0';
    // Tests before multiplying, as signed overflow is undefined. With n = 922337203685477580, a
    // next digit of 7 still fits and gives exactly the maximum; for 8 the bound drops to
    // 922337203685477579, so the maximum is returned at once.
    if (n > (kMax - d) / 10) return kMax;  // more holdings than any report has
    n = n * 10 + d;
  }
  return n;
}

Value _format_portfolio(const secfilings::Company& company, const Value& company_name,
                        const secfilings::HoldingsReport& thirteenf, std::int64_t limit) {
  Table holdings = thirteenf.holdings();
  if (holdings.noRowsOrColumns()) return Value{{"error", "No holdings data in 13F filing"}};
  Value report = thirteenf.members();
  Value total = required(report, "total_value", "ThirteenF");
  // A null or zero total becomes 0, which the row loop uses to skip the division. Any other total
  // must be a number, since it is the divisor; a text total throws and `_run` reports it.
  if (!truthy(total)) total = 0;
  else if (!total.is_number()) throw std::invalid_argument("unsupported total value: " + corvane::py::repr(total));

  std::size_t rows = holdings.rows();
  // The limit only shortens: 20 of 35 rows gives 20, 20 of 12 gives 12. Rows are taken from the
  // top of the table with no sorting here, so their order is the one the client delivered.
  if (limit > 0 && static_cast<std::uint64_t>(limit) < rows) rows = static_cast<std::size_t>(limit);
  Value entries = Value::array();
  for (std::size_t r = 0; r < rows; ++r) {
    std::int64_t value = _safe_int(holdings.cell(r, "Value"));
    double shares = _safe_float(holdings.cell(r, "SharesPrnAmount"));
    // The share is measured against the whole report's total, not against the rows kept, so a
    // limited view need not add up to 100. A value of 250 in a total of 1200 gives 20.83.
    Value pct = truthy(total) ? Value(pct2(static_cast<double>(value) / corvane::asDouble(total) * 100)) : Value(0);
    entries.push_back(Value{{"issuer", _safe_str(holdings.cell(r, "Issuer"))},
                            {"ticker", _safe_str(holdings.cell(r, "Ticker"))},
                            {"cusip", _safe_str(holdings.cell(r, "Cusip"))},
                            {"value", value},
                            {"shares", shares},
                            {"pct_portfolio", pct},
                            {"put_call", _safe_str(holdings.cell(r, "PutCall"))}});
  }
  // `count` is the number of rows returned, while `total_holdings` is the report's own figure; a
  // limit makes them differ.
  Value count = static_cast<std::int64_t>(entries.size());
  Value total_holdings = required(report, "total_holdings", "ThirteenF");
  return Value{{"manager", managerOf(company_name, report)},
               {"cik", cikText(company)},
               {"report_period", periodOf(report)},
               {"total_holdings", truthy(total_holdings) ? total_holdings : Value(0)},
               {"total_value", total},
               {"count", count},
               {"holdings", std::move(entries)}};
}

Value _format_changes(const secfilings::Company& company, const Value& company_name,
                      const secfilings::HoldingsReport& thirteenf) {
  // An empty result means there is no earlier quarter to compare with, which gets a different
  // error from a comparison table without rows.
  auto comparison = thirteenf.compare_holdings();
  if (!comparison) return Value{{"error", "Previous quarter holdings unavailable for comparison"}};
  const Table& data = *comparison;
  if (data.noRowsOrColumns()) return Value{{"error", "No comparison data available"}};

  Value groups = Value::object();
  for (std::size_t r = 0; r < data.rows(); ++r) {
    // A missing status reads as "", which puts the row under "unchanged" instead of dropping it.
    const char* label = statusLabel(secvalues::upper(_safe_str(data.cell(r, "Status", ""))));
    Value entry{{"issuer", _safe_str(data.cell(r, "Issuer"))},
                {"ticker", _safe_str(data.cell(r, "Ticker"))},
                {"cusip", _safe_str(data.cell(r, "Cusip"))},
                {"value", _safe_int(data.cell(r, "Value"))},
                {"shares", _safe_float(data.cell(r, "Shares"))},
                {"prev_value", _safe_int(data.cell(r, "PrevValue"))},
                {"prev_shares", _safe_float(data.cell(r, "PrevShares"))},
                {"share_change", _safe_float(data.cell(r, "ShareChange"))},
                {"share_change_pct", pct2(_safe_float(data.cell(r, "ShareChangePct")))},
                {"value_change", _safe_int(data.cell(r, "ValueChange"))},
                {"value_change_pct", pct2(_safe_float(data.cell(r, "ValueChangePct")))}};
    // A group is created by its first row, so a label without rows is absent from the view;
    // readers must not expect all three keys.
    if (!groups.contains(label)) groups[label] = Value{{"count", 0}, {"items", Value::array()}};
    Value& group = groups[label];
    group["items"].push_back(std::move(entry));
    // Taken from the list's size after the append, so the count cannot drift from the items.
    group["count"] = static_cast<std::int64_t>(group["items"].size());
  }

  Value report = thirteenf.members();
  Value view{{"manager", managerOf(company_name, report)}, {"cik", cikText(company)}, {"report_period", periodOf(report)}};
  // The groups were built apart so that the manager, CIK and period come first in the view. They
  // are moved out, so `groups` must not be read after this loop.
  for (auto& [label, group] : groups.items()) view[label] = std::move(group);
  Value previous = thirteenf.previous_holding_report();
  // The key is left out when there is no previous report, instead of being set to an empty value.
  if (truthy(previous)) view["previous_period"] = corvane::py::str(secvalues::member(previous, "period", ""));
  return view;
}

Value _run(secfilings::Client& client, const std::string& identity, const std::string& symbol_or_cik,
           const std::string& action, const std::string& limit_val) {
  // Stands before every client lookup and outside the try blocks, so its exception reaches the
  // caller.
  client.set_identity(identity);
  std::string raw = secvalues::strip(symbol_or_cik);
  if (raw.empty()) return Value{{"error", "CIK or ticker is required. Usage: investors <cik_or_ticker>"}};
  auto [cik, company_name] = _resolve_cik(client, raw);
  if (!cik || cik->empty()) return Value{{"error", "Could not resolve CIK from: " + raw}};

  std::unique_ptr<secfilings::Company> company;
  try {
    auto number = corvane::py::parseInt(*cik);
    if (!number) {
      // A ticker's CIK is whatever text the client supplied, so it may not be numeric. Digits that
      // still do not parse are reported as an unknown CIK, anything else as a malformed number.
      if (allDigits(*cik)) throw std::out_of_range("Unknown CIK: " + *cik);
      throw std::invalid_argument("invalid literal for int() with base 10: " + corvane::py::repr(Value(*cik)));
    }
    // The company is opened by number even if a ticker lookup already found it, so both kinds of
    // input share one path from here on.
    company = client.company(static_cast<std::int64_t>(*number));
  } catch (const std::exception& e) {
    return Value{{"error", "Failed to get company for CIK " + *cik + ": " + e.what()}};
  }

  std::unique_ptr<secfilings::HoldingsReport> thirteenf;
  try {
    edgar::FilingQuery query;
    query.form = "13F-HR";
    query.trigger_full_load = false;
    auto filings = company->get_filings(query);
    // The emptiness test must precede `at(0)`. The first entry is the only filing used.
    if (filings->empty()) return Value{{"error", "No 13F filings found for CIK " + *cik}};
    thirteenf = filings->at(0)->thirteenF();
  } catch (const std::exception& e) {
    corvane::logger::error("[investors] Failed to load 13F for CIK {}: {}", *cik, e.what());
    return Value{{"error", std::string("Failed to load 13F data: ") + e.what()}};
  }

  std::string act = yf::lower(secvalues::strip(action));
  try {
    if (act == "changes") return _format_changes(*company, company_name, *thirteenf);
    if (act == "top") return _format_portfolio(*company, company_name, *thirteenf, _parse_limit(limit_val));
    // An empty or unknown action, a bare number included, shows all holdings: the limit word is
    // read only after "top", and the default limit of 0 means no cut.
    return _format_portfolio(*company, company_name, *thirteenf);
  } catch (const std::exception& e) {
    corvane::logger::error("[investors] Error formatting data: {}", e.what());
    return Value{{"error", e.what()}};
  }
}

namespace {

struct XeqInvestors : Xeq {
  std::string symbol_or_cik;
  std::string action;
  std::string limit_val;

  std::vector<DArg> argmap() override {
    return {DArg("symbol_or_cik").def("").help("CIK number or ticker (e.g., 1067983 or BRK-B)").into(symbol_or_cik),
            DArg("action").def("").help("'changes' for QoQ or 'top' for top N").into(action),
            DArg("limit_val").def("").help("Number of positions (for 'top' action)").into(limit_val)};
  }

  awaitable<Value> run() override {
    // The body owns copies of the three words, so it does not depend on this object's fields when
    // `offloadRun` calls it.
    secfilings::RunBody body = [symbol_or_cik = symbol_or_cik, action = action, limit_val = limit_val](
                                  secfilings::Client& client, const std::string& identity) {
      return _run(client, identity, symbol_or_cik, action, limit_val);
    };
    Value result = co_await secfilings::offloadRun(std::move(body));
    co_return result;
  }
};

}  // namespace

void load() {
  // The static local makes registration happen on the first call only; later calls find it
  // initialised.
  static const auto& cls = command<XeqInvestors>(
      "XeqInvestors", {"investors", "inv"},
      "SEC 13F institutional investor portfolio.\n"
      "\n"
      "Retrieves the latest 13F-HR filing for an institutional investment\n"
      "manager and displays equity holdings, position values, and\n"
      "quarter-over-quarter changes.\n"
      "\n"
      "Usage:\n"
      "    investors <cik_or_ticker>            Portfolio snapshot\n"
      "    investors <cik_or_ticker> top N      Top N positions\n"
      "    investors <cik_or_ticker> changes    Quarter-over-quarter comparison\n"
      "\n"
      "Parameters:\n"
      "    cik_or_ticker - SEC CIK number or stock ticker (e.g., 1067983 or BRK-B)\n"
      "    action - 'top' or 'changes' (optional)\n"
      "    limit - Number of positions for 'top' (optional, default 20)\n"
      "\n"
      "Examples:\n"
      "    investors BRK-B\n"
      "    investors 0001067983          Same, by CIK\n"
      "    investors BRK-B top 20\n"
      "    investors BRK-B changes\n"
      "\n"
      "Data from SEC EDGAR 13F-HR filings.");
  (void)cls;
}

}  // namespace stravik::cmds::quotes::investors
