// joblist: the console's background jobs by name and id.
#include "stravik/cmds/base.h"

namespace stravik::cmds::tasks::joblist {

namespace {

struct XeqJobList : Xeq {
  awaitable<Value> run() override {
    // Starts as an array so that a console with no jobs gives an empty list under "tasks" and not
    // null.
    Value tasks = Value::array();
    // Each job is cut down to two fields. The id is the value jobcancel hands to task_stop_id(),
    // so it must be passed on unchanged for a listed job to be stopped by it.
    for (const auto& t : state->tasks()) tasks.push_back(Value{{"name", t.name}, {"id", t.id}});
    // The list is wrapped in an object, so callers read it by key.
    co_return Value{{"tasks", std::move(tasks)}};
  }
};

}  // namespace

void load() {
  // Runs once, on the first load().
  static const auto& cls = command<XeqJobList>("XeqJobList", {"joblist"},
                                               "List all running background tasks.\n"
                                               "\n"
                                               "    Usage:\n"
                                               "        joblist\n"
                                               "\n"
                                               "    Arguments:\n"
                                               "        None\n"
                                               "\n"
                                               "    Returns:\n"
                                               "        Dictionary with keys:\n"
                                               "            - tasks: List of tasks with name and id\n"
                                               "\n"
                                               "    Examples:\n"
                                               "        # List all tasks\n"
                                               "        joblist\n"
                                               "    ");
  (void)cls;
}

}  // namespace stravik::cmds::tasks::joblist
