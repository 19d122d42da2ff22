// wlloadsnap: reloads the live quotes of a client's start-up snapshot (this
// console's own client unless another id is given).
#include "corvane/core/log.h"
#include "corvane/core/pyfmt.h"
#include "stravik/cmds/base.h"
#include "stravik/cmds/quote_mgmt/groups.h"
#include "stravik/cmds/quote_mgmt/snapshot.h"

namespace stravik::cmds::quote_mgmt {

corvane::awaitable<bool> loadSnapshot(brimo::State& state, int clientId) {
  // A look is enough: start-up reads nothing else from the cache.
  auto stored = state.cache().peek(snapshotKey(clientId));
  if (!stored) co_return false;
  co_return co_await restoreSnapshot(state, std::move(*stored));
}

corvane::awaitable<bool> restoreSnapshot(brimo::State& state, Value stored) {
  if (!corvane::truthy(stored)) co_return false;
  // A quote group saved under the same name holds a set, not a record.
  if (!stored.is_object() || !corvane::valueTag(stored).empty()) co_return false;
  // Read in place: the record may hold many contracts. Without the key it
  // holds none.
  const Value none = Value::array();
  const auto found = stored.find("contracts");
  const Value& entries = found == stored.end() ? none : *found;
  if (!entries.is_array()) co_return false;

  std::vector<brimo::Contract> contracts;
  contracts.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::string reason;
    try {
      brimo::Contract c = brimo::contractFromValue(entries[i]);
      if (c) {
        contracts.push_back(std::move(c));
        continue;
      }
      reason = "it names no contract";
    } catch (const std::invalid_argument& e) {
      reason = e.what();
    }
    std::string text = entries[i].dump(-1, ' ', false, Value::error_handler_t::replace);
    if (text.size() > 120) text = text.substr(0, 117) + "...";
    corvane::logger::warning("Skipped snapshot entry {} ({}): {}", i + 1, text, reason);
  }

  for (const auto& c : contracts) {
    // A spread is stored by its legs' ids; qualify the ids this console does
    // not know yet, one at a time, so it comes back under its legs' names
    // and the broker can price it.
    for (const auto& leg : c.comboLegs) {
      if (state.conIdCache.count(leg.conId)) continue;
      std::vector<brimo::Contract> one{brimo::ContractById(leg.conId)};
      co_await state.qualify(std::move(one));
    }
    state.addQuoteFromContract(c);
  }
  corvane::logger::info("Restored {} quotes from snapshot", contracts.size());
  co_return true;
}

namespace wlloadsnap {
namespace {

struct XeqQuoteLoadSnapshot : Xeq {
  int otherClientId = 0;

  std::vector<DArg> argmap() override {
    return {DArg("*otherClientId")
                .conv([this](const Value& words) { return clientIdWord(*state, words); })
                .help("Optional Client ID if loading another client's snapshot")
                .into(otherClientId)};
  }

  awaitable<Value> run() override {
    bool loaded = co_await loadSnapshot(*state, otherClientId);
    co_return Value(loaded);
  }
};

}  // namespace

void load() {
  static const auto& cls = command<XeqQuoteLoadSnapshot>(
      "XeqQuoteLoadSnapshot", {"wlloadsnap"},
      "Load snapshot from another client.\n"
      "\n"
      "    Usage:\n"
      "        wlloadsnap [client_id]\n"
      "\n"
      "    Arguments:\n"
      "        * client_id: Client ID to load snapshot from (optional, defaults to current client)\n"
      "\n"
      "    Returns:\n"
      "        Snapshot loaded. No return value.\n"
      "\n"
      "    Examples:\n"
      "        wlloadsnap\n"
      "        wlloadsnap 2\n"
      "    ");
  (void)cls;
}

}  // namespace wlloadsnap
}  // namespace stravik::cmds::quote_mgmt
