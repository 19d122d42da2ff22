// whenrm: deletes predicates by id; an id that names none is reported and
// the others go on.
#include "corvane/core/log.h"
#include "corvane/core/pprint.h"
#include "stravik/cmds/base.h"
#include "stravik/cmds/predicates/common.h"

#include <algorithm>
#include <climits>
#include <stdexcept>

namespace stravik::cmds::predicates::whenrm {

namespace {

struct XeqPredicateDelete : Xeq {
  std::vector<long long> ids;  // each id once

  std::vector<DArg> argmap() override {
    // Passing the ids through a set drops repeats, so "whenrm 3 1 3" asks for 3 only once. Without
    // it the second 3 would be looked up after its predicate had already gone.
    return {DArg("*ids")
                .conv([](const Value& words) {
                  std::vector<Value> members;
                  for (long long id : integerWords(words)) members.emplace_back(id);
                  return corvane::makeSet(members);
                })
                .help("Predicate IDs to delete (from whenlist)")
                .into(ids)};
  }

  awaitable<Value> run() override {
    // A sorted copy gives log and deletions ascending order whatever order the set yields: 3 1 2
    // is handled as 1, 2, 3. With no ids the loop below does nothing.
    std::vector<long long> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    corvane::logger::info("Deleting Predicates: {}", idList(sorted));
    for (long long id : sorted) {
      // The try sits inside the loop, so a failure ends only the current id; deletions already
      // made stay made.
      try {
        // Thrown here to share the "not found" warning below. Without the test, 4294967297 could
        // narrow to 1 and delete predicate 1.
        if (id < INT_MIN || id > INT_MAX) throw std::out_of_range("no such predicate");
        auto removed = state->whenthenRuntime().remove(static_cast<int>(id));
        // The removed predicate is still held here, so its record can be logged after the
        // deletion; a null result is logged as an empty value.
        corvane::logger::info("[{}] predicate deleted: {}", id,
                              corvane::py::pformat(removed ? removed->record() : Value()));
      } catch (const std::exception&) {
        corvane::logger::warning("[{}] predicate not found; nothing deleted", id);
      }
    }
    co_return Value();
  }
};

}  // namespace

void load() {
  static const auto& cls = command<XeqPredicateDelete>(
      "XeqPredicateDelete", {"whenrm"},
      "Delete one or more predicates by their runtime ID.\n"
      "\n"
      "    Usage:\n"
      "        whenrm <pid> [pid ...]\n"
      "\n"
      "    Arguments:\n"
      "        * pid: One or more predicate IDs to delete\n"
      "\n"
      "    Returns:\n"
      "        None (removes predicates from runtime)\n"
      "\n"
      "    Examples:\n"
      "        # Delete single predicate\n"
      "        whenrm 1\n"
      "\n"
      "        # Delete multiple predicates\n"
      "        whenrm 1 2 3\n"
      "    ");
  (void)cls;
}

}  // namespace stravik::cmds::predicates::whenrm
