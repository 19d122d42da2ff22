/*
 * Checks how instants map to New York wall time, trading days and calendar dates, and how loosely
 * written dates are read and printed. Tables of cases pair an input with its expected answer, and
 * loops feed them to the mtime functions. Expected instants are built by utc() from plain UTC
 * fields, so they owe nothing to the zone conversion under test. One test replaces the current
 * time with a virtual clock; the table tests pass their instants and default dates in.
 */
#include "corvane/core/markettime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace std::chrono;
using namespace std::chrono_literals;
namespace mt = corvane::mtime;
namespace clk = corvane::clock;

namespace {

// Month and day are unsigned because the date library's month and day constructors take unsigned
// values.
mt::Date ymd(int y, unsigned m, unsigned d) {
  return mt::Date{date::year(y), date::month(m), date::day(d)};
}

// An instant given in UTC.
clk::TimePoint utc(int y, unsigned m, unsigned d, int hh, int mm, int ss = 0) {
  // sys_days counts from midnight UTC, so adding the time gives the instant without any zone
  // rules. An hour of 24 or more would carry into the next day.
  return clk::TimePoint(date::sys_days(ymd(y, m, d)) + hours(hh) + minutes(mm) + seconds(ss));
}

}  // namespace

// The cutoff belongs to the "after" side: 16:15:00 gives true and 16:14:59 gives false. The
// comparison is by Eastern time within the Eastern day, so the UTC hour that matches a cutoff
// moves with the season.
TEST(MarketTime, CutoffsFollowEasternTimeAcrossDaylightSavingChanges) {
  struct Case {
    const char* name;
    clk::TimePoint t;
    // The cutoff as Eastern wall time, not UTC.
    int hour, minute;
    bool after;
  };
  // 20:15 UTC appears on both sides of the year: at UTC-4 it is 16:15 and passes, at UTC-5 it is
  // 15:15 and fails. A fixed offset would break one of the two. In the evening row 01:00 UTC less
  // five hours is 20:00, past the 18:00 cutoff, while a comparison of UTC hours would see 1 and
  // fail.
  const std::vector<Case> cases = {
      // standard time (UTC-5) before the March change on 2026-03-08
      {"Fri before spring change 16:15 EST", utc(2026, 3, 6, 21, 15), 16, 15, true},
      {"Fri before spring change 16:14:59 EST", utc(2026, 3, 6, 21, 14, 59), 16, 15, false},
      // daylight time (UTC-4) after it: the same UTC hour is an hour later
      {"Mon after spring change 16:15 EDT", utc(2026, 3, 9, 20, 15), 16, 15, true},
      {"Mon after spring change 16:14:59 EDT", utc(2026, 3, 9, 20, 14, 59), 16, 15, false},
      // daylight time before the November change on 2026-11-01
      {"Fri before autumn change 16:00 EDT", utc(2026, 10, 30, 20, 0), 16, 0, true},
      // standard time after it: 20:15 UTC is only 15:15
      {"Mon after autumn change 15:15 EST", utc(2026, 11, 2, 20, 15), 16, 15, false},
      {"Mon after autumn change 16:15 EST", utc(2026, 11, 2, 21, 15), 16, 15, true},
      // 01:00 UTC on the 7th is still the evening of the 6th in New York
      {"late evening counts for the Eastern day", utc(2026, 3, 7, 1, 0), 18, 0, true},
      {"just after Eastern midnight", utc(2026, 3, 7, 5, 0), 16, 15, false},
  };
  // A failed EXPECT lets the loop go on, so the name is what tells the rows apart in the output.
  for (const auto& c : cases) {
    EXPECT_EQ(mt::atOrAfterEastern(c.hour, c.minute, c.t), c.after) << c.name;
  }
}

