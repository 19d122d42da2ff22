// Command: ledger-lines
//
// Category: Live Market Quotes
//
// Full hierarchical financial statements from SEC XBRL.
//
// Usage:
//     ledger-lines <symbol> [kind] [periods]
//
// Examples:
//     ledger-lines AAPL          # Full income statement
//     ledger-lines AAPL BS       # Full balance sheet
//     ledger-lines AAPL CF       # Full cash flow statement
//     ledger-lines AAPL ALL      # All three statements
//     ledger-lines AAPL IS p4    # IS with 4 quarters
#include "stravik/cmds/quotes/ledger_lines.h"

#include "corvane/core/log.h"
#include "stravik/cmds/base.h"
#include "stravik/cmds/quotes/secvalues.h"
#include "stravik/cmds/quotes/yfvalues.h"

#include <stdexcept>

namespace stravik::cmds::quotes::ledger_lines {

// Turns a typed symbol, kind and period word into a record of statement lines. run copies the
// words into a job for offloadRun, and inside that job _run checks them, opens the company and
// picks a source: the latest filing's XBRL when exactly one period is asked for, the company facts
// otherwise. Both fetch methods walk the requested kinds, wrap each in guarded so that one failing
// statement leaves the others intact, and hand their table to _extract_lines. Rejected input comes
// back as a record with an "error" key, not as an exception.
const std::vector<std::pair<std::string, StatementMethod>>& STATEMENT_METHODS() {
  static const std::vector<std::pair<std::string, StatementMethod>> v = {
      {KIND_IS, {"income_statement", "Income Statement"}},
      {KIND_BS, {"balance_sheet", "Balance Sheet"}},
      {KIND_CF, {"cash_flow_statement", "Cash Flow Statement"}},
  };
  return v;
}

// The two sets are kept apart because the sources lay out their tables differently: _fetch_xbrl
// passes this one to periodColumns, _fetch_facts the next.
const std::set<std::string>& METADATA_COLS() { return secvalues::xbrlMetadataColumns(); }
const std::set<std::string>& FACTS_METADATA_COLS() { return secvalues::factsMetadataColumns(); }

namespace {

// Used both when no period word is typed and when the word can't be read.
constexpr std::int64_t kDefaultPeriods = 8;
// The facts are requested with this fixed count whatever was typed; the typed count is applied
// later, to the list of periods shown.
constexpr int kFactsPeriods = 16;
constexpr double kMillion = 1000000.0;
constexpr const char* kCashFlowNote = "Multi-period CF not available via Facts API; use single-period mode";

// The same one-key record serves as the whole answer and as the entry of a single kind, so a
// reader of the result has to look for "error" at both levels.
Value error(const std::string& message) { return Value{{"error", message}}; }

// A kind other than ALL is passed on unchecked; _run has already rejected unknown words.
std::vector<std::string> kindsOf(const std::string& kind) {
  if (kind == KIND_ALL) return {KIND_IS, KIND_BS, KIND_CF};
  return {kind};
}

const StatementMethod& methodOf(const std::string& kind) {
  for (const auto& [k, m] : STATEMENT_METHODS())
    if (k == kind) return m;
  // Both fetch methods call this outside guarded, so an unknown kind would end the whole fetch
  // instead of becoming one entry. The references returned above point into the static table and
  // stay valid while the lambdas use them.
  throw std::out_of_range("'" + kind + "'");
}

// One kind's entry under its error capture: a failure becomes the entry and
// one logged line, and the next kind goes on.
template <class Body>
Value guarded(const std::string& kind, Body body) {
  try {
    // A body may also return an error record of its own, for instance for an empty table; that
    // becomes the entry without a logged line.
    return body();
  } catch (const std::exception& e) {
    corvane::logger::error("[ledger-lines] Error fetching {}: {}", kind, e.what());
    return error(e.what());
  }
}

}  // namespace

Value _extract_lines(const Table& df, const std::vector<std::string>& period_cols) {
  Value lines = Value::array();
  // "depth" wins when a table has both columns. With neither, hasLevel is false, every row is
  // skipped and the result is an empty array.
  const char* levelCol = df.has("depth") ? "depth" : "level";
  bool hasLevel = df.has(levelCol);
  for (std::size_t r = 0; r < df.rows(); ++r) {
    Value labelCell = df.cell(r, "label", "");
    // The table keeps no difference between a null cell and a missing
    // number: both are the missing label "nan".
    std::string label = corvane::isMissing(labelCell) ? "nan" : secvalues::text(labelCell);
    if (label.empty() || label == "nan") continue;
    if (!hasLevel) continue;
    Value level = df.cell(r, levelCol);
    if (level.is_null()) continue;
    // Per-share amounts and the like are no money: they stay as filed.
    bool scale = !secvalues::perShare(secvalues::keywordLabel(labelCell),
                                      secvalues::lower(secvalues::text(df.cell(r, "concept", ""))));
    Value values = Value::object();
    // A period without a number gets no key at all, not a null. A filed 2500000 becomes 2.5, while
    // a per-share 6.11 stays 6.11.
    for (const auto& col : period_cols)
      if (auto v = secvalues::cellNumber(df.cell(r, col))) values[col] = scale ? *v / kMillion : *v;
    // Headings without a figure in any period drop out here, so the levels of neighbouring output
    // lines can differ by more than one.
    if (values.empty()) continue;
    // The level is converted only for rows that are kept. If it throws, guarded turns the whole
    // statement into an error entry, not just this line.
    lines.push_back(Value{{"level", secvalues::toInt(level)}, {"label", label}, {"values", std::move(values)}});
  }
  return lines;
}

Count _parse_periods(const std::string& raw) {
  if (raw.empty()) return kDefaultPeriods;
  std::string p = secvalues::lower(secvalues::strip(raw));
  // nullopt means "no limit" here, not a failed read.
  if (p == "all" || p == "p0") return std::nullopt;
  // "P4" is lowered to "p4" and gives 4; a bare "4" lacks the letter and "px" has no number, so
  // both end at the default, as does a word of blanks only.
  if (!p.empty() && p[0] == 'p')
    if (auto n = secvalues::readCount(std::string_view(p).substr(1))) return n;
  return kDefaultPeriods;
}

// No limit is not a single period: "p1" gives true, "all" gives false.
bool _is_single_period(Count periods) { return periods && *periods == 1; }

std::unique_ptr<secfilings::Filing> _get_latest_filing(const secfilings::Company& company) {
  // The order is the preference: a 10-K is looked up only when there is no 10-Q, so even a newer
  // 10-K does not displace one.
  for (const char* form : {"10-Q", "10-K"}) {
    edgar::FilingQuery query;
    query.form = form;
    query.trigger_full_load = false;
    auto filings = company.get_filings(query);
    if (!filings->empty()) return filings->at(0);
  }
  return nullptr;
}

Value _fetch_xbrl(const secfilings::Company& company, const std::string& symbol, const std::string& kind) {
  // The filing and its XBRL data are loaded once and shared by all kinds. They sit outside
  // guarded, so without them there is no per-kind result.
  auto filing = _get_latest_filing(company);
  if (!filing) return error("No filing found");
  auto xbrl = filing->xbrl();
  if (!xbrl) return error("No XBRL data");
  Value result{{"symbol", symbol}};
  for (const auto& k : kindsOf(kind)) {
    const StatementMethod& m = methodOf(k);
    result[k] = guarded(k, [&]() -> Value {
      auto statement = xbrl->statement(m.method, "detailed");
      if (!statement) return error(m.display + " not available");
      auto table = statement->to_dataframe();
      if (!table || table->noRowsOrColumns()) return error(m.display + " data empty");
      // Each line keeps a value for every period column found, while "period" names just the
      // first. Without period columns no row has a value, so the entry carries an empty period and
      // a line_count of 0.
      auto cols = secvalues::periodColumns(*table, METADATA_COLS());
      Value lines = _extract_lines(*table, cols);
      // Taken before the lines are moved into the record below.
      auto count = static_cast<std::int64_t>(lines.size());
      return Value{{"statement", m.display},
                   {"period", cols.empty() ? std::string() : cols[0]},
                   {"line_count", count},
                   {"lines", std::move(lines)}};
    });
  }
  return result;
}

Value _fetch_facts(const secfilings::Company& company, const std::string& symbol, const std::string& kind,
                   Count periods) {
  auto facts = company.get_facts();
  if (!facts) return error("No company facts available");
  Value result{{"symbol", symbol}};
  for (const auto& k : kindsOf(kind)) {
    const StatementMethod& m = methodOf(k);
    result[k] = guarded(k, [&]() -> Value {
      std::unique_ptr<secfilings::Statement> statement;
      // Cash flow leaves with its note before any table is read. The last branch stands for IS,
      // the one kind left after the check in _run.
      if (k == KIND_BS) statement = facts->balance_sheet(kFactsPeriods, false);
      else if (k == KIND_CF) return Value{{"statement", m.display}, {"note", kCashFlowNote}};
      else statement = facts->income_statement(kFactsPeriods, false);
      if (!statement) return error(m.display + " not available");
      auto table = statement->to_dataframe();
      if (!table || table->noRowsOrColumns()) return error(m.display + " data empty");
      auto all = secvalues::periodColumns(*table, FACTS_METADATA_COLS());
      // Unlike the single-filing path, a table without period columns is an error entry here.
      if (all.empty()) return error("No period columns");
      Value shown = Value::array();
      for (const auto& col : secvalues::leadingPeriods(all, periods)) shown.push_back(col);
      Value lines = _extract_lines(*table, all);
      auto count = static_cast<std::int64_t>(lines.size());
      return Value{{"statement", m.display}, {"periods", std::move(shown)}, {"line_count", count}, {"lines", std::move(lines)}};
    });
  }
  return result;
}

Value _run(secfilings::Client& client, const std::string& identity, const std::string& symbol_in,
           const std::string& kind_in, const std::string& periods_str) {
  // Comes before the client is asked for anything, and so also runs for input that is rejected
  // further down.
  client.set_identity(identity);
  std::string symbol = yf::normaliseSymbol(symbol_in);
  if (symbol.empty()) return error("Symbol is required. Usage: ledger-lines <symbol> [kind]");
  std::string kind = kind_in.empty() ? std::string(KIND_IS) : yf::normaliseSymbol(kind_in);
  Count periods = _parse_periods(periods_str);
  if (kind != KIND_IS && kind != KIND_BS && kind != KIND_CF && kind != KIND_ALL)
    return error("Invalid kind '" + kind + "'. Use IS, BS, CF, or ALL.");
  std::unique_ptr<secfilings::Company> company;
  // Only opening the company is turned into an error record; what the fetch methods throw later
  // leaves this method.
  try {
    company = client.company(symbol);
  } catch (const std::exception& e) {
    return error("Failed to get company " + symbol + ": " + e.what());
  }
  // "p1" goes to the filing; "p4", "all" or no word at all goes to the facts.
  if (_is_single_period(periods)) return _fetch_xbrl(*company, symbol, kind);
  return _fetch_facts(*company, symbol, kind, periods);
}

namespace {

// All three words default to "", which lets _run tell a missing word from a typed one: no symbol
// is an error, no kind means IS, no periods means 8.
struct XeqLedgerLines : Xeq {
  std::string symbol;
  std::string kind;
  std::string periods_str;

