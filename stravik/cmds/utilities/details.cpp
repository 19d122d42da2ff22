// details: the broker's contract details of symbols, with the exchanges
// grouped by price-increment rule. One contract's failed fetch costs that
// contract's entry, never the run.
#include "brimo/details.h"
#include "corvane/core/async.h"
#include "corvane/core/log.h"
#include "corvane/core/pprint.h"
#include "corvane/core/pyfmt.h"
#include "stravik/cmds/base.h"
#include "stravik/cmds/verdict.h"

#include <algorithm>
#include <limits>
#include <map>
#include <stdexcept>

// GCC 12 reports Asio's coroutine frame allocator as mismatched new/delete
// at -O1 and above; the pair is Asio's own operator new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace stravik::cmds::utilities::details {

namespace {

// Turns symbols into contracts, qualifies the usable ones in one batch, then fetches details and
// price-increment rules for one contract after another. Each fetch fills a Fetched value, which
// feeds both the returned entry and the log lines. A failed step becomes an error entry in the
// same result list, and the registered notDone check later reads those entries to decide whether
// the command did all it was asked. Entries for unusable words come before those of the qualified
// contracts.
const char* kHelp = R"text(Show the IBKR contract market details for a symbol.

    Usage:
        details <symbol> [symbol ...]

    Arguments:
        * symbols: one or more symbols (or :N quote rows) to check for
          contract details

    Returns:
        A record with "details" (one entry per contract: its ids, exchanges,
        market rule ids, trading sessions, the exchanges grouped by price
        increment rule and the futures table entries; or an "error" entry for
        a symbol or contract without details) and "count" (the number of
        entries).

    Examples:
        details AAPL
        details AAPL MSFT NVDA
        details /ES /NQ
    )text";

// Empty pieces are kept, so "A,,B" gives three and an empty text gives one. That preserves
// positions, which fetch() relies on to pair exchanges with rule ids.
std::vector<std::string> splitComma(const std::string& text) {
  std::vector<std::string> out;
  std::size_t from = 0;
  while (true) {
    auto at = text.find(',', from);
    out.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) return out;
    from = at + 1;
  }
}

int ruleId(const std::string& piece) {
  auto v = corvane::py::parseInt(piece);
  // The range is checked before the cast, because a value outside int would otherwise be changed
  // silently. The throw makes the whole contract an error entry.
  if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max())
    throw std::invalid_argument("market rule id is no integer: " + piece);
  return static_cast<int>(*v);
}

// What one successful fetch yields: the broker's record, its rule ids in broker order with
// repeats, and the exchanges grouped under each distinct rule.
struct Fetched {
  brimo::ContractDetails record;
  std::vector<int> ridsAll;
  std::vector<std::pair<brimo::MarketRule, std::vector<std::string>>> rulesWithExchanges;  // first exchange first
};

// Renders the groups in a dictionary-like form for the log, with the rule's text as the key and
// its exchange list as the value.
std::string pairsText(const Fetched& f) {
  std::string out = "{";
  for (std::size_t i = 0; i < f.rulesWithExchanges.size(); ++i) {
    Value names = Value::array();
    for (const auto& e : f.rulesWithExchanges[i].second) names.push_back(e);
    out += (i ? ", " : "") + brimo::ruleText(f.rulesWithExchanges[i].first) + ": " + corvane::py::repr(names);
  }
  return out + "}";
}

struct XeqDetails : Xeq {
  std::vector<std::string> symbols;

  std::vector<DArg> argmap() override {
    return {DArg("*symbols").help("Symbols to check for contract details").into(symbols)};
  }

