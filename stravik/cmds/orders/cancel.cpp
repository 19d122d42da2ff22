// cancel: cancels this console's open orders by order id, by a wildcard
// pattern over the local symbols, by a quote row ":N", or, with no words, by
// a checkbox prompt. "safe" keeps child orders (those with a parent id) out:
// alone it cancels every parent order of this console.
#include "brimo/ordertext.h"
#include "corvane/core/log.h"
#include "corvane/core/pyfmt.h"
#include "corvane/core/wildcard.h"
#include "stravik/cmds/base.h"

// GCC 12 reports Asio's coroutine frame allocator as mismatched new/delete
// at -O1 and above; the pair is Asio's own operator new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>

namespace stravik::cmds::orders::cancel {

namespace {

using corvane::py::fmt;

const char* kHelp = R"(Cancel waiting orders via order IDs or interactive prompt.

Usage:
  cancel [order_id... | glob_pattern... | safe]
  cancel :N  (cancel order by quote row number)

Arguments:
  * order_id: Specific order ID to cancel (optional)
  * glob_pattern: Glob pattern to match symbol names (e.g., "AAPL*")
  * safe: Only cancel parent orders, not attached child orders
  * :N: Cancel order by quote row number N

Returns:
  Nothing. Orders are cancelled directly through the broker's API; only
  orders of this console's client id are touched.

Examples:
  # Cancel a specific order
  cancel 123

  # Cancel all orders for AAPL
  cancel AAPL*

  # Cancel all parent orders (safe mode)
  cancel safe