  std::vector<DArg> argmap() override {
    return {DArg("symbol").def("").help("Stock symbol").into(symbol),
            DArg("kind").def("").help("IS/BS/CF/ALL (default: IS)").into(kind),
            DArg("periods_str").def("").help("Periods: p1/p4/p8/all").into(periods_str)};
  }

  awaitable<Value> run() override {
    // The words are copied into the body, so it does not depend on this object's members while it
    // runs.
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
  // The function-local static makes the registration run on the first call only.
  static const auto& cls = command<XeqLedgerLines>(
      "XeqLedgerLines", {"ledger-lines", "finstmt", "fstmt"},
      "Full hierarchical financial statements from SEC XBRL.\n"
      "\n"
      "Returns all line items of income statements, balance sheets and cash\n"
      "flow statements with their complete hierarchy; `level` gives each\n"
      "line's indentation.\n"
      "\n"
      "Usage:\n"
      "    ledger-lines <symbol> [kind] [periods]\n"
      "\n"
      "Parameters:\n"
      "    symbol  - Stock ticker (e.g., AAPL, MSFT, TSLA)\n"
      "    kind    - IS, BS, CF, or ALL (default: IS)\n"
      "    periods - p1 (single), p4, p8, all (optional, default: p8)\n"
      "\n"
      "Examples:\n"
      "    ledger-lines AAPL          # Full income statement\n"
      "    ledger-lines AAPL BS       # Balance sheet\n"
      "    ledger-lines AAPL CF       # Cash flow\n"
      "    ledger-lines AAPL ALL      # All statements\n"
      "    ledger-lines AAPL IS p4    # IS with 4 quarters");
  (void)cls;
}

}  // namespace stravik::cmds::quotes::ledger_lines
