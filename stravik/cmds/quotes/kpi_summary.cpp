// Command: kpi-summary
//
// Category: Live Market Quotes
//
// Financial KPI summary from SEC XBRL.
//
// Usage:
//     kpi-summary <symbol> [kind] [periods]
//
// Examples:
//     kpi-summary AAPL          # Key KPIs (IS+BS+CF summary)
//     kpi-summary AAPL IS       # Income statement KPIs
//     kpi-summary AAPL BS       # Balance sheet KPIs
//     kpi-summary AAPL CF       # Cash flow KPIs
//     kpi-summary AAPL IS p4    # IS KPIs, 4 quarters
#include "stravik/cmds/quotes/kpi_summary.h"

#include "corvane/core/log.h"
#include "corvane/core/pyfmt.h"
#include "stravik/cmds/base.h"
#include "stravik/cmds/quotes/secvalues.h"
#include "stravik/cmds/quotes/yfvalues.h"

#include <algorithm>
#include <set>
#include <stdexcept>

namespace stravik::cmds::quotes::kpi_summary {

// Condenses SEC statement tables into a few named figures per statement kind. `_run` validates the
// words, opens the company once and asks `_fetch_kpis` for each kind, which looks up the kind's
// statement method and keyword rules in two constant tables. Without a period count the figures
// come from one filing's XBRL; with a count they come from the company facts, except for cash
// flow, which goes back to the filing. Both routes end in `_extract_kpis`. Failures while fetching
// become error entries, so one kind can fail while the others still deliver.
const std::vector<std::pair<std::string, std::string>>& STATEMENT_METHODS() {
  static const std::vector<std::pair<std::string, std::string>> v = {
      {KIND_IS, "income_statement"}, {KIND_BS, "balance_sheet"}, {KIND_CF, "cash_flow_statement"}};
  return v;
}

// Keywords are written in lower case because labels and concepts are lowered before matching.
// Revenue looks at the label alone, so a concept name that merely contains "revenue" cannot claim
// the figure. Total Liabilities excludes "equity" and "shareholders" to pass over the combined
// line "Total liabilities and shareholders' equity". A kind added here also needs an entry in
// `STATEMENT_METHODS`, since `_fetch_kpis` looks up both.
const std::vector<std::pair<std::string, Keywords>>& KPI_KEYWORDS() {
  static const std::vector<std::pair<std::string, Keywords>> v = {
      {KIND_IS,
       {{"Revenue", {{"revenue", "net sales", "total revenue"}, {}, true}},
        {"Gross Profit", {{"gross profit"}, {}, false}},
        {"Operating Income", {{"operating income", "income from operations", "operating income (loss)"}, {}, false}},
        {"Net Income", {{"net income", "net income (loss)", "net income attributable to"}, {}, false}},
        {"EPS (Diluted)", {{"diluted earnings per share", "eps diluted"}, {}, false}},
        {"EPS (Basic)", {{"basic earnings per share", "earnings per share basic"}, {}, false}}}},
      {KIND_BS,
       {{"Total Assets", {{"total assets"}, {}, false}},
        {"Total Liabilities", {{"total liabilities"}, {"equity", "shareholders"}, false}},
        {"Total Equity", {{"total equity", "total shareholders equity", "total stockholders equity"}, {}, false}},
        {"Cash & Equivalents", {{"cash and cash equivalents"}, {}, false}},
        {"Long-term Debt", {{"long-term debt"}, {}, false}},
        {"Goodwill", {{"goodwill"}, {}, false}}}},
      {KIND_CF,
       {{"Operating Cash Flow", {{"net cash provided by operating activities", "net cash from operating"}, {}, false}},
        {"Capital Expenditure", {{"capital expenditures", "purchase of property", "additions to property"}, {}, false}},
        {"Investing Cash Flow",
         {{"net cash used in investing activities", "net cash provided by investing"}, {}, false}},
        {"Financing Cash Flow",
         {{"net cash used in financing activities", "net cash provided by financing"}, {}, false}},
        {"Share Buybacks", {{"repurchase of common stock", "share repurchase"}, {}, false}}}},
  };
  return v;
}

namespace {

using secvalues::contains;

// Requested from the company facts whatever count was typed; the count only cuts the resulting
// columns afterwards.
constexpr int kFactsPeriods = 16;
constexpr double kMillion = 1000000.0;

Value error(const std::string& message) { return Value{{"error", message}}; }

// The short form of a period column's label: "2024-06-29 (Q3)" is shown as
// "2024-06-29"; a "(" without a blank before it leaves the label whole.
std::string periodLabel(const std::string& col) {
  auto blank = col.find(" (");
  return blank == std::string::npos ? col : col.substr(0, blank);
}

// A kind's entry of a constant table; Python's KeyError text for another.
template <class Pairs>
const auto& lookup(const Pairs& pairs, const std::string& kind) {
  // The result is a reference into the table itself, so the table must outlive it. The
  // function-local statics passed in do; a temporary would leave the caller with a dangling
  // reference.
  for (const auto& [k, v] : pairs)
    if (k == kind) return v;
  throw std::out_of_range("'" + kind + "'");
}

// A null `conceptText` limits the search to the label. An empty word list matches nothing.
bool anyIn(const std::vector<std::string>& words, const std::string& label, const std::string* conceptText) {
  return std::any_of(words.begin(), words.end(), [&](const std::string& w) {
    return contains(label, w) || (conceptText && contains(*conceptText, w));
  });
}

}  // namespace

// Works in two passes: the first walks the rows and gives each metric the first row that
// qualifies, the second writes the results in keyword order. Row order therefore decides which
// line wins, not the order of the include words, while the output order does not depend on the
// table.
Value _extract_kpis(const Table& df, const Keywords& keywords, const std::vector<std::string>& period_cols) {
  struct Candidate {
    Value values;
    bool perShare;
  };
  // One slot per metric, at the same index as its rule; a slot left empty means no row qualified.
  std::vector<std::optional<Candidate>> best(keywords.size());
  for (std::size_t r = 0; r < df.rows(); ++r) {
    std::string label = secvalues::keywordLabel(df.cell(r, "label", ""));
    std::string conceptText = secvalues::lower(secvalues::text(df.cell(r, "concept", "")));
    for (std::size_t m = 0; m < keywords.size(); ++m) {
      // The first candidate wins, so a metric once found needs no more rows.
      if (best[m]) continue;
      const KeywordRule& rule = keywords[m].second;
      const std::string* scope = rule.label_only ? nullptr : &conceptText;
      if (!anyIn(rule.include, label, scope)) continue;
      // The row "Total liabilities and equity" passes the include word "total liabilities" but is
      // dropped here for "equity", leaving the metric open for a later row.
      if (!rule.exclude.empty() && anyIn(rule.exclude, label, scope)) continue;
      Value values = Value::object();
      for (const auto& col : period_cols)
        if (auto v = secvalues::cellNumber(df.cell(r, col))) values[col] = *v;
      // A matching row without a number in the wanted periods, such as a section heading, must not
      // take the slot, or the real line below it would be ignored.
      if (values.empty()) continue;
      // The unit follows from the matched row's label and concept, not from the metric's name, and
      // is settled here because the second pass no longer has the row.
      best[m] = Candidate{std::move(values), secvalues::perShare(label, conceptText)};
    }
  }
  Value out = Value::object();
  for (std::size_t m = 0; m < keywords.size(); ++m) {
    // A metric that was not found is left out of the map, not reported as null or zero.
    if (!best[m]) continue;
    Value values = Value::object();
    // Only amounts that are not per share are scaled: 1234567890 becomes 1234.568 million, while a
    // per-share 6.13 stays 6.13. Dividing that by a million would round it to 0.
    for (const auto& [col, v] : best[m]->values.items())
      values[col] = best[m]->perShare ? v.get<double>() : corvane::py::round(v.get<double>() / kMillion, 3);
    out[keywords[m].first] = Value{{"values", std::move(values)}, {"unit", best[m]->perShare ? "USD/share" : "USD million"}};
  }
  return out;
}

Count _parse_periods(const std::string& raw) {
  if (raw.empty()) return std::nullopt;
  // Trimming and lowering let " P4 " read as "p4", which gives 4. A plain "4" has no "p" and names
  // no count.
  std::string p = secvalues::lower(secvalues::strip(raw));
  // "all" and "p0" name no count: like an unreadable word they keep the
  // single-period path.
  if (p == "all" || p == "p0") return std::nullopt;
  if (!p.empty() && p[0] == 'p') return secvalues::readCount(std::string_view(p).substr(1));
  return std::nullopt;
}

// Any count selects the company facts, 1 included: "p1" takes this route with a count of 1,
// whereas an omitted word uses the latest filing.
bool _is_multi_period(Count periods) { return periods.has_value(); }

std::unique_ptr<secfilings::Filing> _get_latest_filing(const secfilings::Company& company, const std::string& kind) {
  // Returns null when the company has no filing of the form, which lets the caller move on to the
  // next form; a client failure is not caught here and ends the whole search.
  auto latest = [&](const char* form) -> std::unique_ptr<secfilings::Filing> {
    edgar::FilingQuery query;
    query.form = form;
    query.trigger_full_load = false;
    auto filings = company.get_filings(query);
    if (filings->empty()) return nullptr;
    return filings->at(0);
  };
  // A 10-Q is preferred whenever there is one, with no comparison of dates against the 10-K.
  if (auto tenQ = latest("10-Q")) return tenQ;
  // Annual reports carry no quarterly cash-flow statement.
  if (kind == KIND_CF) return nullptr;
  return latest("10-K");
}

Value _fetch_single_period(const secfilings::Company& company, const std::string& kind, const std::string& method,
                           const Keywords& keywords) {
  // Each stage can come back empty and has its own error text, so the entry tells how far the
  // fetch got. The guard spans all stages because the client may throw in any of them.
  try {
    auto filing = _get_latest_filing(company, kind);
    if (!filing) return error("No filing found for " + kind);
    auto xbrl = filing->xbrl();
    if (!xbrl) return error("No XBRL data for " + kind);
    auto statement = xbrl->statement(method, "detailed");
    if (!statement) return error(kind + " not available in latest filing");
    auto table = statement->to_dataframe();
    if (!table || table->noRowsOrColumns()) return error(kind + " data empty");
    auto cols = secvalues::periodColumns(*table, secvalues::xbrlMetadataColumns());
    if (cols.empty()) return error("No period columns found");
    // Only the displayed period is shortened. The extraction needs the full column name to find
    // the cells, so the values stay keyed by "2024-06-29 (Q3)" while the period reads
    // "2024-06-29".
    return Value{{"period", periodLabel(cols[0])}, {"metrics", _extract_kpis(*table, keywords, {cols[0]})}};
  } catch (const std::exception& e) {
    corvane::logger::error("[kpi-summary] Error in single period {}: {}", kind, e.what());
    return error(e.what());
  }
}

Value _fetch_multi_period(const secfilings::Company& company, const std::string& kind, const std::string& method,
                          const Keywords& keywords, Count periods) {
  try {
    auto facts = company.get_facts();
    if (!facts) return error("No facts for " + kind);
    std::unique_ptr<secfilings::Statement> statement;
    // A kind that matches no branch leaves the statement null and ends in the "not available"
    // error below.
    if (kind == KIND_IS) statement = facts->income_statement(kFactsPeriods, false);
    else if (kind == KIND_BS) statement = facts->balance_sheet(kFactsPeriods, false);
    // The company facts hold no cash-flow statement: the latest filing's is used.
    else if (kind == KIND_CF) return _fetch_single_period(company, kind, method, keywords);
    if (!statement) return error(kind + " not available");
    auto table = statement->to_dataframe();
    if (!table || table->noRowsOrColumns()) return error(kind + " data empty");
    auto all = secvalues::periodColumns(*table, secvalues::factsMetadataColumns());
    if (all.empty()) return error("No period columns found");
    // The labels and the metrics are both built from this cut list, so they cover the same columns
    // in the same order.
    auto used = secvalues::leadingPeriods(all, periods);
    Value labels = Value::array();
    // Shortened labels keep their place in the list but are not the keys of the values, which use
    // the full column names. Match the two by position.
    for (const auto& col : used) labels.push_back(periodLabel(col));
    return Value{{"periods", std::move(labels)}, {"metrics", _extract_kpis(*table, keywords, used)}};
  } catch (const std::exception& e) {
    corvane::logger::error("[kpi-summary] Error in multi period {}: {}", kind, e.what());
    return error(e.what());
  }
}

Value _fetch_kpis(const secfilings::Company& company, const std::string& kind, Count periods) {
  // Both lookups stand outside any guard here and throw for an unknown kind; `_run` checks the
  // kind beforehand and also catches per kind.
  const std::string& method = lookup(STATEMENT_METHODS(), kind);
  const Keywords& keywords = lookup(KPI_KEYWORDS(), kind);
  if (_is_multi_period(periods)) return _fetch_multi_period(company, kind, method, keywords, periods);
  return _fetch_single_period(company, kind, method, keywords);
}

Value _run(secfilings::Client& client, const std::string& identity, const std::string& symbol_in,
           const std::string& kind_in, const std::string& periods_str) {
  client.set_identity(identity);
  std::string symbol = yf::normaliseSymbol(symbol_in);
  if (symbol.empty()) return error("Symbol is required. Usage: kpi-summary <symbol> [kind]");
  // The kind passes through the same normaliser as the symbol before it is compared with the
  // constants.
  std::string kind = yf::normaliseSymbol(kind_in);
  Count periods = _parse_periods(periods_str);
  // Refused before the company lookup, so a mistyped kind costs no request. An unreadable period
  // word raises no error; it simply selects the single-period route.
  if (!kind.empty() && kind != KIND_IS && kind != KIND_BS && kind != KIND_CF)
    return error("Invalid kind '" + kind + "'. Use IS, BS, CF, or omit for all.");
  // An omitted kind stands for all three, and this order is the order in which their entries are
  // added to the record.
  std::vector<std::string> kinds = kind.empty() ? std::vector<std::string>{KIND_IS, KIND_BS, KIND_CF}
                                                : std::vector<std::string>{kind};

  std::unique_ptr<secfilings::Company> company;
  try {
    // Opened once and shared by all kinds. A failure here ends the command, since no kind could be
    // fetched without the company.
    company = client.company(symbol);
  } catch (const std::exception& e) {
    return error("Failed to get company " + symbol + ": " + e.what());
  }
  Value record{{"symbol", symbol}};
  for (const auto& k : kinds) {
    // The guard sits inside the loop so that a failing kind leaves an error under its own key and
    // the next kind still runs.
    try {
      record[k] = _fetch_kpis(*company, k, periods);
    } catch (const std::exception& e) {
      corvane::logger::error("[kpi-summary] Error fetching {}: {}", k, e.what());
      record[k] = error(e.what());
    }
  }
  return record;
}

namespace {

struct XeqKpiSummary : Xeq {
  std::string symbol;
  std::string kind;
  std::string periods_str;

