// sec, kpi-summary and ledger-lines end to end: through the console on the
// SEC EDGAR client and the tests' SEC server, and through the brimo program.
#include "stravik/support.h"
#include "stravik/support_edgar_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using corvane::Value;
using nlohmann::ordered_json;
using stravik::testing::BrimoCall;
using stravik::testing::ConsoleFixture;
using stravik::testing::EdgarServer;
using stravik::testing::runBrimo;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Sent as the user-agent of each request to the SEC server; the tests compare the recorded headers
// with it.
const char* kIdentity = "Console Test console@example.com";

// Keeps the record's own order, so the ElementsAre checks cover the order of the keys as well as
// their names.
std::vector<std::string> keysOf(const Value& record) {
  std::vector<std::string> out;
  for (const auto& [k, v] : record.items()) out.push_back(k);
  return out;
}

// The server is declared before the console, so it is built first and destroyed last: the console
// never outlives the server it talks to.
struct SecFinancials : ::testing::Test {
  EdgarServer sec;
  ConsoleFixture f;
  // The console is already built when this runs, so these variables take effect only because they
  // are read later than its construction.
  void SetUp() override {
    ::setenv("STRAVIK_SEC_URL", sec.server.baseUrl().c_str(), 1);
    ::setenv("STRAVIK_SEC_IDENTITY", kIdentity, 1);
  }
  // The variables belong to the whole process. Left in place, they would point later tests at a
  // server that has stopped.
  void TearDown() override {
    ::unsetenv("STRAVIK_SEC_URL");
    ::unsetenv("STRAVIK_SEC_IDENTITY");
  }
  // The simulated market's virtual clock races on while the client waits in
  // real time, so no virtual bound applies.
  stravik::testing::Ran run(const std::string& line) { return f.run(line, std::chrono::hours(24 * 3650)); }
  // Searches the targets of the requests recorded so far, so call it after the line whose requests
  // matter.
  bool asked(const std::string& part) const {
    for (const auto& r : sec.server.requests())
      if (r.target.find(part) != std::string::npos) return true;
    return false;
  }
};

TEST_F(SecFinancials, LatestQuarterWithSegmentsOrATrendOverTheCompanyFacts) {
  // The third-quarter 10-Q is newer than the last 10-K, which covers the
  // year before: the 10-Q is reported and no fourth quarter is derived.
  auto single = run("sec aapl");
  EXPECT_THAT(keysOf(single.result), ElementsAre("symbol", "periods", "consolidated", "segments"));
  EXPECT_EQ(single.result["periods"][0], "FY2024-Q3 (Q3)");
  // Revenue is given in millions of dollars, while the EPS below it stays in dollars per share.
  EXPECT_EQ(single.result["consolidated"]["Revenue"]["values"]["FY2024-Q3 (Q3)"], 85777.0);
  EXPECT_EQ(single.result["consolidated"]["EPS"]["values"]["FY2024-Q3 (Q3)"], 1.4);
  EXPECT_EQ(single.result["segments"]["revenue"]["Products"]["values"]["FY2024-Q3 (Q3)"], 61564.0);
  EXPECT_FALSE(asked("/000032019323000106/"));  // the 10-K's documents are never read
  EXPECT_THAT(single.logs, ::testing::Contains(HasSubstr("[sec] earnings AAPL year=None quarters=[] periods=1")));

  auto trend = run("sec AAPL p4");
  EXPECT_EQ(trend.result["filter"], (Value{{"year", Value()}, {"quarters", Value::array()}, {"periods", 4}}));
  // Four quarters back from the newest cross into the year before. Q4 is among them, though a
  // fourth quarter has no 10-Q of its own.
  EXPECT_EQ(trend.result["periods"], (Value{"FY2024-Q3", "FY2024-Q2", "FY2024-Q1", "FY2023-Q4"}));
  // The periods list stops at the four asked for, but the values hold seven: the extra ones give
  // the year-on-year figures something to compare with.
  EXPECT_EQ(trend.result["consolidated"]["Revenue"]["values"].size(), 7u);
  // The change is a fraction, not a percentage: 85777 / 81797 - 1 is about 0.049.
  EXPECT_DOUBLE_EQ(trend.result["consolidated"]["Revenue"]["yoy"]["FY2024-Q3"]["value"].get<double>(), 85777.0 / 81797.0 - 1);

  // p0 switches the number of periods off, which shows as null in the filter, so the year and the
  // quarter alone choose what is reported.
  auto filtered = run("sec AAPL 2024 q2 p0");
  EXPECT_EQ(filtered.result["filter"], (Value{{"year", 2024}, {"quarters", {2}}, {"periods", Value()}}));
  EXPECT_EQ(filtered.result["periods"], (Value{"FY2024-Q2"}));
  EXPECT_EQ(run("sec AAPL 2019 q4 p8").result,
            (Value{{"error", "No data found for specified filters (year=2019, quarters=[4])"}}));
  EXPECT_EQ(run("sec").result, (Value{{"error", "Symbol is required. Usage: sec <symbol> [year] [quarter] [periods]"}}));
  // The same unknown ticker gives two different messages, because a trend and a single quarter are
  // fetched along different paths.
  EXPECT_EQ(run("sec ZZZZ p4").result, (Value{{"error", "Failed to get company ZZZZ: Unknown ticker: ZZZZ"}}));
  EXPECT_EQ(run("sec ZZZZ").result, (Value{{"error", "Failed to fetch XBRL data: Unknown ticker: ZZZZ"}}));
  // Runs last so that it covers the requests of all the lines above, those of the failed lookups
  // included.
  for (const auto& r : sec.server.requests()) EXPECT_EQ(r.headers.at("user-agent"), kIdentity);
}

