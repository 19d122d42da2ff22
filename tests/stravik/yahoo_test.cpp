// The Yahoo Finance data client against the tests' own server, serving
// recorded-shape answers from tests/fixtures/yahoo/.
#include "stravik/yahoo.h"

#include "corvane/core/log.h"
#include "corvane/core/pyfmt.h"
#include "stravik/support_http_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using corvane::Table;
using corvane::Value;
using stravik::testing::CannedResponse;
using stravik::testing::fixture;
using stravik::testing::HttpTestServer;
using namespace stravik::yahoo;
using ::testing::HasSubstr;
using ::testing::Not;

// These are paths without a query. The server chooses its answer by them and requestsFor finds
// requests by them, while the query a client added is checked through each request's target.
const char* kChartPath = "/v8/finance/chart/AAPL";
const char* kSummaryPath = "/v10/finance/quoteSummary/AAPL";
const char* kSeriesPath = "/ws/fundamentals-timeseries/v1/finance/timeseries/AAPL";

CannedResponse json(const std::string& body, int status = 200) { return {status, "application/json", body, {}}; }

// A server that hands out a cookie and a crumb like Yahoo's.
struct YahooServer {
  HttpTestServer server;
  // The default crumb holds "%" and "/" on purpose: both must be encoded in a query, so a crumb
  // sent raw shows up in the checks.
  explicit YahooServer(std::string crumb = "Cr%mb/1") {
    // The client should send back just the name and value of each cookie, without Expires, Path or
    // Domain. The first value contains "=" itself, so the name ends at the first "=" and the rest,
    // d=AQABBK, belongs to the value.
    server.setFor("/", {404, "text/html", "<html>gone</html>",
                        {{"Set-Cookie", "A3=d=AQABBK; Expires=Sun, 19 Dec 2027 05:00:00 GMT; Path=/; Domain=.yahoo.com"},
                         {"Set-Cookie", "B=bx7; Path=/"}}});
    server.setFor("/v1/test/getcrumb", {200, "text/plain", crumb, {}});
  }
  Settings settings() const {
    Settings s;
    s.baseUrl = server.baseUrl() + "/";  // a trailing "/" is dropped
    s.timeout = std::chrono::seconds(5);
    // The pauses between tries are cut to a few hundredths of a second so that tests which meet
    // busy answers stay quick. The retry test puts longer ones back.
    s.firstPause = std::chrono::milliseconds(20);
    s.secondPause = std::chrono::milliseconds(40);
    return s;
  }
  // Each call builds a new Ticker, yet tickers on the same server share one cookie and crumb, as
  // the thread test below shows. A test that needs a fresh session therefore makes a new
  // YahooServer, not a new Ticker.
  Ticker ticker(const std::string& symbol = "AAPL") const { return Ticker(symbol, settings()); }
};

// Any exception other than YahooError passes through and fails the test. A read that doesn't throw
// gives a fixed text that matches no expected message, so a missing error is reported as a plain
// mismatch.
std::string errorOf(auto&& read) {
  try {
    read();
  } catch (const YahooError& e) {
    return e.what();
  }
  return "(no YahooError)";
}

// Labels are compared as Python prints them, which puts the time zone offset into the comparison
// as well as the date.
std::vector<std::string> labelTexts(const Table& t) {
  std::vector<std::string> out;
  for (const auto& l : t.labels()) out.push_back(corvane::py::str(l));
  return out;
}

std::vector<std::string> columnTexts(const Table& t) {
  std::vector<std::string> out;
  for (const auto& c : t.columnNames()) out.push_back(c.text());
  return out;
}

TEST(YahooHistory, BarsInTheExchangeZoneWithoutTheBarStillForming) {
  YahooServer y;
  y.server.setFor(kChartPath, json(fixture("yahoo/chart-aapl-5d-15m.json")));
  Table t = y.ticker().history("5d", "15m");
  EXPECT_EQ(columnTexts(t), (std::vector<std::string>{"Open", "High", "Low", "Close", "Volume"}));
  ASSERT_EQ(t.rows(), 5u);  // the sixth bar is all nulls
  EXPECT_EQ(corvane::py::str(t.label(0)), "2025-03-06 09:30:00-05:00");
  EXPECT_EQ(corvane::py::str(t.label(4)), "2025-03-07 09:45:00-05:00");
  EXPECT_EQ(t.at(4, "Close"), 239.07);
  // The bar with nulls is gone before this check, so the volumes left are whole numbers and the
  // column keeps its integer type.
  EXPECT_EQ(t.col("Volume").type(), corvane::ColumnType::Int);
  EXPECT_EQ(t.at(0, "Volume"), 3120456);

  auto seen = y.server.requestsFor(kChartPath);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_THAT(seen[0].target, HasSubstr("interval=15m"));
  EXPECT_THAT(seen[0].target, HasSubstr("range=5d"));
  EXPECT_THAT(seen[0].target, Not(HasSubstr("crumb")));
  EXPECT_TRUE(y.server.requestsFor("/v1/test/getcrumb").empty()) << "the chart needs no session";
}

