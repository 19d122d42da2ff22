// wldelete: deletes whole quote groups (a "client-<id>" name deletes that
// client's start-up snapshot).
#include "corvane/core/log.h"
#include "stravik/cmds/base.h"
#include "stravik/cmds/quote_mgmt/groups.h"

#include <set>

namespace stravik::cmds::quote_mgmt::wldelete {

namespace {

struct XeqQuoteGroupDelete : Xeq {
  // Ordered and free of repeats: "wldelete b a b" logs and deletes a, then b.
  std::set<std::string> groups;

  std::vector<DArg> argmap() override {
    return {DArg("*groups")
                .conv([](const Value& words) { return corvane::makeSet(std::vector<Value>(words.begin(), words.end())); })
                .help("quote group names to delete.")
                .into(groups)};
  }

  awaitable<Value> run() override {
    // Only a message: the run goes on, both loops have nothing to do, and the result is the same
    // empty value as after a deletion.
    if (groups.empty()) corvane::logger::error("No groups provided!");
    // Logged before the transaction, so these lines announce what is about to be tried and appear
    // even if the cache then fails.
    for (const auto& name : groups) corvane::logger::info("Deleting quote group: {}", name);
    // One step of the cache: the groups go together or not at all.
    cache->transact([&] {
      // The key takes the name exactly as typed, so "Tech" does not delete "tech".
      for (const auto& name : groups) cache->del(groupKey(name));
    });
    co_return Value();
  }
};

}  // namespace

void load() {
  // Initialised once, so calling load() again does not register the command a second time.
  static const auto& cls = command<XeqQuoteGroupDelete>(
      "XeqQuoteGroupDelete", {"wldelete"},
      "Delete an entire quote group.\n"
      "\n"
      "    Usage:\n"
      "        wldelete <group...>\n"
      "\n"
      "    Arguments:\n"
      "        * group: One or more quote group names to delete\n"
      "\n"
      "    Returns:\n"
      "        Groups deleted. No return value.\n"
      "\n"
      "    Examples:\n"
      "        # Delete single group\n"
      "        wldelete mygroup\n"
      "\n"
      "        # Delete multiple groups\n"
      "        wldelete group1 group2\n"
      "    ");
  (void)cls;
}

}  // namespace stravik::cmds::quote_mgmt::wldelete
