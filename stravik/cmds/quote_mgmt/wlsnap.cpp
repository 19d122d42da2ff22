// wlsnap: saves the live quote table as this client's start-up snapshot.
#include "stravik/cmds/base.h"
#include "stravik/cmds/quote_mgmt/snapshot.h"

#include <algorithm>
#include <set>

namespace stravik::cmds::quote_mgmt {

// Shares the "quotes" kind with saved groups, so client 2's snapshot is also listed as the group
// client-2. loadSnapshot builds its key here too, which keeps saving and loading in step.
brimo::CacheKey snapshotKey(int clientId) { return {"quotes", "client-" + std::to_string(clientId)}; }

std::vector<brimo::Contract> snapshotContracts(brimo::State& state) {
  std::vector<brimo::Contract> kept;
  std::set<std::int64_t> seen;
  for (const auto& [key, quote] : state.quoteState) {
    const brimo::Contract& c = quote.contract;
    if (c.conId != 0) {
      // A contract quoted under two keys is saved once: the second insert of its id fails, and the
      // first entry in table order stays.
      if (!seen.insert(c.conId).second) continue;
    } else if (std::find(kept.begin(), kept.end(), c) != kept.end()) {
      // Spreads carry no id of their own: tell them apart by their legs.
      continue;
    }
    kept.push_back(c);
  }
  return kept;
}

// Replaces the previous snapshot whole; an empty quote table stores an empty list. A cache failure
// is not caught here, and add turns it into a warning.
void saveSnapshot(brimo::State& state) {
  Value contracts = Value::array();
  for (const auto& c : snapshotContracts(state)) contracts.push_back(brimo::toValue(c));
  state.cache().set(snapshotKey(state.clientId), Value{{"contracts", std::move(contracts)}});
}

namespace wlsnap {
namespace {

struct XeqQuoteSaveClientSnapshot : Xeq {
  std::vector<DArg> argmap() override { return {}; }
  awaitable<Value> run() override {
    saveSnapshot(*state);
    co_return Value();
  }
};

}  // namespace

void load() {
  // The word wlsnap is also how add, align and wlrestore run this command, so renaming it breaks
  // them.
  static const auto& cls = command<XeqQuoteSaveClientSnapshot>(
      "XeqQuoteSaveClientSnapshot", {"wlsnap"},
      "Save current live quote state to auto-reload on next startup.\n"
      "\n"
      "    Usage:\n"
      "        wlsnap\n"
      "\n"
      "    Returns:\n"
      "        Quote state saved. No return value.\n"
      "\n"
      "    Examples:\n"
      "        wlsnap\n"
      "    ");
  (void)cls;
}

}  // namespace wlsnap
}  // namespace stravik::cmds::quote_mgmt
