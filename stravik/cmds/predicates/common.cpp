/*
 * Turns command words into predicate ids, and ids or unresolved predicates into text for results,
 * with no state kept between calls.
 */
#include "stravik/cmds/predicates/common.h"

#include "corvane/core/pyfmt.h"

#include <stdexcept>

namespace stravik::cmds::predicates {

std::vector<long long> integerWords(const corvane::Value& words) {
  std::vector<long long> out;
  for (const auto& w : words) {
    auto n = corvane::py::parseInt(w.get<std::string>());
    // The throw discards the ids read so far, so a caller gets the full list or none.
    if (!n) throw std::invalid_argument("not a predicate id: " + corvane::py::repr(w));
    out.push_back(*n);
  }
  return out;
}

std::string idList(const std::vector<long long>& ids) {
  corvane::Value list = corvane::Value::array();
  for (long long id : ids) list.push_back(id);
  return corvane::py::repr(list);
}

corvane::Value leftInactive(const std::vector<std::pair<int, std::string>>& unresolved) {
  std::string named;
  for (const auto& [id, symbol] : unresolved) {
    // The separator goes before each entry but the first, giving "predicate 2 (SPY), predicate 9
    // (QQQ)".
    if (!named.empty()) named += ", ";
    named += corvane::py::fmt("predicate {} ({})", id, symbol);
  }
  return corvane::Value{{"error", "Left inactive, no live quote for the symbol: " + named}};
}

}  // namespace stravik::cmds::predicates
