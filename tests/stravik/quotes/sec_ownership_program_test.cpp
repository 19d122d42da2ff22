// filing, form-four and investors end to end: through the console on the
// SEC EDGAR client and the tests' SEC server, and through the brimo program.
#include "stravik/support.h"
#include "stravik/support_edgar_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using corvane::Value;
using nlohmann::ordered_json;
using stravik::testing::BrimoCall;
using stravik::testing::ConsoleFixture;
using stravik::testing::EdgarServer;
using stravik::testing::runBrimo;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Requests to the test server are expected to carry this text unchanged in their user-agent
// header, so both ways of starting the commands hand it over through STRAVIK_SEC_IDENTITY.
const char* kIdentity = "Console Test console@example.com";

// Joins a local SEC server to a console. The server is declared first, so it is built before the
// console and outlives it. SetUp runs after both are built, so the variables that lead the client
// to the server are in place from the first command on. Tests then read the command's record from
// run() and the traffic it caused from sec.server.
struct SecConsole : ::testing::Test {
  EdgarServer sec;
  ConsoleFixture f;
  // The server's address is known only once it runs, so it is passed on here at run time; the
  // final 1 overwrites a value that is already set.
  void SetUp() override {
    ::setenv("STRAVIK_SEC_URL", sec.server.baseUrl().c_str(), 1);
    ::setenv("STRAVIK_SEC_IDENTITY", kIdentity, 1);
  }
  // The environment belongs to the whole process: without this, later tests in the same binary
  // would inherit the address of a server that is gone.
  void TearDown() override {
    ::unsetenv("STRAVIK_SEC_URL");
    ::unsetenv("STRAVIK_SEC_IDENTITY");
  }
  // The simulated market's virtual clock races on while the client waits in
  // real time (answers, the request limit), so no virtual bound applies.
  stravik::testing::Ran run(const std::string& line) { return f.run(line, std::chrono::hours(24 * 3650)); }
  // Covers the requests since the fixture was built, so a test that looks at one command must cut
  // off the earlier part itself.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : sec.server.requests()) out.push_back(r.target);
    return out;
  }
};

TEST_F(SecConsole, FilingListsOneFormAndShowsOneFilingWithItsExhibits) {
  // Symbol and form are typed in lower case on purpose; the record must come back with both in
  // upper case.
  auto listing = run("filing aapl 10-q");
  EXPECT_EQ(listing.result["symbol"], "AAPL");
  EXPECT_EQ(listing.result["count"], 1);  // the 10-Q/A is another form
  EXPECT_EQ(listing.result["filings"][0],
            (Value{{"form", "10-Q"},
                   {"filing_date", "2024-08-02"},
                   {"period_of_report", "2024-06-29"},
                   {"accession_number", "0000320193-24-000081"},
                   {"is_xbrl", true},
                   {"is_inline_xbrl", true},
                   {"size", 5893722},
                   {"primary_document", "aapl-20240629.htm"}}));
  // Another word for the same command, here without a form, so the listing is no longer narrowed
  // to one form and counts 7 filings.
  EXPECT_EQ(run("filings AAPL").result["count"], 7);

  auto detail = run("filing AAPL detail 0000320193-24-000081");
  EXPECT_EQ(detail.result["company"], "Apple Inc.");
  EXPECT_EQ(detail.result["cik"], 320193);
  // The link starts with the configured server address, not with a fixed host.
  EXPECT_EQ(detail.result["url"], sec.server.baseUrl() + stravik::testing::kAaplFolder + "aapl-20240629.htm");
  EXPECT_EQ(detail.result["exhibits"],
            (Value{Value{{"number", "31.1"}, {"description", "EX-31.1"}},
                   Value{{"number", "32.1"}, {"description", "Certification of CEO and CFO & Section 906"}}}));
  for (const auto& r : sec.server.requests()) EXPECT_EQ(r.headers.at("user-agent"), kIdentity);
}

TEST_F(SecConsole, TypedWordsReachNoUrl) {
  // Remembered so that the check below can slice off just the requests this command adds.
  auto before = sec.server.requests().size();
  auto r = run("filing AAPL detail ../../x");
  EXPECT_EQ(r.result, (Value{{"error", "Filing not found: ../../x"}}));
  auto seen = targets();
  // The accession is matched against the company's submissions: the ticker list and the
  // submissions are fetched, and no request follows for the typed text.
  EXPECT_THAT(std::vector<std::string>(seen.begin() + static_cast<std::ptrdiff_t>(before), seen.end()),
              ElementsAre("/files/company_tickers.json", "/submissions/CIK0000320193.json"));

  // The remaining commands take the symbol itself as the hostile word. The first two echo it in
  // upper case, investors echoes it as typed, and the loop at the end checks the targets of the
  // whole test.
  EXPECT_EQ(run("filing ZZZZ").result, (Value{{"error", "Failed to get company ZZZZ: Unknown ticker: ZZZZ"}}));
  EXPECT_EQ(run("form-four ../zz").result, (Value{{"error", "Failed to get company ../ZZ: Unknown ticker: ../ZZ"}}));
  EXPECT_EQ(run("investors ../zz").result, (Value{{"error", "Could not resolve CIK from: ../zz"}}));
  for (const auto& t : targets()) EXPECT_THAT(t, ::testing::Not(HasSubstr("..")));
}