// Checks the fields of a converted instant one by one and then its printed form, so a wrong offset
// shows even where date and hour happen to agree.
TEST(MarketTime, EasternWallTimeOfAnInstant) {
  struct Case {
    clk::TimePoint t;
    mt::Date date;
    int hour, minute;
    date::weekday wd;
    // Serves both as the expected text and as the label of a failing row.
    const char* iso;
  };
  // Two rows stand one second apart across the spring jump: 06:59:59 UTC is 01:59:59 at -05:00,
  // and 07:00:00 UTC is 03:00:00 at -04:00. In the last row 02:00 UTC less five hours falls back
  // over midnight, which changes day, month, year and weekday together.
  const std::vector<Case> cases = {
      {utc(2026, 1, 2, 14, 30), ymd(2026, 1, 2), 9, 30, date::Friday, "2026-01-02T09:30:00-05:00"},
      {utc(2026, 7, 10, 13, 30), ymd(2026, 7, 10), 9, 30, date::Friday, "2026-07-10T09:30:00-04:00"},
      {utc(2026, 3, 8, 7, 0), ymd(2026, 3, 8), 3, 0, date::Sunday, "2026-03-08T03:00:00-04:00"},
      {utc(2026, 3, 8, 6, 59, 59), ymd(2026, 3, 8), 1, 59, date::Sunday, "2026-03-08T01:59:59-05:00"},
      {utc(2027, 1, 1, 2, 0), ymd(2026, 12, 31), 21, 0, date::Thursday, "2026-12-31T21:00:00-05:00"},
  };
  for (const auto& c : cases) {
    auto w = mt::toEastern(c.t);
    EXPECT_EQ(w.date(), c.date) << c.iso;
    EXPECT_EQ(w.hour(), c.hour) << c.iso;
    EXPECT_EQ(w.minute(), c.minute) << c.iso;
    EXPECT_EQ(w.weekday(), c.wd) << c.iso;
    // isoWithOffset gets nothing but w, so the wall time has to carry the offset that was in force
    // at its instant.
    EXPECT_EQ(mt::isoWithOffset(w), c.iso);
  }
}

// easternAt goes the other way from toEastern. A wall time can have no instant or two, and the
// table fixes which one is returned in those cases.
TEST(MarketTime, WallTimeToInstantIsCompatibleAcrossGapsAndRepeats) {
  struct Case {
    const char* name;
    mt::Date day;
    int h, m;
    clk::TimePoint want;
  };
  // 16:00 is 21:00 UTC in winter and 20:00 UTC in summer. The skipped 02:30 is read with the
  // offset before the jump, 02:30 + 5h = 07:30 UTC. The repeated 01:30 takes the daylight offset,
  // 01:30 + 4h = 05:30 UTC; the second occurrence would be 06:30 UTC.
  const std::vector<Case> cases = {
      {"ordinary winter time", ymd(2025, 1, 15), 16, 0, utc(2025, 1, 15, 21, 0)},
      {"ordinary summer time", ymd(2025, 7, 15), 16, 0, utc(2025, 7, 15, 20, 0)},
      // 02:30 does not exist on 2025-03-09: it moves later by the hour gap
      {"skipped spring time", ymd(2025, 3, 9), 2, 30, utc(2025, 3, 9, 7, 30)},
      // 01:30 happens twice on 2025-11-02: the first (daylight) one wins
      {"repeated autumn time", ymd(2025, 11, 2), 1, 30, utc(2025, 11, 2, 5, 30)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mt::easternAt(c.day, c.h, c.m), c.want) << c.name;
  }
  // Going to an instant and back does not return a skipped time unchanged: 02:30 comes back as
  // 03:30.
  EXPECT_EQ(mt::dateTime(mt::toEastern(mt::easternAt(ymd(2025, 3, 9), 2, 30))), "2025-03-09 03:30:00");
}

