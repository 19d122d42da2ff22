#pragma once
// Text forms of broker orders and trades for log lines: tagged broker
// objects (corvane/core/value.h), so `corvane::py::repr` prints them the
// Python way, "Order(orderId=5, action='BUY', ...)". Prices the broker holds
// as unset (NaN) show as None.
#include "brimo/broker.h"

namespace brimo {

Value orderValue(const Order& o);
// The trade with its contract, order, status and event log.
Value tradeValue(const Trade& t);

}  // namespace brimo
