// financial, operating, news and fundamental as typed lines on a console,
// against the tests' Yahoo Finance server and the simulated broker; and
// through the built brimo program.
#include "brimo/simbroker.h"
#include "corvane/core/markettime.h"
#include "stravik/cmds/_cmdindex.h"
#include "stravik/cmds/quotes/financial.h"
#include "stravik/cmds/quotes/fundamental.h"
#include "stravik/support.h"
#include "stravik/support_http_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using corvane::Value;
using stravik::testing::BrimoCall;
using stravik::testing::CannedResponse;
using stravik::testing::ConsoleFixture;
using stravik::testing::fixture;
using stravik::testing::HttpTestServer;
using stravik::testing::Ran;
using stravik::testing::runBrimo;
using ::testing::HasSubstr;
namespace mtime = corvane::mtime;
namespace fundamental = stravik::cmds::quotes::fundamental;

// Path prefixes to which the tests append the symbol, both to set an answer and to look up the
// requests made.
const char* kSeries = "/ws/fundamentals-timeseries/v1/finance/timeseries/";
const char* kSummary = "/v10/finance/quoteSummary/";

// The status can be changed because Yahoo's error bodies are JSON too and come with a 404 in these
// tests.
CannedResponse json(const std::string& body, int status = 200) { return {status, "application/json", body, {}}; }

// The two answers behind a Yahoo session: a cookie from the root page, which is set even though
// the status is 404, and a crumb sent as plain text.
void serveSession(HttpTestServer& s) {
  s.setFor("/", {404, "text/html", "<html/>", {{"Set-Cookie", "A3=d=AQAB; Path=/"}}});
  s.setFor("/v1/test/getcrumb", {200, "text/plain", "testCrumb", {}});
}

// ordered_json keeps keys in insertion order, so comparing this list checks the order in which a
// command wrote its record as well as which keys are there.
std::vector<std::string> keysOf(const nlohmann::ordered_json& map) {
  std::vector<std::string> keys;
  for (auto it = map.begin(); it != map.end(); ++it) keys.push_back(it.key());
  return keys;
}

using Points = std::vector<std::pair<std::string, double>>;

// A time-series answer in Yahoo's recorded shape: one result per type, its
// points by period end.
std::string timeseries(const std::string& symbol, const std::vector<std::pair<std::string, Points>>& types) {
  Value results = Value::array();
  for (const auto& [type, points] : types) {
    Value list = Value::array();
    for (const auto& [day, v] : points)
      list.push_back(Value{{"dataId", 20100}, {"asOfDate", day}, {"periodType", "3M"}, {"currencyCode", "USD"},
                           {"reportedValue", {{"raw", v}, {"fmt", std::to_string(v)}}}});
    // The type appears twice: as a value in meta and as the key that holds the list of points.
    results.push_back(Value{{"meta", {{"symbol", Value::array({symbol})}, {"type", Value::array({type})}}},
                            {"timestamp", Value::array({1700000000})},
                            {type, list}});
  }
  return Value{{"timeseries", {{"result", results}, {"error", nullptr}}}}.dump();
}

// Five quarters of revenue, net income and shares, and the latest two
// quarters' equity.
std::string fiveQuarters(const std::string& symbol) {
  const char* days[] = {"2023-12-31", "2024-03-31", "2024-06-30", "2024-09-30", "2024-12-31"};
  const double revenue[] = {119575000000, 90753000000, 85777000000, 94930000000, 124300000000};
  Points rev, net, shares, equity;
  // Net income is a quarter of revenue throughout, which makes the net margin 25 percent in each
  // quarter. Five quarters are just enough for one year-on-year figure, the last against the
  // first.
  for (int i = 0; i < 5; ++i) {
    rev.emplace_back(days[i], revenue[i]);
    net.emplace_back(days[i], revenue[i] / 4);
    shares.emplace_back(days[i], 15e9);
  }
  // Equity is left out for the first three quarters, so that a test can see the ratio based on it
  // disappear there.
  equity = {{days[3], 56950000000}, {days[4], 66758000000}};
  return timeseries(symbol, {{"quarterlyTotalRevenue", rev},
                             {"quarterlyNetIncome", net},
                             {"quarterlyDilutedAverageShares", shares},
                             {"quarterlyStockholdersEquity", equity}});
}

