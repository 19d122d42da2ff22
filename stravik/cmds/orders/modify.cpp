// modify: changes the limit price, stop price or quantity of one open order
// and sends the changed order. With an order id the changes come from the
// words ("modify 123 @ 155.00 - 150.00 200"); without one the trader picks
// one of this console's open orders and types the new values at a prompt.
#include "brimo/ordertext.h"
#include "corvane/core/log.h"
#include "corvane/core/numeric.h"
#include "corvane/core/pyfmt.h"
#include "stravik/cmds/base.h"

// GCC 12 reports Asio's coroutine frame allocator as mismatched new/delete
// at -O1 and above; the pair is Asio's own operator new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace stravik::cmds::orders::modify {

namespace {

using corvane::py::fmt;
using corvane::py::repr;

const char* kHelp = R"(Modify an existing order's price, quantity, or stop level.

Usage:
  modify [order_id] [@ price] [- stop] [quantity]

Arguments:
  * order_id: Order ID to modify (required for non-interactive mode)
  * @ price: New limit price, prefixed with @ (optional)
  * - stop: New stop price, prefixed with - (optional)
  * quantity: New quantity (optional)

Returns:
  With an order id: a record of the change sent ("order_id", "new_order_id",
  "status": "modified"), of the order as it stands when nothing is to change,
  or an "error" record when the order is not open or the change is refused.
  Without one (interactive): nothing; the prompt asks for the order and the
  new values, and a new quantity must be greater than zero.

Examples:
  modify
  modify 123 @ 155.00
  modify 123 @ 155.00 200
  modify 123 - 150.00
  modify 123 - 150.00 200
  modify 123 @ 155.00 - 150.00
  modify 123 @ 155.00 - 150.00 200
  modify 123 200)";

std::string symbolOf(const brimo::Contract& c) { return c.localSymbol.empty() ? c.symbol : c.localSymbol; }

// A number as typed: the value of its digits (the double nearest them), never
// NaN or infinite.
std::optional<double> typedNumber(const std::string& w) {
  auto d = corvane::py::parseFloat(w);
  // NaN and infinity are turned away here because later range tests would not stop them: q <= 0 is
  // false for NaN, and infinity counts as greater than zero.
  if (!d || !std::isfinite(*d)) return std::nullopt;
  return d;
}

// An unset price and a price of 0 both become null, so the record never shows a filler number as a
// real price.
Value priceOrNull(double x) { return brimo::isset(x) && x != 0 ? Value(x) : Value(); }

// The newest log entry takes precedence; orderStatus is read only while the log is empty, when
// back() would be undefined.
std::string lastStatus(const brimo::Trade& t) { return t.log.empty() ? t.orderStatus.status : t.log.back().status; }

// The order id leads the line, as in `cancel`: two orders that read the same
// otherwise are told apart, and the answer names exactly one of them.
std::string choiceTitle(brimo::State& state, const brimo::Trade& t) {
  // This text is also a lookup key: runInteractive finds the chosen order by comparing the
  // prompt's answer with these strings. Dropping the id could make two titles equal, and such an
  // answer is refused.
  return fmt("[{}] {:<4} {:<6} -> {} {} {} lmt:${:<7} aux:${:<7} status:{} events:{}", t.order.orderId, t.order.action,
             t.order.totalQuantity,
             brimo::nameForContract(t.contract, &state.conIdCache), t.order.orderType, t.order.tif,
             corvane::fmtPrice(t.order.lmtPrice), corvane::fmtPrice(t.order.auxPrice), lastStatus(t), t.log.size());
}

// Two paths share this type. With an id, parse_tokens fills the number fields and _run_direct
// turns those above zero into changes; without one, runInteractive builds the changes from prompt
// answers. Both then pass them through safeModify, send the result with placeOrder, and ask
// orderError whether the broker refused it.
struct XeqOrderModify : Xeq {
  std::int64_t order_id = 0;
  // Zero in price, stop or quantity means not given: _run_direct adds a field to the change only
  // when it is greater than zero.
  double price = 0.0;
  double stop = 0.0;
  double quantity = 0.0;
  std::vector<std::string> tokens;

  // The words are kept raw at this stage; parse_tokens interprets them when run() starts.
  std::vector<DArg> argmap() override { return {DArg("*tokens").into(tokens)}; }

