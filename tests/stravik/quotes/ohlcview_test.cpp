// ohlcview: the word rules, the broker request each mode sends, and the
// records it answers with.
#include "stravik/cmds/quotes/ohlcview.h"

#include "stravik/support.h"
#include "corvane/core/clock.h"
#include "corvane/core/tzfile.h"

#include <gtest/gtest.h>

#include <algorithm>

using corvane::Value;
using stravik::testing::ConsoleFixture;
namespace ov = stravik::cmds::quotes::ohlcview;

namespace {

// Tests the command from its word parsing up to whole console runs. The readers turn words into a
// period, an adjust word and a duration text, and for ranges the two dates; these are checked
// directly as tables of cases. ConsoleFixture then runs the command and exposes the requests its
// broker received, so both the request and the answer can be compared. Dates such as "today"
// depend on the local clock, which is either fixed for a test or read the same way as the command
// reads it.
std::string dateText(const Value& v) { return corvane::members(v).get<std::string>(); }

TEST(Ohlcview, DurationText) {
  // Up to 365 days the text is in days; above that it is whole years rounded up, so 366 and 730
  // both give 2 Y and 731 gives 3 Y. Zero and negative counts pass through unchanged.
  const std::pair<long long, const char*> cases[] = {{5, "5 D"},   {365, "365 D"}, {366, "2 Y"}, {730, "2 Y"},
                                                     {731, "3 Y"}, {0, "0 D"},     {-5, "-5 D"}, {1, "1 D"}};
  for (auto [days, text] : cases) EXPECT_EQ(ov::_calc_duration(days), text) << days;
}

TEST(Ohlcview, LatestNWords) {
  // One line of words and what readLatestN must make of it; "what" is the data kind sent to the
  // broker, ADJUSTED_LAST for the words adj and forward.
  struct Case {
    std::vector<std::string> words;
    const char* period;
    long long count;
    const char* adjust;
    const char* what;
    const char* duration;
  };
  // Words are taken in order as period, count, adjust, and one that does not fit is left for the
  // next place. So in "200 5m" the 5m arrives too late to be a period and becomes the adjust word.
  // Durations round up: 500 hourly bars over 24 hours are 21 D, 100 weeks are 700 days or 2 Y, and
  // 100 months of 30 days are 3000 days or 9 Y. With the largest count, count times 30 no longer
  // fits in 64 bits.
  const Case cases[] = {
      {{}, "day", 100, "none", "TRADES", "100 D"},
      {{"day", "100"}, "day", 100, "none", "TRADES", "100 D"},
      {{"5m", "200", "adj"}, "5m", 200, "adj", "ADJUSTED_LAST", "1 D"},
      {{"1h", "500"}, "1h", 500, "none", "TRADES", "21 D"},
      {{"week", "100"}, "week", 100, "none", "TRADES", "2 Y"},
      {{"month"}, "month", 100, "none", "TRADES", "9 Y"},
      {{"forward"}, "day", 100, "forward", "ADJUSTED_LAST", "100 D"},
      {{"5m", "adj"}, "5m", 100, "adj", "ADJUSTED_LAST", "1 D"},
      {{"200", "5m"}, "day", 200, "5m", "TRADES", "200 D"},
      {{"foo", "5m"}, "day", 100, "foo", "TRADES", "100 D"},
      {{"5M"}, "day", 100, "5M", "TRADES", "100 D"},
      {{"0"}, "day", 0, "none", "TRADES", "0 D"},
      {{"-5"}, "day", -5, "none", "TRADES", "-5 D"},
      {{"+7"}, "day", 7, "none", "TRADES", "7 D"},
      // Eight digits are no date but a count: some twenty million days.
      {{"20250101"}, "day", 20250101, "none", "TRADES", "55480 Y"},
      // Beyond 64 bits: no count; the word is the adjust word.
      {{"99999999999999999999"}, "day", 100, "99999999999999999999", "TRADES", "100 D"},
      // The largest count on monthly bars still gives exact whole years.
      {{"m", "9223372036854775807"}, "m", 9223372036854775807LL, "none", "TRADES", "758085372892173354 Y"},
  };
  for (const auto& c : cases) {
    auto r = ov::readLatestN(c.words);
    // The first word names a failing case; the empty list needs its own name because words[0]
    // would not exist.
    std::string name = c.words.empty() ? "(none)" : c.words[0];
    EXPECT_EQ(r.period, c.period) << name;
    EXPECT_EQ(r.count, c.count) << name;
    EXPECT_EQ(r.adjust, c.adjust) << name;
    EXPECT_EQ(r.what, c.what) << name;
    EXPECT_EQ(r.duration, c.duration) << name;
  }
}

TEST(Ohlcview, DateWords) {
  EXPECT_TRUE(ov::_is_date("today"));
  EXPECT_TRUE(ov::_is_date("yesterday"));
  EXPECT_TRUE(ov::_is_date("2025-13-45"));  // the shape is all it tests
  EXPECT_FALSE(ov::_is_date("Today"));
  // Month and day must have two digits each, and the named words must be lower case.
  EXPECT_FALSE(ov::_is_date("2025-1-1"));
  EXPECT_FALSE(ov::_is_date("20250101"));
  // This has the right shape but no such day exists, so it is the parser that throws, not the
  // shape test.
  EXPECT_THROW(ov::_parse_date("2025-02-30"), std::invalid_argument);
  EXPECT_TRUE(ov::_is_period("1mo"));
  EXPECT_FALSE(ov::_is_period("1MO"));
}

TEST(Ohlcview, DateRangeWords) {
  // Noon of 2025-06-10 on the local clock, whatever zone the tests run in.
  corvane::clock::VirtualTime vt(corvane::mtime::fromZone(
      date::local_days{date::year{2025} / 6 / 10} + std::chrono::hours(12), corvane::tz::current_zone()));
  // A range case gives the expected dates, words and duration. The clock fixed above supplies the
  // end date when the words give only a start.
  struct Case {
    std::vector<std::string> words;
    const char* start;
    const char* end;
    const char* period;
    const char* adjust;
    const char* duration;  // "" when refused
  };
  // A missing end becomes the fixed today, 2025-06-10. From 2024-01-01 to 2025-06-01 is 366 + 151
  // = 517 days, hence 2 Y. A number is no count in a range, so 100 lands in the adjust word.
  // Starting today leaves start equal to end, which is refused.
  const Case cases[] = {
      {{"2025-01-01", "2025-06-01", "day"}, "2025-01-01", "2025-06-01", "day", "none", "151 D"},
      {{"2025-01-01", "day"}, "2025-01-01", "2025-06-10", "day", "none", "160 D"},
      {{"2024-01-01", "2025-06-01", "1h", "adj"}, "2024-01-01", "2025-06-01", "1h", "adj", "2 Y"},
      {{"yesterday"}, "2025-06-09", "2025-06-10", "day", "none", "1 D"},
      {{"2025-01-01", "100"}, "2025-01-01", "2025-06-10", "day", "100", "160 D"},
      {{"today"}, "2025-06-10", "2025-06-10", "day", "none", ""},
  };
  for (const auto& c : cases) {
    auto r = ov::readDateRange(c.words);
    EXPECT_EQ(corvane::mtime::isoDate(r.start), c.start) << c.words[0];
    EXPECT_EQ(corvane::mtime::isoDate(r.end), c.end) << c.words[0];
    EXPECT_EQ(r.period, c.period) << c.words[0];
    EXPECT_EQ(r.adjust, c.adjust) << c.words[0];
    // An empty expected duration marks the refused case, and the duration itself is compared only
    // when the range was accepted.
    EXPECT_EQ(r.refused, std::string(c.duration).empty()) << c.words[0];
    if (!r.refused) {
      EXPECT_EQ(r.duration, c.duration) << c.words[0];
    }
  }
}

TEST(Ohlcview, StripTzKeepsTheWallClock) {
  auto t = corvane::Table::fromRecords({Value{{"date", corvane::makeDateTime("2026-01-02T09:30:00-05:00")}}});
  // The table is changed in place. The offset is dropped without conversion, so 09:30-05:00 stays
  // 09:30 and does not become 14:30.
  ov::_strip_tz(t);
  EXPECT_EQ(t.at(0, "date"), corvane::makeDateTime("2026-01-02T09:30:00"));
  // A plain date has no zone to drop and comes through as it was.
  auto d = corvane::Table::fromRecords({Value{{"date", corvane::makeDate("2026-01-02")}}});
  ov::_strip_tz(d);
  EXPECT_EQ(d.at(0, "date"), corvane::makeDate("2026-01-02"));
  // A table without a date column is left alone instead of failing.
  auto none = corvane::Table::fromRecords({Value{{"x", 1}}});
  EXPECT_NO_THROW(ov::_strip_tz(none));
}

TEST(Ohlcview, EachModeSendsOneRequestAndAnswersWithItsRecord) {
  ConsoleFixture f;
  auto& broker = f.broker();

  auto latest = f.run("ohlcview aapl 5m 200 adj");
  ASSERT_TRUE(latest.result.contains("bars")) << latest.result.dump();
  EXPECT_EQ(latest.result["symbol"], "AAPL");
  EXPECT_EQ(latest.result["period"], "5m");
  EXPECT_EQ(latest.result["adjust"], "adj");
  // The count in the answer is the number of bars received, whatever number was asked for.
  EXPECT_EQ(latest.result["count"], latest.result["bars"].size());
  // Each history request is stored as a pair, with the contract first and the request fields
  // second.
  ASSERT_EQ(broker.historyRequests().size(), 1u);
  const auto& req = broker.historyRequests().back().second;
  EXPECT_EQ(req.durationStr, "1 D");
  EXPECT_EQ(req.barSizeSetting, "5 mins");
  EXPECT_EQ(req.whatToShow, "ADJUSTED_LAST");
  // An empty end asks for the most recent bars; a range, further down, sends its end date instead.
  EXPECT_EQ(req.endDateTime, "");
  EXPECT_FALSE(req.useRTH);
  // Intraday bars carry no zone once shown.
  EXPECT_TRUE(corvane::isDateTime(latest.result["bars"][0]["date"]));
  // A date and time to the second take 19 characters; an offset such as -05:00 would add six more.
  EXPECT_EQ(dateText(latest.result["bars"][0]["date"]).size(), 19u);

  // A range over a year asks whole years back but shows the range only.
  auto range = f.run("ohlcview AAPL 2024-06-01 2025-06-02 day");
  ASSERT_TRUE(range.result.contains("bars")) << range.result.dump();
  EXPECT_EQ(broker.historyRequests().back().second.durationStr, "2 Y");
  EXPECT_EQ(broker.historyRequests().back().second.endDateTime, "2025-06-02");
  const auto& bars = range.result["bars"];
  // Comparing text is enough here, since year-first dates sort in time order. The next check shows
  // that the end day itself is included.
  EXPECT_GE(dateText(bars[0]["date"]), "2024-06-01");
  EXPECT_EQ(dateText(bars[bars.size() - 1]["date"]), "2025-06-02");
  EXPECT_EQ(range.result["start"], "2024-06-01");
  EXPECT_EQ(range.result["end"], "2025-06-02");

  // Refused ranges send nothing.
  auto sent = broker.historyRequests().size();
  // "today" is the date on the local clock, in whatever zone the tests run
  const std::string today = date::format(
      "%F", date::floor<date::days>(corvane::tz::to_local(corvane::tz::current_zone(), corvane::clock::now())));
  auto refused = f.run("ohlcview AAPL today");
  EXPECT_EQ(refused.result, (Value{{"error", "Start must be before end"}, {"start", today}, {"end", today}}));
  EXPECT_TRUE(refused.logged("Start must be before end: " + today + " >= " + today));
  // The request count is unchanged since before the refused command, so the check on the dates
  // comes before any broker call.
  EXPECT_EQ(broker.historyRequests().size(), sent);

  auto intraday = f.run("ohlcview AAPL intraday adj");
  EXPECT_EQ(intraday.result["type"], "intraday");
  // Intraday mode keeps TRADES even when adj is given; the adjust word does not change its data
  // kind.
  EXPECT_EQ(broker.historyRequests().back().second.whatToShow, "TRADES");
  EXPECT_EQ(broker.historyRequests().back().second.barSizeSetting, "1 min");
}

TEST(Ohlcview, FuturesGoAsTheirContinuousSeries) {
  ConsoleFixture f;
  // The future has to be added first, because ":0" below refers to a position in the quote list.
  f.run("add /ES");
  auto key = f.state().quotesPositional().at(0).first;
  // The security type is copied before the command runs, so the last check can tell whether the
  // stored contract was altered.
  auto held = f.state().quoteState.at(key).contract.secType;
  auto r = f.run("ohlcview :0 day 5");
  ASSERT_TRUE(r.result.contains("bars")) << r.result.dump();
  EXPECT_EQ(r.result["symbol"], key);
  // The contract sent is a continuous future, while the one held in the quote state keeps its own
  // type. The switch must therefore not touch the shared contract.
  EXPECT_EQ(f.broker().historyRequests().back().first.secType, "CONTFUT");
  EXPECT_EQ(f.state().quoteState.at(key).contract.secType, held);
}

TEST(Ohlcview, ThroughTheProgram) {
  // All six commands share one program run, so order matters: AAPL must be added before ":0" can
  // refer to it. The add command has a result too, which puts the intraday answer at index 3.
  auto run = stravik::testing::runBrimo({"ohlcview AAPL 5m 200 adj", "ohlcview AAPL 2024-01-01 2025-06-01 day",
                                         "add AAPL", "ohlcview :0 intraday", "ohlcview", "ohlcview zzzz"});
  ASSERT_EQ(run.results.size(), 6u) << run.err;
  // Looks for a complete output line, so extra text around a title would fail the check.
  auto has = [&](const std::string& line) {
    return std::find(run.lines.begin(), run.lines.end(), line) != run.lines.end();
  };
  EXPECT_TRUE(has("AAPL 5m (200 bars) (adjusted)"));
  EXPECT_TRUE(has("AAPL day 2024-01-01 ~ 2025-06-01"));
  EXPECT_TRUE(has("AAPL Intraday"));
  EXPECT_EQ(run.results[0]["symbol"], "AAPL");
  EXPECT_EQ(run.results[1]["start"], "2024-01-01");
  EXPECT_EQ(run.results[3]["type"], "intraday");
  EXPECT_EQ(run.results[4]["error"], "No symbol provided");
  EXPECT_EQ(run.results[5]["error"], "Symbol not found: ZZZZ");
  // The request summary goes to the error stream. Its 2 Y comes from the 517 days between the two
  // dates.
  EXPECT_NE(run.err.find("[AAPL] history: 2024-01-01 \u2192 2025-06-01, period=day (1 day), duration=2 Y, what=TRADES"),
            std::string::npos)
      << run.err;
}

TEST(Ohlcview, Refusals) {
  ConsoleFixture f;
  EXPECT_EQ(f.run("ohlcview").result, (Value{{"error", "No symbol provided"}}));
  EXPECT_EQ(f.run("ohlcview zzzz").result, (Value{{"error", "Symbol not found: ZZZZ"}}));
  // The impossible date makes the parser throw, and the command turns that into an error record
  // which still quotes the word.
  auto bad = f.run("ohlcview AAPL 2025-02-30");
  ASSERT_TRUE(bad.result.contains("error"));
  EXPECT_NE(bad.result["error"].get<std::string>().find("2025-02-30"), std::string::npos);
  // The broker refuses a count of zero, as a real one does.
  EXPECT_TRUE(f.run("ohlcview AAPL 0").result.contains("error"));
  // The zero count is not stopped by the word rules, which give "0 D", so the request does reach
  // the broker and is recorded before the refusal.
  EXPECT_TRUE(f.broker().historyRequests().size() >= 1u);
}

}  // namespace
