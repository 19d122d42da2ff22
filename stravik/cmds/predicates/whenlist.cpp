// whenlist: the predicates of the runtime, all of them or the typed ids.
#include "corvane/core/log.h"
#include "corvane/core/pprint.h"
#include "stravik/cmds/base.h"
#include "stravik/cmds/predicates/common.h"

#include <climits>

namespace stravik::cmds::predicates::whenlist {

namespace {

struct XeqPredicateList : Xeq {
  // Empty means no id was typed, which run() takes as a request for the whole listing. Wider than
  // the int keys of the report, so a huge typed number still arrives here intact.
  std::vector<long long> pids;

  std::vector<DArg> argmap() override {
    return {DArg("*pids").conv([](const Value& words) { return Value(integerWords(words)); }).into(pids)};
  }

  awaitable<Value> run() override {
    // One report: every line below shows the same moment of the runtime.
    auto report = state->whenthenRuntime().report();
    if (pids.empty()) {
      // Copied into the element type that idList is also given by whenrm; the report's own
      // collection of active ids is left as it is.
      std::vector<long long> active(report.active.begin(), report.active.end());
      corvane::logger::info("Active Predicates ({}): {}", active.size(), idList(active));
      corvane::logger::info("All Predicates ({}):", report.all.size());
      corvane::logger::info("{}", corvane::py::pformat(report.all));
      co_return Value();
    }
    // Ids are answered in typed order, and a repeated id is answered again.
    for (long long id : pids) {
      // The range test must come before both casts: 4294967297 narrowed to int would typically
      // become 1 and show predicate 1 under the wrong id. An id out of range takes the same path
      // as an unknown one: NOT ACTIVE with an empty value, not an error.
      bool inRange = id >= INT_MIN && id <= INT_MAX;
      auto found = inRange ? report.all.find(static_cast<int>(id)) : report.all.end();
      bool active = inRange && report.active.count(static_cast<int>(id));
      corvane::logger::info("[{}] Found ({}): {}", id, active ? "ACTIVE" : "NOT ACTIVE",
                            corvane::py::pformat(found == report.all.end() ? Value() : found->second));
    }
    co_return Value();
  }
};

}  // namespace

void load() {
  static const auto& cls = command<XeqPredicateList>(
      "XeqPredicateList", {"whenlist", "ifls"},
      "List all actively running predicates with their runtime IDs.\n"
      "\n"
      "    Usage:\n"
      "        whenlist [pid ...]\n"
      "\n"
      "    Arguments:\n"
      "        * pid: Optional predicate IDs to list details for\n"
      "\n"
      "    Examples:\n"
      "        # List all predicates\n"
      "        whenlist\n"
      "\n"
      "        # List specific predicate\n"
      "        whenlist 1 2 3\n"
      "    ");
  (void)cls;
}

}  // namespace stravik::cmds::predicates::whenlist
