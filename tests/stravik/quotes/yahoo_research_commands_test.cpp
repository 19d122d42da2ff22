// consensus, preview and earnings as typed lines on a console, against the
// tests' Yahoo Finance server; and through the built brimo program.
#include "corvane/core/markettime.h"
#include "stravik/cmds/quotes/preview.h"
#include "stravik/support.h"
#include "stravik/support_http_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using corvane::Value;
using stravik::testing::BrimoCall;
using stravik::testing::CannedResponse;
using stravik::testing::ConsoleFixture;
using stravik::testing::fixture;
using stravik::testing::HttpTestServer;
using stravik::testing::runBrimo;
using ::testing::HasSubstr;
namespace mtime = corvane::mtime;

const char* kSummary = "/v10/finance/quoteSummary/";

CannedResponse json(const std::string& body, int status = 200) { return {status, "application/json", body, {}}; }

// The quote summary answer holding `modules`.
std::string summary(const Value& modules) {
  // One result in an array beside a null error, the envelope that the recorded answers use too, so
  // a test need only write the modules it cares about.
  return Value{{"quoteSummary", {{"result", Value::array({modules})}, {"error", nullptr}}}}.dump();
}

// Cookie first, then crumb: what a client needs before it can ask for a quote summary. The front
// page answers 404 and still sets the cookie.
void serveSession(HttpTestServer& s) {
  s.setFor("/", {404, "text/html", "<html/>", {{"Set-Cookie", "A3=d=AQAB; Path=/"}}});
  s.setFor("/v1/test/getcrumb", {200, "text/plain", "testCrumb", {}});
}

// The recorded AAPL summary with its next earnings date moved to `day`.
std::string aaplSummaryReportingOn(mtime::Date day) {
  Value doc = Value::parse(fixture("yahoo/quotesummary-aapl.json"));
  // Noon Eastern is 16:00 or 17:00 UTC, so the moment falls on `day` in both zones and the date
  // cannot slip by one when it is read back.
  double epoch = mtime::toEpochSeconds(mtime::easternAt(day, 12));
  // An array of one whole number of seconds; the cast drops the floating point form, which would
  // be written with a decimal point.
  doc["quoteSummary"]["result"][0]["calendarEvents"]["earnings"]["earningsDate"] =
      Value::array({static_cast<long long>(epoch)});
  return doc.dump();
}

// Each test gets a fresh object, hence its own server with no answers left from another. The
// server is declared first and so is destroyed last, after the console that talks to it.
struct YahooConsole : ::testing::Test {
  HttpTestServer server;
  ConsoleFixture f;

  void SetUp() override {
    serveSession(server);
    // Paths that a test leaves unset get a well-formed answer with no results instead of an error,
    // so a log line in a test comes from what that test has set up.
    server.setDefault(json(R"({"finance": {"result": [], "error": null}})"));
    ::setenv("STRAVIK_YAHOO_URL", server.baseUrl().c_str(), 1);
  }
  // The variable belongs to the process; left set, it would point later tests at a server that is
  // gone.
  void TearDown() override { ::unsetenv("STRAVIK_YAHOO_URL"); }
  std::string today() { return mtime::isoDate(mtime::todayLocal()); }
};