TEST_F(SecConsole, FormFourReadsTheFilingsNewestFirst) {
  // "insider" is another word for form-four. The expected value is shares times price: 8000 *
  // 213.25 = 1706000.
  auto r = run("insider aapl 2");
  EXPECT_EQ(r.result["count"], 2);
  EXPECT_EQ(r.result["trades"][0],
            (Value{{"transaction_type", "Sale"},
                   {"code", "S"},
                   {"shares", 8000},
                   {"price", 213.25},
                   {"value", 1706000.0},
                   {"date", "2024-08-08"},
                   {"insider", "LEVY ANNA M"},
                   {"position", "SVP, General Counsel"},
                   {"remaining_shares", 62000}}));
  // Two trades fill the count from the newest filing: the older one is not read.
  EXPECT_TRUE(sec.server.requestsFor("/Archives/edgar/data/320193/000032019324000088/wk-form4_1722983461.xml").empty());
  // Without a count the limit is the default of 20, so the walk goes on past the newest filing and
  // finds three trades in all.
  EXPECT_EQ(run("form-four AAPL").result["count"], 3);
}

TEST_F(SecConsole, InvestorsByTickerAsksForTheSubmissionsOnce) {
  auto top = run("investors brk-b top 2");
  EXPECT_EQ(top.result["manager"], "BERKSHIRE HATHAWAY INC");
  EXPECT_EQ(top.result["cik"], "1067983");
  EXPECT_EQ(top.result["count"], 2);
  EXPECT_EQ(top.result["total_value"], 266378900000LL);
  EXPECT_EQ(top.result["holdings"][0]["pct_portfolio"], 26.24);
  // The command looks the company up by ticker and then by CIK; both lookups must be served from
  // one download.
  EXPECT_EQ(sec.server.requestsFor("/submissions/CIK0001067983.json").size(), 1u);

  // "inv" is a short form of investors. Digits are taken as the CIK without a ticker lookup, so
  // there is no company name from a lookup to show.
  auto changes = run("inv 0001067983 changes");
  EXPECT_EQ(changes.result["manager"], "Berkshire Hathaway Inc");  // the report's own name
  EXPECT_EQ(changes.result["previous_period"], "2024-06-30");
  // Three groups: a position opened this quarter is an increase from
  // nothing, one given up a reduction to nothing.
  std::vector<std::string> keys;
  // Key order is part of the output: the groups stand in the order in which their first row
  // occurs, and previous_period comes last.
  for (const auto& [k, v] : changes.result.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("manager", "cik", "report_period", "reduced", "unchanged", "increased", "previous_period"));
  // Returns a group's CUSIPs in item order, so the checks below hold the order as well as the
  // grouping.
  auto cusips = [&](const char* group) {
    std::vector<std::string> out;
    for (const auto& item : changes.result[group]["items"]) out.push_back(item["cusip"].get<std::string>());
    return out;
  };
  EXPECT_THAT(cusips("reduced"), ElementsAre("037833100", "060505104", "833445109"));
  EXPECT_THAT(cusips("unchanged"), ElementsAre("025816109"));
  EXPECT_THAT(cusips("increased"), ElementsAre("674599105"));
  EXPECT_EQ(changes.result["reduced"]["count"], 3);
  const auto& opened = changes.result["increased"]["items"][0];
  EXPECT_EQ(opened["shares"], 255281524.0);
  EXPECT_EQ(opened["prev_shares"], 0.0);
  // Item 2 is 833445109, the position given up: no shares now, but some in the previous quarter.
  const auto& closed = changes.result["reduced"]["items"][2];
  EXPECT_EQ(closed["shares"], 0.0);
  EXPECT_GT(closed["prev_shares"].get<double>(), 0.0);
  // The message shows the CIK as typed, while the client was asked for the number 0.
  EXPECT_EQ(run("investors 0000").result, (Value{{"error", "Failed to get company for CIK 0000: Unknown CIK: 0"}}));
}