// The trading day is the Eastern date, moved one day on once the Eastern hour reaches the
// roll-over hour. It is plain calendar arithmetic: Friday evening gives Saturday, with no skip to
// Monday.
TEST(MarketTime, TradingDayRollsOverAtTheGivenHour) {
  struct Case {
    const char* name;
    clk::TimePoint t;
    // An Eastern hour; the roll-over hour itself already counts as the next day.
    int rollover;
    mt::Date want;
  };
  // 22:59:59 UTC in winter is 17:59:59 and stays, 23:00 is 18:00 and rolls; in summer the same
  // edge lies at 22:00 UTC. With a roll-over at 16, 21:00 UTC (16:00 Eastern) moves on, though it
  // would stay at 18. At Eastern midnight the date has changed by itself and must not be moved a
  // second time.
  const std::vector<Case> cases = {
      {"Friday 17:59:59 EST stays Friday", utc(2026, 1, 2, 22, 59, 59), 18, ymd(2026, 1, 2)},
      {"Friday 18:00 EST is Saturday's date", utc(2026, 1, 2, 23, 0), 18, ymd(2026, 1, 3)},
      {"Friday 21:00 EST (Saturday in UTC) is Saturday", utc(2026, 1, 3, 2, 0), 18, ymd(2026, 1, 3)},
      {"Friday 18:00 EDT in summer", utc(2026, 7, 10, 22, 0), 18, ymd(2026, 7, 11)},
      {"Friday 17:59 EDT in summer", utc(2026, 7, 10, 21, 59), 18, ymd(2026, 7, 10)},
      {"Monday morning", utc(2026, 1, 5, 14, 30), 18, ymd(2026, 1, 5)},
      {"an earlier roll-over hour", utc(2026, 1, 5, 21, 0), 16, ymd(2026, 1, 6)},
      {"Eastern midnight", utc(2026, 1, 6, 5, 0), 18, ymd(2026, 1, 6)},
      {"year end", utc(2026, 12, 31, 23, 30), 18, ymd(2027, 1, 1)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mt::tradingDay(c.t, c.rollover), c.want) << c.name;
  }
}

// These calls are given no instant: they read the clock that vt replaces, so vt has to be set up
// before them.
TEST(MarketTime, TodayFollowsTheVirtualClockInEasternTime) {
  // 03:00 UTC on 19 December is still the 18th in New York
  clk::VirtualTime vt(utc(2026, 12, 19, 3, 0));
  EXPECT_EQ(mt::todayEastern(), ymd(2026, 12, 18));
  // 03:00 UTC less five hours is 22:00 on the day before.
  EXPECT_EQ(mt::nowEastern().hour(), 22);
  // Without a second argument the word is resolved against today; today itself still counts, so
  // the year stays.
  EXPECT_EQ(mt::monthDayWord("12-18"), ymd(2026, 12, 18));
  // Two hours would reach Eastern midnight; three give 01:00 on the next day.
  vt.advance(3h);
  EXPECT_EQ(mt::todayEastern(), ymd(2026, 12, 19));
  // The same word now lies one day in the past, so it jumps to the following year.
  EXPECT_EQ(mt::monthDayWord("12-18"), ymd(2027, 12, 18));
}

// A month and day without a year resolve to the first matching date that is not before today.
TEST(MarketTime, MonthDayMeansTheNextSuchDateOnOrAfterToday) {
  struct Case {
    const char* word;
    mt::Date today, want;
  };
  // The rows around 12-18 fix the edge: the same day keeps its year, the day before goes a year
  // ahead. 29 February cannot just add one year; it has to search on to a leap year, which may lie
  // eight years away.
  const std::vector<Case> cases = {
      {"04-17", ymd(2026, 12, 18), ymd(2027, 4, 17)},
      {"12-18", ymd(2026, 12, 18), ymd(2026, 12, 18)},
      {"12-17", ymd(2026, 12, 18), ymd(2027, 12, 17)},
      {"12-31", ymd(2026, 12, 18), ymd(2026, 12, 31)},
      {"01-01", ymd(2026, 12, 31), ymd(2027, 1, 1)},
      {"4-17", ymd(2026, 1, 2), ymd(2026, 4, 17)},
      {"4-7", ymd(2026, 1, 2), ymd(2026, 4, 7)},
      {"02-29", ymd(2026, 12, 18), ymd(2028, 2, 29)},
      {"02-29", ymd(2028, 2, 29), ymd(2028, 2, 29)},
      {"02-29", ymd(2028, 3, 1), ymd(2032, 2, 29)},
      // 2100 is no leap year: the next 29 February after 2096 is in 2104
      {"02-29", ymd(2096, 3, 1), ymd(2104, 2, 29)},
  };
  for (const auto& c : cases) {
    // The word 02-29 occurs in several rows, so the label adds the day it was resolved on.
    EXPECT_EQ(mt::monthDayWord(c.word, c.today), c.want) << c.word << " on " << mt::isoDate(c.today);
  }
}

