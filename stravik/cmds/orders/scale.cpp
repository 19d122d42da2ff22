// scale: hands one order-language request to the console's scale-in
// automation as a background task ("scale AAPL 100 LMT @ 150.00"). The
// options "ticklow" and "tickhigh" (default 0.25) set the automation's price
// steps.
#include "corvane/core/log.h"
#include "corvane/core/pyfmt.h"
#include "stravik/cmds/base.h"

// GCC 12 reports Asio's coroutine frame allocator as mismatched new/delete
// at -O1 and above; the pair is Asio's own operator new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace stravik::cmds::orders::scale {

namespace {

const char* kHelp = R"(Scale-in order entry with price stepping in tick increments until quantity filled.

Usage:
  scale <order_command>

Arguments:
  * order_command: Order command in Order Lang format (same as buy command)

Returns:
  Nothing. The scale-in runs as a background task named
  "[<contract>] Scale-In Automation"; an error is raised when the request has
  no symbol, a zero quantity or tick options that are not numbers.

Examples:
  # Scale in with market order
  scale AAPL 100 MKT

  # Scale in with limit order
  scale AAPL 100 LMT @ 150.00)";

// A word with both a quote and a blank cannot be wrapped in quotes so that
// the order language reads it back as the same one word.
bool wrappable(const std::string& w) {
  return w.find(' ') == std::string::npos || w.find_first_of("'\"") == std::string::npos;
}

struct XeqScaleOrder : Xeq {
  std::vector<std::string> cmd;
  std::string symbol;

  std::vector<DArg> argmap() override {
    return {DArg("*cmd")
                .check([](const Value& ws) {
                  for (const auto& w : ws)
                    if (!wrappable(w.get<std::string>())) return false;
                  return true;
                })
                .help("Command in Order Lang format for buying or selling or previewing operations")
                .error("An order word cannot hold both a quote and a blank")
                .into(cmd)};
  }

  // The words joined by single blanks, a word holding a blank wrapped in
  // single quotes so that it stays one word.
  std::string orderLine() const {
    std::string line;
    for (std::size_t i = 0; i < cmd.size(); ++i) {
      if (i) line += ' ';
      if (cmd[i].find(' ') != std::string::npos) line += "'" + cmd[i] + "'";
      else line += cmd[i];
    }
    return line;
  }

  awaitable<Value> run() override {
    const std::string line = orderLine();
    brimo::OrderRequest request;
    try {
      request = state->requestlang.parse(line);
    } catch (const brimo::RequestError& e) {
      throw Refused("[scale] Cannot read " + corvane::py::repr(line) + ": " + e.what());
    }
    corvane::logger::info("[{}] Requesting: {}", line, request.text());
    symbol = request.symbol;
    if (symbol.empty()) throw Refused("[scale] The order request has no symbol");
    if (!request.qty || *request.qty == 0) throw Refused("[scale] The order request needs a non-zero quantity");

    auto resolved = co_await state->positionalQuoteRepopulate(symbol);
    // The console gives no symbol back when it finds nothing: name the one asked for.
    if (!resolved.first.empty()) symbol = resolved.first;
    const std::optional<brimo::Contract> contract = resolved.second;
    if (!contract) {
      corvane::logger::error("Contract not found for: {}", symbol);
      co_return Value();
    }
    const std::string name = brimo::nameForContract(*contract, &state->conIdCache);
    Value low = request.option("ticklow", 0.25);
    Value high = request.option("tickhigh", 0.25);
    if (!low.is_number_float()) throw Refused("[scale] ticklow must be a decimal number");
    if (!high.is_number_float()) throw Refused("[scale] tickhigh must be a decimal number");
    auto routine = state->positionActiveLifecycleDoctrine(*contract, request, low.get<double>(), high.get<double>());
    state->task_create("[" + name + "] Scale-In Automation", std::move(routine));
    co_return Value();
  }
};

}  // namespace

void load() {
  static const auto& cls = command<XeqScaleOrder>("XeqScaleOrder", {"scale"}, kHelp);
  (void)cls;
}

}  // namespace stravik::cmds::orders::scale
