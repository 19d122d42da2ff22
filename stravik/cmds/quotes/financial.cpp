// Command: financial - yfinance-based financial data
//
// Category: Live Market Quotes
#include "stravik/cmds/quotes/financial.h"

#include "corvane/core/log.h"
#include "corvane/core/pyfmt.h"
#include "stravik/cmds/base.h"
#include "stravik/cmds/quotes/yfinance_data.h"
#include "stravik/cmds/quotes/yfvalues.h"

#include <algorithm>
#include <functional>
#include <memory>

namespace stravik::cmds::quotes::financial {

// The list is built on first use and lives as long as the program. Every call returns the same
// vector, which run() needs when it compares iterators from separate calls.
const std::vector<std::string>& REPORT_TYPES() {
  static const std::vector<std::string> v = {"info",           "statements", "actions", "estimates",
                                                 "recommendations", "ownership", "news"};
  return v;
}

namespace {

using Getter = Value (YFinanceData::*)() const;

// Maps a report name to the reader method that produces it. The name must have been checked
// against REPORT_TYPES first: "news" has no test of its own, and a type added to the list without
// a line here would also return the news.
Getter getterFor(const std::string& reportType) {
  if (reportType == "info") return &YFinanceData::get_info;
  if (reportType == "statements") return &YFinanceData::get_statements;
  if (reportType == "actions") return &YFinanceData::get_actions;
  if (reportType == "estimates") return &YFinanceData::get_estimates;
  if (reportType == "recommendations") return &YFinanceData::get_recommendations;
  if (reportType == "ownership") return &YFinanceData::get_ownership;
  return &YFinanceData::get_news;
}

// A flag, not a size: 1 for a non-empty report that is no failure value.
int countOf(const Value& data) {
  // Null and empty values end here with 0, so the tests below see only filled data.
  if (!corvane::truthy(data)) return 0;
  if (data.is_object()) return data.contains("error") ? 0 : 1;
  // An array counts as failed when one of its elements is the plain text "error": ["error", "x"]
  // gives 0, while a list of three objects gives 1, not 3.
  if (data.is_array())
    return std::any_of(data.begin(), data.end(), [](const Value& v) { return v == "error"; }) ? 0 : 1;
  return 1;
}

// The report types as a Value, the form that both the log line and the "valid_types" field take.
Value typeList() {
  Value list = Value::array();
  for (const auto& t : REPORT_TYPES()) list.push_back(t);
  return list;
}

// Checks the words, runs one reader method on a worker thread and wraps its result. Every record
// it returns has a "count", which is 0 on failure.
struct XeqFinancial : Xeq {
  std::string symbol;
  std::string reportType;

  std::vector<DArg> argmap() override {
    std::string types;
    // The slash goes in front of every name but the first, giving "info/statements/actions" and so
    // on, so the help text follows the list.
    for (const auto& t : REPORT_TYPES()) types += (types.empty() ? "" : "/") + t;
    return {DArg("symbol").help("Stock symbol").into(symbol),
            DArg("reportType").def("info").help("Report type (" + types + ")").into(reportType)};
  }

  awaitable<Value> run() override {
    if (symbol.empty()) {
      corvane::logger::error("No symbol provided");
      co_return Value{{"error", "No symbol provided"}, {"count", 0}};
    }
    // The match is exact, so "Info" is refused. This check also upholds what getterFor relies on.
    if (std::find(REPORT_TYPES().begin(), REPORT_TYPES().end(), reportType) == REPORT_TYPES().end()) {
      corvane::logger::error("Unknown report type: {}. Valid types: {}", reportType, typeList());
      co_return Value{{"error", "Unknown report type: " + reportType}, {"valid_types", typeList()}, {"count", 0}};
    }
    // Declared outside the try so that both handlers can fill it and the error record is built in
    // one place below.
    std::string failure;
    try {
      // Shared with the worker: a cancelled run leaves the getter running,
      // and the reader must outlive it.
      auto reader = std::make_shared<YFinanceData>(symbol);
      Getter getter = getterFor(reportType);
      // The lambda owns a share of the reader and calls the chosen method through its member
      // pointer.
      std::function<Value()> job = [reader, getter] { return ((*reader).*getter)(); };
      Value data = co_await yf::offloadFetch(std::move(job));
      // Worked out before the next statement moves the data away.
      int count = countOf(data);
      co_return Value{{"symbol", symbol}, {"report_type", reportType}, {"data", std::move(data)}, {"count", count}};
    } catch (const boost::system::system_error& e) {
      // Asio reports cancellation with this code. It is rethrown so that a cancelled run ends as
      // cancelled and not as an error record. This handler must come before the std::exception
      // one, which would catch it too.
      if (e.code() == asio::error::operation_aborted) throw;
      failure = e.what();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    corvane::logger::error("Error fetching financial data: {}", failure);
    co_return Value{{"error", failure}, {"symbol", symbol}, {"report_type", reportType}, {"count", 0}};
  }
};

}  // namespace

void load() {
  // Registered once, through the static's single initialisation, under three command words.
  static const auto& cls = command<XeqFinancial>(
      "XeqFinancial", {"financial", "fin", "yf"},
      "Get financial data from Yahoo Finance.\n"
      "\n"
      "    Usage:\n"
      "        financial <symbol> [report_type]\n"
      "\n"
      "    Arguments:\n"
      "        * symbol: Stock symbol\n"
      "        * report_type: Type of report (info, statements, actions, estimates, recommendations, ownership, news)\n"
      "\n"
      "    Returns:\n"
      "        Dictionary with financial data.\n"
      "\n"
      "    Examples:\n"
      "        financial AAPL\n"
      "        financial AAPL info\n"
      "        financial AAPL statements\n"
      "    ");
  (void)cls;
}

}  // namespace stravik::cmds::quotes::financial