// There are two ways to refuse. Text of another shape gives nullopt, so a caller can still read it
// as something else; text of the right shape naming a day that no year has throws.
TEST(MarketTime, MonthDayWordsOfOtherShapesOrImpossibleDays) {
  // Near misses of the one- or two-digit pair: a year in front or behind, no dash, a missing side,
  // three digits, an inner blank.
  for (const char* word : {"2026-04-17", "0417", "260417", "04-17-26", "ab-cd", "04-", "-17", "123-4", "04-170",
                           "", "-", "04 -17"}) {
    EXPECT_EQ(mt::parseMonthDay(word), std::nullopt) << word;
  }
  // No year is known here, so 02-30 is impossible in any year, while 02-29 is a good word in the
  // test above.
  for (const char* word : {"13-01", "00-10", "04-31", "02-30", "04-00"}) {
    EXPECT_THROW(mt::parseMonthDay(word), mt::DateParseError) << word;
  }
  // nextMonthDay takes bare numbers and needs its own check: no year has a 31 April, so there is
  // no next one to find.
  EXPECT_THROW(mt::nextMonthDay(4, 31, ymd(2026, 1, 1)), mt::DateParseError);
}

// Parts missing from the text come from the default date, and an offset is reported beside the
// time without shifting it.
TEST(MarketTime, LenientParserReadsTheCommonForms) {
  struct Case {
    const char* text;
    mt::Date date;
    int h, m, s;
    bool hasTime;
    // Empty when the text has no offset; 0 when it says Z, UTC or +00:00. The two must stay
    // distinct.
    std::optional<int> offsetMinutes;
  };
  // Its day 5 is what fills in "Apr 2026".
  const auto dflt = ymd(2026, 3, 5);
  // With a four-digit number in front the order is year, month, day; the slash and dash forms with
  // a short number in front put the month first. An offset such as -0530 becomes -(5 * 60 + 30) =
  // -330 minutes. 12:00 am is hour 0 and 4pm is hour 16.
  const std::vector<Case> cases = {
      {"2026-04-17", ymd(2026, 4, 17), 0, 0, 0, false, {}},
      {"20260417", ymd(2026, 4, 17), 0, 0, 0, false, {}},
      {"260417", ymd(2026, 4, 17), 0, 0, 0, false, {}},
      {"2026/04/17", ymd(2026, 4, 17), 0, 0, 0, false, {}},
      {"2026.4.7", ymd(2026, 4, 7), 0, 0, 0, false, {}},
      {"04/17/2026", ymd(2026, 4, 17), 0, 0, 0, false, {}},
      {"04-17-2026", ymd(2026, 4, 17), 0, 0, 0, false, {}},
      {"4/7/26", ymd(2026, 4, 7), 0, 0, 0, false, {}},
      {"04/17", ymd(2026, 4, 17), 0, 0, 0, false, {}},
      {"Apr 17 2026", ymd(2026, 4, 17), 0, 0, 0, false, {}},
      {"17 Apr 2026", ymd(2026, 4, 17), 0, 0, 0, false, {}},
      {"April 17, 2026", ymd(2026, 4, 17), 0, 0, 0, false, {}},
      {"17-APR-2026", ymd(2026, 4, 17), 0, 0, 0, false, {}},
      {"Fri, Apr 17 2026", ymd(2026, 4, 17), 0, 0, 0, false, {}},
      {"Sept 1 2026", ymd(2026, 9, 1), 0, 0, 0, false, {}},
      {"Apr 17", ymd(2026, 4, 17), 0, 0, 0, false, {}},
      {"Apr 2026", ymd(2026, 4, 5), 0, 0, 0, false, {}},
      {"  2026-04-17  ", ymd(2026, 4, 17), 0, 0, 0, false, {}},
      {"2026-04-17 09:30", ymd(2026, 4, 17), 9, 30, 0, true, {}},
      {"2026-04-17T09:30:00", ymd(2026, 4, 17), 9, 30, 0, true, {}},
      {"2026-04-17T09:30:15.250", ymd(2026, 4, 17), 9, 30, 15, true, {}},
      {"2026-04-17T13:30:00Z", ymd(2026, 4, 17), 13, 30, 0, true, 0},
      {"2025-04-15 16:00+00:00", ymd(2025, 4, 15), 16, 0, 0, true, 0},
      {"2025-04-15 16:00 UTC", ymd(2025, 4, 15), 16, 0, 0, true, 0},
      {"2026-04-17 09:30:00-04:00", ymd(2026, 4, 17), 9, 30, 0, true, -240},
      {"2026-04-17 09:30-0530", ymd(2026, 4, 17), 9, 30, 0, true, -330},
      {"20260417 16:00:00", ymd(2026, 4, 17), 16, 0, 0, true, {}},
      {"April 17, 2026 4:05pm", ymd(2026, 4, 17), 16, 5, 0, true, {}},
      {"04/17/2026 12:00 am", ymd(2026, 4, 17), 0, 0, 0, true, {}},
      {"Apr 17 2026 4pm", ymd(2026, 4, 17), 16, 0, 0, true, {}},
      {"2026-04-17 at 09:30", ymd(2026, 4, 17), 9, 30, 0, true, {}},
      // a time alone takes the default date
      {"16:00", dflt, 16, 0, 0, true, {}},
      {"9:30:05", dflt, 9, 30, 5, true, {}},
  };
  for (const auto& c : cases) {
    mt::ParsedDateTime p;
    // An assertion, because after a throw p would still hold its initial state and the checks
    // below would mean nothing.
    ASSERT_NO_THROW(p = mt::parseLenient(c.text, dflt)) << c.text;
    EXPECT_EQ(p.date, c.date) << c.text;
    // Dividing by 1s drops the fraction: 09:30:15.250 gives 34215 whole seconds.
    EXPECT_EQ(p.timeOfDay / 1s, c.h * 3600 + c.m * 60 + c.s) << c.text;
    EXPECT_EQ(p.hasTime, c.hasTime) << c.text;
    // Must stop here on a mismatch, since the next block dereferences both optionals after testing
    // one.
    ASSERT_EQ(p.offset.has_value(), c.offsetMinutes.has_value()) << c.text;
    if (p.offset) {
      EXPECT_EQ(*p.offset, minutes(*c.offsetMinutes)) << c.text;
    }
  }
  // The remainder after whole seconds is the part the table cannot see.
  EXPECT_EQ(mt::parseLenient("2026-04-17T09:30:15.250", dflt).timeOfDay % 1s, 250ms);
}

