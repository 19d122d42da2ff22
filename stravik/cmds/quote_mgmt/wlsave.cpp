// wlsave: replaces a quote group by the symbols the broker qualifies, or by
// the live quotes when no symbol is given.
#include "corvane/core/log.h"
#include "stravik/cmds/base.h"
#include "stravik/cmds/quote_mgmt/groups.h"

namespace stravik::cmds::quote_mgmt::wlsave {

namespace {

struct XeqQuoteSave : Xeq {
  std::string group;
  std::vector<std::string> symbols;

  std::vector<DArg> argmap() override { return {DArg("group").into(group), DArg("*symbols").into(symbols)}; }

  awaitable<Value> run() override {
    std::vector<std::string> words = symbols;
    if (words.empty()) {
      // As the help promises: no symbols saves the current quotes.
      for (const auto& [key, quote] : state->quoteState) words.push_back(key);
      if (words.empty()) {
        std::string msg = corvane::py::fmt("[{}] No symbols given and no live quotes to save: group unchanged", group);
        corvane::logger::error("{}", msg);
        co_return Value{{"error", msg}};
      }
    }

    Value result = co_await qualifyWords(*state, std::move(words));
    if (result["added"].empty()) {
      // A save of which nothing qualified (a typo, a broker that resolved
      // nothing) keeps the group: emptying it would lose a saved list for
      // no replacement.
      corvane::logger::warning("[{}] None of the symbols qualified: quote group left as it was", group);
      co_return result;
    }
    std::vector<Value> added(result["added"].begin(), result["added"].end());
    cache->set(groupKey(group), corvane::makeSet(added));
    corvane::logger::info("[{}] {}", group, result["added"]);
    co_return result;
  }
};

}  // namespace

void load() {
  static const auto& cls = command<XeqQuoteSave>(
      "XeqQuoteSave", {"wlsave"},
      "Save current quotes to a named group for later restoration.\n"
      "\n"
      "    Usage:\n"
      "        wlsave <group> [symbol...]\n"
      "\n"
      "    Arguments:\n"
      "        * group: Name for the quote group\n"
      "        * symbol: Specific symbols to save (optional, saves all if not specified)\n"
      "\n"
      "    Returns:\n"
      "        Quote group saved. No return value.\n"
      "\n"
      "    Examples:\n"
      "        # Save all current quotes\n"
      "        wlsave mygroup\n"
      "\n"
      "        # Save specific symbols\n"
      "        wlsave mygroup AAPL MSFT\n"
      "    ");
  (void)cls;
}

}  // namespace stravik::cmds::quote_mgmt::wlsave
