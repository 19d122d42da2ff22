// buy: places one order from an order-request line "SYMBOL QTY ALGO [PRICE]".
// A negative quantity sells. ALGO: MKT and PRTMKT (market), AF and AS
// (adaptive market, fast or slow), LMT and MID (need PRICE, or take the live
// mid), MIDPRICE (worked at the mid, PRICE as a cap). The symbol is a quote key, a ":N" row or any symbol the console can
// resolve.
#include "corvane/core/log.h"
#include "stravik/cmds/base.h"

#include <array>
#include <cmath>
#include <string_view>

namespace stravik::cmds::orders::buy {

namespace {

// A decimal number as Python's float() reads it; hex, inf and nan refused.
double number(const Value& w) {
  auto d = corvane::py::parseFloat(w.get_ref<const std::string&>());
  if (!d || !std::isfinite(*d)) throw std::invalid_argument("not a number");
  return *d;
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

constexpr std::array<std::string_view, 7> kAlgos = {"MKT", "PRTMKT", "AF", "AS", "LMT", "MID", "MIDPRICE"};

struct XeqBuy : Xeq {
  std::string symbol;
  double qty = 0;
  std::string algo = "AF";
  Value price;  // null: no limit given

  std::vector<DArg> argmap() override {
    return {
        DArg("symbol").conv([](const Value& w) { return Value(upper(w.get<std::string>())); }).help("Quote key, :N row or symbol").into(symbol),
        DArg("qty", number)
            .check([](const Value& v) { return v.get<double>() != 0; })
            .help("Quantity in whole units; negative sells")
            .error("Quantity must be a non-zero number")
            .into(qty),
        DArg("algo")
            .conv([](const Value& w) { return Value(upper(w.get<std::string>())); })
            .check([](const Value& v) { return std::find(kAlgos.begin(), kAlgos.end(), v.get<std::string>()) != kAlgos.end(); })
            .def("AF")
            .help("Order algorithm: MKT PRTMKT AF AS LMT MID MIDPRICE")
            .error("Algorithm must be one of MKT PRTMKT AF AS LMT MID MIDPRICE")
            .into(algo),
        DArg("price", number)
            .check([](const Value& v) { return v.get<double>() > 0; })
            .def(Value())
            .help("Limit price")
            .error("Price must be a positive number")
            .into(price),
    };
  }

  awaitable<Value> run() override {
    // Every instrument the console trades (shares, futures, options and
    // their spreads) is ordered in whole units; refused before the symbol
    // is even looked up.
    if (std::trunc(qty) != qty)
      throw Refused("[buy] Quantity must be a whole number of shares or contracts: " + corvane::py::floatRepr(qty));
    auto [key, contract] = co_await state->positionalQuoteRepopulate(symbol);
    if (!contract) {
      corvane::logger::error("[{}] Symbol not found: {}", symbol, symbol);
      co_return Value{{"error", "Symbol not found: " + symbol}};
    }
    brimo::Order order;
    order.action = qty > 0 ? "BUY" : "SELL";
    order.totalQuantity = std::abs(qty);
    if (algo == "MKT" || algo == "PRTMKT") {
      order.orderType = "MKT";
    } else if (algo == "AF" || algo == "AS") {
      order.orderType = "MKT";
      order.algoStrategy = "Adaptive";
      order.algoParams = {{"adaptivePriority", algo == "AF" ? "Urgent" : "Normal"}};
    } else if (algo == "MIDPRICE") {
      // The broker works it at the mid; a PRICE caps it.
      order.orderType = "MIDPRICE";
      if (price.is_number()) order.lmtPrice = price.get<double>();
    } else {
      order.orderType = "LMT";
      double limit = price.is_number() ? price.get<double>() : brimo::kNaN;
      if (std::isnan(limit)) {
        auto q = state->currentQuote(key);
        if (q && std::isfinite(q->first) && std::isfinite(q->second)) limit = (q->first + q->second) / 2.0;
      }
      if (std::isnan(limit)) {
        corvane::logger::error("[{}] No price given and no live quote to price from", key);
        co_return Value{{"error", "No price for limit order: " + key}};
      }
      order.lmtPrice = limit;
    }
    if (price.is_number() && order.orderType == "MKT") {
      order.orderType = "LMT";
      order.lmtPrice = price.get<double>();
    }
    auto trade = ib->placeOrder(*contract, order);
    if (auto refused = brimo::orderError(*trade); !refused.empty()) {
      corvane::logger::error("[{}] Order {} refused by the broker: {}", key, trade->order.orderId, refused);
      co_return Value{{"error", "Order refused by the broker: " + refused}, {"orderId", trade->order.orderId}};
    }
    corvane::logger::info("[{}] Placed {} {} {} ({}) as order {}", key, order.action, order.totalQuantity, key, algo,
                          trade->order.orderId);
    co_return Value{{"orderId", trade->order.orderId}, {"symbol", key},       {"action", order.action},
                    {"qty", order.totalQuantity},      {"algo", algo},        {"orderType", order.orderType},
                    {"status", trade->orderStatus.status}};
  }
};

}  // namespace

void load() {
  static const auto& cls = command<XeqBuy>("XeqBuy", {"buy"}, "Place an order: buy SYMBOL QTY [ALGO] [PRICE]. A negative QTY sells.");
  (void)cls;
}

}  // namespace stravik::cmds::orders::buy