// A refusal must be a DateParseError whose message quotes the input, so that the user can tell
// which text was meant.
TEST(MarketTime, LenientParserRefusesBadFormsWithTheText) {
  const auto dflt = ymd(2026, 3, 5);
  // Several texts are one step from an accepted form: 5 or 4 digits instead of 6 or 8, mixed
  // separators, a bare month, a one-digit offset, or 13:00 with pm. The long run of digits would
  // overflow an integer.
  for (const char* text : {"", "   ", "hello", "2026-13-01", "2026-02-30", "04/31/2026", "2026-04-17 25:00",
                           "2026-04-17 10:61", "2026--04-17", "20261", "0417", "99999999999999999999",
                           "2026-04-17 junk", "2026-04-17 13:00 pm", "-2026-04-17", "2026-04-17-",
                           "Apr May 2026", "Apr", "2026-04/17", "2026-04-17 09:30+7", "12:00 2026-04-17 x",
                           "1/2/3/4", "Apr 17 2026 2027"}) {
    try {
      mt::parseLenient(text, dflt);
      // Reached when nothing was thrown; the quotes make a text of blanks visible.
      ADD_FAILURE() << "accepted: '" << text << "'";
    } catch (const mt::DateParseError& e) {
      EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    }
  }
  // The variant that reports a refusal as nullopt instead of throwing.
  EXPECT_EQ(mt::parseDateOrNull("not a date"), std::nullopt);
  EXPECT_EQ(mt::parseDateOrNull("20260417"), ymd(2026, 4, 17));
}

