// add: starts live quotes for the typed symbols and reports which of them
// got one; saves the start-up snapshot whenever the console answered.
#include "corvane/core/log.h"
#include "stravik/cmds/base.h"
#include "stravik/cmds/quotes/common.h"

#include <set>
#include <system_error>

namespace stravik::cmds::quotes::add {

namespace {

struct XeqQuotesAdd : Xeq {
  std::vector<std::string> symbols;

  std::vector<DArg> argmap() override {
    return {DArg("*symbols")
                .conv([](const Value& words) { return Value(brimo::expand_symbols(words.get<std::vector<std::string>>())); })
                .into(symbols)};
  }

  awaitable<Value> run() override {
    std::vector<brimo::Contract> got = co_await state->addQuotes(symbols);

    Value added = Value::array();
    std::set<std::string> matched;
    for (const auto& c : got) {
      if (!c) continue;
      std::string name = brimo::nameForContract(c, &state->conIdCache);
      added.push_back(name);
      matched.insert(upper(name.substr(0, name.find_first_of(" \t\r\n\f\v"))));
    }

    // Requested words in typed order, each once. The console answers one
    // entry per word, so a word whose own entry is a contract got its quote
    // even when the name differs from the word (SPX is "I:SPX", /ES is
    // "/ESH6", a spread is named by its legs).
    const bool paired = got.size() == symbols.size();
    Value failed = Value::array();
    std::set<std::string> listed;
    for (std::size_t i = 0; i < symbols.size(); ++i) {
      std::string want = upper(symbols[i]);
      bool ok = matched.count(want) || (paired && static_cast<bool>(got[i]));
      if (!ok && listed.insert(want).second) failed.push_back(want);
    }

    if (!got.empty()) {
      // The quotes stand whatever happens to the snapshot: a snapshot the
      // cache would not take (another process holding the data directory,
      // a full disk) is said as such, not as a failure of the line.
      try {
        co_await runoplive("wlsnap");
      } catch (const std::system_error&) {
        throw;  // a cancellation
      } catch (const std::exception& e) {
        std::string names;
        for (const auto& n : added) names += (names.empty() ? "" : ", ") + n.get<std::string>();
        corvane::logger::warning("[add] {} added; the start-up snapshot could not be saved: {}", names, e.what());
      }
    }
    co_return Value{{"added", std::move(added)}, {"failed", std::move(failed)}};
  }
};

}  // namespace

void load() {
  static const auto& cls = command<XeqQuotesAdd>(
      "XeqQuotesAdd", {"add"},
      "Add live quotes.\n"
      "\n"
      "    Usage:\n"
      "        add SYMBOL [SYMBOL ...]\n"
      "\n"
      "    Arguments:\n"
      "        * SYMBOL: a stock (AAPL), an index (I:SPX or SPX), a future (/ES), an OCC option\n"
      "          symbol, or a spread in double quotes (\"buy 1 A sell 1 B\"); commas separate too\n"
      "\n"
      "    Returns:\n"
      "        {\"added\": names of the quotes added, \"failed\": symbols that got no quote}\n"
      "\n"
      "    Examples:\n"
      "        add AAPL MSFT NVDA\n"
      "        add SPY,QQQ\n"
      "    ");
  (void)cls;
}

}  // namespace stravik::cmds::quotes::add
