/*
 * Shared helpers for the quote group and palette commands: they build cache keys, classify stored
 * values, turn members into text and check typed words with the broker. Nothing here touches the
 * cache or keeps state between calls; a command reads the entry itself, tests its kind, and only
 * then asks for the members. The text helpers report bad data by throwing, while qualifyWords
 * sorts unresolved words into a list of failures.
 */
#include "stravik/cmds/quote_mgmt/groups.h"

#include "brimo/helpers.h"
#include "corvane/core/pyfmt.h"

#include <limits>
#include <stdexcept>

namespace stravik::cmds::quote_mgmt {

brimo::CacheKey groupKey(const std::string& group) { return {"quotes", group}; }

// Shares the "client-<id>" form with the snapshots; the first part of the key, "colors" against
// "quotes", keeps the two apart.
brimo::CacheKey colorsKey(int clientId) { return {"colors", "client-" + std::to_string(clientId)}; }

bool isContractRecord(const Value& v) {
  return v.is_object() && corvane::valueTag(v).empty() && v.contains("contracts");
}

// The order of tests matters: a snapshot record is also a plain object and would be called
// "mapping" if that test came first.
std::string valueKind(const Value& v) {
  if (corvane::isSet(v)) return "set";
  if (corvane::isTuple(v)) return "tuple";
  if (isContractRecord(v)) return "snapshot record";
  if (corvane::isBrokerObject(v)) return std::string(corvane::objectKind(v));
  if (v.is_object()) return corvane::valueTag(v).empty() ? "mapping" : "value";
  if (v.is_array()) return "list";
  if (v.is_string()) return "text";
  if (v.is_boolean()) return "flag";
  if (v.is_number()) return "number";
  return "value";
}

std::string memberText(const Value& member, const std::string& group) {
  if (!member.is_string())
    throw std::invalid_argument(
        corvane::py::fmt("[{}] Quote group member {} is not a symbol text", group, corvane::py::repr(member)));
  return member.get<std::string>();
}

// One member that is not text makes the whole call throw, so no partial list is returned.
std::vector<std::string> memberTexts(const Value& collection, const std::string& group) {
  const Value& list = corvane::isSet(collection) ? corvane::members(collection) : collection;
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(memberText(m, group));
  return out;
}

std::string quotedWord(const std::string& member) { return "\"" + member + "\""; }

std::string joined(const std::vector<std::string>& words, const std::string& sep) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) out += (i ? sep : "") + words[i];
  return out;
}

Value clientIdWord(const brimo::State& state, const Value& words) {
  if (words.empty()) return Value(state.clientId);
  auto id = corvane::py::parseInt(words[0].get<std::string>());
  // The parsed number can be wider than int, so 2147483648 is refused here instead of being
  // narrowed later.
  if (!id || *id < std::numeric_limits<int>::min() || *id > std::numeric_limits<int>::max())
    throw std::invalid_argument("not a client id");
  return Value(*id);
}

// The words are taken by value because the coroutine still needs them after it resumes.
corvane::awaitable<Value> qualifyWords(brimo::State& state, std::vector<std::string> words) {
  std::vector<brimo::Contract> contracts;
  for (const auto& w : words) contracts.push_back(brimo::contractForName(w));
  auto results = co_await state.qualify(std::move(contracts));

  // Both start as arrays, so an empty outcome is [] and not null.
  Value added = Value::array();
  Value failed = Value::array();
  for (std::size_t i = 0; i < words.size() && i < results.size(); ++i) {
    // Results are paired with words by position.
    const auto& r = results[i];
    if (r && *r && r->conId != 0) added.push_back(words[i]);
    else failed.push_back(words[i]);
  }
  co_return Value{{"added", std::move(added)}, {"failed", std::move(failed)}};
}

}  // namespace stravik::cmds::quote_mgmt