TEST(YahooHistory, DailyBarsAreLabelledMidnightAndTwoDaysIsAFromToPair) {
  YahooServer y;
  y.server.setFor(kChartPath, json(fixture("yahoo/chart-aapl-1mo-1d.json")));
  Table t = y.ticker().history("1mo", "1d");
  // The two offsets differ because New York moved to daylight saving time on 9 March 2025, between
  // these bars. The offset must be worked out for each bar; one taken for the whole answer would
  // shift a label by an hour.
  EXPECT_EQ(labelTexts(t), (std::vector<std::string>{"2025-03-07 00:00:00-05:00", "2025-03-10 00:00:00-04:00"}));

  // These two spans are sent as a start and an end time instead of a range word. The answers don't
  // matter here, just the requests at positions 1 and 2, after the one-month read.
  y.ticker().history("2d", "5m");
  y.ticker().history("1wk", "30m");
  auto seen = y.server.requestsFor(kChartPath);
  ASSERT_EQ(seen.size(), 3u);
  for (int i : {1, 2}) {
    EXPECT_THAT(seen[i].target, HasSubstr("period1="));
    EXPECT_THAT(seen[i].target, HasSubstr("period2="));
    EXPECT_THAT(seen[i].target, Not(HasSubstr("range=")));
  }
}

TEST(YahooHistory, AnUnlistedSymbolOrNoBarsIsAnEmptyTableAndOtherChartErrorsAreTheirDescription) {
  YahooServer y;
  // A 404 that says the symbol isn't listed counts as "no data", not as a failure, so the caller
  // gets a table without rows or columns instead of an exception.
  y.server.setFor(kChartPath, json(fixture("yahoo/chart-not-found.json"), 404));
  Table none = y.ticker().history("1d", "1m");
  EXPECT_EQ(none.rows(), 0u);
  EXPECT_TRUE(none.noRowsOrColumns());

  // Here the answer succeeds but has no timestamps and an empty quote block. It has to read as no
  // bars and not trip over the absent lists.
  y.server.setFor(kChartPath, json(R"({"chart":{"result":[{"meta":{"symbol":"AAPL"},"indicators":{"quote":[{}]}}],"error":null}})"));
  EXPECT_EQ(y.ticker().history("1d", "1m").rows(), 0u);

  y.server.setFor(kChartPath, json(fixture("yahoo/chart-bad-range.json"), 422));
  EXPECT_EQ(errorOf([&] { y.ticker().history("1y", "1m"); }),
            "Invalid input - interval=1m is not supported for range=1y");

  // With no description in the body, the error falls back to the status and the path. The query is
  // left out of that text.
  y.server.setFor(kChartPath, json(R"({"chart":{"result":null}})", 403));
  EXPECT_EQ(errorOf([&] { y.ticker().history(); }), "HTTP 403 from /v8/finance/chart/AAPL");
}

TEST(YahooActions, DividendsAndSplitsOnTheirExchangeDates) {
  YahooServer y;
  y.server.setFor("/v8/finance/chart/7203.T", json(fixture("yahoo/chart-actions.json")));
  Table t = y.ticker("7203.T").actions();
  EXPECT_EQ(columnTexts(t), (std::vector<std::string>{"Dividends", "Stock Splits"}));
  // The rows are the union of dividend and split dates in order, and a date that has one kind gets
  // 0.0 for the other. The +09:00 offset is Tokyo's, so the day is the exchange's own and not the
  // UTC one.
  EXPECT_EQ(labelTexts(t), (std::vector<std::string>{"2024-02-09 00:00:00+09:00", "2024-07-01 00:00:00+09:00",
                                                     "2024-09-30 00:00:00+09:00"}));
  EXPECT_EQ(t.at(0, "Dividends"), 0.24);
  EXPECT_EQ(t.at(0, "Stock Splits"), 0.0);
  EXPECT_EQ(t.at(1, "Stock Splits"), 4.0);
  EXPECT_EQ(t.at(1, "Dividends"), 0.0);
  // The "|" between the two event names has to travel as %7C.
  EXPECT_THAT(y.server.requests().back().target, HasSubstr("events=div%7Csplit"));
}

