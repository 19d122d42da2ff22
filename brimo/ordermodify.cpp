// State::safeModify: the checked change of an open order.
#include "brimo/state.h"

// GCC 12 reports Asio's coroutine frame allocator as mismatched new/delete
// at -O1 and above; the pair is Asio's own operator new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "corvane/core/log.h"

#include <cmath>

namespace brimo {

namespace {

std::string symbolOf(const Contract& c) { return c.localSymbol.empty() ? c.symbol : c.localSymbol; }

// Why the change is refused, or "" when it is sound.
std::string refusal(const Contract& c, const Order& o, const std::string& field, double value) {
  const bool spread = c.secType == "BAG";
  if (!std::isfinite(value)) return "value is not a finite number";
  if (field == "totalQuantity") return value > 0 ? "" : "quantity must be greater than zero";
  if (field != "lmtPrice" && field != "stop" && field != "auxPrice") return "no such order field";
  if (!spread && value <= 0) return "price must be greater than zero";
  if (field == "lmtPrice" && (o.orderType == "MKT" || o.orderType == "STP"))
    return "a " + o.orderType + " order has no limit price";
  if (field != "lmtPrice" && (o.orderType == "MKT" || o.orderType == "LMT"))
    return "a " + o.orderType + " order has no stop price";
  return "";
}

}  // namespace

corvane::awaitable<std::optional<Order>> State::safeModify(Contract contract, Order order, OrderChanges changes) {
  Order changed = order;
  for (const auto& [field, value] : changes) {
    if (auto why = refusal(contract, order, field, value); !why.empty()) {
      corvane::logger::error("[{}] Order {} not changed: {} ({} = {})", symbolOf(contract), order.orderId, why, field,
                             value);
      co_return std::nullopt;
    }
    if (field == "lmtPrice") changed.lmtPrice = value;
    else if (field == "totalQuantity") changed.totalQuantity = value;
    else changed.auxPrice = value;
  }
  co_return changed;
}

}  // namespace brimo
