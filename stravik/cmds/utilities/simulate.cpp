// simulate: feeds the console's commission handling a made-up report, as if
// the broker had sent it; nothing is sent to the broker or stored here.
#include "stravik/cmds/utilities/simulate.h"

#include "corvane/core/log.h"
#include "corvane/core/markettime.h"
#include "corvane/core/pyfmt.h"
#include "corvane/core/random.h"
#include "corvane/core/shown.h"
#include "stravik/cmds/base.h"

#include <cctype>
#include <stdexcept>

namespace stravik::cmds::utilities::simulate {

namespace {

const char* kHelp = R"text(Simulate events for testing event handlers.

    Usage:
        simulate <category> [params...]

    Arguments:
        * category: the event category to simulate, e.g. 'commission'
        * params: additional parameters as key=value pairs

    Returns:
        Nothing; triggers the event handlers directly.
        False for any other category than 'commission'.

    Examples:
        simulate commission qty=5 price=6.47
        simulate execution
    )text";

// A UTC wall time with microseconds.
corvane::clock::TimePoint utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int micros) {
  // The calendar date becomes a day count first, so the time of day can be added as plain
  // durations; the cast then brings the sum to the clock's own resolution.
  auto day = date::sys_days(date::year(y) / date::month(mo) / date::day(d));
  return std::chrono::time_point_cast<corvane::clock::Duration>(day + std::chrono::hours(h) + std::chrono::minutes(mi) +
                                                                 std::chrono::seconds(s) +
                                                                 std::chrono::microseconds(micros));
}

// Turns a word that is no number into an exception quoting it, so a mistyped quantity or price
// ends the command instead of becoming some default.
double toFloat(const std::string& word) {
  auto v = corvane::py::parseFloat(word);
  if (!v) throw std::invalid_argument("could not convert string to float: " + corvane::shown(word));
  return *v;
}

std::string lower(std::string s) {
  // std::tolower is undefined for negative values, which a plain char above 127 can be, hence the
  // detour through unsigned char.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Turns the typed words into a map, the map into execution values and those into a complete event,
// then calls the console's commission handler with it directly.
struct XeqSimulate : Xeq {
  std::string category;
  std::vector<std::string> params;

  std::vector<DArg> argmap() override {
    // The category is lowercased while it is bound, so "Commission" passes the exact comparison in
    // run; params keep their case.
    return {DArg("category").conv([](const Value& w) { return Value(lower(w.get<std::string>())); }).into(category),
            DArg("*params").into(params)};
  }

  awaitable<Value> run() override {
    const auto map = parameterMap(params);
    // The false returned here is what the common reading in verdict.h counts as not done, while
    // the null value at the end of a simulated commission counts as done.
    if (category != "commission") {
      corvane::logger::warning("simulate: only the category 'commission' is simulated, not {}", corvane::shown(category));
      co_return false;
    }
    // Drawn once per run and handed on as one number, so order, status and execution agree on it.
    const auto orderId = corvane::random::uniformInt(0, 200000);
    // Conversion errors surface here, before the handler is called, so a bad number leaves the
    // console state untouched by this command.
    const auto values = readValues(map);
    // Mean and deviation are equal, so roughly one draw in six falls below zero; handlers can see
    // a negative commission.
    const double commission = corvane::random::normal(1.24, 1.24);
    auto event = commissionEvent(values, orderId, commission);
    state->commissionHandler(event.trade, event.fill, std::nullopt);
    co_return Value();
  }
};

}  // namespace

namespace {

// "qty=5": a key before the first "=", the rest its value.
bool isPairWord(const std::string& word) {
  // Requiring a position above zero rules out an empty key: "=5" is an ordinary word, whereas
  // "qty=" is a pair with an empty value.
  auto eq = word.find('=');
  return eq != std::string::npos && eq > 0;
}

}  // namespace

// Accepts "qty=5" and "qty 5" side by side. The index moves one word at a time, so a word used as
// a value is also tried as a key: "qty 5 price 6" yields qty to 5, 5 to price and price to 6. The
// surplus entry does no harm, as readValues looks up fixed names only.
std::map<std::string, std::string> parameterMap(const std::vector<std::string>& words) {
  std::map<std::string, std::string> out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (isPairWord(words[i])) {
      auto eq = words[i].find('=');
      // Splitting at the first "=" keeps later ones in the value: "a=b=c" stores "b=c" under a.
      out[words[i].substr(0, eq)] = words[i].substr(eq + 1);
    } else if (i + 1 < words.size() && !isPairWord(words[i + 1])) {
      // In "qty 5 price=6" the 5 is followed by a pair and is dropped here, leaving qty and price.
      out[words[i]] = words[i + 1];
    }
  }
  return out;
}