  // Reads the words into the four fields; a word that is not a number
  // refuses the line before anything reaches the broker.
  void parse_tokens() {
    // With no words, order_id stays 0, which makes run() go to the prompt.
    if (tokens.empty()) return;
    auto id = corvane::py::parseInt(tokens[0]);
    if (!id) {
      // A whole number past the 64-bit range reads as a number, not an id.
      auto asFloat = corvane::py::parseFloat(tokens[0]);
      // For example, 99999999999999999999 is finite and has none of these characters, so it is
      // reported as too large, while 12.5 and 1e5 are reported as not whole.
      bool whole = asFloat && std::isfinite(*asFloat) && tokens[0].find_first_of(".eEnN") == std::string::npos;
      if (whole) throw Refused("[modify] Order id is too large: " + repr(tokens[0]));
      throw Refused("[modify] Order id must be a whole number: " + repr(tokens[0]));
    }
    order_id = *id;
    auto number = [](const std::string& what, const std::string& w) {
      auto d = typedNumber(w);
      if (!d) throw Refused("[modify] " + what + " must be a number: " + repr(w));
      return *d;
    };
    // In "123 @ 155.00 - 150.00 200", index 1 is "@" and takes 155.00, index 3 is "-" and takes
    // 150.00, and index 5 stands alone and becomes the quantity. A value given twice keeps the
    // last one.
    for (std::size_t i = 1; i < tokens.size(); ++i) {
      const std::string& w = tokens[i];
      if (w == "@" || w == "-") {
        // A marker with nothing after it ends the reading; values read before it are kept.
        if (i + 1 >= tokens.size()) break;
        // Advancing i here keeps the value from being read again as a quantity on the next pass.
        const std::string& v = tokens[++i];
        if (w == "@") price = number("Price", v);
        else stop = number("Stop", v);
      } else {
        quantity = number("Quantity", w);
      }
    }
  }

  awaitable<Value> run() override {
    // Parsing happens outside the try block of _run_direct, so a Refused thrown for a bad word
    // leaves run() instead of being caught there.
    parse_tokens();
    if (order_id > 0) co_return co_await _run_direct();
    co_await runInteractive();
    co_return Value();
  }

  awaitable<Value> _run_direct() {
    std::shared_ptr<brimo::Trade> trade;
    try {
      for (const auto& t : ib->openTrades()) {
        if (t->order.orderId == order_id) {
          // Holding the shared pointer keeps the trade alive across the co_await below, even if
          // the list of open trades changes meanwhile.
          trade = t;
          break;
        }
      }
      if (!trade) {
        corvane::logger::error("Order [{}] not found!", order_id);
        co_return Value{{"error", fmt("Order {} not found", order_id)}};
      }
      brimo::State::OrderChanges update;
      if (price > 0) update.emplace_back("lmtPrice", price);
      if (stop > 0) update.emplace_back("stop", stop);
      if (quantity > 0) update.emplace_back("totalQuantity", quantity);
      // With nothing to change, the current order is described and nothing is sent.
      if (update.empty()) {
        const auto& o = trade->order;
        co_return Value{{"order_id", o.orderId},
                        {"symbol", brimo::nameForContract(trade->contract, &state->conIdCache)},
                        {"action", o.action},
                        {"quantity", o.totalQuantity},
                        {"price", priceOrNull(o.lmtPrice)},
                        {"stop", priceOrNull(o.auxPrice)},
                        {"order_type", o.orderType},
                        {"status", trade->orderStatus.status}};
      }
      // An empty result means the change was not accepted, and placeOrder is then not reached.
      auto changed = co_await state->safeModify(trade->contract, trade->order, std::move(update));
      if (!changed) {
        corvane::logger::error("Failed to modify order [{}]", order_id);
        co_return Value{{"success", false}, {"error", fmt("Failed to modify order {}", order_id)}};
      }
      corvane::logger::info("Submitting order update: {} :: {}", repr(brimo::toValue(trade->contract)),
                            repr(brimo::orderValue(*changed)));
      // The count must be taken before placeOrder, which may add entries. If the same trade comes
      // back with 4 older entries, orderError is given 4, so an old error is not taken for a
      // refusal of this change; a different trade object is checked from 0.
      const std::size_t logged = trade->log.size();
      auto placed = ib->placeOrder(trade->contract, *changed);
      if (auto refused = brimo::orderError(*placed, placed == trade ? logged : 0); !refused.empty()) {
        corvane::logger::error("[{}] Order {} change refused by the broker: {}", symbolOf(trade->contract), order_id, refused);
        co_return Value{{"error", "Order change refused by the broker: " + refused}, {"order_id", order_id}};
      }
      corvane::logger::info("Updated: {}", repr(brimo::tradeValue(*placed)));
      co_return Value{{"order_id", order_id}, {"new_order_id", changed->orderId}, {"status", "modified"}};
    } catch (const std::exception&) {
      if (trade) corvane::logger::exception("[{}] Failed to update?", symbolOf(trade->contract));
    }
    // Reached only after a caught exception, so the caller gets null rather than a record.
    co_return Value();
  }