TEST_F(SecFinancials, KpiSummaryOfTheLatestFilingOrOfQuarters) {
  auto all = run("kpi-summary aapl");
  EXPECT_THAT(keysOf(all.result), ElementsAre("symbol", "IS", "BS", "CF"));
  // The period of the statement is the plain quarter, while the keys of its values carry the added
  // (Q3).
  EXPECT_EQ(all.result["IS"]["period"], "FY2024-Q3");
  EXPECT_EQ(all.result["IS"]["metrics"]["Net Income"],
            (Value{{"values", {{"FY2024-Q3 (Q3)", 21448.0}}}, {"unit", "USD million"}}));
  EXPECT_EQ(all.result["BS"]["metrics"]["Total Assets"]["values"]["FY2024-Q3 (Q3)"], 331612.0);
  EXPECT_EQ(all.result["CF"]["period"], "FY2024-Q3");  // its first column is the year to date

  // finreport, and frep further down, are other names for kpi-summary and give the same kind of
  // answer.
  auto quarters = run("finreport AAPL IS p4");
  EXPECT_EQ(quarters.result["IS"]["periods"], (Value{"FY2024-Q3", "FY2024-Q2", "FY2024-Q1", "FY2023-Q4"}));
  // Four periods are listed but this metric has one value: a quarter without a figure is left out
  // instead of being filled with null.
  EXPECT_EQ(quarters.result["IS"]["metrics"]["EPS (Diluted)"], (Value{{"values", {{"FY2024-Q3", 1.4}}}, {"unit", "USD/share"}}));
  // The word after the symbol is read as the kind, so a period count cannot stand there without a
  // kind before it.
  EXPECT_EQ(run("frep AAPL p4").result, (Value{{"error", "Invalid kind 'P4'. Use IS, BS, CF, or omit for all."}}));
  EXPECT_EQ(run("kpi-summary ZZZZ").result, (Value{{"error", "Failed to get company ZZZZ: Unknown ticker: ZZZZ"}}));
}

TEST_F(SecFinancials, LedgerLinesOfTheLatestFilingOrOfQuarters) {
  // p1 selects the latest filing alone, which has all three statements. Compare the line without
  // it below, where the cash flow is missing.
  auto all = run("ledger-lines AAPL ALL p1");
  EXPECT_THAT(keysOf(all.result), ElementsAre("symbol", "IS", "BS", "CF"));
  // A reference into all.result, so all has to stay alive and unchanged while it is used.
  const Value& is = all.result["IS"];
  EXPECT_EQ(is["statement"], "Income Statement");
  EXPECT_EQ(is["period"], "FY2024-Q3 (Q3)");
  EXPECT_EQ(is["line_count"], is["lines"].size());
  // An income line of a third-quarter report has four columns: the quarter and the nine months to
  // date, each for this year and the last.
  EXPECT_EQ(is["lines"][0], (Value{{"level", 1},
                                   {"label", "Total net sales"},
                                   {"values", {{"FY2024-Q3 (Q3)", 85777.0},
                                               {"FY2023-Q3 (Q3)", 81797.0},
                                               {"FY2024-Q3 (Q3 YTD)", 296105.0},
                                               {"FY2023-Q3 (Q3 YTD)", 293787.0}}}}));
  EXPECT_EQ(is["lines"].back()["label"], "Diluted (in dollars per share)");
  EXPECT_EQ(is["lines"].back()["values"]["FY2024-Q3 (Q3)"], 1.4);  // per share: as filed
  EXPECT_EQ(all.result["CF"]["statement"], "Cash Flow Statement");

  auto quarters = run("fstmt AAPL IS p4");
  EXPECT_EQ(quarters.result["IS"]["periods"].size(), 4u);
  EXPECT_EQ(quarters.result["IS"]["lines"][0]["values"].size(), 7u);  // every period the facts give
  // Without p1 the lines come from the company facts over several periods. The cash flow statement
  // then holds a note in place of lines, and the command still succeeds.
  auto facts = run("finstmt aapl all");
  EXPECT_EQ(facts.result["CF"]["note"], "Multi-period CF not available via Facts API; use single-period mode");
  // The kind is put in upper case before it is checked, so the message shows XYZ for the typed
  // xyz.
  EXPECT_EQ(run("ledger-lines AAPL xyz").result, (Value{{"error", "Invalid kind 'XYZ'. Use IS, BS, CF, or ALL."}}));
}