TEST_F(YahooConsole, ConsensusOfTheRecordedSymbol) {
  server.setFor(std::string(kSummary) + "AAPL", json(fixture("yahoo/quotesummary-aapl.json")));
  server.setFor("/v1/finance/visualization", json(fixture("yahoo/visualization-aapl.json")));
  // The quotes keep the blanks in the argument, so trimming and upper-casing are left to the
  // command.
  auto r = f.run("consensus \" aapl \"");
  const Value& c = r.result;
  // The keys are gathered in iteration order, which pins the order of the record and not just its
  // contents.
  std::vector<std::string> keys;
  for (auto it = c.begin(); it != c.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"symbol", "source", "as_of", "analyst_ratings", "price_target",
                                            "eps_estimates", "revenue_estimates", "revision_trend",
                                            "revision_direction", "beat_miss_history", "valuation", "sector",
                                            "industry"}));
  EXPECT_EQ(c["symbol"], "AAPL");
  EXPECT_EQ(c["as_of"], today());
  // The total is the sum of the five counts, holds included: 10 + 20 + 12 + 1 + 0 = 43.
  EXPECT_EQ(c["analyst_ratings"], (Value{{"total_analysts", 43}, {"strong_buy", 10}, {"buy", 20}, {"hold", 12},
                                         {"sell", 1}, {"strong_sell", 0}}));
  EXPECT_EQ(c["price_target"], (Value{{"mean", 252.6}, {"high", 325.0}, {"low", 197.0}}));
  EXPECT_EQ(c["valuation"], (Value{{"forward_pe", 28.7}, {"trailing_pe", 37.9}, {"market_cap", 3591000000000},
                                   {"eps_ttm", 6.3}, {"dividend_yield_pct", 0.0044}, {"beta", 1.2}}));
  EXPECT_EQ(c["eps_estimates"]["0q"]["numberofanalysts"], 28.0);
  // An integer 28 would compare equal to 28.0 above, so the type needs a check of its own.
  EXPECT_TRUE(c["eps_estimates"]["0q"]["numberofanalysts"].is_number_float());
  EXPECT_FALSE(c["revision_trend"]["0q"].contains("currency"));
  // The estimate moved by -2.41 percent over 90 days, inside the 3 percent band, so it counts as
  // stable and the rating alone makes the overall word "rising".
  EXPECT_EQ(c["revision_direction"], (Value{{"overall", "rising"}, {"rating", "upgrading"}, {"eps", "stable"},
                                            {"eps_30d_change_pct", 0.62}, {"eps_90d_change_pct", -2.41}}));
  EXPECT_EQ(c["beat_miss_history"],
            Value::array({Value{{"date", "2025-01-30"}, {"estimate_eps", 2.35}, {"reported_eps", 2.4}, {"surprise_pct", 2.16}},
                          Value{{"date", "2024-10-31"}, {"estimate_eps", 1.6}, {"reported_eps", 1.64}, {"surprise_pct", 2.36}}}));
  EXPECT_EQ(c["sector"], "Technology");
  // The message is only evaluated when the check fails, that is when there is a line, so `front()`
  // is never called on an empty list.
  EXPECT_TRUE(r.logs.empty()) << r.logs.front();
}

TEST_F(YahooConsole, ConsensusKeepsThirteenKeysWithNullsAndEmptyMaps) {
  // Only an estimate table, every cell missing; an info map without the mean
  // target or the forward P/E.
  server.setFor(std::string(kSummary) + "ZZZ",
                json(summary({{"financialData", {{"targetHighPrice", 9.0}, {"targetLowPrice", 1.0}}},
                              {"summaryDetail", {{"dividendYield", 0.41}, {"trailingPE", 20.0}}},
                              {"earningsTrend", {{"trend", Value::array({Value{{"period", "0q"},
                                                                               {"earningsEstimate", {{"avg", {}}}}}})}}}})));
  auto r = f.run("consensus zzz");
  // Sections without data keep their key, so a reader of the record can rely on all thirteen.
  EXPECT_EQ(r.result.size(), 13u);
  // The high and low targets did arrive, but without a mean the whole section is null; the
  // valuation below goes the same way, for all its dividend yield and trailing P/E.
  EXPECT_TRUE(r.result["price_target"].is_null());
  EXPECT_TRUE(r.result["valuation"].is_null());
  // An empty map means that the table came but held no usable cell; null, as for revenue, means
  // that there was no table.
  EXPECT_EQ(r.result["eps_estimates"], Value::object());
  EXPECT_TRUE(r.result["revenue_estimates"].is_null());
  // Null, not the "flat" record that the direction helper gives when it is handed two nulls.
  EXPECT_TRUE(r.result["revision_direction"].is_null());
}