// The annual statements only.
std::string annualOnly() {
  // Revenue has two years and the other two series one. With no quarterly types, a reader that
  // wants quarters finds no points.
  return timeseries("AAPL", {{"annualTotalRevenue", {{"2023-09-30", 383285000000}, {"2024-09-30", 391035000000}}},
                             {"annualTotalAssets", {{"2024-09-30", 364980000000}}},
                             {"annualFreeCashFlow", {{"2024-09-30", 108807000000}}}});
}

// The console with the two modules the index leaves out loaded beside it,
// routed as the console routes a typed line.
struct FundamentalsConsole : ::testing::Test {
  // Members are destroyed in reverse order, so the server, declared first, outlives the console
  // that sends it requests.
  HttpTestServer server;
  ConsoleFixture f;
  stravik::cmds::CmdIndex index;

  void SetUp() override {
    serveSession(server);
    // Any path without its own answer gets a well-formed reply with no results. Tests use this as
    // the "no data" case, ZZZ for example.
    server.setDefault(json(R"({"finance": {"result": [], "error": null}})"));
    ::setenv("STRAVIK_YAHOO_URL", server.baseUrl().c_str(), 1);
    // Both modules are loaded before the index is built, so that it can hold their commands. The
    // index is a member because each run makes a new Dispatch from it.
    stravik::cmds::quotes::financial::load();
    fundamental::load();
    index = stravik::cmds::build_cmd_index();
  }
  // The variable belongs to the whole process, so it must go before the next test. This also
  // clears the closed-port address that the news test sets.
  void TearDown() override { ::unsetenv("STRAVIK_YAHOO_URL"); }

  Ran run(const std::string& line) {
    // Begins anew for each line, so the logs of a result hold only what that one command wrote.
    corvane::logger::ScopedCapture capture;
    corvane::dispatch::Dispatch d(index);
    Ran r;
    // std::any remembers the exact type it was given, and reading it back works only with that
    // type. The cast fixes it as brimo::State*, whatever f.state() returns.
    r.result = f.await(d.runline(line, std::any(static_cast<brimo::State*>(&f.state()))));
    r.logs = capture.texts();
    return r;
  }
  std::string today() { return mtime::isoDate(mtime::todayLocal()); }
};

// ---- financial ----

TEST_F(FundamentalsConsole, FinancialRefusesAnUnknownTypeOrNoSymbolBeforeAnyFetch) {
  Value types = Value::array({"info", "statements", "actions", "estimates", "recommendations", "ownership", "news"});
  // Types are matched exactly: "Info" fails on its capital and "statement" on its missing letter.
  // The error repeats the word as typed.
  for (const char* word : {"Info", "statement"}) {
    auto r = run(std::string("financial AAPL ") + word);
    EXPECT_EQ(r.result, (Value{{"error", std::string("Unknown report type: ") + word}, {"valid_types", types}, {"count", 0}}));
    EXPECT_TRUE(r.logged(std::string("Unknown report type: ") + word + ". Valid types: "));
  }
  // yf is another name for financial. The quoted empty word holds the symbol's place, so "news" is
  // still read as the report type.
  EXPECT_EQ(run("yf \"\" news").result, (Value{{"error", "No symbol provided"}, {"count", 0}}));
  EXPECT_TRUE(server.requestsFor(std::string(kSummary) + "AAPL").empty());
}

