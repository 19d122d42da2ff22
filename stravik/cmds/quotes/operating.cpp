// Command: operating
//
// Category: Live Market Quotes
//
// Operating KPI trends over multiple quarters.
// Derives key metrics from yfinance quarterly financial statements.
//
// Usage:
//     operating <symbol> [periods]
//
// Examples:
//     operating AAPL
//     operating AAPL p8
//     operating MSFT p4
#include "stravik/cmds/quotes/operating.h"

#include "corvane/core/pyfmt.h"
#include "stravik/cmds/base.h"
#include "stravik/cmds/quotes/yfvalues.h"
#include "stravik/yahoo.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string_view>

namespace stravik::cmds::quotes::operating {

using corvane::Table;
namespace py = corvane::py;

namespace {

// Builds quarterly KPI records from two statement tables whose rows are figures and whose columns
// are quarters. run normalises the symbol, sends _fetch_and_compute to a worker thread, and merges
// its result into the reply; computeKpis itself works on the tables alone. Each figure has a list
// of alternative row labels, and _locate_row takes the first one present, so the order within a
// list is its priority. A row that is absent drops its keys from the records, while an unreadable
// income cell makes the whole computation throw.
const std::vector<std::string>& REVENUE_ROWS() {
  static const std::vector<std::string> v = {"Total Revenue", "Revenue", "Operating Revenue"};
  return v;
}
const std::vector<std::string>& GROSS_PROFIT_ROWS() {
  static const std::vector<std::string> v = {"Gross Profit"};
  return v;
}
const std::vector<std::string>& OPERATING_INCOME_ROWS() {
  static const std::vector<std::string> v = {"Operating Income", "Operating income",
                                                          "Operating Income (Loss)"};
  return v;
}
const std::vector<std::string>& NET_INCOME_ROWS() {
  static const std::vector<std::string> v = {"Net Income", "Net income", "Net Income (Loss)"};
  return v;
}
const std::vector<std::string>& SHARE_ROWS() {
  static const std::vector<std::string> v = {"Diluted Average Shares", "Diluted Average", "Basic Average Shares",
                                               "Weighted Average Shares Diluted"};
  return v;
}
const std::vector<std::string>& EQUITY_ROWS() {
  static const std::vector<std::string> v = {"Stockholders Equity", "Total Equity", "Total Stockholder Equity",
                                                "Total stockholders equity"};
  return v;
}
const std::vector<std::string>& ASSET_ROWS() {
  static const std::vector<std::string> v = {"Total Assets"};
  return v;
}

// Marks a cell that is missing in a row that exists. Comparisons with NaN are false, so the "> 0"
// guards on divisors reject it without a separate test.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The result is a view into the argument, so the text behind it must outlive it; _parse_periods
// copies the first result into a string for that reason.
std::string_view trimmed(std::string_view s) {
  const char* blanks = " \t\n\r\f\v";
  auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// The cell at (row, column) as one number; a missing cell is NaN. A row
// label that occurs twice names no single cell.
double cellNumber(const Table& t, const std::string& row, const std::string& column) {
  auto r = t.find(row);
  if (!r) throw corvane::TableError("no row '" + row + "'");
  // The search starts just after the first match, so a second hit proves the label ambiguous.
  for (size_t i = *r + 1; i < t.rows(); ++i)
    if (t.label(i) == row) throw corvane::TableError("row '" + row + "' occurs more than once");
  corvane::Value cell = t.at(*r, column);
  return yf::isMissing(cell) ? kNaN : yf::toDouble(cell);
}

// Guards divisors: an absent, zero, negative or NaN value gives false.
bool positive(std::optional<double> v) { return v && *v > 0; }

}  // namespace

int _parse_periods(const std::string& raw) {
  if (raw.empty()) return 4;
  std::string s(trimmed(yf::lower(raw)));
  if (s.empty() || s[0] != 'p') return 4;
  std::string_view rest = trimmed(std::string_view(s).substr(1));
  bool negative = false;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  // Digits with single underscores between them, as int() reads a number;
  // any length, so a count too large for 64 bits still clamps to 20.
  std::string digits;
  // Starting as true rejects a leading underscore, and still being true after the loop means a
  // trailing one or no digits. "p1_2" gives 12, while "p_8", "p8_" and "p1__2" give 4.
  bool afterUnderscore = true;
  for (char c : rest) {
    if (c >= '0' && c <= '9') {
      digits += c;
      afterUnderscore = false;
    } else if (c == '_' && !afterUnderscore) {
      afterUnderscore = true;
    } else {
      return 4;
    }
  }
  if (digits.empty() || afterUnderscore) return 4;
  // Leading zeros go first so that the length test below counts significant digits only: "p008"
  // leaves "8". For all zeros the search finds nothing, and min limits the erase to the whole
  // string.
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
  // Zero and negative counts clamp to the lower bound: "p00" and "p-3" both give 1.
  if (negative || digits.empty()) return 1;
  // Three significant digits already exceed 20. Answering here also keeps long digit strings away
  // from stoi, which would throw on them.
  if (digits.size() > 2) return 20;
  return std::clamp(std::stoi(digits), 1, 20);
}

std::optional<std::string> _locate_row(const Table& df, const std::vector<std::string>& candidates) {
  for (const auto& c : candidates)
    if (df.find(c)) return c;
  return std::nullopt;
}

// Works in two passes: the first builds one record per kept quarter, the second adds yearly
// growth, which needs the finished record four places earlier. An empty balance table is allowed
// and costs only the two return figures.
Value computeKpis(const Table& income, const Table& balance, int n_periods) {
  if (income.noRowsOrColumns()) return Value{{"error", "No quarterly financial data available"}};
  std::vector<std::string> quarters;
  for (const auto& name : income.columnNames()) quarters.push_back(name.text());
  // The names are sorted as text, which is time order only as long as they are written year first,
  // like 2025-03-31.
  std::sort(quarters.begin(), quarters.end());
  // The latest quarters are the ones a trader asks for; they stay in
  // ascending order, so position i - 4 is the same quarter a year earlier.
  if (quarters.size() > static_cast<size_t>(n_periods))
    quarters.erase(quarters.begin(), quarters.end() - n_periods);

  auto revenueRow = _locate_row(income, REVENUE_ROWS());
  auto grossRow = _locate_row(income, GROSS_PROFIT_ROWS());
  auto operatingRow = _locate_row(income, OPERATING_INCOME_ROWS());
  auto netRow = _locate_row(income, NET_INCOME_ROWS());
  auto sharesRow = _locate_row(income, SHARE_ROWS());
  // These stay empty when there is no balance sheet, and returnOn then leaves at once.
  std::optional<std::string> equityRow, assetsRow;
  if (!balance.noRowsOrColumns()) {
    equityRow = _locate_row(balance, EQUITY_ROWS());
    assetsRow = _locate_row(balance, ASSET_ROWS());
  }

  Value kpis = Value::array();
  for (const auto& q : quarters) {
    // Keeps two cases apart: nullopt when the statement has no such row, NaN when the row exists
    // but this quarter's cell is missing.
    auto read = [&](const std::optional<std::string>& row) -> std::optional<double> {
      if (!row) return std::nullopt;
      return cellNumber(income, *row, q);
    };
    auto revenue = read(revenueRow), gross = read(grossRow), operating = read(operatingRow), net = read(netRow),
         shares = read(sharesRow);
    Value rec{{"quarter", q}};
    // Amounts are stored in millions, but the ratios below use the unrounded figures, so rounding
    // does not add up.
    if (revenue) rec["revenue"] = py::round(*revenue / 1e6, 3);
    auto amountAndMargin = [&](std::optional<double> v, const char* key, const char* marginKey) {
      if (!v) return;
      rec[key] = py::round(*v / 1e6, 3);
      // The amount is kept even when revenue is not positive; only the margin is left out. A gross
      // profit of 45 on revenue of 120 gives 37.5.
      if (positive(revenue)) rec[marginKey] = py::round(*v / *revenue * 100, 2);
    };
    amountAndMargin(gross, "gross_profit", "gross_margin_pct");
    amountAndMargin(operating, "operating_income", "operating_margin_pct");
    amountAndMargin(net, "net_income", "net_margin_pct");
    // Net income and shares are both in single units here, before any scaling to millions: 20e9
    // over 16e9 shares gives 1.25.
    if (net && positive(shares)) rec["eps_diluted"] = py::round(*net / *shares, 4);
    // A balance-sheet figure that cannot be read costs only its own key.
    auto returnOn = [&](const std::optional<std::string>& row, const char* key) {
      // The balance sheet may lack a quarter that the income statement has.
      if (!row || !balance.has(q)) return;
      try {
        double base = cellNumber(balance, *row, q);
        // The net income is that of the single quarter, not annualised: 5 on a base of 50 gives
        // 10.
        if (net && base > 0) rec[key] = py::round(*net / base * 100, 2);
      } catch (const std::exception&) {
      }
    };
    returnOn(equityRow, "roe_pct");
    returnOn(assetsRow, "roa_pct");
    kpis.push_back(std::move(rec));
  }

  // Five records are the least that hold a quarter and its counterpart a year earlier, so the
  // default of four periods gives no growth figures.
  if (kpis.size() >= 5 && revenueRow) {
    for (size_t i = 4; i < kpis.size(); ++i) {
      const Value& cur = kpis[i].contains("revenue") ? kpis[i]["revenue"] : Value();
      const Value& prev = kpis[i - 4].contains("revenue") ? kpis[i - 4]["revenue"] : Value();
      if (cur.is_null() || prev.is_null()) continue;
      double c = cur.get<double>(), p = prev.get<double>();
      // Computed from the rounded millions stored above: 120 after 100 gives 20. A zero on either
      // side, or a negative earlier revenue, gives no key.
      if (c != 0 && p > 0) kpis[i]["revenue_yoy_pct"] = py::round((c - p) / p * 100, 2);
    }
  }
  // Taken before the array is moved into the result below.
  auto count = static_cast<std::int64_t>(kpis.size());
  return Value{{"periods", count}, {"kpis", std::move(kpis)}, {"currency", "USD million"}, {"is_quarterly", true}};
}

Value _fetch_and_compute(const std::string& symbol, int n_periods) {
  yahoo::useEnvironmentProxy();
  yahoo::Ticker ticker(symbol);
  Table income = ticker.quarterly_financials();
  // Returning here saves the balance sheet request when there is no income data to relate it to.
  if (income.noRowsOrColumns()) return Value{{"error", "No quarterly financial data available"}};
  Table balance = ticker.quarterly_balance_sheet();
  return computeKpis(income, balance, n_periods);
}

namespace {

struct XeqOperating : Xeq {
  std::string symbol;
  std::string periods_str;