TEST(YahooInfo, FlatMergeFirstValueWinsRawUnwrappedEmptyIsNull) {
  YahooServer y;
  y.server.setFor(kSummaryPath, json(fixture("yahoo/quotesummary-aapl.json")));
  Value info = y.ticker().info();
  EXPECT_EQ(info["sector"], "Technology");
  // Modules are merged in the order in which they are requested, and a key already present isn't
  // overwritten. Changing the order of the modules parameter would therefore change which value
  // callers see.
  EXPECT_EQ(info["currency"], "USD") << "summaryDetail comes before financialData and price";
  EXPECT_EQ(info["forwardPE"], 28.7) << "summaryDetail comes before defaultKeyStatistics";
  // This count is above the 32-bit range, so it must be held in 64 bits.
  EXPECT_EQ(info["sharesOutstanding"], 15022100000LL);
  EXPECT_EQ(info["targetMeanPrice"], 252.6);
  EXPECT_EQ(info["exDividendDate"], 1739145600) << "{raw: x} reads as x";
  EXPECT_TRUE(info.contains("fiftyDayAverage"));
  // An empty object keeps its key with a null value, so callers can tell "known but empty" from a
  // key that never came.
  EXPECT_TRUE(info["fiftyDayAverage"].is_null()) << "{} reads as null";
  EXPECT_EQ(info["regularMarketPrice"], 239.07);
  EXPECT_EQ(info["companyOfficers"][0]["totalPay"], 16239562);
  EXPECT_FALSE(info.contains("maxAge"));
  auto keys = std::vector<std::string>();
  for (auto it = info.begin(); it != info.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.front(), "sector") << "assetProfile's keys first, in their order";

  auto seen = y.server.requestsFor(kSummaryPath);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_THAT(seen[0].target,
              HasSubstr("modules=assetProfile%2CsummaryDetail%2CdefaultKeyStatistics%2CfinancialData%2Cprice"));
  EXPECT_THAT(seen[0].target, HasSubstr("formatted=false"));
  // "%" becomes %25 and "/" becomes %2F, so Cr%mb/1 is sent as Cr%25mb%2F1. An unencoded "%mb"
  // would be taken for the start of an escape.
  EXPECT_THAT(seen[0].target, HasSubstr("crumb=Cr%25mb%2F1"));
  EXPECT_EQ(seen[0].headers["cookie"], "A3=d=AQABBK; B=bx7");

  // A result without modules gives an empty object and no error.
  y.server.setFor(kSummaryPath, json(R"({"quoteSummary":{"result":[{}],"error":null}})"));
  EXPECT_EQ(y.ticker().info(), Value::object());
}

TEST(YahooSummary, EveryQuoteSummaryReadInItsShape) {
  YahooServer y;
  y.server.setFor(kSummaryPath, json(fixture("yahoo/quotesummary-aapl.json")));
  // One ticker and one canned answer serve all the reads below, so each read has to pick its own
  // part out of the same body. The session count at the end relies on this sharing.
  Ticker t = y.ticker();

  Value targets = t.analyst_price_targets();
  EXPECT_EQ(targets.dump(), R"({"current":239.07,"high":325.0,"low":197.0,"mean":252.6,"median":255.0})");

  Value cal = t.calendar();
  // Calendar dates are plain dates without a time, and the earnings date is a list because the
  // company may give a window, here 29 April to 5 May.
  EXPECT_EQ(corvane::py::repr(cal["Earnings Date"]), "[datetime.date(2025, 4, 29), datetime.date(2025, 5, 5)]");
  std::vector<std::string> calKeys;
  for (auto it = cal.begin(); it != cal.end(); ++it) calKeys.push_back(it.key());
  EXPECT_EQ(calKeys, (std::vector<std::string>{"Earnings Date", "Earnings High", "Earnings Low", "Earnings Average",
                                               "Revenue High", "Revenue Low", "Revenue Average"}));
  EXPECT_EQ(cal["Earnings Average"], 1.62);

  Table est = t.earnings_estimate();
  EXPECT_EQ(labelTexts(est), (std::vector<std::string>{"0q", "+1q", "0y", "+1y"}));
  EXPECT_EQ(columnTexts(est),
            (std::vector<std::string>{"avg", "low", "high", "yearAgoEps", "numberOfAnalysts", "growth"}));
  EXPECT_EQ(t.revenue_estimate().at(2, "avg"), 408000000000.0);
  EXPECT_EQ(columnTexts(t.eps_trend()).at(2), "30daysAgo");
  Table rev = t.eps_revisions();
  EXPECT_EQ(rev.at(1, "downLast30days"), 4);

  Table growth = t.growth_estimates();
  // The long-term figure is a fifth row after the four periods, which is why the checks below read
  // it at index 4.
  EXPECT_EQ(labelTexts(growth), (std::vector<std::string>{"0q", "+1q", "0y", "+1y", "LTG"}));
  EXPECT_EQ(columnTexts(growth), (std::vector<std::string>{"stockTrend", "indexTrend"}));
  EXPECT_EQ(growth.at(0, "stockTrend"), 0.052);
  EXPECT_EQ(growth.at(4, "stockTrend"), 0.1);
  EXPECT_EQ(growth.at(4, "indexTrend"), 0.12);

  Table recs = t.recommendations();
  EXPECT_EQ(columnTexts(recs), (std::vector<std::string>{"period", "strongBuy", "buy", "hold", "sell", "strongSell"}));
  EXPECT_EQ(recs.rows(), 4u);
  EXPECT_EQ(recs.at(3, "strongBuy"), 8);

  Table hist = t.earnings_history();
  // These labels carry no offset: a quarter's end is a calendar date and not a moment at an
  // exchange.
  EXPECT_EQ(labelTexts(hist), (std::vector<std::string>{"2024-03-31 00:00:00", "2024-06-30 00:00:00",
                                                        "2024-09-30 00:00:00", "2024-12-31 00:00:00"}));
  EXPECT_EQ(columnTexts(hist),
            (std::vector<std::string>{"epsActual", "epsEstimate", "epsDifference", "surprisePercent", "currency"}));
  // In a table an empty object becomes NaN, so the column stays numeric. info() gives null for the
  // same input.
  EXPECT_TRUE(std::isnan(hist.at(3, "epsEstimate").get<double>())) << "{} is a missing estimate";

  Table major = t.major_holders();
  EXPECT_EQ(labelTexts(major), (std::vector<std::string>{"insidersPercentHeld", "institutionsPercentHeld",
                                                         "institutionsFloatPercentHeld", "institutionsCount"}));
  EXPECT_EQ(columnTexts(major), (std::vector<std::string>{"Value"}));
  // All the figures share one column, so even the count of institutions is read as a
  // floating-point number.
  EXPECT_EQ(major.at(3, "Value"), 6884.0);

  Table inst = t.institutional_holders();
  EXPECT_EQ(columnTexts(inst), (std::vector<std::string>{"Date Reported", "Holder", "pctHeld", "Shares", "Value",
                                                         "pctChange"}));
  EXPECT_EQ(corvane::py::str(inst.at(0, "Date Reported")), "2024-12-31 00:00:00");
  EXPECT_EQ(inst.at(1, "Holder"), "Blackrock Inc.");

  Table insiders = t.insider_transactions();
  EXPECT_EQ(columnTexts(insiders), (std::vector<std::string>{"Shares", "Value", "URL", "Text", "Insider", "Position",
                                                             "Transaction", "Start Date", "Ownership"}));
  EXPECT_EQ(insiders.at(0, "Insider"), "COOK TIMOTHY D");
  EXPECT_TRUE(std::isnan(insiders.at(1, "Value").get<double>()));

  // One session for all of them.
  EXPECT_EQ(y.server.requestsFor("/v1/test/getcrumb").size(), 1u);
  EXPECT_EQ(y.server.requestsFor("/").size(), 1u);
}

