// calendar: the coming weekdays (market days, holidays not removed) in
// US/Eastern, as YYYY-MM-DD texts.
#include "corvane/core/markettime.h"
#include "corvane/core/output.h"
#include "corvane/core/pyfmt.h"
#include "stravik/cmds/base.h"

namespace stravik::cmds::utilities::calendar {

namespace {
// Walks forward one day at a time from today's US/Eastern date, printing and collecting weekdays
// until the requested number is reached. The argument check bounds that walk at 366 results.
struct XeqCalendar : Xeq {
  int days = 10;
  std::vector<DArg> argmap() override {
    return {DArg("days",
                 [](const Value& w) {
                   // int() of the word: "5x" and "3.9" are refused, not cut short
                   auto n = corvane::py::parseInt(w.get<std::string>());
                   if (!n) throw std::invalid_argument("not a whole number");
                   return Value(*n);
                 })
                .check([](const Value& v) { return v.get<long long>() >= 1 && v.get<long long>() <= 366; })
                .def(10)
                .help("How many market days to show (1 to 366)")
                .error("Days must be a whole number from 1 to 366")
                .into(days)};
  }

  awaitable<Value> run() override {
    auto day = corvane::mtime::todayEastern();
    Value out = Value::array();
    // Counts collected weekdays, not days walked: starting on a Friday with days = 3 gives Friday,
    // Monday and Tuesday. Today is included when it is a weekday.
    while (static_cast<int>(out.size()) < days) {
      if (corvane::mtime::isWeekday(day)) {
        std::string text = corvane::mtime::format("%F %a", day);
        corvane::output::out(text + "\n");
        // The printed text ends in the weekday name; its first 10 characters are the YYYY-MM-DD
        // part that is returned.
        out.push_back(text.substr(0, 10));
      }
      // Must stay outside the if, or the loop would never get past a Saturday.
      day = corvane::mtime::addDays(day, 1);
    }
    co_return out;
  }
};
}  // namespace

void load() {
  static const auto& cls = command<XeqCalendar>("XeqCalendar", {"calendar", "cal"}, "Show the coming market days.");
  (void)cls;
}

}  // namespace stravik::cmds::utilities::calendar