  std::vector<DArg> argmap() override {
    return {DArg("symbol").def("").help("Stock symbol (e.g., AAPL, MSFT, NVDA)").into(symbol),
            DArg("periods_str").def("").help("Periods: p4 (default), p8, p12").into(periods_str)};
  }

  awaitable<Value> run() override {
    std::string sym = yf::normaliseSymbol(symbol);
    if (sym.empty()) co_return Value{{"error", "Symbol is required. Usage: operating <symbol> [periods]"}};
    int n = _parse_periods(periods_str);
    // The symbol and count are captured by value, so the worker thread touches no member of the
    // command.
    std::function<Value()> fetch = [sym, n] { return _fetch_and_compute(sym, n); };
    Value d = co_await yf::offloadFetch(std::move(fetch));
    Value out{{"symbol", sym}, {"source", "yfinance"}, {"as_of", yf::localDateText()}};
    // An error reply still carries the symbol, source and date set above.
    if (d.contains("error")) {
      out["error"] = d["error"];
      co_return out;
    }
    // None of the keys from computeKpis collides with the three already set.
    for (auto& [k, v] : d.items()) out[k] = v;
    co_return out;
  }
};

}  // namespace

void load() {
  // Both names run the same command; the function-local static registers it once, however often
  // load is called.
  static const auto& cls = command<XeqOperating>(
      "XeqOperating", {"operating", "ops"},
      "Operating KPI trends over multiple quarters.\n"
      "\n"
      "    Derives key metrics \u2014 revenue, margins, EPS, ROE, ROA \u2014 from\n"
      "    yfinance quarterly financial statements.\n"
      "\n"
      "    Usage:\n"
      "        operating <symbol> [periods]\n"
      "\n"
      "    Parameters:\n"
      "        symbol   - Stock symbol (e.g., AAPL, MSFT, NVDA)\n"
      "        periods  - Number of quarters: p4 (default), p8, p12, etc.\n"
      "\n"
      "    Examples:\n"
      "        operating AAPL\n"
      "        operating AAPL p8\n"
      "        operating MSFT p4\n"
      "    ");
  (void)cls;
}

}  // namespace stravik::cmds::quotes::operating
