// wlremove / qrm: takes the members matching shell patterns off a quote
// group; with no group of that name, takes the matching live quotes off the
// live quote table instead. Matched members that carry a contract (a
// snapshot's, a live quote's) leave the live quote table through `remove`.
#include "brimo/helpers.h"
#include "corvane/core/log.h"
#include "corvane/core/wildcard.h"
#include "stravik/cmds/base.h"
#include "stravik/cmds/quote_mgmt/groups.h"

#include <algorithm>
#include <optional>

namespace stravik::cmds::quote_mgmt::wlremove {

namespace {

struct Member {
  std::string name;
  std::optional<std::int64_t> conId;  // none for a symbol text
  std::string liveKey;                // for a contract without id: its quote key
  std::size_t index = 0;              // position in a snapshot's "contracts"
};

struct XeqQuoteRemove : Xeq {
  std::string group;
  std::vector<std::string> symbols;

  std::vector<DArg> argmap() override { return {DArg("group").into(group), DArg("*symbols").into(symbols)}; }

  // The working values of one run: the value read, whether the live quote
  // table stands in for a group, the members and those that matched.
  std::optional<Value> stored;
  bool nocache = false;
  std::vector<Member> members;
  std::vector<const Member*> goodbye;

  awaitable<Value> run() override {
    const auto key = groupKey(group);
    // A stored group is read, matched and written back as one step of the
    // cache, so a change another console or script makes to it meanwhile
    // is never undone. Without a group only the live quotes are matched and
    // nothing is written.
    stored = cache->get(key);
    if (stored && corvane::truthy(*stored)) {
      cache->transact([&] {
        stored = cache->get(key);
        match(key);
      });
    } else {
      match(key);
    }

    if (goodbye.empty()) {
      corvane::logger::warning("No matching symbols found?");
      co_return Value();
    }

    // A contract id goes as its decimal word. A contract without one (a
    // spread) has no id that could name it: it goes as its quote key.
    std::vector<std::string> pairs, words;
    for (const Member* g : goodbye) {
      if (!g->conId) continue;
      std::string word = *g->conId != 0 ? std::to_string(*g->conId) : quotedWord(g->liveKey);
      pairs.push_back(g->name + " -> " + (*g->conId != 0 ? word : g->liveKey));
      if (std::find(words.begin(), words.end(), word) == words.end()) words.push_back(std::move(word));
    }
    if (words.empty()) co_return Value();

    corvane::logger::info("Removing quotes: {}", joined(pairs, ", "));
    const std::string ids = joined(words);
    corvane::logger::info("rm {}", ids);
    co_await runoplive("remove", ids);
    co_return Value();
  }

  // Members from `stored`, the matches, and (for a stored group) the group
  // written back without them.
  void match(const brimo::CacheKey& key) {
    nocache = !stored || !corvane::truthy(*stored);
    if (nocache) corvane::logger::warning("[{}] No quote group found so using live quote list...", group);

    // Every member is read (and its name checked) before anything is
    // matched or written: a damaged group fails whole and stays as it was.
    std::vector<brimo::Contract> contracts;
    if (nocache) {
      for (const auto& [k, quote] : state->quoteState) members.push_back({k, quote.contract.conId, k, 0});
    } else if (corvane::isSet(*stored)) {
      for (auto& name : memberTexts(*stored, group)) members.push_back({std::move(name), std::nullopt, "", 0});
    } else if (isContractRecord(*stored)) {
      const Value& list = (*stored)["contracts"];
      if (!list.is_array())
        throw std::invalid_argument(corvane::py::fmt("[{}] Snapshot record holds no list of contracts", group));
      for (std::size_t i = 0; i < list.size(); ++i) {
        contracts.push_back(brimo::contractFromValue(list[i]));
        const auto& c = contracts.back();
        members.push_back({c.symbol, c.conId, brimo::lookupKey(c, &state->conIdCache), i});
      }
    } else if (isSymbolList(*stored)) {
      for (auto& name : memberTexts(*stored, group)) {
        bool seen = std::any_of(members.begin(), members.end(), [&](const Member& m) { return m.name == name; });
        if (!seen) members.push_back({std::move(name), std::nullopt, "", 0});
      }
    }

    for (const auto& pattern : symbols) {
      for (const auto& m : members) {
        if (!corvane::wildcardMatch(m.name, pattern)) continue;
        corvane::logger::info("Dropping quote: {}", m.name);
        bool seen = std::any_of(goodbye.begin(), goodbye.end(), [&](const Member* g) {
          // A contract without id is only ever itself; the rest pair by
          // name and id.
          if (m.conId && *m.conId == 0) return g == &m;
          return g->name == m.name && g->conId == m.conId;
        });
        if (!seen) goodbye.push_back(&m);
      }
    }

    if (!nocache) cache->set(key, remaining(*stored, goodbye));
  }

  // The group as it is stored back: a set (also for a list) without the
  // removed names; a snapshot record without the removed contracts (all of
  // an id that went, and the very ones without id); anything else as it was.
  Value remaining(const Value& stored, const std::vector<const Member*>& goodbye) const {
    auto gone = [&](const std::string& name) {
      return std::any_of(goodbye.begin(), goodbye.end(), [&](const Member* g) { return g->name == name; });
    };
    if (corvane::isSet(stored) || isSymbolList(stored)) {
      std::vector<Value> kept;
      for (const auto& name : memberTexts(stored, group))
        if (!gone(name)) kept.push_back(name);
      return corvane::makeSet(kept);
    }
    if (isContractRecord(stored)) {
      Value out = stored;
      Value kept = Value::array();
      const Value& list = stored["contracts"];
      for (std::size_t i = 0; i < list.size(); ++i) {
        std::int64_t id = brimo::contractFromValue(list[i]).conId;
        bool drop = std::any_of(goodbye.begin(), goodbye.end(), [&](const Member* g) {
          return id != 0 ? g->conId == id : (g->conId == 0 && g->index == i);
        });
        if (!drop) kept.push_back(list[i]);
      }
      out["contracts"] = std::move(kept);
      return out;
    }
    return stored;
  }
};

}  // namespace

void load() {
  static const auto& cls = command<XeqQuoteRemove>(
      "XeqQuoteRemove", {"wlremove", "qrm"},
      "Remove symbols from a saved quote group.\n"
      "\n"
      "    Usage:\n"
      "        wlremove <group> [symbol...]\n"
      "\n"
      "    Arguments:\n"
      "        * group: Quote group name\n"
      "        * symbol: Symbols to remove (optional, removes all if not specified)\n"
      "\n"
      "    Returns:\n"
      "        Symbols removed from group. No return value.\n"
      "\n"
      "    Examples:\n"
      "        # Remove all from group\n"
      "        wlremove mygroup\n"
      "\n"
      "        # Remove specific symbol\n"
      "        wlremove mygroup AAPL\n"
      "    ");
  (void)cls;
}

}  // namespace stravik::cmds::quote_mgmt::wlremove