  # Interactive cancel
  cancel)";

const char* kSafe = "safe";

bool allDigits(const std::string& w) {
  return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The typed words as a set in typed order: all-digit words as order ids
// (so "0123" and "123" are one member), every other word as typed.
Value orderWords(const Value& words) {
  std::vector<Value> members;
  for (const auto& w : words) {
    const auto& s = w.get_ref<const std::string&>();
    Value m;
    if (allDigits(s)) {
      auto id = corvane::py::parseInt(s);
      if (!id) throw std::invalid_argument("order id out of range");
      m = *id;
    } else {
      m = s;
    }
    if (std::none_of(members.begin(), members.end(), [&](const Value& x) { return x == m; })) members.push_back(m);
  }
  return corvane::makeSet(members);
}

std::string lastStatus(const brimo::Trade& t) { return t.log.empty() ? t.orderStatus.status : t.log.back().status; }

// The same instrument: one contract id, or a spread of the same legs.
bool sameInstrument(const brimo::Contract& a, const brimo::Contract& b) {
  if (a.secType == "BAG" || b.secType == "BAG") return a.secType == b.secType && a.comboLegs == b.comboLegs;
  return a.conId != 0 && a.conId == b.conId;
}

std::string noBlanks(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
  return s;
}

struct XeqOrderCancel : Xeq {
  Value orderids = corvane::makeSet({});

  std::vector<DArg> argmap() override {
    return {DArg("*orderids", orderWords)
                .error("Order IDs can be order id integers or glob strings for symbols to cancel.")
                .into(orderids)};
  }

  std::string choiceTitle(const brimo::Trade& t) const {
    const auto& o = t.order;
    int d = state->decimals(t.contract);
    if (d <= 0) d = 4;
    double value = o.totalQuantity * o.lmtPrice * state->multiplier(t.contract);
    return fmt("[{}] {} {} {:>5} ({} * ${:.2f}) == ${:,.{}f} status:{} events:{}", o.orderId, o.action,
               brimo::nameForContract(t.contract, &state->conIdCache), o.orderType, o.totalQuantity, o.lmtPrice, value,
               d, lastStatus(t), t.log.size());
  }

  awaitable<Value> run() override {
    std::vector<Value> members = corvane::members(orderids).get<std::vector<Value>>();
    const bool safe = std::any_of(members.begin(), members.end(), [](const Value& m) { return m == kSafe; });
    members.erase(std::remove(members.begin(), members.end(), Value(kSafe)), members.end());

    std::vector<brimo::Order> chosen;
    if (safe && members.empty()) {
      for (const auto& t : ib->openTrades())
        if (t->orderStatus.clientId == state->clientId && t->order.parentId == 0) chosen.push_back(t->order);
    } else if (!members.empty()) {
      for (const auto& m : members) matchMember(m, safe, chosen);
    } else {
      auto picked = co_await prompt();
      if (!picked) co_return Value();
      chosen = std::move(*picked);
    }

    if (chosen.empty()) {
      corvane::logger::error("[{}] No match for orders cancel!", corvane::py::str(orderids));
      co_return Value();
    }
    for (std::size_t i = 0; i < chosen.size(); ++i) {
      corvane::logger::info("[{} of {}] Matched order to cancel: {}", i + 1, chosen.size(),
                            corvane::py::repr(brimo::orderValue(chosen[i])));
      ib->cancelOrder(chosen[i]);
    }
    co_return Value();
  }

  void matchMember(const Value& member, bool safe, std::vector<brimo::Order>& chosen) {
    std::optional<std::string> pattern;
    if (member.is_string()) pattern = member.get<std::string>();
    bool resolved = false;
    std::optional<brimo::Contract> rowContract;
    for (const auto& t : ib->openTrades()) {
      if (t->orderStatus.clientId != state->clientId) continue;
      const bool child = t->order.parentId != 0;
      if (safe && child) continue;
      if (!pattern) {
        if (t->order.orderId == member.get<std::int64_t>()) chosen.push_back(t->order);
        continue;
      }
      if (!resolved && pattern->size() > 1 && (*pattern)[0] == ':') {
        resolved = true;
        auto row = state->quoteResolve(*pattern);
        if (!row) {
          corvane::logger::warning("[{}] No live quote at that row", *pattern);
          return;
        }
        pattern = row->first;
        rowContract = row->second;
      }
      // A row names its instrument: a spread's key is its legs, not the
      // local symbol an order carries, so rows also match by contract.
      const bool sameAsRow = rowContract && sameInstrument(t->contract, *rowContract);
      if (!sameAsRow && !corvane::wildcardMatch(noBlanks(t->contract.localSymbol), *pattern)) continue;
      if (child && lastStatus(*t) == "PreSubmitted") continue;
      chosen.push_back(t->order);
    }
  }

  // The marked orders, or nullopt when the trader abandoned the prompt.
  awaitable<std::optional<std::vector<brimo::Order>>> prompt() {
    std::vector<std::shared_ptr<brimo::Trade>> offered;
    for (const auto& t : ib->openTrades())
      if (t->orderStatus.clientId == state->clientId && lastStatus(*t) != "Inactive") offered.push_back(t);
    std::stable_sort(offered.begin(), offered.end(),
                     [](const auto& a, const auto& b) { return brimo::tradeOrderCmp(*a) < brimo::tradeOrderCmp(*b); });
    std::vector<brimo::Order> out;
    if (offered.empty()) co_return out;
    std::vector<std::string> titles;
    for (const auto& t : offered) titles.push_back(choiceTitle(*t));
    std::vector<brimo::Question> questions{brimo::CB("Orders to Cancel", titles, true)};
    auto answers = co_await state->qask(std::move(questions));
    if (!answers || !answers->is_object() || answers->empty()) {
      corvane::logger::info("Cancel canceled by user cancelling");
      co_return std::nullopt;
    }
    auto it = answers->find("Orders to Cancel");
    if (it == answers->end()) co_return out;
    for (const auto& pick : *it) {
      auto at = std::find(titles.begin(), titles.end(), pick.get<std::string>());
      if (at == titles.end()) throw std::invalid_argument("the answer names no offered order: " + pick.dump());
      out.push_back(offered[static_cast<std::size_t>(at - titles.begin())]->order);
    }
    co_return out;
  }
};

}  // namespace

void load() {
  static const auto& cls = command<XeqOrderCancel>("XeqOrderCancel", {"cancel"}, kHelp);
  (void)cls;
}

}  // namespace stravik::cmds::orders::cancel