TEST_F(SecFinancials, TheConsoleLoopGoesOnWhileSecAnswers) {
  // A slow answer: the simulated market's clock moves meanwhile, which it
  // cannot while a command holds the loop.
  sec.server.setFor("/submissions/CIK0000320193.json",
                    {200, "application/json", stravik::testing::fixture("edgar/CIK0000320193.json"), {}, std::chrono::milliseconds(150)});
  for (const char* line : {"sec AAPL", "kpi-summary AAPL IS", "ledger-lines AAPL IS p1"}) {
    SCOPED_TRACE(line);
    // This is the simulated market's clock, not the real one. It moves when the loop gets to run,
    // so a later time after the command proves that the 150 ms wait did not block the loop.
    auto before = f.time().now();
    auto r = run(line);
    EXPECT_FALSE(r.result.contains("error")) << r.result.dump();
    EXPECT_GT(f.time().now(), before);
  }
}

// A plain test without the fixture above: the program is a process of its own and gets the address
// and the identity through call.env, so this process's environment stays untouched.
TEST(SecFinancialsProgram, ResearchLinesThroughBrimo) {
  EdgarServer sec;
  BrimoCall call;
  // Eleven lines, four of them in error, and the results come back in this order, so results[7]
  // answers the bare sec.
  call.lines = {"sec AAPL p4",           "sec AAPL 2024 q2 p0",   "kpi-summary aapl", "kpi-summary AAPL IS p4",
                "ledger-lines AAPL ALL p1", "ledger-lines AAPL IS p4", "sec AAPL",        "sec",
                "kpi-summary",           "ledger-lines",          "ledger-lines ZZZZ"};
  call.env = {{"STRAVIK_SEC_URL", sec.server.baseUrl()}, {"STRAVIK_SEC_IDENTITY", kIdentity}};
  auto run = runBrimo(call);
  // Stops before the indexing below if any line gave no result, and prints the program's error
  // output to show why.
  ASSERT_EQ(run.results.size(), 11u) << run.err;
  EXPECT_EQ(run.results[0]["periods"].size(), 4u);
  EXPECT_EQ(run.results[1]["periods"], (ordered_json{"FY2024-Q2"}));
  EXPECT_EQ(run.results[2]["BS"]["metrics"]["Total Liabilities"]["unit"], "USD million");
  // A fourth quarter reported with a value of its own, although the filing that covers it is the
  // 10-K for the whole year.
  EXPECT_EQ(run.results[3]["IS"]["metrics"]["Revenue"]["values"]["FY2023-Q4"], 89498.0);
  EXPECT_EQ(run.results[4]["BS"]["statement"], "Balance Sheet");
  EXPECT_EQ(run.results[5]["IS"]["periods"].size(), 4u);
  EXPECT_EQ(run.results[6]["periods"][0], "FY2024-Q3 (Q3)");
  EXPECT_EQ(run.results[7], (ordered_json{{"error", "Symbol is required. Usage: sec <symbol> [year] [quarter] [periods]"}}));
  EXPECT_EQ(run.results[8], (ordered_json{{"error", "Symbol is required. Usage: kpi-summary <symbol> [kind]"}}));
  EXPECT_EQ(run.results[9], (ordered_json{{"error", "Symbol is required. Usage: ledger-lines <symbol> [kind]"}}));
  EXPECT_EQ(run.results[10], (ordered_json{{"error", "Failed to get company ZZZZ: Unknown ticker: ZZZZ"}}));
  for (const auto& r : sec.server.requests()) EXPECT_EQ(r.headers.at("user-agent"), kIdentity);
}

}  // namespace
