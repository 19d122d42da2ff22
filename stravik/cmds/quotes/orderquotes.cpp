// orderquotes: adds live quotes for the instruments of open orders (all of
// them, or those of the given order ids), qualifying the contract ids the
// console does not know yet, then saves the start-up snapshot.
#include "corvane/core/log.h"
#include "corvane/core/pyfmt.h"
#include "stravik/cmds/base.h"

namespace stravik::cmds::quotes::orderquotes {

namespace {

struct XeqQuotesAddFromOrderId : Xeq {
  std::vector<std::int64_t> orderIds;

  std::vector<DArg> argmap() override {
    return {DArg("*orderIds")
                .conv([](const Value& words) {
                  Value ids = Value::array();
                  for (const auto& w : words) {
                    auto id = corvane::py::parseInt(w.get<std::string>());
                    if (!id) throw std::invalid_argument("order ids are whole numbers");
                    ids.push_back(*id);
                  }
                  return ids;
                })
                .into(orderIds)};
  }

  awaitable<Value> run() override {
    auto open = ib->openTrades();
    std::vector<std::shared_ptr<brimo::Trade>> chosen;
    if (orderIds.empty()) {
      chosen = open;
    } else {
      for (auto id : orderIds) {
        auto hit = std::find_if(open.begin(), open.end(), [id](const auto& t) { return t->order.orderId == id; });
        if (hit == open.end()) {
          corvane::logger::error("No order found for id {}", id);
          continue;
        }
        chosen.push_back(*hit);
      }
    }
    if (chosen.empty()) co_return Value();

    for (const auto& trade : chosen) {
      const brimo::Contract& c = trade->contract;
      std::vector<std::int64_t> needed;
      if (!c.comboLegs.empty()) {
        for (const auto& leg : c.comboLegs) needed.push_back(leg.conId);
      } else {
        needed.push_back(c.conId);
      }
      // One at a time: each qualification may bring ids the next one needs.
      for (auto id : needed) {
        if (state->conIdCache.count(id)) continue;
        std::vector<brimo::Contract> one{brimo::ContractById(id)};
        co_await state->qualify(std::move(one));
      }
      state->addQuoteFromContract(c);
    }
    co_await runoplive("wlsnap");
    co_return Value();
  }
};

}  // namespace

void load() {
  static const auto& cls = command<XeqQuotesAddFromOrderId>(
      "XeqQuotesAddFromOrderId", {"orderquotes"},
      "Add live quotes for the instruments of open orders.\n"
      "\n"
      "    Usage:\n"
      "        orderquotes [ORDER_ID ...]\n"
      "\n"
      "    Arguments:\n"
      "        * ORDER_ID: ids of open orders (default: every open order)\n"
      "\n"
      "    Returns:\n"
      "        Nothing; the quotes are added to the live quote table.\n"
      "\n"
      "    Examples:\n"
      "        orderquotes\n"
      "        orderquotes 12 15\n"
      "    ");
  (void)cls;
}

}  // namespace stravik::cmds::quotes::orderquotes
