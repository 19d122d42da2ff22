// Command: form-four
//
// Category: Live Market Quotes
//
// SEC Form 4 insider transactions.
//
// Usage:
//     form-four <symbol> [count]
//
// Examples:
//     form-four AAPL       Recent insider trades (default 20)
//     form-four AAPL 50    Last 50 trades
//     form-four TSLA       Tesla insider trades
#include "stravik/cmds/quotes/form_four.h"

#include "corvane/core/log.h"
#include "corvane/core/markettime.h"
#include "corvane/core/pyfmt.h"
#include "stravik/cmds/base.h"
#include "stravik/cmds/quotes/yfvalues.h"

#include <stdexcept>

namespace stravik::cmds::quotes::form_four {

namespace {

using secvalues::Kind;

// Used for an absent count and for a word that is not made of digits alone.
constexpr std::int64_t kDefaultCount = 20;
constexpr std::int64_t kMaxCount = 200;
// Five failures are tolerated over the whole walk; the sixth ends it.
constexpr int kMaxParseErrors = 5;

}  // namespace

std::int64_t _parse_count(const std::string& raw) {
  // A sign, a point or a blank makes the word invalid, so "-5" and "1e3" both give the default.
  // "0" is valid and gives 0, which leads to an empty trade list.
  if (raw.empty() || raw.find_first_not_of("0123456789") != std::string::npos) return kDefaultCount;
  // Read digit by digit so a count of any length caps instead of overflowing.
  std::int64_t n = 0;
  // For "250" the value goes 2, 25, 250 and returns 200 at the last digit. Since n is at most 200
  // before each step, it cannot pass 2009. Leading zeros do no harm: "007" gives 7.
  for (char c : raw) {
    n = n * 10 + (c - '0');
    if (n > kMaxCount) return kMaxCount;
  }
  return n;
}

// Tries the kinds of cell in turn: missing, date or date-time, text, and then refuses the rest.
// The missing test comes first so that an empty cell is not taken for a bad date.
std::string _date_text(const Value& cell) {
  if (corvane::isMissing(cell)) return "";
  // The value holds its ISO text as its first element, and the first ten characters are the day:
  // 2025-03-14T09:30:00 becomes 2025-03-14.
  if (corvane::isDate(cell) || corvane::isDateTime(cell)) return cell.begin()->get<std::string>().substr(0, 10);
  if (cell.is_string()) {
    auto parsed = corvane::mtime::parseLenient(cell.get_ref<const std::string&>());
    return corvane::mtime::isoDate(parsed.date);
  }
  throw std::invalid_argument("not a date: " + corvane::py::repr(cell));
}

Value _trade(const Table& table, std::size_t row) {
  // Worked out before the other fields, so a bad date throws at once and no half-filled trade is
  // produced.
  std::string date = _date_text(table.cell(row, "Date"));
  Value type = _safe(table.cell(row, "Transaction Type"), Kind::Text);
  return Value{{"transaction_type", type},
               {"code", _safe(table.cell(row, "Code"), Kind::Text)},
               {"shares", _safe(table.cell(row, "Shares"), Kind::Integer)},
               {"price", _safe(table.cell(row, "Price"), Kind::Float)},
               {"value", _safe(table.cell(row, "Value"), Kind::Float)},
               {"date", date},
               {"insider", _safe(table.cell(row, "Insider"), Kind::Text)},
               {"position", _safe(table.cell(row, "Position"), Kind::Text)},
               {"remaining_shares", _safe(table.cell(row, "Remaining Shares"), Kind::Integer)}};
}

// Walks the company's Form 4 filings in the order the client gives them and collects table rows
// until the limit is reached. The steps before the walk answer failures with an error record;
// during the walk a filing that fails to parse is only counted.
Value _run(secfilings::Client& client, const std::string& identity, const std::string& symbol,
           const std::string& count_str) {
  client.set_identity(identity);
  std::string sym = yf::normaliseSymbol(symbol);
  if (sym.empty()) return Value{{"error", "Symbol is required. Usage: form-four <symbol> [count]"}};
  std::int64_t limit = _parse_count(count_str);

  std::unique_ptr<secfilings::Company> company;
  try {
    company = client.company(sym);
  } catch (const std::exception& e) {
    return Value{{"error", "Failed to get company " + sym + ": " + e.what()}};
  }
  std::unique_ptr<secfilings::Filings> filings;
  try {
    edgar::FilingQuery query;
    query.form = "4";
    query.trigger_full_load = false;
    filings = company->get_filings(query);
    // Having no Form 4 filings is a normal result with an empty list, not an error.
    if (filings->empty()) return Value{{"symbol", sym}, {"count", 0}, {"trades", Value::array()}};
  } catch (const std::exception& e) {
    return Value{{"error", std::string("Failed to get Form 4 filings: ") + e.what()}};
  }

  Value trades = Value::array();
  // Captures by reference, so each call sees the current size. The same test ends both the filing
  // loop and the row loop.
  auto full = [&] { return static_cast<std::int64_t>(trades.size()) >= limit; };
  int parse_errors = 0;
  for (std::size_t i = 0; i < filings->size(); ++i) {
    // Stands outside the try, so a failure to hand out the filing leaves this function and is not
    // counted as a parse error.
    auto filing = filings->at(i);
    if (full()) break;
    try {
      auto report = filing->obj();
      // A filing without a report, or with one of another form, is passed over without counting as
      // an error.
      if (!report || !report->isForm4()) continue;
      auto table = report->to_dataframe();
      if (!table || table->noRowsOrColumns()) continue;
      // Rows are added one by one. With a limit of 20 and 18 trades collected, only two more rows
      // are taken. If the fourth row throws, the three before it stay.
      for (std::size_t r = 0; r < table->rows() && !full(); ++r) trades.push_back(_trade(*table, r));
    } catch (const std::exception&) {
      // A filing that fails keeps the trades it gave; only a run of them stops the walk.
      if (++parse_errors > kMaxParseErrors) {
        corvane::logger::warning("[form-four] Too many parse errors, stopping");
        break;
      }
    }
  }
  // May be lower than the limit when the filings run out or the walk stops early.
  auto count = static_cast<std::int64_t>(trades.size());
  return Value{{"symbol", sym}, {"count", count}, {"trades", std::move(trades)}};
}

namespace {

// Takes both words as text; the count is turned into a number only in _run, so a bad count never
// makes the command fail.
struct XeqFormFour : Xeq {
  std::string symbol;
  std::string count_str;