TEST_F(SecConsole, AReportWhoseValuesAddUpPast64BitsIsAnErrorRecord) {
  // One CUSIP in two rows at 9e18 dollars each.
  const std::string row = "<infoTable><nameOfIssuer>BIG</nameOfIssuer><cusip>999999999</cusip><value>9e18</value>"
                          "<shrsOrPrnAmt><sshPrnamt>1</sshPrnamt></shrsOrPrnAmt></infoTable>";
  // Each 9e18 fits into 64 signed bits, but the two rows share a CUSIP and are added up: 1.8e19
  // lies above the limit of about 9.22e18.
  const stravik::testing::CannedResponse twice{200, "application/xml", "<informationTable>" + row + row + "</informationTable>", {}};
  const std::string sum = "the values of CUSIP 999999999 add up to more than 9223372036854775807";
  // Replaces the answer for this one path; the other paths keep their documents.
  sec.server.setFor("/Archives/edgar/data/1067983/000095012324011775/46994.xml", twice);
  EXPECT_EQ(run("investors 1067983").result,
            (Value{{"error", "Failed to load 13F data: 13F filing 0000950123-24-011775: " + sum}}));
  // In the previous quarter's report: the holdings still show, the changes fail.
  sec.server.setFor("/Archives/edgar/data/1067983/000095012324011775/46994.xml",
                    stravik::testing::edgarDoc("46994.xml", "application/xml"));
  // The newest report had to be restored first, or the command would fail there and not reach the
  // previous quarter.
  sec.server.setFor("/Archives/edgar/data/1067983/000095012324008740/form13fInfoTable.xml", twice);
  EXPECT_EQ(run("investors 1067983 top 1").result["count"], 1);
  // This error lacks the "Failed to load 13F data" prefix because the newest holdings loaded well
  // and the comparison failed after them.
  EXPECT_EQ(run("investors 1067983 changes").result, (Value{{"error", "13F filing 0000950123-24-008740: " + sum}}));
}

TEST_F(SecConsole, TheConsoleLoopGoesOnWhileSecAnswers) {
  // A slow answer: the simulated market's clock moves meanwhile, which it
  // cannot while a command holds the loop.
  sec.server.setFor("/submissions/CIK0000320193.json",
                    {200, "application/json", stravik::testing::fixture("edgar/CIK0000320193.json"), {}, std::chrono::milliseconds(150)});
  // Read before the command starts, so that any progress of the clock during the slow answer shows
  // in the comparison at the end.
  auto before = f.time().now();
  auto r = run("filing AAPL");
  EXPECT_EQ(r.result["count"], 7);
  EXPECT_GT(f.time().now(), before);
}

// Runs the same commands through the brimo program, with settings passed in the call's own
// environment and one JSON result read back for each line.
TEST(SecOwnershipProgram, FiveResearchLinesThroughBrimo) {
  EdgarServer sec;
  BrimoCall call;
  // Results are checked by position, so moving a line here moves the index used below.
  call.lines = {"filing aapl 10-q",         "filing AAPL detail 0000320193-24-000081", "form-four aapl 5",
                "investors BRK-B top 2",    "investors 0001067983 changes",            "filing AAPL detail ../../x",
                "filing",                   "form-four",                               "investors"};
  call.env = {{"STRAVIK_SEC_URL", sec.server.baseUrl()}, {"STRAVIK_SEC_IDENTITY", kIdentity}};
  auto run = runBrimo(call);
  // An assertion that stops the test, since the checks below index up to result 8; the program's
  // error output is printed if the number differs.
  ASSERT_EQ(run.results.size(), 9u) << run.err;
  EXPECT_EQ(run.results[0]["filings"][0]["form"], "10-Q");
  EXPECT_EQ(run.results[1]["accession_number"], "0000320193-24-000081");
  EXPECT_EQ(run.results[1]["exhibits"].size(), 2u);
  EXPECT_EQ(run.results[2]["count"], 3);
  EXPECT_TRUE(run.results[2]["trades"][1]["price"].is_null());  // NaN in JSON
  EXPECT_EQ(run.results[3]["holdings"].size(), 2u);
  // The same five compared positions as in the console test: 1 unchanged, 1 increased and 3
  // reduced.
  EXPECT_EQ(run.results[4]["unchanged"]["count"], 1);
  EXPECT_EQ(run.results[4]["increased"]["count"], 1);
  EXPECT_EQ(run.results[4]["reduced"]["count"], 3);
  EXPECT_EQ(run.results[5], (ordered_json{{"error", "Filing not found: ../../x"}}));
  // The last three lines are bare command words, and each must give its own usage text as an error
  // record.
  EXPECT_EQ(run.results[6], (ordered_json{{"error", "Symbol is required. Usage: filing <symbol> [type]"}}));
  EXPECT_EQ(run.results[7], (ordered_json{{"error", "Symbol is required. Usage: form-four <symbol> [count]"}}));
  EXPECT_EQ(run.results[8], (ordered_json{{"error", "CIK or ticker is required. Usage: investors <cik_or_ticker>"}}));
  for (const auto& r : sec.server.requests()) EXPECT_EQ(r.headers.at("user-agent"), kIdentity);
}

}  // namespace