TEST_F(FundamentalsConsole, FinancialAnswersAReaderThatCannotBeMadeWithTheFailureRecord) {
  // A hex escape takes every hex digit that follows, so the symbol is the letter A and the one
  // control character 0x1B.
  auto r = run("financial A\x01B info");
  // This failure happens before a report is started, so the record has an error at the top and no
  // data key. A getter that fails later puts its error inside data.
  EXPECT_EQ(keysOf(r.result), (std::vector<std::string>{"error", "symbol", "report_type", "count"}));
  EXPECT_EQ(r.result["symbol"], "A\x01B");
  EXPECT_EQ(r.result["count"], 0);
  EXPECT_TRUE(r.logged("Error fetching financial data: "));
  // Not even the cookie or the crumb was asked for.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(FundamentalsConsole, FinancialInfoAsTypedAndAFailedGetterInsideData) {
  // Only the lower-case path has this answer, so the sector below can't come from a request for
  // AAPL. Info is the report when no type is typed.
  server.setFor(std::string(kSummary) + "aapl", json(fixture("yahoo/quotesummary-aapl.json")));
  auto r = run("fin aapl");
  EXPECT_EQ(keysOf(r.result), (std::vector<std::string>{"symbol", "report_type", "data", "count"}));
  EXPECT_EQ(r.result["symbol"], "aapl") << "the symbol reaches the client as typed";
  EXPECT_EQ(r.result["report_type"], "info");
  EXPECT_EQ(r.result["data"]["sector"], "Technology");
  EXPECT_EQ(r.result["count"], 1);

  server.setFor(std::string(kSummary) + "AAPL", json(fixture("yahoo/quotesummary-not-found.json"), 404));
  // The outer record keeps the keys of a success. Only the error inside data and the count of 0
  // tell the two apart, and the outer handler's message stays out of the log.
  auto bad = run("financial AAPL info");
  EXPECT_EQ(keysOf(bad.result), (std::vector<std::string>{"symbol", "report_type", "data", "count"}));
  EXPECT_EQ(keysOf(bad.result["data"]), std::vector<std::string>{"error"});
  EXPECT_EQ(bad.result["count"], 0);
  EXPECT_TRUE(bad.logged("Error getting info for AAPL: "));
  EXPECT_FALSE(bad.logged("Error fetching financial data"));
}

TEST_F(FundamentalsConsole, FinancialStatementsKeepTablesWithCellsAndFailWhole) {
  std::string path = std::string(kSeries) + "AAPL";
  // The same body answers all six reads. Only the annual types have points, so three of the six
  // tables have cells and appear in data.
  server.setFor(path, json(annualOnly()));
  auto r = run("financial AAPL statements");
  EXPECT_EQ(keysOf(r.result["data"]), (std::vector<std::string>{"income", "balance", "cashflow"}));
  // The text is compared so that the order counts too: the newest year comes first, although the
  // points were served oldest first.
  EXPECT_EQ(r.result["data"]["income"].dump(),
            R"({"2024-09-30":{"Total Revenue":391035000000.0},"2023-09-30":{"Total Revenue":383285000000.0}})");
  // Count tells that data came, not how many tables there are.
  EXPECT_EQ(r.result["count"], 1);
  EXPECT_EQ(server.requestsFor(path).size(), 6u);

  // The sixth read fails: nothing of the five before it is kept.
  CannedResponse ok = json(annualOnly());
  // One answer per read, in order, so exactly the sixth gets the error. Its description becomes
  // the whole of data.
  server.setSequence(path, {ok, ok, ok, ok, ok, json(R"({"finance":{"error":{"description":"boom"}}})", 404)});
  auto bad = run("financial AAPL statements");
  EXPECT_EQ(bad.result["data"], (Value{{"error", "boom"}}));
  EXPECT_EQ(bad.result["count"], 0);
  EXPECT_TRUE(bad.logged("Error getting statements for AAPL: boom"));
}