TEST(YahooStatements, LineItemsSplitAtCapitalsAndPeriodsNewestFirst) {
  // The leading annual, quarterly or trailing is dropped, but just when a capital follows, so
  // "annualized" stays whole. A space goes before each new word, and a run of capitals stays
  // together until its last letter begins a lower-case word: ValueEBITDARatio splits into Value,
  // EBITDA and Ratio.
  struct Case {
    const char* type;
    const char* label;
  } cases[] = {
      {"annualTotalRevenue", "Total Revenue"},
      {"quarterlyDilutedAverageShares", "Diluted Average Shares"},
      {"quarterlyEBITDA", "EBITDA"},
      {"quarterlyNormalizedEBITDA", "Normalized EBITDA"},
      {"annualDilutedEPS", "Diluted EPS"},
      {"quarterlyEnterprisesValueEBITDARatio", "Enterprises Value EBITDA Ratio"},
      {"trailingPeRatio", "Pe Ratio"},
      {"annualized", "annualized"},
  };
  for (const auto& c : cases) EXPECT_EQ(lineItemLabel(c.type), c.label) << c.type;

  YahooServer y;
  y.server.setFor(kSeriesPath, json(fixture("yahoo/timeseries-aapl.json")));
  // The canned answer mixes quarterly, annual and trailing series. Each read must keep its own
  // kind and items, as the different labels and periods of the reads below show.
  Table q = y.ticker().quarterly_income_stmt();
  EXPECT_EQ(labelTexts(q), (std::vector<std::string>{"Total Revenue", "Net Income", "Diluted Average Shares", "EBITDA",
                                                     "Normalized EBITDA"}));
  EXPECT_EQ(columnTexts(q), (std::vector<std::string>{"2024-12-31 00:00:00", "2024-09-30 00:00:00",
                                                      "2024-06-30 00:00:00", "2024-03-31 00:00:00"}));
  EXPECT_EQ(q.at(0, "2024-12-31 00:00:00"), 124300000000.0);
  // Two different gaps end up as NaN: a period listed with a null figure, and a period that other
  // items have but this one doesn't. Columns are the union of all periods, so the second kind is
  // normal.
  EXPECT_TRUE(std::isnan(q.at(2, "2024-06-30 00:00:00").get<double>())) << "a null figure";
  EXPECT_TRUE(std::isnan(q.at(3, "2024-03-31 00:00:00").get<double>())) << "a period the item lacks";

  Table a = y.ticker().income_stmt();
  EXPECT_EQ(labelTexts(a), (std::vector<std::string>{"Total Revenue", "Diluted EPS"}));
  EXPECT_EQ(columnTexts(a), (std::vector<std::string>{"2024-09-30 00:00:00", "2023-09-30 00:00:00"}));
  EXPECT_EQ(labelTexts(y.ticker().quarterly_balance_sheet()), (std::vector<std::string>{"Stockholders Equity"}));
  EXPECT_EQ(labelTexts(y.ticker().valuation()), (std::vector<std::string>{"Pe Ratio"}));
  // None of the cash flow items is in the answer, which gives an empty table and no error.
  EXPECT_TRUE(y.ticker().cashflow().noRowsOrColumns());

  auto seen = y.server.requestsFor(kSeriesPath);
  ASSERT_FALSE(seen.empty());
  EXPECT_THAT(seen[0].target, HasSubstr("type=quarterlyTotalRevenue%2CquarterlyOperatingRevenue%2C"));
  EXPECT_THAT(seen[0].target, HasSubstr("quarterlyDilutedAverageShares"));
  EXPECT_THAT(seen[0].target, HasSubstr("crumb="));
}