TEST_F(YahooConsole, UsageAndNothingAvailable) {
  // Replaces the default of SetUp; the cookie and crumb paths keep their own answers, so the
  // session still opens and it is the data requests that fail.
  server.setDefault(json(fixture("yahoo/quotesummary-not-found.json"), 404));
  for (const char* word : {"consensus", "preview", "earnings"}) {
    // A quoted run of blanks trims to nothing and is treated as a missing symbol.
    auto usage = f.run(std::string(word) + " \"   \"");
    EXPECT_EQ(usage.result, (Value{{"error", std::string("Symbol is required. Usage: ") + word + " <symbol>"}}));
    auto none = f.run(std::string(word) + " NOSUCH");
    EXPECT_EQ(none.result, (Value{{"symbol", "NOSUCH"}, {"error", std::string("No ") + word + " data available"}}));
    // The user sees one plain error; the cause of the failed fetch goes to the log under the
    // command's own tag.
    EXPECT_TRUE(none.logged(std::string("[") + word + "] yfinance "));
  }
}

TEST_F(YahooConsole, PreviewCountsTheDaysAndPrefersTheQuarterRow) {
  // Read before the run, so the record's own date can only be this day or the next.
  const mtime::Date start = mtime::todayLocal();
  mtime::Date day = mtime::addDays(start, 10);
  server.setFor(std::string(kSummary) + "AAPL", json(aaplSummaryReportingOn(day)));
  auto r = f.run("preview AAPL");
  const Value& p = r.result;
  EXPECT_EQ(p["next_earnings_date"], mtime::isoDate(day));
  // The fixture's clock moves on while the fetches are answered; where its
  // start is late in the local day (23:30 in Tokyo) the date turns during the
  // run. The count is from the date the record reads once for both.
  const bool turned = p["as_of"] == mtime::isoDate(mtime::addDays(start, 1));
  ASSERT_TRUE(turned || p["as_of"] == mtime::isoDate(start)) << p["as_of"].dump();
  // The earnings date stays fixed while today moves on, so a run that crossed midnight counts one
  // day less.
  EXPECT_EQ(p["days_until"], turned ? 9 : 10);
  // The growth figure shows which source won: the calendar has an average, a low and a high but no
  // growth.
  EXPECT_EQ(p["eps_estimate"], (Value{{"avg", 1.62}, {"low", 1.5}, {"high", 1.73}, {"growth_pct", 5.88}}));
  EXPECT_EQ(p["revenue_estimate"]["growth_pct"], 3.58);
  EXPECT_EQ(p["eps_revisions"]["0q"],
            (Value{{"uplast7days", 1}, {"uplast30days", 3}, {"downlast30days", 2}, {"downlast7days", 0}}));
  EXPECT_EQ(p["growth_estimates"]["LTG"], (Value{{"stocktrend", 10.0}, {"indextrend", 12.0}}));
  // Three beats and no miss out of four: the fourth quarter counts in the total only, and 3 / 4 is
  // 75 percent.
  EXPECT_EQ(p["beat_rate"], (Value{{"eps_beat_count", 3}, {"eps_miss_count", 0}, {"eps_total", 4}, {"eps_beat_pct", 75.0}}));
  EXPECT_TRUE(r.logs.empty()) << r.logs.front();
}

