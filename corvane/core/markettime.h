#pragma once
// Market time: US/Eastern and local wall time over the system tz
// database (corvane/core/tzfile.h), the shared date rules of the commands,
// and the lenient date parser.
//
// Every "now" here comes from corvane::clock::now(), so all of it follows a
// test's VirtualTime. Zone lookups are done once and cached; every function
// may be called from any thread.
//
// Wall time to instant uses the rule "compatible" throughout: a wall time the
// spring change skips moves later by the length of the gap (02:30 becomes
// 03:30 daylight time), a wall time the autumn change repeats takes the
// earlier of its two instants (the daylight-time one).
#include "corvane/core/clock.h"
#include "corvane/core/tzfile.h"

#include <date/date.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvane::mtime {

using clock::TimePoint;
using Date = date::year_month_day;
using LocalSeconds = date::local_seconds;

// US/Eastern ("America/New_York" where the legacy link is missing).
const corvane::tz::Zone* eastern();
// The local zone, the one log lines are stamped in: TZ when set, else the
// machine's zone, else UTC (corvane::tz::current_zone).
const corvane::tz::Zone* localZone();

// An instant seen on the wall clock of one zone.
struct WallTime {
  LocalSeconds local{};              // wall-clock date and time, whole seconds
  std::chrono::seconds offset{0};    // UTC offset in force at the instant
  std::string abbrev;                // "EST", "EDT", ...

  Date date() const;
  int hour() const;
  int minute() const;
  int second() const;
  date::weekday weekday() const;
  // Time since the wall clock's midnight.
  std::chrono::seconds timeOfDay() const;
};

// The wall time of `t` in `zone` (sub-second part dropped).
WallTime toZone(TimePoint t, const corvane::tz::Zone* zone);
WallTime toEastern(TimePoint t);
WallTime toLocal(TimePoint t);
WallTime nowEastern();
WallTime nowLocal();
// The calendar date in US/Eastern (the local zone) at clock::now().
Date todayEastern();
Date todayLocal();

// The instant of a wall time in `zone`, rule "compatible" (see above).
TimePoint fromZone(LocalSeconds wall, const corvane::tz::Zone* zone);
TimePoint fromEastern(LocalSeconds wall);
// The instant of `hour`:`minute` US/Eastern on `day`.
TimePoint easternAt(Date day, int hour, int minute = 0, int second = 0);
// True when `t` is at or after `hour`:`minute` US/Eastern on t's own Eastern
// date: the cut-off test "is it 16:15 yet today".
bool atOrAfterEastern(int hour, int minute, TimePoint t = clock::now());

// Throws std::invalid_argument for NaN, infinities and instants the clock
// cannot hold (beyond about 292 years from 1970).
TimePoint fromEpochSeconds(double seconds);
double toEpochSeconds(TimePoint t);

LocalSeconds atMidnight(Date d);
Date addDays(Date d, int days);
bool isWeekend(Date d);
bool isWeekday(Date d);

// The trading day of `t`: its US/Eastern calendar date, or the next calendar
// date from `rolloverHour`:00 on (a fill at 18:00 Friday belongs to
// Saturday's date with the default 18). No weekend or holiday rule.
Date tradingDay(TimePoint t, int rolloverHour = 18);

// strftime-style formatting (date::format's specifiers: %Y %m %d %H %M %S
// %z %Z %a %b ...) of a wall time, of an instant in a zone, and of a date.
std::string format(const char* fmt, const WallTime& w);
std::string format(const char* fmt, TimePoint t, const corvane::tz::Zone* zone);
std::string format(const char* fmt, Date d);
// "2026-04-17" / "20260417" / "2026-04-17 09:30:00".
std::string isoDate(Date d);
std::string compactDate(Date d);
std::string dateTime(const WallTime& w);
// ISO 8601 with the offset, seconds precision: "2026-04-17T09:30:00-04:00".
std::string isoWithOffset(const WallTime& w);

// Raised for text no reader here accepts; what() holds the text.
class DateParseError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The month-day rule shared by every command: a month and a day mean the
// next such date on or after `today`. On 2026-12-18, 04-17 is 2027-04-17 and
// 12-18 is 2026-12-18; 02-29 is the next 29 February that exists.
// Throws DateParseError when no year has that day (04-31, 13-01).
Date nextMonthDay(unsigned month, unsigned day, Date today);
// A month-day word: exactly one "-" between a month and a day of one or two
// digits each ("04-17", "4-17", "12-3"). Returns nullopt for any other shape
// (so callers can try their other forms); throws DateParseError for the shape
// with an impossible day ("13-01", "04-31").
std::optional<date::month_day> parseMonthDay(std::string_view word);
// parseMonthDay then nextMonthDay; nullopt when the word is not a month-day.
std::optional<Date> monthDayWord(std::string_view word, Date today = todayEastern());

// What the lenient parser read.
struct ParsedDateTime {
  Date date{};
  std::chrono::microseconds timeOfDay{0};
  // Set when the text carries a zone of its own ("Z", "UTC", "GMT", "+00:00").
  std::optional<std::chrono::seconds> offset;
  bool hasDate = false;  // false: the date came from the default
  bool hasTime = false;  // false: midnight

  // The wall-clock date-time, ignoring `offset`.
  date::local_time<std::chrono::microseconds> local() const;
};

// The lenient date parser. Accepts, case-insensitively, with an optional
// leading weekday name:
//   dates   2026-04-17  2026/04/17  2026.04.17  20260417  260417 (YYMMDD)
//           04/17/2026  04-17-2026  04/17/26  04/17 (numeric dates read
//           month first)  Apr 17 2026  April 17, 2026  17 Apr 2026
//           17-Apr-2026  Apr 17  Apr 2026
//   times   09:30  09:30:15  09:30:15.250  9:30pm  4pm, after a blank or "T"
//   zones   Z  UTC  GMT  +05:00  -0400  +05, after a time
// What the text leaves out comes from `defaultDate` (its year, or all of it)
// and midnight. A two-digit year lands within 50 years of the default's.
// Throws DateParseError "Unknown string format: <text>" for anything else,
// and "day is out of range for month: <text>" style errors for impossible
// dates or times.
ParsedDateTime parseLenient(std::string_view text, Date defaultDate);
// Default date: the local date now (localZone).
ParsedDateTime parseLenient(std::string_view text);
// The calendar date of a lenient read (nullopt instead of an exception).
std::optional<Date> parseDateOrNull(std::string_view text);

}  // namespace corvane::mtime
