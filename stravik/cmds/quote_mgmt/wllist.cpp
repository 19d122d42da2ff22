// wllist: shows quote groups (all of them, start-up snapshots included,
// unless names are given) with their members, and which members are live.
#include "brimo/helpers.h"
#include "corvane/core/log.h"
#include "corvane/core/pprint.h"
#include "stravik/cmds/base.h"
#include "stravik/cmds/quote_mgmt/groups.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace stravik::cmds::quote_mgmt::wllist {

namespace {

// A record whose "contracts" is not an array throws rather than reading as empty; run() catches
// nothing, so one damaged snapshot fails the whole listing. The group name serves only the error
// text.
std::vector<brimo::Contract> recordContracts(const Value& record, const std::string& group) {
  const Value& list = record["contracts"];
  if (!list.is_array())
    throw std::invalid_argument(corvane::py::fmt("[{}] Snapshot record holds no list of contracts", group));
  std::vector<brimo::Contract> out;
  for (const auto& c : list) out.push_back(brimo::contractFromValue(c));
  return out;
}

// Order is by byte, so capitals come before lower case; duplicates stay.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Without the cast, isspace is undefined for negative char values.
std::string withoutBlanks(const std::string& s) {
  std::string out;
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) out.push_back(c);
  return out;
}

struct XeqQuoteList : Xeq {
  // Being a set, it drops repeated names and yields them in order; empty means every stored group.
  std::set<std::string> groups;

  std::vector<DArg> argmap() override {
    return {DArg("*groups")
                .conv([](const Value& words) { return corvane::makeSet(std::vector<Value>(words.begin(), words.end())); })
                .help("optional groups to fetch. if not provided, return all groups and their members.")
                .into(groups)};
  }

  awaitable<Value> run() override {
    std::vector<std::string> names(groups.begin(), groups.end());
    if (names.empty()) {
      // The cache holds other kinds too, such as option chains; start-up snapshots share the
      // "quotes" kind and so are listed here.
      for (const auto& [kind, name] : cache->keys())
        if (kind == "quotes") names.push_back(name);
      names = sorted(std::move(names));
    }
    corvane::logger::info("Groups: {}", corvane::py::pformat(Value(names)));

    for (const auto& name : names) {
      // A name with no stored group reads as an empty array, so it still gets an entry, with empty
      // lists, instead of an error.
      Value found = cache->get(groupKey(name), Value::array());
      if (isSymbolList(found)) found = Value(sorted(memberTexts(found, name)));
      if (isContractRecord(found)) {
        auto contracts = recordContracts(found, name);
        // Blanks in a localSymbol do not affect the order, and equal keys keep their stored order.
        // The record logged below stays unsorted.
        std::stable_sort(contracts.begin(), contracts.end(), [](const brimo::Contract& a, const brimo::Contract& b) {
          return withoutBlanks(a.localSymbol) < withoutBlanks(b.localSymbol);
        });
        std::vector<std::string> ids;
        for (const auto& c : contracts) ids.push_back(std::to_string(c.conId));
        corvane::logger::info("[{}] Members (conIds): {}", name, joined(ids));
      }
      corvane::logger::info("[{}] Members: {}", name, corvane::py::pformat(found));
    }

    // Names come from nameForContract with the same conIdCache as the snapshot members below, so
    // both sides compare as equal text. A quote lacking a ticker or a ticker contract does not
    // count as live.
    std::set<std::string> liveSet;
    for (const auto& [key, quote] : state->quoteState)
      if (quote.ticker && quote.ticker->contract)
        liveSet.insert(brimo::nameForContract(quote.ticker->contract, &state->conIdCache));

    Value result = Value::object();
    for (const auto& name : names) {
      Value found = cache->get(groupKey(name), Value::array());
      std::vector<std::string> symbols;
      if (isContractRecord(found)) {
        for (const auto& c : recordContracts(found, name)) symbols.push_back(brimo::nameForContract(c, &state->conIdCache));
      } else if (corvane::isSet(found) || isSymbolList(found)) {
        symbols = memberTexts(found, name);
      }
      symbols = sorted(std::move(symbols));
      Value live = Value::array();
      // The match is on exact text: a live index named I:SPX does not mark a stored SPX as live.
      // With AAPL and MSFT stored and only MSFT live, live is [MSFT].
      for (const auto& s : symbols)
        if (liveSet.count(s)) live.push_back(s);
      result[name] = Value{{"symbols", symbols}, {"live", std::move(live)}};
    }
    co_return Value{{"result", {{"groups", std::move(result)}}}};
  }
};

}  // namespace

// The static initialiser registers the command once, however often load() runs.
void load() {
  static const auto& cls = command<XeqQuoteList>(
      "XeqQuoteList", {"wllist"},
      "Show current quote group names usable by other wl* commands.\n"
      "\n"
      "    Usage:\n"
      "        wllist [group...]\n"
      "\n"
      "    Arguments:\n"
      "        * group: Filter to specific group names (optional)\n"
      "\n"
      "    Returns:\n"
      "        Quote group names displayed. No return value.\n"
      "\n"
      "    Examples:\n"
      "        # List all groups\n"
      "        wllist\n"
      "\n"
      "        # List specific groups\n"
      "        wllist mygroup\n"
      "    ");
  (void)cls;
}

}  // namespace stravik::cmds::quote_mgmt::wllist