TEST_F(YahooConsole, PreviewAssemblyDatesAndFallback) {
  mtime::Date today = mtime::todayLocal();
  // The printed date and the date to count from are separate fields. The printed one is "x" here,
  // so a test can tell that it is passed through and not rebuilt from the other.
  auto withDate = [&](const Value& obj) {
    return Value{{"calendar", {{"next_earnings_date", "x"}, {"earnings_date_obj", obj}, {"eps_avg", 1.0},
                               {"eps_high", 1.2}, {"eps_low", 0.8}}}};
  };
  using stravik::cmds::quotes::preview::_build;
  // The count has no floor: a report due today gives 0, and one three days past gives -3.
  EXPECT_EQ(_build("A", withDate(corvane::makeDate(mtime::isoDate(today))))["days_until"], 0);
  EXPECT_EQ(_build("A", withDate(corvane::makeDate(mtime::isoDate(mtime::addDays(today, -3)))))["days_until"], -3);
  Value timed = _build("A", withDate(corvane::makeDateTime("2026-01-30T16:30:00-05:00")));
  EXPECT_EQ(timed["next_earnings_date"], "x");
  // A date with a time of day is not counted from: the key is left out, while the printed date
  // still comes through.
  EXPECT_FALSE(timed.contains("days_until"));
  // The calendar fallback has no growth; a "0q" map beats it.
  EXPECT_EQ(timed["eps_estimate"], (Value{{"avg", 1.0}, {"low", 0.8}, {"high", 1.2}}));
  Value both = withDate(nullptr);
  // This map has no low or high, and the result shows null for them: the calendar's 0.8 and 1.2
  // are not mixed in. The growth of -0.05 is a fraction and comes out as -5.0 percent.
  both["eps_estimate_0q"] = Value{{"avg", 2.0}, {"growth", -0.05}};
  EXPECT_EQ(_build("A", both)["eps_estimate"], (Value{{"avg", 2.0}, {"low", nullptr}, {"high", nullptr}, {"growth_pct", -5.0}}));
}

TEST_F(YahooConsole, EachFailedSectionWarnsAndTheNextStillRuns) {
  // A present-but-null low fails the calendar; a text growth cell fails
  // the growth section; the estimates and history still come.
  Value modules = Value::parse(fixture("yahoo/quotesummary-aapl.json"))["quoteSummary"]["result"][0];
  // An empty object is a cell that is there but holds nothing, which differs from an absent key:
  // an absent bound is filled from the average, as the revenue test further down shows.
  modules["calendarEvents"]["earnings"]["earningsLow"] = Value::object();
  modules["indexTrend"]["estimates"][0]["growth"] = "n/a";
  server.setFor(std::string(kSummary) + "AAPL", json(summary(modules)));
  auto p = f.run("preview AAPL");
  // Both messages are worded as Python's float() words them, and the text is compared as it
  // stands.
  EXPECT_TRUE(p.logged("[preview] yfinance calendar failed: float() argument must be a string or a real number"));
  EXPECT_TRUE(p.logged("[preview] yfinance growth_estimates failed: could not convert string to float: 'n/a'"));
  // A section is kept or dropped as a whole: the earnings date itself was good, but it goes with
  // the calendar that failed.
  EXPECT_FALSE(p.result.contains("next_earnings_date"));
  EXPECT_FALSE(p.result.contains("growth_estimates"));
  EXPECT_TRUE(p.result.contains("eps_revisions"));
  EXPECT_EQ(p.result["beat_rate"]["eps_total"], 4);

  // The same answer read by the other command: its calendar fails on the same cell, and its four
  // quarters survive.
  auto e = f.run("earnings AAPL");
  EXPECT_TRUE(e.logged("[earnings] yfinance calendar failed: "));
  EXPECT_FALSE(e.result.contains("next_earnings_date"));
  EXPECT_EQ(e.result["quarterly"].size(), 4u);
}

TEST_F(YahooConsole, PreviewTextGrowthReachesTheDispatcherAndTheConsoleGoesOn) {
  Value modules = Value::parse(fixture("yahoo/quotesummary-aapl.json"))["quoteSummary"]["result"][0];
  // Unlike the growth section in the test above, this cell is not caught by a section's own guard,
  // so the failure ends the whole command.
  modules["earningsTrend"]["trend"][0]["earningsEstimate"]["growth"] = "n/a";
  server.setFor(std::string(kSummary) + "AAPL", json(summary(modules)));
  auto bad = f.run("preview AAPL");
  // The record is the bare error, without even the symbol, since nothing the command had gathered
  // is returned.
  EXPECT_EQ(bad.result, (Value{{"error", "could not convert string to float: 'n/a'"}}));
  // Run on the same console, to show that the failed command did not end it.
  auto next = f.run("earnings AAPL");
  EXPECT_EQ(next.result["symbol"], "AAPL");
}

