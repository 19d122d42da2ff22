// calendar: the coming weekdays (market days, holidays not removed) in
// US/Eastern, as YYYY-MM-DD texts.
#include "corvane/core/clock.h"
#include "stravik/cmds/base.h"

#include <date/tz.h>

#include <iostream>

namespace stravik::cmds::utilities::calendar {

namespace {
struct XeqCalendar : Xeq {
  int days = 10;
  std::vector<DArg> argmap() override {
    return {DArg("days", [](const Value& w) { return Value(std::stoi(w.get<std::string>())); })
                .check([](const Value& v) { return v.get<int>() >= 1 && v.get<int>() <= 366; })
                .def(10)
                .help("How many market days to show (1 to 366)")
                .error("Days must be a whole number from 1 to 366")
                .into(days)};
  }

  awaitable<Value> run() override {
    auto* tz = date::locate_zone("America/New_York");
    auto local = tz->to_local(std::chrono::time_point_cast<std::chrono::seconds>(corvane::clock::now()));
    auto day = date::floor<date::days>(local);
    Value out = Value::array();
    while (static_cast<int>(out.size()) < days) {
      auto wd = date::weekday(day).c_encoding();
      if (wd != 0 && wd != 6) {
        std::string text = date::format("%F %a", day);
        std::cout << text << "\n";
        out.push_back(text.substr(0, 10));
      }
      day += date::days(1);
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