// The century is chosen to bring the year close to the default date's year. From 2026, 75 gives
// 2075 (49 years ahead), while 80 would be 54 ahead and becomes 1980. From 2095, 10 becomes 2110,
// not 2010.
TEST(MarketTime, TwoDigitYearsLandWithinFiftyYearsOfTheDefault) {
  EXPECT_EQ(mt::parseLenient("04/17/26", ymd(2026, 1, 1)).date, ymd(2026, 4, 17));
  EXPECT_EQ(mt::parseLenient("04/17/80", ymd(2026, 1, 1)).date, ymd(1980, 4, 17));
  EXPECT_EQ(mt::parseLenient("04/17/75", ymd(2026, 1, 1)).date, ymd(2075, 4, 17));
  EXPECT_EQ(mt::parseLenient("04/17/10", ymd(2095, 1, 1)).date, ymd(2110, 4, 17));
}

TEST(MarketTime, FormatsDatesAndInstants) {
  auto t = utc(2026, 4, 17, 13, 30, 5);
  EXPECT_EQ(mt::format("%Y%m%d", ymd(2026, 4, 17)), "20260417");
  EXPECT_EQ(mt::compactDate(ymd(2026, 4, 7)), "20260407");
  EXPECT_EQ(mt::isoDate(ymd(2026, 4, 7)), "2026-04-07");
  EXPECT_EQ(mt::dateTime(mt::toEastern(t)), "2026-04-17 09:30:05");
  // The zone argument decides the wall time as well as the %Z and %z texts; 13:30 UTC prints as
  // 09:30.
  EXPECT_EQ(mt::format("%Y-%m-%d %H:%M:%S %Z %z", t, mt::eastern()), "2026-04-17 09:30:05 EDT -0400");
  EXPECT_EQ(mt::format("%a %b", t, mt::eastern()), "Fri Apr");
}

TEST(MarketTime, EpochSecondsAndCalendarArithmetic) {
  // Half a second is exact in binary, so the conversion can be compared without a tolerance.
  auto t = mt::fromEpochSeconds(1767364200.5);
  EXPECT_EQ(t, utc(2026, 1, 2, 14, 30) + 500ms);
  EXPECT_DOUBLE_EQ(mt::toEpochSeconds(t), 1767364200.5);
  // NaN and infinity have no count of clock ticks, and casting them to an integer would be
  // undefined behaviour.
  EXPECT_THROW(mt::fromEpochSeconds(std::nan("")), std::invalid_argument);
  EXPECT_THROW(mt::fromEpochSeconds(INFINITY), std::invalid_argument);

  // Adding days carries over year ends and leap days: from 2 January, 29 days reach the 31st and
  // 11 more give 11 February.
  EXPECT_EQ(mt::addDays(ymd(2026, 12, 31), 1), ymd(2027, 1, 1));
  EXPECT_EQ(mt::addDays(ymd(2028, 3, 1), -1), ymd(2028, 2, 29));
  EXPECT_EQ(mt::addDays(ymd(2026, 1, 2), 40), ymd(2026, 2, 11));
  struct Day {
    mt::Date d;
    bool weekend;
  };
  // Friday to Monday covers both edges of the weekend.
  for (auto [d, weekend] : std::vector<Day>{{ymd(2026, 1, 2), false},
                                            {ymd(2026, 1, 3), true},
                                            {ymd(2026, 1, 4), true},
                                            {ymd(2026, 1, 5), false}}) {
    EXPECT_EQ(mt::isWeekend(d), weekend) << mt::isoDate(d);
    EXPECT_EQ(mt::isWeekday(d), !weekend) << mt::isoDate(d);
  }
}