TEST_F(FundamentalsConsole, FinancialActionsEstimatesRecommendationsOwnershipAndNews) {
  server.setFor("/v8/finance/chart/7203.T", json(fixture("yahoo/chart-actions.json")));
  auto actions = run("financial 7203.T actions");
  // A dividend stays a number while a split ratio is a text, a difference that the dumped form
  // shows.
  EXPECT_EQ(actions.result["data"].dump(),
            R"({"dividends":[{"date":"2024-02-09","dividend":0.24},{"date":"2024-09-30","dividend":0.25}],)"
            R"("splits":[{"date":"2024-07-01","stockSplit":"4.0"}]})");
  // A chart without events is a valid answer: data is an empty object with count 0, and no error
  // key is added.
  server.setFor("/v8/finance/chart/MSFT", json(R"({"chart":{"result":[{"meta":{"symbol":"MSFT"}}],"error":null}})"));
  auto none = run("financial MSFT actions");
  EXPECT_EQ(none.result["data"], Value::object());
  EXPECT_EQ(none.result["count"], 0);

  // This one document feeds estimates, recommendations and ownership, since all three read the
  // summary path.
  server.setFor(std::string(kSummary) + "AAPL", json(fixture("yahoo/quotesummary-aapl.json")));
  Value est = run("financial AAPL estimates").result["data"];
  EXPECT_EQ(keysOf(est), (std::vector<std::string>{"earnings", "revenue", "eps_trend", "growth"}));
  EXPECT_EQ(est["earnings"]["avg"]["0q"], 1.62);

  Value rec = run("financial AAPL recommendations").result["data"];
  EXPECT_EQ(keysOf(rec), (std::vector<std::string>{"recommendations", "price_targets"}));
  // Recommendations are a list with one record per period, whereas the holders further down are
  // stored by column and then by row number as text, as in ["Holder"]["0"].
  EXPECT_EQ(rec["recommendations"][0],
            (Value{{"period", "0m"}, {"strongBuy", 10}, {"buy", 20}, {"hold", 12}, {"sell", 1}, {"strongSell", 0}}));
  EXPECT_EQ(rec["price_targets"]["mean"], 252.6);

  Value own = run("financial AAPL ownership").result["data"];
  EXPECT_EQ(keysOf(own), (std::vector<std::string>{"major_holders", "institutional_holders", "insider_transactions"}));
  EXPECT_EQ(own["major_holders"][3], (Value{{"category", "institutionsCount"}, {"value", 6884}}));
  EXPECT_EQ(own["institutional_holders"]["Holder"]["0"], "Vanguard Group Inc");

  server.setFor("/xhr/ncp", json(fixture("yahoo/ncp-news-aapl.json")));
  auto news = run("financial AAPL news");
  EXPECT_EQ(news.result["data"].size(), 3u);
  EXPECT_EQ(news.result["data"][1]["description"], "From description");
  // Three articles still give a count of 1, as count only says whether this report has data.
  EXPECT_EQ(news.result["count"], 1);
  // A failed news read leaves an empty list instead of an error inside data. Only the log
  // separates it from a symbol without news.
  server.setFor("/xhr/ncp", {500, "text/html", "<html>busy</html>", {}});
  auto failed = run("financial AAPL news");
  EXPECT_EQ(failed.result["data"], Value::array());
  EXPECT_EQ(failed.result["count"], 0);
  EXPECT_TRUE(failed.logged("Error getting news for AAPL: "));
}

TEST_F(FundamentalsConsole, FinancialRecommendationsFailOnAMissingCount) {
  Value doc = Value::parse(fixture("yahoo/quotesummary-aapl.json"));
  // Puts an empty object where the second period's hold count should be a number. The other rows
  // are intact, yet the whole report fails rather than dropping that row.
  doc["quoteSummary"]["result"][0]["recommendationTrend"]["trend"][1]["hold"] = Value::object();
  server.setFor(std::string(kSummary) + "AAPL", json(doc.dump()));
  auto r = run("financial AAPL recommendations");
  EXPECT_EQ(keysOf(r.result["data"]), std::vector<std::string>{"error"});
  EXPECT_TRUE(r.logged("Error getting recommendations for AAPL: "));
}

// ---- operating ----