  // Throws on any failure, and run() turns that into an error entry. The contract is taken by
  // value so the coroutine owns its copy across suspensions; the cache is a reference into run(),
  // which outlives the call because it awaits it.
  awaitable<Fetched> fetch(std::optional<brimo::Contract> element, std::map<int, brimo::MarketRule>& ruleCache) {
    if (!element) throw std::runtime_error("contract not resolved");
    auto records = co_await ib->reqContractDetailsAsync(*element);
    // No record and several records are both refused, since the entry must describe exactly one
    // contract.
    if (records.size() != 1) throw std::runtime_error("expected one details record");
    Fetched f;
    f.record = std::move(records.front());
    for (const auto& piece : splitComma(f.record.marketRuleIds)) f.ridsAll.push_back(ruleId(piece));
    const auto exchanges = splitComma(f.record.validExchanges);

    // Exchange -> rule id by position; a repeated exchange keeps its first
    // place and takes its last id.
    std::vector<std::pair<std::string, int>> mapping;
    // Stops at the shorter list. For exchanges A, B, A with ids 26, 30, 31 the mapping ends as A
    // to 31, B to 30.
    for (std::size_t i = 0; i < exchanges.size() && i < f.ridsAll.size(); ++i) {
      auto it = std::find_if(mapping.begin(), mapping.end(), [&](const auto& m) { return m.first == exchanges[i]; });
      if (it == mapping.end()) mapping.emplace_back(exchanges[i], f.ridsAll[i]);
      else it->second = f.ridsAll[i];
    }

    // Asks for each rule once however many exchanges share it: ids 26, 26, 30 lead to two
    // requests. The list is built from all ids, so every id in the mapping has a cache entry when
    // it is read below.
    std::vector<int> distinct;
    for (int id : f.ridsAll)
      if (std::find(distinct.begin(), distinct.end(), id) == distinct.end()) distinct.push_back(id);
    std::vector<awaitable<brimo::MarketRule>> requests;
    for (int id : distinct) requests.push_back(ib->reqMarketRuleAsync(id));
    auto rules = co_await corvane::async::gather(std::move(requests));
    // Pairs results with ids by index, so the requests must be built in the order of the distinct
    // list.
    for (std::size_t i = 0; i < distinct.size(); ++i) ruleCache[distinct[i]] = rules[i];

    for (const auto& [exchange, id] : mapping) {
      const brimo::MarketRule& rule = ruleCache.at(id);
      // Groups by comparing the rules themselves, not their ids, so exchanges with different ids
      // share a group when their rules compare equal. A linear search keeps groups in order of
      // first appearance.
      auto group = std::find_if(f.rulesWithExchanges.begin(), f.rulesWithExchanges.end(),
                                [&](const auto& g) { return g.first == rule; });
      if (group == f.rulesWithExchanges.end()) f.rulesWithExchanges.push_back({rule, {exchange}});
      else group->second.push_back(exchange);
    }
    co_return f;
  }

  // Each word's entry is its own: one that could not be looked up (an error
  // entry) is a word whose details were not given.
  static bool notDone(const Value& result) {
    // The general check goes first; the scan below adds the case where the command returned a
    // record but some of its entries failed.
    if (resultSaysNotDone(result)) return true;
    if (!result.is_object() || !result.contains("details") || !result["details"].is_array()) return false;
    for (const auto& e : result["details"])
      if (e.is_object() && e.contains("error")) return true;
    return false;
  }

  awaitable<Value> run() override {
    Value results = Value::array();
    std::vector<brimo::Contract> usable;
    for (const auto& word : symbols) {
      auto found = co_await state->positionalQuoteRepopulate(word);
      const auto& contract = found.second;
      // BAG is the broker's type for a multi-leg combination, which is not looked up here. Such a
      // word gets its error entry now and never joins the batch.
      if (!contract || contract->secType == "BAG") {
        std::string text = contract ? corvane::py::str(brimo::toValue(*contract)) : std::string("None");
        corvane::logger::warning("[{}] Contract not usable for detail request: {}", word, text);
        results.push_back(Value{{"symbol", word}, {"error", "Contract not usable for detail request"}, {"contract", text}});
        continue;
      }
      usable.push_back(*contract);
    }

    // Results are read by index against the usable list below, so that list must not change after
    // this call.
    auto qualified = co_await state->qualify(usable);
    std::map<int, brimo::MarketRule> ruleCache;
    for (std::size_t i = 0; i < qualified.size(); ++i) {
      const auto& element = qualified[i];
      std::optional<Fetched> got;
      try {
        // An exception leaves the optional empty, and the failure is reported after the handler.
        // The loop then goes on with the next contract.
        got = co_await fetch(element, ruleCache);
      } catch (const std::exception&) {
        got.reset();
      }
      if (!got) {
        Value shown = element ? brimo::toValue(*element) : Value();
        corvane::logger::error("Contract details not found for: {}", shown);
        // An unresolved element names nothing: the contract handed in at its
        // place says which symbol failed.
        std::string symbol = element ? element->symbol : i < usable.size() ? usable[i].symbol : std::string();
        results.push_back(Value{{"symbol", symbol}, {"error", "Contract details not found"}});
        continue;
      }
      results.push_back(entry(*got));
      log(*got);
    }
    // The count is taken before the results are moved, as a moved-from list could no longer give
    // it. It includes error entries.
    const auto count = static_cast<std::int64_t>(results.size());
    co_return Value{{"details", std::move(results)}, {"count", count}};
  }