TEST(YahooPosts, EarningsDatesAndNewsSendTheirBodiesWithTheSession) {
  YahooServer y;
  y.server.setFor("/v1/finance/visualization", json(fixture("yahoo/visualization-aapl.json")));
  y.server.setFor("/xhr/ncp", json(fixture("yahoo/ncp-news-aapl.json")));
  Table dates = y.ticker().earnings_dates();
  // Earnings times use the offset valid on their own date, -04:00 in May and October and -05:00 in
  // January. The newest comes first, which puts a report still to come in row 0, where the
  // reported figure is NaN.
  EXPECT_EQ(labelTexts(dates), (std::vector<std::string>{"2025-05-01 16:30:00-04:00", "2025-01-30 16:30:00-05:00",
                                                         "2024-10-31 16:30:00-04:00"}));
  EXPECT_EQ(columnTexts(dates), (std::vector<std::string>{"EPS Estimate", "Reported EPS", "Surprise(%)"}));
  EXPECT_TRUE(std::isnan(dates.at(0, "Reported EPS").get<double>()));
  EXPECT_EQ(dates.at(1, "Surprise(%)"), 2.16);

  Value news = y.ticker().news();
  ASSERT_EQ(news.size(), 3u);
  EXPECT_EQ(news[0]["content"]["title"], "Headline 1");

  auto viz = y.server.requestsFor("/v1/finance/visualization");
  ASSERT_EQ(viz.size(), 1u);
  EXPECT_EQ(viz[0].method, "POST");
  EXPECT_EQ(viz[0].headers["content-type"], "application/json");
  // The symbol goes into the body of this request, as the second operand of the first condition,
  // and not into the address.
  EXPECT_EQ(Value::parse(viz[0].body)["query"]["operands"][0]["operands"][1], "AAPL");
  auto ncp = y.server.requestsFor("/xhr/ncp");
  ASSERT_EQ(ncp.size(), 1u);
  EXPECT_THAT(ncp[0].target, HasSubstr("queryRef=latestNews&serviceKey=ncp_fin&crumb="));
  // Comparing the dumped text also fixes the order of the keys, because Value keeps them as they
  // were written.
  EXPECT_EQ(Value::parse(ncp[0].body).dump(), R"({"serviceConfig":{"snippetCount":50,"s":["AAPL"]}})");
  EXPECT_EQ(ncp[0].headers["cookie"], "A3=d=AQABBK; B=bx7");

  // A null stream means no news and reads as an empty list, so callers can loop over the result
  // without a check.
  y.server.setFor("/xhr/ncp", json(R"({"data":{"tickerStream":{"stream":null}}})"));
  EXPECT_EQ(y.ticker().news(), Value::array());
}

TEST(YahooSession, AnInvalidCrumbRenewsCookieAndCrumbAndRepeatsOnce) {
  YahooServer y;
  // The crumbs are handed out one per request, so the crumb in each read tells which session it
  // used: "first" before the refusal and "second" after it.
  y.server.setSequence("/v1/test/getcrumb", {{200, "text/plain", "first", {}}, {200, "text/plain", "second", {}}});
  y.server.setSequence(kSummaryPath, {json(fixture("yahoo/invalid-crumb.json"), 401),
                                      json(fixture("yahoo/quotesummary-aapl.json"))});
  EXPECT_EQ(y.ticker().info()["sector"], "Technology");
  auto seen = y.server.requestsFor(kSummaryPath);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_THAT(seen[0].target, HasSubstr("crumb=first"));
  EXPECT_THAT(seen[1].target, HasSubstr("crumb=second"));
  EXPECT_EQ(y.server.requestsFor("/").size(), 2u) << "the cookie is renewed too";

  // Refused again after the renewal: one repeat only, and the text says why.
  y.server.setFor(kSummaryPath, json(R"({"finance":{"error":{"code":"Unauthorized","description":"Invalid Cookie"}}})", 401));
  EXPECT_EQ(errorOf([&] { y.ticker().info(); }), "Invalid Cookie");
  // Two reads from before plus the refused read and its single repeat make four. A client that
  // renewed without a limit would loop for as long as the server refused.
  EXPECT_EQ(y.server.requestsFor(kSummaryPath).size(), 4u);

  // A 401 for another reason is an answer, not a session problem.
  y.server.setFor(kSummaryPath, json(R"({"quoteSummary":{"error":{"code":"Unauthorized","description":"User is unable to access this feature"}}})", 401));
  EXPECT_EQ(errorOf([&] { y.ticker().info(); }), "User is unable to access this feature");
  // One more request, not two: the status alone doesn't start a renewal, the description decides.
  EXPECT_EQ(y.server.requestsFor(kSummaryPath).size(), 5u);
}