TEST_F(FundamentalsConsole, OperatingReadsTheQuartersOfTheNormalisedSymbol) {
  // Only the upper-case path has quarters, so "aapl" finds them only after it is normalised;
  // financial, by contrast, sends the symbol as typed.
  server.setFor(std::string(kSeries) + "AAPL", json(fiveQuarters("AAPL")));
  auto r = run("operating aapl p8");
  EXPECT_EQ(keysOf(r.result), (std::vector<std::string>{"symbol", "source", "as_of", "periods", "kpis", "currency",
                                                        "is_quarterly"}));
  EXPECT_EQ(r.result["symbol"], "AAPL");
  EXPECT_EQ(r.result["source"], "yfinance");
  EXPECT_EQ(r.result["as_of"], today());
  // p8 asks for eight quarters and gets the five that exist, without a warning.
  EXPECT_EQ(r.result["periods"], 5);
  const Value& kpis = r.result["kpis"];
  EXPECT_EQ(kpis[0]["quarter"], "2023-12-31 00:00:00");
  // Revenue is given in millions: 119575000000 becomes 119575.0.
  EXPECT_EQ(kpis[0]["revenue"], 119575.0);
  EXPECT_EQ(kpis[0]["net_margin_pct"], 25.0);
  EXPECT_FALSE(kpis[0].contains("roe_pct")) << "no equity that quarter";
  // Net income 31,075 million over equity 66,758 million is 0.46549, so 46.55 percent.
  EXPECT_EQ(kpis[4]["roe_pct"], 46.55);
  EXPECT_EQ(keysOf(kpis[4]).back(), "revenue_yoy_pct");
  // 124300 / 119575 - 1 is 0.0395, against the quarter four places earlier. The key is appended
  // last and only where such a quarter exists.
  EXPECT_EQ(kpis[4]["revenue_yoy_pct"], 3.95);
  // logs.front() is evaluated only when the check fails, and then there is at least one line, so
  // it isn't called on an empty list.
  EXPECT_TRUE(r.logs.empty()) << r.logs.front();

  auto dflt = run("ops AAPL");
  // Four periods is the default, and the oldest of the five quarters is the one dropped.
  EXPECT_EQ(dflt.result["periods"], 4);
  EXPECT_EQ(dflt.result["kpis"][0]["quarter"], "2024-03-31 00:00:00") << "the latest four";
}

TEST_F(FundamentalsConsole, OperatingUsageAndNoData) {
  // A missing symbol and one made only of blanks get the same usage text.
  for (const char* line : {"operating", "operating \"   \""})
    EXPECT_EQ(run(line).result, (Value{{"error", "Symbol is required. Usage: operating <symbol> [periods]"}}));
  // ZZZ has no answer of its own and gets the default empty reply. The record still carries
  // symbol, source and date before the error.
  auto none = run("operating ZZZ");
  EXPECT_EQ(none.result, (Value{{"symbol", "ZZZ"}, {"source", "yfinance"}, {"as_of", today()},
                                {"error", "No quarterly financial data available"}}));
}

// ---- news ----

