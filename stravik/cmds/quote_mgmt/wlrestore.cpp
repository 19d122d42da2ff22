// wlrestore: brings a quote group's members back as live quotes (a start-up
// snapshot named as a group brings back its contracts).
#include "corvane/core/log.h"
#include "stravik/cmds/base.h"
#include "stravik/cmds/quote_mgmt/groups.h"
#include "stravik/cmds/quote_mgmt/snapshot.h"

namespace stravik::cmds::quote_mgmt::wlrestore {

namespace {

struct XeqQuoteRestore : Xeq {
  std::string group;

  std::vector<DArg> argmap() override { return {DArg("group").into(group)}; }

  awaitable<Value> run() override {
    auto stored = cache->get(groupKey(group));
    if (!stored || !corvane::truthy(*stored)) {
      corvane::logger::error("No quote group found for name: {}", group);
      co_return Value(false);
    }

    if (isContractRecord(*stored)) {
      // Its members are whole contracts, not symbol words: they go to the
      // live quote table as a snapshot reload does.
      bool loaded = co_await restoreSnapshot(*state, *stored);
      if (!loaded) co_return Value(false);
      co_await runoplive("wlsnap");
      co_return Value(true);
    }
    if (!corvane::isSet(*stored) && !isSymbolList(*stored)) {
      corvane::logger::error("[{}] Not a quote group (it holds a {}): nothing restored", group, valueKind(*stored));
      co_return Value(false);
    }

    std::vector<std::string> repopulate;
    for (const auto& member : memberTexts(*stored, group)) repopulate.push_back(quotedWord(member));
    co_await runoplive("add", joined(repopulate));
    co_return Value(true);
  }
};

}  // namespace

void load() {
  static const auto& cls = command<XeqQuoteRestore>(
      "XeqQuoteRestore", {"wlrestore"},
      "Restore quotes from a saved group.\n"
      "\n"
      "    Usage:\n"
      "        wlrestore <group>\n"
      "\n"
      "    Arguments:\n"
      "        * group: Quote group name to restore\n"
      "\n"
      "    Returns:\n"
      "        True if quotes restored, False otherwise.\n"
      "\n"
      "    Examples:\n"
      "        wlrestore mygroup\n"
      "    ");
  (void)cls;
}

}  // namespace stravik::cmds::quote_mgmt::wlrestore
