/*
 * Converts broker orders and trades into tagged value objects for printing. A trade nests its
 * contract, its order through orderValue, its status and its log entries, each under its own type
 * name, so a printer can show the whole tree.
 */
#include "brimo/ordertext.h"

#include "corvane/core/pyfmt.h"

#include <chrono>
#include <cmath>

namespace brimo {

namespace {
// Only NaN becomes the null value; zero and negative prices are real prices and pass through
// unchanged.
Value price(double x) { return std::isnan(x) ? Value() : Value(x); }
}  // namespace

Value orderValue(const Order& o) {
  Value params = Value::array();
  // Each algo parameter gets its own tag, so the list prints as objects and not as plain pairs.
  for (const auto& p : o.algoParams) params.push_back(corvane::makeObject("TagValue", Value{{"tag", p.tag}, {"value", p.value}}));
  Value f = Value::object();
  f["orderId"] = o.orderId;
  f["clientId"] = o.clientId;
  f["permId"] = o.permId;
  f["parentId"] = o.parentId;
  f["action"] = o.action;
  f["orderType"] = o.orderType;
  f["totalQuantity"] = o.totalQuantity;
  f["lmtPrice"] = price(o.lmtPrice);
  f["auxPrice"] = price(o.auxPrice);
  f["tif"] = o.tif;
  f["outsideRth"] = o.outsideRth;
  f["algoStrategy"] = o.algoStrategy;
  f["algoParams"] = std::move(params);
  return corvane::makeObject("Order", std::move(f));
}

Value tradeValue(const Trade& t) {
  Value s = Value::object();
  s["orderId"] = t.orderStatus.orderId;
  s["clientId"] = t.orderStatus.clientId;
  s["parentId"] = t.orderStatus.parentId;
  s["status"] = t.orderStatus.status;
  s["filled"] = t.orderStatus.filled;
  s["remaining"] = t.orderStatus.remaining;
  s["avgFillPrice"] = t.orderStatus.avgFillPrice;
  Value log = Value::array();
  for (const auto& e : t.log) {
    // Log times become seconds since the clock's epoch as a double, which keeps the fraction: 1500
    // milliseconds gives 1.5.
    auto secs = std::chrono::duration_cast<std::chrono::duration<double>>(e.time.time_since_epoch()).count();
    log.push_back(corvane::makeObject(
        "TradeLogEntry", Value{{"time", secs}, {"status", e.status}, {"message", e.message}, {"errorCode", e.errorCode}}));
  }
  Value f = Value::object();
  f["contract"] = toValue(t.contract);
  f["order"] = orderValue(t.order);
  f["orderStatus"] = corvane::makeObject("OrderStatus", std::move(s));
  f["log"] = std::move(log);
  return corvane::makeObject("Trade", std::move(f));
}

}  // namespace brimo