TEST_F(FundamentalsConsole, NewsRecordsOrderTheirKeysByWhetherArticlesCame) {
  // A good reply with an empty stream is a success with count 0. Here count comes before articles;
  // once articles are found, it comes after them.
  server.setFor("/xhr/ncp", json(R"({"data":{"tickerStream":{"stream":[]}}})"));
  auto none = run("news aapl");
  EXPECT_EQ(keysOf(none.result), (std::vector<std::string>{"symbol", "source", "as_of", "count", "articles"}));
  EXPECT_EQ(none.result["symbol"], "AAPL");
  EXPECT_EQ(none.result["count"], 0);
  EXPECT_TRUE(none.logs.empty());

  server.setFor("/xhr/ncp", json(fixture("yahoo/ncp-news-aapl.json")));
  auto some = run("news AAPL");
  EXPECT_EQ(keysOf(some.result), (std::vector<std::string>{"symbol", "source", "as_of", "articles", "count"}));
  EXPECT_EQ(some.result["count"], 3);
  EXPECT_EQ(some.result["articles"][0]["provider"], "Reuters");
  // The third article has little beyond its id. Missing fields become null rather than being left
  // out, except summary, which becomes an empty text.
  EXPECT_EQ(some.result["articles"][2], (Value{{"id", "a-3"}, {"title", nullptr}, {"summary", ""}, {"provider", nullptr},
                                              {"published", nullptr}, {"type", nullptr}, {"link", nullptr},
                                              {"related_tickers", nullptr}}));

  server.setFor("/xhr/ncp", json(R"({"finance":{"error":{"description":"nope"}}})", 404));
  auto failed = run("news AAPL");
  // Here a failed read replaces the whole record, unlike "financial AAPL news", which answers with
  // an empty list. The reply names the symbol; the log line doesn't.
  EXPECT_EQ(failed.result, (Value{{"error", "yfinance news failed for AAPL: nope"}}));
  ASSERT_EQ(failed.logs.size(), 1u);
  EXPECT_THAT(failed.logs[0], HasSubstr("[news] yfinance news failed: nope"));

  // Yahoo unreachable: a failure, not a symbol without news.
  ::setenv("STRAVIK_YAHOO_URL", ("http://127.0.0.1:" + std::to_string(stravik::testing::closedPort())).c_str(), 1);
  // The changed address applies to the next typed line, with no reload of the module or the index.
  auto unreachable = run("news MSFT");
  ASSERT_TRUE(unreachable.result.contains("error")) << unreachable.result.dump();
  EXPECT_THAT(unreachable.result["error"].get<std::string>(),
              HasSubstr("yfinance news failed for MSFT: Yahoo Finance request failed: "));
  EXPECT_FALSE(unreachable.result.contains("count"));

  EXPECT_EQ(run("news \" \"").result, (Value{{"error", "Symbol is required. Usage: news <symbol>"}}));
}

// ---- fundamental ----

// A broker whose fundamental answers the test scripts.
class ScriptedReports : public brimo::SimBroker {
 public:
  // Must be set before a request arrives, as calling an empty std::function throws.
  std::function<std::optional<std::string>(const brimo::Contract&, const std::string&)> answer;
  int calls = 0;
  corvane::awaitable<std::optional<std::string>> reqFundamentalDataAsync(brimo::Contract c, std::string type) override {
    // Counted before the answer runs, so a request whose answer throws is counted as well.
    ++calls;
    co_return answer(c, type);
  }
};

struct FundamentalReport : ::testing::Test {
  ScriptedReports broker;
  std::vector<std::optional<brimo::Contract>> qualified;
  int qualifies = 0;

  void SetUp() override {
    brimo::Contract c = brimo::Stock("AAPL");
    // A contract without an id is refused before the broker is asked, so the default one needs a
    // conId.
    c.conId = 265598;
    qualified = {c};
  }
  Ran run(const std::string& symbol, const std::string& type) {
    // The coroutine reaches "this" through the closure, not through its own frame, so the closure
    // has to live until the lookup ends. It is moved into fetchReport, which awaits it.
    fundamental::Qualify qualify = [this](std::vector<brimo::Contract>) -> corvane::awaitable<std::vector<std::optional<brimo::Contract>>> {
      ++qualifies;
      co_return qualified;
    };
    corvane::logger::ScopedCapture capture;
    // A private io_context is enough here: io.run() returns when the spawned work is done, and no
    // console or clock is involved.
    asio::io_context io;
    Ran r;
    std::exception_ptr err;
    asio::co_spawn(io, fundamental::fetchReport(symbol, type, std::move(qualify), broker), [&](std::exception_ptr e, Value v) {
      err = e;
      r.result = std::move(v);
    });
    io.run();
    // An exception that escapes fetchReport is thrown again here, so it fails the test instead of
    // passing as a null result.
    if (err) std::rethrow_exception(err);
    r.logs = capture.texts();
    return r;
  }
};

