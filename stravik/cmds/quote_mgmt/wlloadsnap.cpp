// wlloadsnap: reloads the live quotes of a client's start-up snapshot (this
// console's own client unless another id is given).
#include "corvane/core/log.h"
#include "corvane/core/pyfmt.h"
#include "stravik/cmds/base.h"
#include "stravik/cmds/quote_mgmt/snapshot.h"

#include <limits>

namespace stravik::cmds::quote_mgmt {

bool loadSnapshot(brimo::State& state, int clientId) {
  auto stored = state.cache().get(snapshotKey(clientId));
  if (!stored || !corvane::truthy(*stored)) return false;
  try {
    // A quote group saved under the same name holds a set, not a record.
    if (!stored->is_object() || !corvane::valueTag(*stored).empty()) return false;
    Value contracts = stored->value("contracts", Value::array());
    if (!contracts.is_array()) return false;
    for (const auto& c : contracts) state.addQuoteFromContract(brimo::contractFromValue(c));
    corvane::logger::info("Restored {} quotes from snapshot", contracts.size());
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

namespace wlloadsnap {
namespace {

struct XeqQuoteLoadSnapshot : Xeq {
  int otherClientId = 0;

  std::vector<DArg> argmap() override {
    return {DArg("*otherClientId")
                .conv([this](const Value& words) {
                  if (words.empty()) return Value(state->clientId);
                  auto id = corvane::py::parseInt(words[0].get<std::string>());
                  if (!id || *id < std::numeric_limits<int>::min() || *id > std::numeric_limits<int>::max())
                    throw std::invalid_argument("not a client id");
                  return Value(*id);
                })
                .help("Optional Client ID if loading another client's snapshot")
                .into(otherClientId)};
  }

  awaitable<Value> run() override { co_return Value(loadSnapshot(*state, otherClientId)); }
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