TEST(YahooSession, ThreadsStartingTogetherShareOneSession) {
  YahooServer y;
  y.server.setFor(kSummaryPath, json(fixture("yahoo/quotesummary-aapl.json")));
  std::vector<std::thread> threads;
  // The vector has its full size before any thread starts, and each thread writes to its own
  // element. The strings therefore need no lock, and they are read after all the joins.
  std::vector<std::string> sectors(6);
  for (auto& sector : sectors)
    threads.emplace_back([&y, &sector] { sector = y.ticker().info()["sector"].get<std::string>(); });
  for (auto& t : threads) t.join();
  for (const auto& sector : sectors) EXPECT_EQ(sector, "Technology");
  // Six reads but one cookie and one crumb: threads that find no session must wait for the one
  // being opened instead of each opening their own.
  EXPECT_EQ(y.server.requestsFor("/").size(), 1u);
  EXPECT_EQ(y.server.requestsFor("/v1/test/getcrumb").size(), 1u);
  EXPECT_EQ(y.server.requestsFor(kSummaryPath).size(), 6u);
}

TEST(YahooSession, NoCrumbIsOneClearErrorWithoutTheSecrets) {
  // The crumb request succeeds with status 200 but returns a page of markup. Such text mustn't be
  // used as a crumb, so the read fails before its own request is sent.
  YahooServer y("<html>denied</html>");
  std::string text = errorOf([&] { y.ticker().info(); });
  EXPECT_EQ(text, "Yahoo Finance gave no crumb (HTTP 200)");
  EXPECT_TRUE(y.server.requestsFor(kSummaryPath).empty());
}

TEST(YahooRetries, ThreeTriesOnBusyAnswersWithTheirPausesAndOneOnOthers) {
  YahooServer y;
  Settings s = y.settings();
  s.firstPause = std::chrono::milliseconds(500);  // the real pauses
  s.secondPause = std::chrono::milliseconds(1000);
  y.server.setFor(kChartPath, {503, "text/html", "<html>busy</html>", {}});
  {
    // The capture lives in its own block so that it ends before the later reads, whose retries
    // would log lines too.
    corvane::logger::ScopedCapture capture;
    EXPECT_EQ(errorOf([&] { Ticker("AAPL", s).history(); }), "HTTP 503 from /v8/finance/chart/AAPL");
    auto lines = capture.texts();
    // Three tries give two lines, because the first try is silent. The pause is written in seconds
    // with one decimal, so 500 ms reads as 0.5 s.
    ASSERT_EQ(lines.size(), 2u) << "one line as each new try starts";
    const std::string from = "Yahoo Finance: HTTP 503 from " + y.server.baseUrl() + kChartPath;
    EXPECT_EQ(lines[0], from + "; try 2 of 3 in 0.5 s");
    EXPECT_EQ(lines[1], from + "; try 3 of 3 in 1.0 s");
  }
  auto seen = y.server.requestsFor(kChartPath);
  ASSERT_EQ(seen.size(), 3u);
  // The times are those at which requests reached the server, so a gap is the pause plus a little
  // transfer time. The upper bound of 900 ms lies below the second pause of 1000 ms and proves
  // that the shorter one comes first. The last gap has no upper bound.
  EXPECT_GE(seen[1].at - seen[0].at, std::chrono::milliseconds(500));
  EXPECT_LT(seen[1].at - seen[0].at, std::chrono::milliseconds(900));
  EXPECT_GE(seen[2].at - seen[1].at, std::chrono::milliseconds(1000));

  YahooServer z;
  z.server.setSequence(kChartPath, {json("{}", 429), json("{}", 500), json(fixture("yahoo/chart-aapl-5d-15m.json"))});
  EXPECT_EQ(z.ticker().history("5d", "15m").rows(), 5u) << "a 429 and a 500, then an answer";
  EXPECT_EQ(z.server.requestsFor(kChartPath).size(), 3u);

  // A connection dropped after the request may have done its work: final.
  z.server.setSequence(kChartPath, {CannedResponse{0, "", "", {}}, json(fixture("yahoo/chart-aapl-5d-15m.json"))});
  EXPECT_THAT(errorOf([&] { z.ticker().history("5d", "15m"); }), HasSubstr("Yahoo Finance request failed: "));
  // The count goes on from the three requests before, so four means exactly one more.
  EXPECT_EQ(z.server.requestsFor(kChartPath).size(), 4u);

  z.server.setFor(kSummaryPath, json(fixture("yahoo/quotesummary-not-found.json"), 404));
  EXPECT_EQ(errorOf([&] { z.ticker().info(); }), "Quote not found for symbol: NOSUCH");
  EXPECT_EQ(z.server.requestsFor(kSummaryPath).size(), 1u) << "a 404 is taken at once";
}