TEST_F(FundamentalReport, RefusalsComeBeforeAnyRequest) {
  auto lower = run("AAPL", "reportsnapshot");
  EXPECT_EQ(lower.result["error"], "Invalid report type: reportsnapshot");
  EXPECT_EQ(lower.result["valid_types"], (Value::array({"ReportsFinSummary", "ReportsOwnership", "ReportSnapshot",
                                                        "ReportsFinStatements", "RESC", "CalendarReport"})));
  EXPECT_EQ(lower.result["count"], 0);
  // Symbol and type are both wrong here, and the symbol's error wins, so the symbol is checked
  // first.
  EXPECT_EQ(run("", "bad").result, (Value{{"error", "No symbol provided"}, {"count", 0}}));
  // None of the refusals above got as far as the contract lookup.
  EXPECT_EQ(qualifies, 0);

  // The lookup can fail in two ways, with no entry at all or with an empty one. Both get the same
  // answer, which shows the symbol as typed.
  for (auto answer : {std::vector<std::optional<brimo::Contract>>{}, std::vector<std::optional<brimo::Contract>>{std::nullopt}}) {
    qualified = answer;
    auto r = run("aapl", "RESC");
    EXPECT_EQ(r.result, (Value{{"error", "Could not qualify contract for aapl"}, {"count", 0}}));
    EXPECT_TRUE(r.logged("Could not qualify contract for symbol: aapl"));
  }
  // The contract is found but its conId was not filled in, which is a refusal with its own
  // message.
  brimo::Contract noId = brimo::Stock("AAPL");
  qualified = {noId};
  auto r = run("AAPL", "RESC");
  EXPECT_EQ(r.result, (Value{{"error", "Contract has no conId"}, {"count", 0}}));
  EXPECT_TRUE(r.logged("Contract has no conId: "));
  EXPECT_EQ(broker.calls, 0);
}

TEST_F(FundamentalReport, AnswersPassThroughUnchanged) {
  // The checks inside the answer look at what reaches the broker: the qualified contract with its
  // id, and the type unchanged.
  broker.answer = [](const brimo::Contract& c, const std::string& type) -> std::optional<std::string> {
    EXPECT_EQ(c.conId, 265598);
    EXPECT_EQ(type, "ReportsFinSummary");
    return std::nullopt;
  };
  auto null = run("AAPL", "ReportsFinSummary");
  // No report from the broker is still a completed request: data is null and count is 1.
  EXPECT_EQ(null.result, (Value{{"symbol", "AAPL"}, {"report_type", "ReportsFinSummary"}, {"data", nullptr}, {"count", 1}}));
  EXPECT_TRUE(null.logged("[AAPL] Received 0 bytes of fundamental data"));

  // Three characters, then one, then four make the 8 in the log line, although the accented letter
  // takes two bytes in UTF-8 and the text is 9 bytes long.
  broker.answer = [](const brimo::Contract&, const std::string&) -> std::optional<std::string> { return "<a>\u00e9</a>"; };
  auto text = run("AAPL", "ReportsFinSummary");
  EXPECT_EQ(text.result["data"], "<a>\u00e9</a>");
  EXPECT_TRUE(text.logged("[AAPL] Received 8 bytes of fundamental data")) << "characters, not bytes";
  EXPECT_TRUE(text.logged("[AAPL] Requesting fundamental data: ReportsFinSummary"));
}

TEST_F(FundamentalReport, AFailedRequestIsAnswered) {
  // The return type has to be written out: with no return statement it would be deduced as void,
  // which doesn't fit the function's signature.
  broker.answer = [](const brimo::Contract&, const std::string&) -> std::optional<std::string> {
    throw std::runtime_error("");
  };
  auto r = run("AAPL", "CalendarReport");
  // The exception has an empty text, so the error key is present but empty. A caller must test for
  // the key, not for a non-empty message.
  EXPECT_EQ(r.result, (Value{{"error", ""}, {"symbol", "AAPL"}, {"report_type", "CalendarReport"}, {"count", 0}}));
  EXPECT_TRUE(r.logged("Error fetching fundamental data: "));
}

