// The simulated broker's fundamental reports: a stand-in document, enough
// for a command to fetch, count and hand back.
#include "brimo/simbroker.h"

#include <algorithm>
#include <stdexcept>

namespace brimo {

namespace {

// The complete set a request may name; the match is exact, case included.
const char* const kReportTypes[] = {"ReportsFinSummary",    "ReportsOwnership", "ReportSnapshot",
                                    "ReportsFinStatements", "RESC",             "CalendarReport"};

// Makes text fit for a quoted XML attribute. Each character is read once from the input, so an
// ampersand added by an entity is not escaped again: A&B gives A&amp;B.
std::string xmlEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

corvane::awaitable<std::optional<std::string>> SimBroker::reqFundamentalDataAsync(Contract contract,
                                                                                   std::string reportType) {
  if (std::find(std::begin(kReportTypes), std::end(kReportTypes), reportType) == std::end(kReportTypes))
    throw std::invalid_argument("fundamental report type not offered: " + reportType);
  // Only the symbol needs escaping: the id is a number, and reportType has just matched an entry
  // of kReportTypes, none of which holds a reserved XML character.
  co_return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SimulatedFundamentals symbol=\"" +
      xmlEscaped(contract.symbol) + "\" conId=\"" + std::to_string(contract.conId) + "\" reportType=\"" +
      reportType + "\"/>\n";
}

}  // namespace brimo