// Starts from the struct's defaults and overwrites just what was given, so "price=7" alone still
// yields quantity 2 and side SLD. Unknown keys are ignored, and side is taken without a check.
ExecutionValues readValues(const std::map<std::string, std::string>& params) {
  ExecutionValues v;
  if (auto it = params.find("qty"); it != params.end()) v.qty = toFloat(it->second);
  if (auto it = params.find("price"); it != params.end()) v.price = toFloat(it->second);
  if (auto it = params.find("side"); it != params.end()) v.side = it->second;
  return v;
}

// Builds everything from constants apart from the three values, the order id and the commission,
// so equal arguments give equal events; the random parts are drawn by the caller.
CommissionEvent commissionEvent(const ExecutionValues& values, std::int64_t orderId, double commission) {
  using namespace brimo;
  CommissionEvent ev;

  Contract a = Option("NVDA", "20240920", 100.0, "P", "SMART", "NVDA");
  a.conId = 650581442;
  a.multiplier = "100";
  a.currency = "USD";
  // The option symbol repeats the contract's fields: root padded to six characters, date as
  // yymmdd, right, then the strike in thousandths over eight digits, 100.0 giving 00100000. Change
  // them together.
  a.localSymbol = "NVDA  240920P00100000";

  Order order;
  order.orderId = orderId;
  order.clientId = 4;
  order.permId = 1139889072;
  order.action = "BUY";
  order.totalQuantity = 5.0;
  order.orderType = "LMT";
  order.lmtPrice = 5.77;
  order.auxPrice = 0.0;
  order.tif = "GTC";
  order.ocaGroup = "1139889071";
  order.ocaType = 3;
  order.parentId = 30741;
  order.displaySize = 2147483647;
  order.rule80A = "0";
  order.openClose = "";
  order.volatilityType = 0;
  order.deltaNeutralOrderType = "None";
  order.referencePriceType = 0;
  order.account = "U";
  order.clearingIntent = "IB";
  order.adjustedOrderType = "None";
  order.cashQty = 0.0;
  order.dontUseAutoPriceForHedge = true;

  OrderStatus status;
  status.orderId = orderId;
  status.status = "SIMULATED";
  status.filled = 0.0;
  // Filled 0 plus remaining 5 matches the order's total quantity of 5.
  status.remaining = 5.0;
  status.avgFillPrice = 0.0;
  status.permId = 1139889072;
  status.parentId = 0;
  status.lastFillPrice = 0.0;
  status.clientId = 4;
  status.whyHeld = "";
  status.mktCapPrice = 0.0;

  ev.trade.contract = a;
  ev.trade.order = order;
  ev.trade.orderStatus = status;
  ev.trade.fills = {};
  ev.trade.log = {TradeLogEntry{utc(2024, 8, 7, 1, 47, 27, 517468), "SIMULATED", "", 0},
                  TradeLogEntry{utc(2024, 8, 7, 4, 16, 13, 396221), "SIMULATED", "", 0}};
  ev.trade.advancedError = "";

  Contract b = Option("SPX", "20240816", 5520.0, "P", "CBOE", "SPXW");
  b.conId = 691069999;
  b.multiplier = "100";
  b.currency = "USD";
  // The root here is the trading class SPXW, not the symbol SPX; strike 5520.0 becomes 05520000.
  b.localSymbol = "SPXW  240816P05520000";

  Execution x;
  x.execId = "0000f711.670b89f9.02.01.01";
  x.time = utc(2024, 8, 16, 10, 8, 56, 0);
  x.acctNumber = "U";
  x.exchange = "CBOE";
  // Side, shares and price are the fields the typed parameters reach; the rest of the execution
  // stays fixed, cumQty and avgPrice included.
  x.side = values.side;
  x.shares = values.qty;
  x.price = values.price;
  x.permId = 1143027176;
  x.clientId = 77;
  x.orderId = orderId;
  x.liquidation = 0;
  x.cumQty = 2.0;
  x.avgPrice = 6.47;
  x.orderRef = "";
  x.evRule = "";
  x.evMultiplier = 0.0;
  x.modelCode = "";
  x.lastLiquidity = 1;
  x.pendingPriceRevision = false;

  CommissionReport report;
  report.execId = "";
  report.commission = commission;
  report.currency = "";
  report.realizedPNL = 0.0;
  report.yield_ = 0.0;
  report.yieldRedemptionDate = 0;

  ev.fill.contract = b;
  ev.fill.execution = x;
  ev.fill.commissionReport = report;
  // Falls within the same second as the execution's own time, which carries no fraction.
  ev.fill.time = utc(2024, 8, 16, 10, 8, 56, 756793);
  return ev;
}

void load() {
  // A static local is initialised once, so calling load again does not repeat the command call.
  static const auto& cls = command<XeqSimulate>("XeqSimulate", {"simulate"}, kHelp);
  (void)cls;
}

}  // namespace stravik::cmds::utilities::simulate