TEST(YahooFailures, BadBodiesAndNoServerAreOneClearError) {
  YahooServer y;
  y.server.setFor(kChartPath, {502, "text/html", "<html>Bad Gateway</html>", {}});
  EXPECT_EQ(errorOf([&] { y.ticker().history(); }), "HTTP 502 from /v8/finance/chart/AAPL");
  y.server.setFor(kChartPath, {429, "text/html", "<html>Too Many Requests</html>", {}});
  EXPECT_EQ(errorOf([&] { y.ticker().history(); }), "HTTP 429 from /v8/finance/chart/AAPL");
  // Success with a page of markup is a different failure from an error status, and it gets its own
  // text.
  y.server.setFor(kChartPath, {200, "text/html", "<html>consent</html>", {}});
  EXPECT_EQ(errorOf([&] { y.ticker().history(); }), "Yahoo Finance response is not JSON (HTTP 200)");

  Settings small = y.settings();
  // The limit is smaller than the recorded chart, so a valid body is refused for its size alone.
  small.maxBodyBytes = 1000;
  y.server.setFor(kChartPath, json(fixture("yahoo/chart-aapl-5d-15m.json")));
  EXPECT_EQ(errorOf([&] { Ticker("AAPL", small).history(); }), "Yahoo Finance response larger than 1000 bytes");

  Settings none;
  none.baseUrl = "http://127.0.0.1:" + std::to_string(stravik::testing::closedPort());
  // A refused connection may be tried again, so short pauses keep this check quick.
  none.firstPause = none.secondPause = std::chrono::milliseconds(10);
  EXPECT_THAT(errorOf([&] { Ticker("AAPL", none).history(); }), HasSubstr("Yahoo Finance request failed: "));

  // The constructor itself refuses these symbols, so no Ticker with a line break in its symbol can
  // go on to build a request.
  EXPECT_THROW(Ticker("AA\nPL"), YahooError);
  EXPECT_THROW(Ticker(""), YahooError);
}

// A server that takes the request and never answers: one stall limit, no
// further try, and the reads after it fail at once with the same reason.
TEST(YahooFailures, ASilentServerCostsOneStallLimitAndIsNotAskedAgainAtOnce) {
  YahooServer y;
  Settings s = y.settings();
  // The overall limit is far above the stall limit, so the 0.3 s in the message can come from the
  // stall limit alone.
  s.timeout = std::chrono::seconds(60);
  s.idleTimeout = std::chrono::milliseconds(300);
  CannedResponse silent;
  silent.stall = true;
  y.server.setFor(kChartPath, silent);
  const std::string failed = "Yahoo Finance request failed: no byte from the server for 0.3 s";
  EXPECT_EQ(errorOf([&] { Ticker("AAPL", s).history(); }), failed);
  EXPECT_EQ(y.server.requests().size(), 1u) << "a time-out is not tried again";
  // The failure is remembered outside the Ticker and for more than one path or symbol: a new
  // ticker, another kind of read and MSFT all get the same text. The front page would have
  // answered at once, so an attempt to open a session would raise the request count.
  EXPECT_EQ(errorOf([&] { Ticker("AAPL", s).info(); }), failed);
  EXPECT_EQ(errorOf([&] { Ticker("MSFT", s).news(); }), failed);
  EXPECT_EQ(y.server.requests().size(), 1u);
}

// A server trickling its answer, a few bytes at a time and never silent for
// the stall limit: one window of the rate floor (a second here), no further
// try, and the reads after it fail at once with the same reason.
TEST(YahooFailures, ATricklingServerCostsOneWindowOfTheRateFloor) {
  YahooServer y;
  Settings s = y.settings();
  s.timeout = std::chrono::seconds(60);
  s.minRateWindow = std::chrono::seconds(1);
  CannedResponse trickle{200, "application/json", std::string(100000, ' '), {}};
  // A piece every 50 ms is about 20 pieces a second, so each would need more than 51 bytes to
  // reach the floor of 1024 bytes a second. The steady pieces also keep the stall limit from
  // firing first.
  trickle.trickle = std::chrono::milliseconds(50);
  y.server.setFor(kChartPath, trickle);
  const std::string failed = "Yahoo Finance request failed: transfer slower than 1024 bytes a second for 1 s";
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(errorOf([&] { Ticker("AAPL", s).history(); }), failed);
  // The bound is loose enough for a slow machine but well under the 60 s overall limit, so it
  // shows that the rate floor ended the transfer.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
  EXPECT_EQ(y.server.requests().size(), 1u) << "a trickle is not tried again";
  EXPECT_EQ(errorOf([&] { Ticker("AAPL", s).info(); }), failed);
  EXPECT_EQ(y.server.requests().size(), 1u);
}

// "." and ".." are path steps: as a symbol they would ask another address
// (the quote summary's own folder), so they are refused before any request.
TEST(YahooSymbols, OnlyDotsIsABadSymbol) {
  YahooServer y;
  for (const std::string bad : {".", "..", "..."}) {
    EXPECT_EQ(errorOf([&] { y.ticker(bad).info(); }), "Yahoo Finance: bad symbol '" + bad + "'");
  }
  EXPECT_TRUE(y.server.requests().empty());
  // A dot among other characters is valid, even as the first one. The results are ignored; the
  // paths matter, and chart reads add no session requests to the list.
  y.ticker("BRK.B").history();
  y.ticker(".A").history();
  auto seen = y.server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path(), "/v8/finance/chart/BRK.B");
  EXPECT_EQ(seen[1].path(), "/v8/finance/chart/.A");
}