TEST_F(YahooConsole, EarningsRevenueOnlyCalendarAndSixQuarters) {
  Value history = Value::array();
  // The surprises run -1, 0, 1, 2, 3, 4, and the quarters start at 2024-03-31 UTC and follow every
  // 90 days (7776000 seconds).
  for (int i = 0; i < 6; ++i)
    history.push_back(Value{{"epsActual", 1.0 + i}, {"epsEstimate", 1.0}, {"epsDifference", 0.0 + i},
                            {"surprisePercent", i - 1.0}, {"quarter", 1711843200 + i * 7776000}});
  server.setFor(std::string(kSummary) + "MSFT",
                json(summary({{"calendarEvents", {{"earnings", {{"revenueAverage", 6.0e10}, {"revenueLow", 5.9e10}}}}},
                              {"earningsHistory", {{"history", history}}}})));
  auto r = f.run("earnings msft");
  // The calendar has neither a date nor an EPS figure, so both are null, yet the revenue part is
  // still given.
  EXPECT_TRUE(r.result["next_earnings_date"].is_null());
  EXPECT_TRUE(r.result["next_eps_estimate"].is_null());
  // No high was sent, so the average stands in for it: 6.0e10 twice.
  EXPECT_EQ(r.result["next_revenue_estimate"], (Value{{"avg", 6.0e10}, {"low", 5.9e10}, {"high", 6.0e10}}));
  EXPECT_EQ(r.result["quarterly"].size(), 6u);
  EXPECT_EQ(r.result["quarterly"][0]["quarter_end"], "2024-03-31");
  // Four surprises are above zero and one is below; the zero is neither but stays in the total, so
  // the rate is 4 / 6, 66.7 percent.
  EXPECT_EQ(r.result["beat_rate"],
            (Value{{"eps_beat_count", 4}, {"eps_miss_count", 1}, {"eps_total", 6}, {"eps_beat_pct", 66.7}}));
}

// The wall clock of `zone` now, to the minute: "2026-12-27 04:23".
std::string wallNow(const corvane::tz::Zone* zone) {
  // Zero-padded from year to minute, so comparing two of these strings as text compares the times;
  // the callers rely on that and on the date being the first ten characters.
  return mtime::format("%Y-%m-%d %H:%M", mtime::toZone(std::chrono::system_clock::now(), zone));
}

// Of Kiritimati (UTC+14) and Etc/GMT+12 (UTC-12), 26 hours apart, one always
// has another date than the machine's zone: a console that took the
// machine's date instead of TZ's fails with it at any hour.
const char* zoneAwayFromTheMachine() {
  // A null TZ asks for the zone the machine itself is set to, whatever this process has in its
  // environment.
  auto machine = corvane::tz::local_zone_for(nullptr).zone;
  auto today = [](const corvane::tz::Zone* z) { return wallNow(z).substr(0, 10); };
  return today(corvane::tz::locate_zone("Pacific/Kiritimati")) != today(machine) ? "Pacific/Kiritimati" : "Etc/GMT+12";
}