  awaitable<void> runInteractive() {
    std::vector<std::shared_ptr<brimo::Trade>> offered;
    // Only orders placed under this console's client id are offered, and those whose latest status
    // is Inactive are left out.
    for (const auto& t : ib->openTrades())
      if (t->orderStatus.clientId == state->clientId && lastStatus(*t) != "Inactive") offered.push_back(t);
    // Sorting has to come before the titles are built, because titles[i] must describe offered[i]
    // when the answer is mapped back.
    std::stable_sort(offered.begin(), offered.end(),
                     [](const auto& a, const auto& b) { return brimo::tradeOrderCmp(*a) < brimo::tradeOrderCmp(*b); });
    if (offered.empty()) {
      corvane::logger::info("No open orders of this console to modify");
      co_return;
    }
    std::vector<std::string> titles;
    for (const auto& t : offered) titles.push_back(choiceTitle(*state, *t));
    std::vector<brimo::Question> promptOrder{brimo::CB("Current Order", titles), brimo::Q("New Limit Price"),
                                             brimo::Q("New Stop Price"), brimo::Q("New Quantity")};

    std::shared_ptr<brimo::Trade> chosen;
    bool cancelled = false;
    bool failed = false;
    try {
      auto answers = co_await state->qask(std::move(promptOrder));
      // A missing, non-object or empty answer all count as the trader backing out.
      if (!answers || !answers->is_object() || answers->empty()) {
        corvane::logger::info("User canceled modification request");
        co_return;
      }
      // These keys repeat the prompt texts above and must be changed together with them.
      const std::string pick = answers->at("Current Order").get<std::string>();
      // The answer is a line of the list; its place in the list is the order.
      auto at = std::find(titles.begin(), titles.end(), pick);
      if (at == titles.end()) throw std::invalid_argument("the answer names no offered order: " + repr(pick));
      // An ambiguous title is refused instead of silently changing the first match.
      if (std::find(std::next(at), titles.end(), pick) != titles.end())
        throw std::invalid_argument("the answer names more than one offered order: " + repr(pick));
      chosen = offered[static_cast<std::size_t>(at - titles.begin())];
      const std::string lmt = answers->at("New Limit Price").get<std::string>();
      const std::string stp = answers->at("New Stop Price").get<std::string>();
      const std::string qty = answers->at("New Quantity").get<std::string>();
      // All three left blank means no change, so nothing is sent.
      if (lmt.empty() && stp.empty() && qty.empty()) co_return;
      auto number = [](const std::string& w) {
        auto d = typedNumber(w);
        if (!d) throw std::invalid_argument("not a number: " + repr(w));
        return *d;
      };
      brimo::State::OrderChanges update;
      // A blank leaves the field out of the change, but a typed 0 is passed to safeModify, unlike
      // on the direct path, where 0 means not given.
      if (!lmt.empty()) update.emplace_back("lmtPrice", number(lmt));
      if (!stp.empty()) update.emplace_back("stop", number(stp));
      if (!qty.empty()) {
        double q = number(qty);
        // A quantity such as 0 or -5 abandons the whole request, including any new prices typed
        // with it.
        if (q <= 0) {
          corvane::logger::error("[{}] New quantity must be greater than zero: {}", symbolOf(chosen->contract), qty);
          co_return;
        }
        update.emplace_back("totalQuantity", q);
      }
      // A copy keeps the contract the same before and after the co_await, for both the order and
      // the log lines.
      const brimo::Contract contract = chosen->contract;
      auto changed = co_await state->safeModify(contract, chosen->order, std::move(update));
      // The throw hands a refusal to the handler below, which logs it under the order's symbol.
      if (!changed) throw std::runtime_error("the change was refused");
      corvane::logger::info("Submitting order update: {} :: {}", repr(brimo::toValue(contract)),
                            repr(brimo::orderValue(*changed)));
      const std::size_t logged = chosen->log.size();
      auto placed = ib->placeOrder(contract, *changed);
      if (auto refused = brimo::orderError(*placed, placed == chosen ? logged : 0); !refused.empty()) {
        corvane::logger::error("[{}] Order {} change refused by the broker: {}", symbolOf(contract), chosen->order.orderId, refused);
        co_return;
      }
      chosen = placed;
      corvane::logger::info("Updated: {}", repr(brimo::tradeValue(*chosen)));
    } catch (const boost::system::system_error& e) {
      // This handler must precede the std::exception one, which would also match a system_error
      // and turn a cancellation into a failure.
      if (e.code() == asio::error::operation_aborted) cancelled = true;
      else failed = true;
      if (chosen && failed) corvane::logger::exception("[{}] Failed to update?", symbolOf(chosen->contract));
    } catch (const std::exception&) {
      failed = true;
      if (chosen) corvane::logger::exception("[{}] Failed to update?", symbolOf(chosen->contract));
    }
    // A cancellation is only logged, not rethrown, so run() still finishes with null; before an
    // order is chosen there is no symbol to name and no warning.
    if (cancelled && chosen) corvane::logger::warning("[{}] Canceled update!", symbolOf(chosen->contract));
  }
};

}  // namespace

void load() {
  // The static local makes registration happen once, however often load() is called.
  static const auto& cls = command<XeqOrderModify>("XeqOrderModify", {"modify"}, kHelp);
  (void)cls;
}

}  // namespace stravik::cmds::orders::modify