TEST_F(FundamentalsConsole, FundamentalOnTheSimulatedBroker) {
  // fund is the short name, and ReportSnapshot is the report when no type is typed.
  auto r = run("fund AAPL");
  EXPECT_EQ(keysOf(r.result), (std::vector<std::string>{"symbol", "report_type", "data", "count"}));
  EXPECT_EQ(r.result["report_type"], "ReportSnapshot");
  EXPECT_THAT(r.result["data"].get<std::string>(), HasSubstr("symbol=\"AAPL\""));
  EXPECT_THAT(r.result["data"].get<std::string>(), HasSubstr("reportType=\"ReportSnapshot\""));
  EXPECT_EQ(r.result["count"], 1);
  EXPECT_EQ(run("fundamental NOSUCH RESC").result,
            (Value{{"error", "Could not qualify contract for NOSUCH"}, {"count", 0}}));

  // From here the broker is called directly, without the command's own check of the type, to show
  // that it throws on an unknown one by itself.
  brimo::Contract c = stravik::testing::qualified(f, brimo::Stock("MSFT"));
  auto xml = f.await(f.broker().reqFundamentalDataAsync(c, "RESC"));
  ASSERT_TRUE(xml);
  EXPECT_THAT(*xml, HasSubstr("conId=\"" + std::to_string(c.conId) + "\""));
  EXPECT_THROW(f.await(f.broker().reqFundamentalDataAsync(c, "Bogus")), std::invalid_argument);
}

// ---- the built program ----

TEST(FundamentalsProgram, CommandsThroughBrimo) {
  HttpTestServer server;
  serveSession(server);
  server.setDefault(json(R"({"finance": {"result": [], "error": null}})"));
  server.setFor(std::string(kSeries) + "AAPL", json(fiveQuarters("AAPL")));
  server.setFor(std::string(kSeries) + "MSFT", json(fiveQuarters("MSFT")));
  server.setFor("/xhr/ncp", json(fixture("yahoo/ncp-news-aapl.json")));
  BrimoCall call;
  call.lines = {"operating aapl p8", "ops MSFT", "news AAPL", "financial AAPL"};
  // The program runs as a process of its own, so the server's address goes into its environment
  // here rather than through setenv.
  call.env = {{"STRAVIK_YAHOO_URL", server.baseUrl()}};
  auto run = runBrimo(call);
  // One result per typed line, in order. It is an ASSERT because the checks below index into the
  // list.
  ASSERT_EQ(run.results.size(), 4u) << run.err;
  EXPECT_EQ(run.results[0]["periods"], 5);
  EXPECT_EQ(run.results[0]["kpis"][4]["revenue_yoy_pct"], 3.95);
  EXPECT_EQ(run.results[1]["symbol"], "MSFT");
  EXPECT_EQ(run.results[1]["periods"], 4);
  EXPECT_EQ(run.results[2]["count"], 3);
  EXPECT_EQ(run.results[3], (nlohmann::ordered_json{{"error", "Command not found: 'financial'"}}))
      << "not loaded without --load";

  // Replaces the quarterly answer for AAPL before the second run, as the statements report is
  // checked against the annual tables.
  server.setFor(std::string(kSeries) + "AAPL", json(annualOnly()));
  // Each module needs its own --load. With both present, the command refused in the first run is
  // found.
  call.args = {"--json", "--load", "financial", "--load", "fundamental"};
  call.lines = {"financial AAPL statements", "fund AAPL ReportsFinSummary"};
  auto loaded = runBrimo(call);
  ASSERT_EQ(loaded.results.size(), 2u) << loaded.err;
  EXPECT_EQ(keysOf(loaded.results[0]["data"]), (std::vector<std::string>{"income", "balance", "cashflow"}));
  EXPECT_EQ(loaded.results[0]["count"], 1);
  EXPECT_EQ(loaded.results[1]["report_type"], "ReportsFinSummary");
  EXPECT_THAT(loaded.results[1]["data"].get<std::string>(), HasSubstr("<SimulatedFundamentals symbol=\"AAPL\""));

  // operating already works without --load, as the first run shows. Naming it here makes the
  // program exit with an error before it answers a line.
  call.args = {"--json", "--load", "operating"};
  call.lines = {"ops AAPL"};
  auto refused = runBrimo(call);
  EXPECT_NE(refused.status, 0);
  EXPECT_TRUE(refused.results.empty());
}

}  // namespace