// The built program, as a user runs it.
TEST(YahooResearchProgram, ThreeCommandsThroughBrimo) {
  HttpTestServer server;
  serveSession(server);
  // Chosen when the test runs, as which of the two zones differs from the machine's date depends
  // on the hour.
  const char* tz = zoneAwayFromTheMachine();
  const corvane::tz::Zone* zone = corvane::tz::locate_zone(tz);
  server.setFor(std::string(kSummary) + "MSFT", json(fixture("yahoo/quotesummary-msft.json")));
  server.setFor("/v1/finance/visualization", json(fixture("yahoo/visualization-aapl.json")));
  BrimoCall call;
  call.lines = {"consensus aapl", "preview AAPL", "earnings MSFT"};
  call.env = {{"STRAVIK_YAHOO_URL", server.baseUrl()}, {"TZ", tz}};
  // A run that spans the zone's midnight is run again (a run is far shorter
  // than a day), so the date is the one the whole run saw.
  stravik::testing::BrimoRun run;
  std::string today;
  // Two attempts are enough, since midnight cannot fall into both.
  for (int attempt = 0; attempt < 2; ++attempt) {
    today = wallNow(zone).substr(0, 10);
    mtime::Date day = *mtime::parseDateOrNull(today);
    // Served anew in each attempt: the earnings date must be ten days after the date this attempt
    // expects, or `days_until` would be off by one after a midnight.
    server.setFor(std::string(kSummary) + "AAPL", json(aaplSummaryReportingOn(mtime::addDays(day, 10))));
    run = runBrimo(call);
    // The date is the same before and after, so the run saw only this one.
    if (wallNow(zone).substr(0, 10) == today) break;
  }
  ASSERT_EQ(run.results.size(), 3u) << run.err;
  EXPECT_EQ(run.results[0]["symbol"], "AAPL");
  EXPECT_EQ(run.results[0]["analyst_ratings"]["total_analysts"], 43);
  EXPECT_EQ(run.results[0]["as_of"], today) << tz;
  EXPECT_EQ(run.results[1]["days_until"], 10) << tz;
  EXPECT_EQ(run.results[2]["next_earnings_date"], "2025-04-24");
  EXPECT_EQ(run.results[2]["next_eps_estimate"], (nlohmann::ordered_json{{"avg", 3.22}, {"low", 3.1}, {"high", 3.35}}));
  EXPECT_EQ(run.results[2]["quarterly"].size(), 6u);
  EXPECT_EQ(run.results[2]["beat_rate"],
            (nlohmann::ordered_json{{"eps_beat_count", 5}, {"eps_miss_count", 1}, {"eps_total", 6}, {"eps_beat_pct", 83.3}}));

  // Here the session fails as well: cookie, crumb and data are all answered with a 404 page. Each
  // command must still end with its own record.
  HttpTestServer gone;
  gone.setDefault({404, "text/html", "<html>no</html>", {}});
  // The call is used again with new lines and a new server; the zone stays the same.
  call.lines = {"consensus AAPL", "preview AAPL", "earnings AAPL"};
  call.env = {{"STRAVIK_YAHOO_URL", gone.baseUrl()}, {"TZ", tz}};
  auto none = runBrimo(call);
  ASSERT_EQ(none.results.size(), 3u) << none.err;
  EXPECT_EQ(none.results[0], (nlohmann::ordered_json{{"symbol", "AAPL"}, {"error", "No consensus data available"}}));
  EXPECT_EQ(none.results[1], (nlohmann::ordered_json{{"symbol", "AAPL"}, {"error", "No preview data available"}}));
  EXPECT_EQ(none.results[2], (nlohmann::ordered_json{{"symbol", "AAPL"}, {"error", "No earnings data available"}}));
  // Standard error has the reason that the records leave out.
  EXPECT_THAT(none.err, HasSubstr("[earnings] yfinance earnings_history failed: "));
}