  std::vector<DArg> argmap() override {
    return {DArg("symbol").def("").help("Stock symbol").into(symbol),
            DArg("count_str").def("").help("Number of trades (default 20)").into(count_str)};
  }

  awaitable<Value> run() override {
    // Copies of the words travel with the job, which therefore does not refer to this object while
    // it runs.
    secfilings::RunBody body = [symbol = symbol, count_str = count_str](secfilings::Client& client,
                                                                       const std::string& identity) {
      return _run(client, identity, symbol, count_str);
    };
    Value result = co_await secfilings::offloadRun(std::move(body));
    co_return result;
  }
};

}  // namespace

void load() {
  // The static's initialiser runs only once, so calling load() again has no effect.
  static const auto& cls = command<XeqFormFour>(
      "XeqFormFour", {"form-four", "insider"},
      "SEC Form 4 insider transaction history.\n"
      "\n"
      "Retrieves recent insider buy/sell transactions from SEC Form 4\n"
      "filings for US-listed companies.\n"
      "\n"
      "Usage:\n"
      "    form-four <symbol> [count]\n"
      "\n"
      "Parameters:\n"
      "    symbol - Stock symbol (e.g., AAPL, TSLA, NVDA)\n"
      "    count - Number of trades to return (optional, default 20)\n"
      "\n"
      "Examples:\n"
      "    form-four AAPL        Last 20 insider trades\n"
      "    form-four AAPL 50     Last 50 trades\n"
      "    form-four TSLA 100    Last 100 trades");
  (void)cls;
}

}  // namespace stravik::cmds::quotes::form_four