  std::vector<DArg> argmap() override {
    return {DArg("symbol").def("").help("Stock symbol").into(symbol),
            DArg("kind").def("").help("Statement kind: IS/BS/CF (default: all)").into(kind),
            DArg("periods_str").def("").help("Periods: p1/p4/p8/all").into(periods_str)};
  }

  awaitable<Value> run() override {
    // The words are captured by value, so the body stays valid independently of this command
    // object.
    secfilings::RunBody body = [symbol = symbol, kind = kind, periods_str = periods_str](
                                  secfilings::Client& client, const std::string& identity) {
      return _run(client, identity, symbol, kind, periods_str);
    };
    Value result = co_await secfilings::offloadRun(std::move(body));
    co_return result;
  }
};

}  // namespace

void load() {
  // The registration result is kept in a static local, so repeated calls do not register the three
  // names again.
  static const auto& cls = command<XeqKpiSummary>(
      "XeqKpiSummary", {"kpi-summary", "finreport", "frep"},
      "Financial KPI summary from SEC XBRL filings.\n"
      "\n"
      "Extracts key financial metrics from income statements, balance sheets,\n"
      "and cash flow statements. Returns only high-level KPIs, not full\n"
      "line-item hierarchies.\n"
      "\n"
      "Usage:\n"
      "    kpi-summary <symbol> [kind] [periods]\n"
      "\n"
      "Parameters:\n"
      "    symbol  - Stock ticker (e.g., AAPL, MSFT, TSLA)\n"
      "    kind    - Statement kind: IS, BS, CF, or omit for all (default: all)\n"
      "    periods - p1 (single), p4, p8, all (optional, default: p1)\n"
      "\n"
      "Examples:\n"
      "    kpi-summary AAPL          # Key KPIs (IS+BS+CF)\n"
      "    kpi-summary AAPL IS       # Income statement KPIs\n"
      "    kpi-summary AAPL BS       # Balance sheet KPIs\n"
      "    kpi-summary AAPL CF       # Cash flow KPIs\n"
      "    kpi-summary AAPL IS p4    # IS KPIs, 4 quarters");
  (void)cls;
}

}  // namespace stravik::cmds::quotes::kpi_summary