  static Value sessionsOf(const brimo::ContractDetails& record) {
    Value out = Value::array();
    for (const auto& s : record.tradingSessions()) out.push_back(brimo::toValue(s));
    return out;
  }

  // Builds the returned entry. The top-level symbol is the local symbol, while the nested contract
  // record carries both the plain and the local one.
  static Value entry(const Fetched& f) {
    const brimo::Contract& c = f.record.contract;
    Value e = Value::object();
    e["symbol"] = c.localSymbol;
    e["conId"] = c.conId;
    e["secType"] = c.secType;
    e["exchange"] = c.exchange;
    // Lists the exchanges as the broker gave them, repeats included, whereas the rule groups hold
    // each exchange once.
    e["validExchanges"] = splitComma(f.record.validExchanges);
    e["marketRuleIds"] = f.ridsAll;
    e["contract"] = Value{{"symbol", c.symbol},
                          {"localSymbol", c.localSymbol},
                          {"primaryExchange", c.primaryExchange},
                          {"currency", c.currency},
                          {"multiplier", c.multiplier},
                          {"strike", c.strike},
                          {"expiry", c.lastTradeDateOrContractMonth},
                          {"right", c.right}};
    e["tradingSessions"] = sessionsOf(f.record);
    Value rules = Value::object();
    for (const auto& [rule, exchanges] : f.rulesWithExchanges) rules[brimo::ruleText(rule)] = exchanges;
    e["exchangeRules"] = std::move(rules);
    auto tick = brimo::FUTS_TICK_DETAIL().find(c.symbol);
    // A symbol without a futures entry gets an empty Value, so the key is present for every
    // contract. The exchange lookup below works the same way.
    e["futTickDetail"] = tick == brimo::FUTS_TICK_DETAIL().end() ? Value() : tick->second;
    auto ex = brimo::FUTS_EXCHANGE().find(c.symbol);
    e["futExchange"] = ex == brimo::FUTS_EXCHANGE().end() ? Value() : ex->second;
    return e;
  }

  // Logs the full broker record and the groupings for reading; the returned entry is built
  // separately and does not depend on it.
  static void log(const Fetched& f) {
    namespace py = corvane::py;
    const brimo::Contract& c = f.record.contract;
    corvane::logger::info("[{}] Details: {}", c.localSymbol, py::pformat(brimo::toValue(f.record)));
    // The futures lines stop at the first table without the symbol.
    if (auto tick = brimo::FUTS_TICK_DETAIL().find(c.symbol); tick != brimo::FUTS_TICK_DETAIL().end()) {
      corvane::logger::info("[{}] Extra: {}", c.localSymbol, py::pformat(tick->second));
      if (auto ex = brimo::FUTS_EXCHANGE().find(c.symbol); ex != brimo::FUTS_EXCHANGE().end())
        corvane::logger::info("[{}] Extra: {}", c.localSymbol, py::pformat(ex->second));
    }
    corvane::logger::info("[{}] Trading Sessions: {}", c.localSymbol, py::pformat(sessionsOf(f.record)));
    corvane::logger::info("[{}] Exchange Rule Pairs:\n{}", c.localSymbol, pairsText(f));
  }
};

}  // namespace

void load() {
  static const auto& cls = command<XeqDetails>("XeqDetails", {"details"}, kHelp);
  // The comma expression gives the call a value to initialise a static with, so the check is
  // registered once even if load() runs again. It needs the class reference from the line above.
  static const bool reads = (readsResultsAs(cls, &XeqDetails::notDone), true);
  (void)reads;
}

}  // namespace stravik::cmds::utilities::details
