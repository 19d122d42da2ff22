// cron-add: runs one command line once, at a date and time of market time
// (US/Eastern), as an entry of the console's scheduler.
#include "corvane/core/clock.h"
#include "corvane/core/log.h"
#include "corvane/core/markettime.h"
#include "stravik/cmds/base.h"
#include "stravik/cmds/verdict.h"

#include <stdexcept>

namespace stravik::cmds::schedule::cron_add {

namespace {

namespace mtime = corvane::mtime;
using corvane::clock::TimePoint;

// The typed date and time as an instant: the lenient parser, the wall time
// taken in US/Eastern under the "compatible" rule (a time the spring change
// skips moves later by the gap; a repeated autumn time is the earlier
// instant). What the text leaves out of the date is New York's today, like
// the time itself: "19:15" read at 18:48 New York time is 27 minutes away
// wherever the machine is. A text with its own zone or offset is refused.
std::int64_t easternInstant(const std::string& word) {
  mtime::ParsedDateTime parsed = mtime::parseLenient(word, mtime::todayEastern());
  if (parsed.offset) throw std::invalid_argument("the time is always Eastern; give it without a zone: " + word);
  auto wall = parsed.local();
  auto seconds = date::floor<std::chrono::seconds>(wall);
  TimePoint t = mtime::fromEastern(seconds) + std::chrono::duration_cast<corvane::clock::Duration>(wall - seconds);
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

TimePoint instantOf(std::int64_t micros) {
  return TimePoint(std::chrono::duration_cast<corvane::clock::Duration>(std::chrono::microseconds(micros)));
}

Value zonedValue(TimePoint t) { return corvane::makeDateTime(mtime::isoWithOffset(mtime::toEastern(t))); }

// The scheduled routine: runs the line, then removes its own entry whatever
// happened. A cancellation or a failure of the line ends here. A line whose
// result says it did not do what it asked is noted as failed, as a typed one
// would be, whether or not a typed line runs meanwhile.
awaitable<void> doit(brimo::State* state, std::string name, std::string cmd) {
  try {
    corvane::logger::info("[{} :: {}] RUNNING UR CMD!", name, cmd);
    Value result = co_await state->buildAndRun(cmd);
    const auto words = corvane::dispatch::tokenize(cmd);
    if (!words.empty() && lineNotDone(words.front(), result)) noteFailedLine();
    corvane::logger::info("[{} :: {}] Completed UR CMD!", name, cmd);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted)
      corvane::logger::warning("[{} :: {}] Future Scheduled Task Canceled!", name, cmd);
    else
      corvane::logger::exception("[{} :: {}] Scheduled event failed?", name, cmd);
  } catch (...) {
    corvane::logger::exception("[{} :: {}] Scheduled event failed?", name, cmd);
  }
  state->scheduler().cancel(name);
  corvane::logger::info("[{}] Removed scheduled event!", name);
}

struct XeqScheduleEvent : Xeq {
  std::string name;
  std::int64_t datetime = 0;  // microseconds since the epoch
  std::string cmd;

  std::vector<DArg> argmap() override {
    return {DArg("name").help("Name of event (for listing and canceling in the future if needed)").into(name),
            DArg("datetime")
                .conv([](const Value& w) { return Value(easternInstant(w.get<std::string>())); })
                .help("Date and Time of event (timezone will be Eastern Time)")
                .into(datetime),
            DArg("cmd").help("brimo command to run at the given time").into(cmd)};
  }

  awaitable<Value> run() override {
    brimo::Scheduler& scheduler = state->scheduler();
    if (scheduler.contains(name)) {
      corvane::logger::error("[{} :: {}] Can't schedule because name already scheduled!", name, cmd);
      co_return false;
    }
    const TimePoint now = corvane::clock::now();
    const TimePoint when = instantOf(datetime);
    if (now - std::chrono::seconds(1) > when) {
      corvane::logger::error("You requested to schedule something in the past? Not scheduling.");
      co_return false;
    }
    const auto delay = when - now;
    const std::int64_t whole = std::chrono::duration_cast<std::chrono::seconds>(delay).count();
    Value parts{{"hours", whole / 3600}, {"minutes", whole % 3600 / 60}, {"seconds", whole % 60}};
    corvane::logger::info("[{} :: {} :: {}] Scheduling: {}", name, zonedValue(when), parts, cmd);
    const double seconds = std::chrono::duration<double>(delay).count();
    corvane::logger::info("[{} :: {}] command is scheduled to run in {:,.2f} seconds ({:,.2f} minutes)!", name, cmd,
                          seconds, seconds / 60.0);
    auto schedule = corvane::jobs::BGSchedule::make({.start = when, .tz = "US/Eastern"});
    auto entry = scheduler.create(name, corvane::jobs::JobCoroutine(doit(state, name, cmd)), schedule, Value(cmd));
    corvane::logger::info("[{} :: {}] Scheduled via: {}", name, cmd, entry->repr());
    co_return Value();
  }
};

}  // namespace

void load() {
  static const auto& cls = command<XeqScheduleEvent>(
      "XeqScheduleEvent", {"cron-add", "sadd"},
      "Schedule a command to execute at a specific date+time.\n"
      "\n"
      "    Usage:\n"
      "        cron-add <name> <datetime> <command>\n"
      "\n"
      "    Arguments:\n"
      "        * name: Unique name for this scheduled event\n"
      "        * datetime: Date and time for execution (Eastern Time)\n"
      "        * command: The brimo command to run at the scheduled time\n"
      "\n"
      "    Returns:\n"
      "        False if name already exists or time is in the past\n"
      "\n"
      "    Examples:\n"
      "        # Schedule at specific datetime\n"
      "        cron-add sellall \"2025-04-15 16:00\" \"evict SPXW* -1 0\"\n"
      "    ");
  (void)cls;
}

}  // namespace stravik::cmds::schedule::cron_add
