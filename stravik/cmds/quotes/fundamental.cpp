// Command: fundamental
//
// Category: Live Market Quotes
#include "stravik/cmds/quotes/fundamental.h"

#include "brimo/contract.h"
#include "brimo/helpers.h"
#include "corvane/core/log.h"
#include "corvane/core/pyfmt.h"
#include "stravik/cmds/base.h"

#include <algorithm>

namespace stravik::cmds::quotes::fundamental {

// The names are passed on to the broker exactly as spelled here, and the check in fetchReport
// compares against them letter for letter.
const std::vector<std::string>& VALID_REPORT_TYPES() {
  static const std::vector<std::string> v = {"ReportsFinSummary",    "ReportsOwnership", "ReportSnapshot",
                                                       "ReportsFinStatements", "RESC",             "CalendarReport"};
  return v;
}

namespace {

// Gives the names as a Value for the log line and for the "valid_types" field of the error record.
Value typeList() {
  Value list = Value::array();
  for (const auto& t : VALID_REPORT_TYPES()) list.push_back(t);
  return list;
}

// Characters, not bytes: the log reports the report's length as text.
std::size_t codePoints(const std::string& text) {
  // In UTF-8 each byte after the first of a character has the top bits 10, so counting the other
  // bytes counts characters: "é" is the two bytes C3 A9 and counts as 1.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// A thin shell around fetchReport, which does the work and needs only the two words, a way to
// qualify contracts and the broker.
struct XeqFundamental : Xeq {
  std::string symbol;
  // The router leaves an untyped optional word's field as it is, so the
  // field carries the declaration's default itself.
  std::string report_type = "ReportSnapshot";

  std::vector<DArg> argmap() override {
    std::string types;
    // Joins the names with slashes, none before the first, so the help text stays in step with the
    // list.
    for (const auto& t : VALID_REPORT_TYPES()) types += (types.empty() ? "" : "/") + t;
    return {DArg("symbol").help("Stock symbol to fetch fundamental data for").into(symbol),
            DArg("report_type?").def("ReportSnapshot").help("Report type (" + types + ")").into(report_type)};
  }

  awaitable<Value> run() override {
    // Wraps the state's qualify call in a callable, so fetchReport does not depend on the
    // command's state itself. The lambda holds its own copy of the state handle.
    Qualify qualify = [st = state](std::vector<brimo::Contract> contracts) { return st->qualify(std::move(contracts)); };
    Value out = co_await fetchReport(symbol, report_type, std::move(qualify), *ib);
    co_return out;
  }
};

}  // namespace

// The words and the callable are taken by value because a coroutine outlives its call expression:
// the copies live in its frame across each wait. The broker is only referenced and must outlive
// the request.
awaitable<Value> fetchReport(std::string symbol, std::string report_type, Qualify qualify, brimo::Broker& ib) {
  if (symbol.empty()) {
    corvane::logger::error("No symbol provided");
    co_return Value{{"error", "No symbol provided"}, {"count", 0}};
  }
  // Both words are checked before anything is sent, so a mistyped report type costs no request.
  // The match is exact in letter case.
  if (std::find(VALID_REPORT_TYPES().begin(), VALID_REPORT_TYPES().end(), report_type) == VALID_REPORT_TYPES().end()) {
    corvane::logger::error("Invalid report type: {}. Valid types: {}", report_type, typeList());
    co_return Value{{"error", "Invalid report type: " + report_type}, {"valid_types", typeList()}, {"count", 0}};
  }
  // One contract goes in, so only the first element of the answer is looked at below.
  std::vector<brimo::Contract> wanted{brimo::contractForName(symbol)};
  auto qualified = co_await qualify(std::move(wanted));
  // The answer may be empty or hold an empty element. The size is tested first because the index
  // needs an element to exist.
  if (qualified.empty() || !qualified[0]) {
    corvane::logger::error("Could not qualify contract for symbol: {}", symbol);
    co_return Value{{"error", "Could not qualify contract for " + symbol}, {"count", 0}};
  }
  brimo::Contract contract = *qualified[0];
  // Zero is the value of an unset conId. Without an id the request is not made.
  if (contract.conId == 0) {
    corvane::logger::error("Contract has no conId: {}", corvane::py::repr(brimo::toValue(contract)));
    co_return Value{{"error", "Contract has no conId"}, {"count", 0}};
  }
  corvane::logger::info("[{}] Requesting fundamental data: {}", symbol, report_type);
  std::string failure;
  // Covers only the report request. An exception from the qualify step above goes straight to the
  // caller.
  try {
    // The result is optional: an answer without a report is not a failure. It is logged with
    // length 0 and returned with null data and a count of 1.
    std::optional<std::string> report = co_await ib.reqFundamentalDataAsync(contract, report_type);
    corvane::logger::info("[{}] Received {} bytes of fundamental data", symbol, report ? codePoints(*report) : 0);
    Value data = report ? Value(*report) : Value();
    co_return Value{{"symbol", symbol}, {"report_type", report_type}, {"data", std::move(data)}, {"count", 1}};
  } catch (const boost::system::system_error& e) {
    // Cancellation, which Asio signals with this code, must reach the caller, so it is passed on.
    // Other system errors become an error record like any other exception.
    if (e.code() == asio::error::operation_aborted) throw;
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Reached only when a handler above stored a message, because the success path has already
  // returned.
  corvane::logger::error("Error fetching fundamental data: {}", failure);
  co_return Value{{"error", failure}, {"symbol", symbol}, {"report_type", report_type}, {"count", 0}};
}

void load() {
  // Initialising a local static happens once, so load() may be called repeatedly. The class
  // answers to both "fundamental" and "fund".
  static const auto& cls = command<XeqFundamental>(
      "XeqFundamental", {"fundamental", "fund"},
      "Fetch fundamental data for a stock from IBKR.\n"
      "\n"
      "    Usage:\n"
      "        fundamental <symbol> [report_type]\n"
      "\n"
      "    Arguments:\n"
      "        * symbol: Stock symbol to fetch fundamental data for\n"
      "        * report_type: Type of fundamental report (default: ReportSnapshot)\n"
      "\n"
      "    Report Types:\n"
      "        - ReportsFinSummary: Financial summary\n"
      "        - ReportsOwnership: Company's ownership structure\n"
      "        - ReportSnapshot: Company's financial overview\n"
      "        - ReportsFinStatements: Financial statements\n"
      "        - RESC: Analyst estimates\n"
      "        - CalendarReport: Company's calendar\n"
      "\n"
      "    Returns:\n"
      "        Dictionary with keys:\n"
      "            - symbol: The symbol requested\n"
      "            - report_type: The type of report fetched\n"
      "            - data: XML fundamental data (raw)\n"
      "            - count: Number of contracts processed (1)\n"
      "\n"
      "    Examples:\n"
      "        # Get fundamental overview for AAPL\n"
      "        fundamental AAPL\n"
      "\n"
      "        # Get financial summary\n"
      "        fundamental AAPL ReportsFinSummary\n"
      "\n"
      "        # Get analyst estimates\n"
      "        fundamental AAPL RESC\n"
      "    ");
  (void)cls;
}

}  // namespace stravik::cmds::quotes::fundamental
