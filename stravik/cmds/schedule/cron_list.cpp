// cron-list: the names of the scheduled events, after the scheduler's
// report of them.
#include "corvane/core/log.h"
#include "stravik/cmds/base.h"

namespace stravik::cmds::schedule::cron_list {

namespace {

struct XeqScheduleEventList : Xeq {
  awaitable<Value> run() override {
    // Held by reference, so the size, the report and the names all come from the same scheduler
    // object.
    brimo::Scheduler& scheduler = state->scheduler();
    corvane::logger::info("Listing {} scheduled events by name...", scheduler.size());
    scheduler.report();
    Value names = Value::array();
    // Only the names are copied out, in the order entries() yields them.
    for (const auto& entry : scheduler.entries()) names.push_back(entry->name);
    // The count has to be read before the list is moved into the result; the braces below evaluate
    // left to right, so names would already be moved from.
    const auto count = names.size();
    co_return Value{{"events", std::move(names)}, {"count", count}};
  }
};

}  // namespace

void load() {
  // Initialised on the first load() only.
  static const auto& cls = command<XeqScheduleEventList>(
      "XeqScheduleEventList", {"cron-list", "slist"},
      "List all scheduled events.\n"
      "\n"
      "    Usage:\n"
      "        cron-list\n"
      "\n"
      "    Arguments:\n"
      "        None\n"
      "\n"
      "    Returns:\n"
      "        Dictionary with keys:\n"
      "            - events: List of scheduled event names\n"
      "            - count: Number of scheduled events\n"
      "\n"
      "    Examples:\n"
      "        # List all scheduled events\n"
      "        cron-list\n"
      "    ");
  (void)cls;
}

}  // namespace stravik::cmds::schedule::cron_list
