// wladd: adds the symbols the broker qualifies to a quote group, creating
// the group when it has none.
#include "corvane/core/log.h"
#include "stravik/cmds/base.h"
#include "stravik/cmds/quote_mgmt/groups.h"

namespace stravik::cmds::quote_mgmt::wladd {

namespace {

struct XeqQuoteAppend : Xeq {
  std::string group;
  std::vector<std::string> symbols;

  std::vector<DArg> argmap() override { return {DArg("group").into(group), DArg("*symbols").into(symbols)}; }

  awaitable<Value> run() override {
    const auto key = groupKey(group);
    auto before = cache->get(key);
    if (!before || !corvane::truthy(*before))
      corvane::logger::warning("[{}] No quote group found. Creating new quote group!", group);

    Value result = co_await qualifyWords(*state, symbols);

    // Other commands, and other consoles or scripts on the data directory,
    // may have changed the group during the qualification: the union is
    // taken with the entry as it stands, read and written back as one step
    // of the cache, so no change made meanwhile is lost.
    std::string refusal;
    cache->transact([&] {
      auto now = cache->get(key);
      std::vector<Value> members;
      if (now && corvane::truthy(*now)) {
        if (!corvane::isSet(*now)) {
          refusal = corvane::py::fmt("[{}] Quote group holds a {}, not a set of symbols: nothing added (wlsave replaces it)",
                                     group, valueKind(*now));
          return;
        }
        for (const auto& m : corvane::members(*now)) members.push_back(m);
      }
      for (const auto& word : result["added"]) members.push_back(word);
      cache->set(key, corvane::makeSet(members));
    });
    if (!refusal.empty()) {
      corvane::logger::error("{}", refusal);
      co_return Value{{"error", refusal}};
    }
    co_return result;
  }
};

}  // namespace

void load() {
  static const auto& cls = command<XeqQuoteAppend>(
      "XeqQuoteAppend", {"wladd"},
      "Add symbols to a quote group.\n"
      "\n"
      "    Usage:\n"
      "        wladd <group> <symbol...>\n"
      "\n"
      "    Arguments:\n"
      "        * group: Quote group name\n"
      "        * symbol: One or more symbols to add to the group\n"
      "\n"
      "    Returns:\n"
      "        Dictionary with keys:\n"
      "            - added: List of successfully added symbols\n"
      "            - failed: List of symbols that failed\n"
      "\n"
      "    Examples:\n"
      "        # Add symbols to a group\n"
      "        wladd mygroup AAPL MSFT\n"
      "\n"
      "        # Create new group and add symbols\n"
      "        wladd newgroup SPY\n"
      "    ");
  (void)cls;
}

}  // namespace stravik::cmds::quote_mgmt::wladd
