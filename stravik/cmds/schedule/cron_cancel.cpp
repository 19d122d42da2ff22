// cron-cancel: removes a scheduled event by name (stopping its line if it
// is running) and logs what it removed.
#include "corvane/core/log.h"
#include "stravik/cmds/base.h"

namespace stravik::cmds::schedule::cron_cancel {

namespace {

struct XeqScheduleEventCancel : Xeq {
  std::string name;

  std::vector<DArg> argmap() override { return {DArg("name").help("Name of event to cancel").into(name)}; }

  // An unknown name returns false and a successful cancel returns an empty Value, so a caller can
  // tell the two apart.
  awaitable<Value> run() override {
    auto removed = state->scheduler().cancel(name);
    if (removed.empty()) {
      corvane::logger::error("[{}] Scheduled event not found?", name);
      co_return false;
    }
    // Both log texts are built from the entries cancel() handed back, so no second lookup by name
    // is needed after the removal.
    Value commands = Value::array();
    std::string tasks = "[";
    for (const auto& entry : removed) {
      commands.push_back(entry->meta);
      // The opening bracket makes the length 1, so the separator is left out before the first
      // entry: two entries a and b give "[a, b]".
      tasks += (tasks.size() > 1 ? ", " : "") + entry->repr();
    }
    tasks += "]";
    corvane::logger::info("[{} :: {}] Command(s) deleted!", name, commands);
    corvane::logger::info("[{} :: {}] Task(s) deleted!", name, tasks);
    co_return Value();
  }
};

}  // namespace

void load() {
  // The static local makes this call run once, however often load() is called.
  static const auto& cls = command<XeqScheduleEventCancel>(
      "XeqScheduleEventCancel", {"cron-cancel", "scancel"},
      "Cancel a scheduled event by name.\n"
      "\n"
      "    Usage:\n"
      "        cron-cancel <name>\n"
      "\n"
      "    Arguments:\n"
      "        * name: Name of the scheduled event to cancel\n"
      "\n"
      "    Returns:\n"
      "        False if event not found\n"
      "\n"
      "    Examples:\n"
      "        # Cancel a scheduled event\n"
      "        cron-cancel mybuy\n"
      "    ");
  (void)cls;
}

}  // namespace stravik::cmds::schedule::cron_cancel