// The program's one local zone, for a command's date and for its log lines'
// stamps alike, in each form TZ takes. Dates are compared with the zone's
// wall clock read just before and just after the run, so the table holds at
// any hour, also across the zone's midnight.
TEST(YahooResearchProgram, DatesAndLogStampsShareTheZoneTZNames) {
  HttpTestServer server;
  serveSession(server);
  server.setFor(std::string(kSummary) + "AAPL", json(fixture("yahoo/quotesummary-aapl.json")));
  server.setFor("/v1/finance/visualization", json(fixture("yahoo/visualization-aapl.json")));
  struct Case {
    std::optional<std::string> tz;  // nullopt: unset
    const corvane::tz::Zone* zone;  // the zone the run must show
    bool warns;
  };
  // Besides plain names there are a leading colon, a file path, and POSIX rules, whose offsets
  // count westwards: "<+1330>-13:30" is thirteen and a half hours ahead of UTC. An unknown name
  // falls back to UTC, and that is the one case with a warning.
  const std::vector<Case> cases = {
      {std::nullopt, corvane::tz::local_zone_for(nullptr).zone, false},
      {"America/New_York", corvane::tz::locate_zone("America/New_York"), false},
      {":Pacific/Kiritimati", corvane::tz::locate_zone("Pacific/Kiritimati"), false},
      {"/usr/share/zoneinfo/Etc/GMT+12", corvane::tz::locate_zone("Etc/GMT+12"), false},
      // POSIX rules, as the C library reads them.
      {"<+1330>-13:30", corvane::tz::local_zone_for("<+1330>-13:30").zone, false},
      {"XST11XDT,M3.5.0,M10.5.0/3", corvane::tz::local_zone_for("XST11XDT,M3.5.0,M10.5.0/3").zone, false},
      {"Nowhere/Else", corvane::tz::utc_zone(), true},
  };
  // Kept because the unset case changes this process's own environment.
  std::optional<std::string> saved;
  if (const char* v = std::getenv("TZ")) saved = v;
  for (const auto& c : cases) {
    const std::string label = c.tz.value_or("(unset)");
    BrimoCall call;
    // math's refusal is a log line with a stamp; cron-add's time of day is
    // US/Eastern on New York's date, whatever the local one.
    call.lines = {"consensus AAPL", "math (-8)**0.5", "cron-add j \"23:59:59\" quote"};
    call.env = {{"STRAVIK_YAHOO_URL", server.baseUrl()}};
    // For the unset case the variable has to leave this process too, since leaving it out of
    // `call.env` would let the program inherit it.
    if (c.tz) call.env["TZ"] = *c.tz;
    else ::unsetenv("TZ");
    // Taken as close to the run as possible; with `after` it brackets each date and stamp the
    // program may print.
    const std::string before = wallNow(c.zone);
    const auto nyBefore = mtime::todayEastern();
    auto run = runBrimo(call);
    const auto ended = std::chrono::system_clock::now();
    const auto nyAfter = mtime::todayEastern();
    const std::string after = wallNow(c.zone);
    // Restored before the first ASSERT, which can leave the function. When nothing was saved, TZ
    // was unset from the start and there is nothing to restore.
    if (saved) ::setenv("TZ", saved->c_str(), 1);
    ASSERT_EQ(run.results.size(), 3u) << label << "\n" << run.err;
    const std::string asOf = run.results[0]["as_of"].get<std::string>();
    EXPECT_TRUE(asOf == before.substr(0, 10) || asOf == after.substr(0, 10)) << label << ": " << asOf << " outside " << before << " .. " << after;
    // Checked only if New York's date held through the run and 23:59:59 was still ahead when it
    // ended; only then is the job's next time certain to be on that date.
    if (auto at = mtime::easternAt(nyBefore, 23, 59, 59); nyBefore == nyAfter && at > ended) {
      EXPECT_THAT(run.err, HasSubstr("[j :: " + mtime::format("%Y-%m-%d %H:%M:%S", mtime::toEastern(at)))) << label;
    }  // else the run reached New York's last second of the day: either answer is right
    int stamps = 0;
    std::istringstream lines(run.err);
    for (std::string line; std::getline(lines, line);) {
      // Picks out stamped lines by shape: in "2026-12-27 04:23" position 4 is a dash and position
      // 13 a colon, and the stamp is 16 characters long. Other output is passed over.
      if (line.size() < 16 || line[4] != '-' || line[13] != ':') continue;
      ++stamps;
      const std::string stamp = line.substr(0, 16);
      EXPECT_TRUE(before <= stamp && stamp <= after) << label << ": " << line << " outside " << before << " .. " << after;
    }
    // Without this, a run that logged nothing would pass the loop above unchecked.
    EXPECT_GE(stamps, 1) << label << "\n" << run.err;
    const std::string warning = "TZ 'Nowhere/Else' names no time zone; dates and log times are in UTC";
    std::size_t warnings = 0;
    // Counted rather than merely found: three commands ran, but the warning must come once for the
    // whole run.
    for (auto pos = run.err.find("names no time zone"); pos != std::string::npos; pos = run.err.find("names no time zone", pos + 1))
      ++warnings;
    EXPECT_EQ(warnings, c.warns ? 1u : 0u) << label << "\n" << run.err;
    if (c.warns) {
      EXPECT_THAT(run.err, HasSubstr("WARNING  | " + warning));
    }
  }
}

}  // namespace
