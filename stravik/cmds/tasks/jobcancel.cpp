// jobcancel: stops background jobs by id, each id on its own.
#include "corvane/core/log.h"
#include "stravik/cmds/base.h"

namespace stravik::cmds::tasks::jobcancel {

namespace {

struct XeqJobCancel : Xeq {
  // Filled through argmap() before run() reads it; an empty list makes run() return two empty
  // lists.
  std::vector<std::string> ids;

  std::vector<DArg> argmap() override { return {DArg("*ids").into(ids)}; }

  awaitable<Value> run() override {
    // Both start as explicit arrays, so a list that gets no id comes back as an empty array and
    // not as null.
    Value cancelled = Value::array(), failed = Value::array();
    // An id that cannot be stopped does not end the loop, so the ids after it still get their
    // turn. An id given twice is tried twice and is listed once for each try.
    for (const auto& id : ids) {
      // Logged before the attempt, so the line also appears for ids that end up in the failed
      // list.
      corvane::logger::info("[{}] Stopping task...", id);
      (state->task_stop_id(id) ? cancelled : failed).push_back(id);
    }
    // If abc123 stops and def456 does not, the result is cancelled [abc123] and failed [def456].
    co_return Value{{"cancelled", std::move(cancelled)}, {"failed", std::move(failed)}};
  }
};

}  // namespace

void load() {
  // A function-level static, so a repeated load() does not make the command again.
  static const auto& cls = command<XeqJobCancel>("XeqJobCancel", {"jobcancel"},
                                                 "Cancel one or more background tasks by ID.\n"
                                                 "\n"
                                                 "    Usage:\n"
                                                 "        jobcancel <id> [id ...]\n"
                                                 "\n"
                                                 "    Arguments:\n"
                                                 "        * id: One or more task IDs to cancel\n"
                                                 "\n"
                                                 "    Returns:\n"
                                                 "        Dictionary with keys:\n"
                                                 "            - cancelled: List of successfully cancelled task IDs\n"
                                                 "            - failed: List of task IDs that failed to cancel\n"
                                                 "\n"
                                                 "    Examples:\n"
                                                 "        # Cancel single task\n"
                                                 "        jobcancel abc123\n"
                                                 "\n"
                                                 "        # Cancel multiple tasks\n"
                                                 "        jobcancel abc123 def456\n"
                                                 "    ");
  (void)cls;
}

}  // namespace stravik::cmds::tasks::jobcancel
