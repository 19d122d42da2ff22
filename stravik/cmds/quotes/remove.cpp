// remove / rm: takes quotes out of the live quote table by row (":N"), by
// shell pattern over the quote keys, or by symbol; cancels each one's market
// data first, then refreshes the shared quote state and the start-up
// snapshot.
#include "corvane/core/log.h"
#include "corvane/core/wildcard.h"
#include "stravik/cmds/base.h"
#include "stravik/cmds/quotes/common.h"

#include <algorithm>
#include <charconv>

namespace stravik::cmds::quotes::remove {

namespace {

struct XeqQuotesRemove : Xeq {
  std::vector<std::string> symbols;

  std::vector<DArg> argmap() override { return {DArg("*symbols").into(symbols)}; }

  awaitable<Value> run() override {
    std::vector<std::string> removed;
    // A word typed twice names the same quotes: the second would find them
    // gone and report a failed unsubscribe.
    std::vector<std::string> words;
    for (const auto& word : brimo::expand_symbols(symbols)) {
      std::string sym = upper(word);
      if (std::find(words.begin(), words.end(), sym) == words.end()) words.push_back(std::move(sym));
    }
    for (const auto& sym : words) {
      if (sym.starts_with(":")) {
        auto row = state->quoteResolve(sym);
        if (row && row->second) removeByContract(row->second, removed);
      } else if (corvane::hasWildcard(sym)) {
        std::vector<std::string> keys;
        for (const auto& [key, quote] : state->quoteState) keys.push_back(key);
        for (const auto& key : keys) {
          if (!corvane::wildcardMatch(upper(key), sym)) continue;
          cancel(state->quoteState.at(key).ticker ? state->quoteState.at(key).ticker->contract
                                                  : state->quoteState.at(key).contract);
          state->quoteState.erase(key);
          removed.push_back(key);
          corvane::logger::info("[{}] Removed (glob)", key);
        }
      } else if (state->quoteState.contains(sym)) {
        const auto& quote = state->quoteState.at(sym);
        cancel(quote.ticker ? quote.ticker->contract : quote.contract);
        state->quoteState.erase(sym);
        removed.push_back(sym);
        corvane::logger::info("[{}] Removed", sym);
      } else if (removeById(sym, removed)) {
      } else {
        auto [found, contract] = co_await state->positionalQuoteRepopulate(sym);
        if (contract && *contract) removeByContract(*contract, removed);
      }
    }
    state->complyLiveQuotesSharedState();
    co_await runoplive("wlsnap");
    co_return Value{{"result", {{"removed", removed}, {"failed", Value::array()}}}};
  }

  // A failed cancel is reported and the quote still goes.
  void cancel(const brimo::Contract& c) {
    if (!ib->cancelMktData(c)) corvane::logger::error("Failed to unsubscribe for: {}", brimo::toValue(c));
  }

  // A decimal word that is the contract id of live quotes (how `wlremove`
  // names them) drops those quotes. Id 0 is the broker's "unresolved" and
  // names nothing.
  bool removeById(const std::string& word, std::vector<std::string>& removed) {
    if (word.empty() || word.find_first_not_of("0123456789") != std::string::npos) return false;
    std::int64_t id = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), id);
    if (ec != std::errc() || end != word.data() + word.size() || id == 0) return false;
    std::vector<std::string> keys;
    for (const auto& [key, quote] : state->quoteState)
      if (quote.contract.conId == id) keys.push_back(key);
    // One subscription per contract, however many keys show it.
    if (!keys.empty()) {
      const auto& quote = state->quoteState.at(keys.front());
      cancel(quote.ticker ? quote.ticker->contract : quote.contract);
    }
    for (const auto& key : keys) {
      state->quoteState.erase(key);
      removed.push_back(key);
      corvane::logger::info("[{}] Removed", key);
    }
    return !keys.empty();
  }

  void removeByContract(const brimo::Contract& c, std::vector<std::string>& removed) {
    std::string key = brimo::lookupKey(c, &state->conIdCache);
    // A contract that resolves but holds no live quote has nothing to drop
    // and no market data of a quote to cancel: the word passes in silence.
    if (!state->quoteState.contains(key)) return;
    cancel(c);
    state->quoteState.erase(key);
    removed.push_back(key);
    corvane::logger::info("[{}] Removed: {}", key, brimo::nameForContract(c, &state->conIdCache));
  }
};

}  // namespace

void load() {
  static const auto& cls = command<XeqQuotesRemove>(
      "XeqQuotesRemove", {"remove", "rm"},
      "Remove live quotes.\n"
      "\n"
      "    Usage:\n"
      "        remove WORD [WORD ...]\n"
      "\n"
      "    Arguments:\n"
      "        * WORD: a quote row (:3), a shell pattern over the quote keys (AAPL*, SPXW2?0417*),\n"
      "          or a symbol\n"
      "\n"
      "    Returns:\n"
      "        {\"result\": {\"removed\": the quote keys removed, \"failed\": []}}\n"
      "\n"
      "    Examples:\n"
      "        remove AAPL\n"
      "        rm :1 SPXW*\n"
      "    ");
  (void)cls;
}

}  // namespace stravik::cmds::quotes::remove