TEST(YahooSymbols, ArePercentEncodedInPathAndQuery) {
  YahooServer y;
  y.ticker("^GSPC").history();
  y.ticker("BRK B/x").quarterly_cashflow();
  auto seen = y.server.requests();
  EXPECT_EQ(seen[0].path(), "/v8/finance/chart/%5EGSPC");
  // A space becomes %20 and "/" becomes %2F, so the symbol stays a single path step. The last
  // request is the one to look at, because this read first fetches a cookie and a crumb.
  EXPECT_EQ(seen.back().path(), "/ws/fundamentals-timeseries/v1/finance/timeseries/BRK%20B%2Fx");
  EXPECT_THAT(seen.back().target, HasSubstr("symbol=BRK%20B%2Fx&"));
}

// The proxy setting is the client's own: assigned, it carries every request,
// the session's too; environment variables never do.
TEST(YahooProxy, TheSettingCarriesEveryRequestAndTheEnvironmentNone) {
  // Each server has one role: asked directly, target behind the proxy, the proxy, and the address
  // in the environment that must stay untouched. Separate servers also mean separate sessions, so
  // the proxied read has to fetch its own cookie and crumb.
  YahooServer direct;
  YahooServer origin;
  YahooServer proxy;
  YahooServer envProxy;
  direct.server.setFor(kSummaryPath, json(fixture("yahoo/quotesummary-aapl.json")));
  proxy.server.setFor(kSummaryPath, json(fixture("yahoo/quotesummary-aapl.json")));
  ::setenv("http_proxy", envProxy.server.baseUrl().c_str(), 1);
  ::setenv("ALL_PROXY", envProxy.server.baseUrl().c_str(), 1);

  EXPECT_EQ(config().network.proxy.get(), Value::object());
  direct.ticker().info();  // no proxy assigned: straight to the server
  EXPECT_EQ(direct.server.requests().size(), 3u);

  ::setenv("HTTPS_PROXY", proxy.server.baseUrl().c_str(), 1);
  // The variable is copied into the setting at this call and not looked up for each request. That
  // is why it can be removed right after and the proxy still applies.
  useEnvironmentProxy();
  ::unsetenv("HTTPS_PROXY");
  useEnvironmentProxy();  // unset: the setting stays
  // One address is stored for both schemes. The test servers speak plain http, so without the
  // second entry the requests below would go straight to the origin.
  Value expected = {{"https", proxy.server.baseUrl()}, {"http", proxy.server.baseUrl()}};
  EXPECT_EQ(config().network.proxy.get(), expected);
  origin.ticker().info();
  ::unsetenv("http_proxy");
  ::unsetenv("ALL_PROXY");
  // The setting is shared by the whole process. It is cleared before the checks because a failed
  // ASSERT leaves the test at once and would pass the proxy on to later tests.
  config().network.proxy = Value::object();

  EXPECT_TRUE(envProxy.server.requests().empty());
  EXPECT_TRUE(origin.server.requests().empty()) << "everything went through the proxy";
  auto viaProxy = proxy.server.requests();
  ASSERT_EQ(viaProxy.size(), 3u) << "cookie, crumb and the read";
  // The proxy must see full addresses that name the origin, for the cookie and crumb requests as
  // well as for the read.
  for (const auto& r : viaProxy) EXPECT_THAT(r.proxyTarget, HasSubstr(origin.server.baseUrl() + "/")) << r.target;
  EXPECT_EQ(viaProxy[0].path(), "/");
  EXPECT_EQ(viaProxy[1].path(), "/v1/test/getcrumb");
  EXPECT_EQ(viaProxy[2].path(), kSummaryPath);

  // Written from many threads at once while others read: the last writer
  // wins and every reader sees one whole value.
  std::vector<std::thread> writers;
  for (int w = 0; w < 6; ++w)
    writers.emplace_back([w] {
      std::string address = "http://proxy" + std::to_string(w) + ":3128";
      for (int i = 0; i < 300; ++i) {
        // A thread may read back another thread's address, so just the shape is checked. A value
        // pieced together from two writes could break the expected beginning or end.
        config().network.proxy = Value({{"https", address}, {"http", address}});
        std::string seen = config().network.proxy.forScheme("https");
        EXPECT_TRUE(seen.starts_with("http://proxy") && seen.ends_with(":3128")) << seen;
      }
    });
  for (auto& t : writers) t.join();
  Value last = config().network.proxy.get();
  // Each writer stores the same address under both keys, so two different ones would mean that
  // parts of two writes were mixed. Which writer comes last is left open.
  EXPECT_EQ(last["https"], last["http"]);
  config().network.proxy = Value::object();

  // The setting takes an object with an address per scheme, so a bare string is refused. An
  // address with a line break is refused as well, since it could add a header line of its own.
  EXPECT_THROW(config().network.proxy = Value("http://p:1"), YahooError);
  EXPECT_THROW(config().network.proxy = Value({{"https", "http://p:1\r\nX: 1"}}), YahooError);
  // A refused assignment must leave the earlier value in place, here the empty object from the
  // reset above.
  EXPECT_EQ(config().network.proxy.get(), Value::object());
}

}  // namespace
