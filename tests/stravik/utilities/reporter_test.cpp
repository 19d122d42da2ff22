// reporter: recurring report jobs on virtual time, their lines and the VIX
// suggestion, and the checks made before any job starts.
#include "corvane/core/log.h"
#include "stravik/support.h"

#include <gtest/gtest.h>

#include <cmath>

using corvane::Value;
using stravik::testing::ConsoleFixture;
using stravik::testing::Ran;

namespace {

// Start of each job's task name. The word as typed follows it, not the symbol it resolves to.
const char* kJob = "market direction reporter for ";

// A console whose VIX quote has a ticker the test sets.
struct ReporterBench {
  // Declared before the ticker because the constructor qualifies the contract through this
  // console.
  ConsoleFixture f;
  std::shared_ptr<brimo::Ticker> vix = std::make_shared<brimo::Ticker>();
  // Puts the I:VIX row straight into the quote table instead of using `add`. The row and the bench
  // share one ticker, so a later write to vix->last is what the next report cycle reads.
  ReporterBench() {
    brimo::LiveQuote q;
    q.contract = stravik::testing::qualified(f, brimo::Index("VIX"));
    q.ticker = vix;
    vix->last = 15;
    f.state().quoteState.insert_or_assign("I:VIX", q);
  }
  // Names of the running background tasks, in the order the console lists them.
  std::vector<std::string> jobs() {
    std::vector<std::string> out;
    for (const auto& t : f.state().tasks()) out.push_back(t.name);
    return out;
  }
};

// Keeps the lines that contain the fragment, in log order, so back() is the newest match.
std::vector<std::string> matching(const std::vector<std::string>& lines, const std::string& fragment) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.find(fragment) != std::string::npos) out.push_back(l);
  return out;
}

TEST(Reporter, VixLevelsGiveTheirSuggestion) {
  ReporterBench b;
  b.f.run("add AAPL");
  struct Case {
    double level;
    std::string line;
  };
  // Both bounds belong to MODERATE: 15 and 25 stay inside, 14.99 and 25.01 fall outside. NaN is
  // neither below nor above a bound, so it lands in MODERATE too. The level is printed with two
  // decimals, 17.456 as 17.46.
  const std::vector<Case> cases = {
      {15, "VIX: 15.00 -> VIX MODERATE"},
      {25, "VIX: 25.00 -> VIX MODERATE"},
      {14.99, "VIX: 14.99 -> VIX LOW - SUGGEST DIRECTIONAL LONG"},
      {25.01, "VIX: 25.01 -> VIX HIGH - SUGGEST VOLATILITY STRADDLES"},
      {17.456, "VIX: 17.46 -> VIX MODERATE"},
      {std::nan(""), "VIX: nan -> VIX MODERATE"},
  };
  // Must be set before the command, whose first cycle reads it immediately.
  b.vix->last = cases[0].level;
  corvane::logger::ScopedCapture cap;
  std::vector<std::string> lines = b.f.run("reporter AAPL").logs;  // the first cycle runs at once
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].level);
    // The cycle of this level has run; set the next one's before its turn.
    auto all = lines;
    // The first cycle's lines come from run, the later ones from the capture. Joined, they hold
    // one VIX line per cycle so far, for example three when i is 2.
    for (const auto& l : cap.texts()) all.push_back(l);
    auto vixLines = matching(all, "] VIX: ");
    ASSERT_EQ(vixLines.size(), i + 1);
    EXPECT_EQ(vixLines.back(), "[AAPL] " + cases[i].line);
    // Written before the clock moves, so the cycle 90 seconds on picks it up. After the last case
    // one more cycle runs unchecked.
    if (i + 1 < cases.size()) b.vix->last = cases[i + 1].level;
    b.f.advance(std::chrono::seconds(90));
  }
}

TEST(Reporter, AJobRunsAThousandCyclesNinetySecondsApartThenEnds) {
  ReporterBench b;
  b.f.run("add AAPL");
  Ran r = b.f.run("reporter AAPL");
  EXPECT_TRUE(r.result.is_null());
  ASSERT_EQ(r.logs.size(), 3u) << "the start line, then the first cycle's two lines";
  EXPECT_EQ(r.logs[0].rfind("[AAPL] Created recurring reporting task: ", 0), 0u) << r.logs[0];
  EXPECT_NE(r.logs[0].find(std::string(kJob) + "AAPL"), std::string::npos) << r.logs[0];
  EXPECT_EQ(b.jobs(), (std::vector<std::string>{std::string(kJob) + "AAPL"}));

  corvane::logger::ScopedCapture cap;
  // Stops one second short of the second cycle; the next advance of one second reaches it.
  b.f.advance(std::chrono::seconds(89));
  EXPECT_TRUE(matching(cap.texts(), "REPORT:").empty()) << "the pause is 90 seconds";
  b.f.advance(std::chrono::seconds(1));
  EXPECT_EQ(matching(cap.texts(), "REPORT:").size(), 1u);
  // Cycle n runs at 90 * (n - 1) seconds, so cycle 1000 comes at 89,910 and its pause ends at
  // 90,000. This advance takes the clock to 90,090, past both. The capture began after cycle 1,
  // hence 999 reports.
  b.f.advance(std::chrono::seconds(90) * 1000);
  EXPECT_EQ(matching(cap.texts(), "REPORT:").size(), 999u) << "1000 cycles in all";
  EXPECT_TRUE(b.jobs().empty()) << "the job ends after its last pause";
}

TEST(Reporter, TheReportLineShowsTheLivePricesUnrounded) {
  ReporterBench b;
  b.f.run("add AAPL");
  // Gives the simulated quote time to receive prices before they are compared.
  b.f.advance(std::chrono::seconds(2));
  const auto& q = b.f.state().quoteState.at("AAPL");
  Ran r = b.f.run("reporter AAPL");
  ASSERT_EQ(r.logs.size(), 3u);
  // Built from the same quote after the run, with no clock advance between, so the prices must
  // match in full. The age is left open; only its closing "s" is checked.
  std::string want = corvane::py::fmt("[AAPL] REPORT: last={}, bid={}, ask={}, age=", q.last(), q.bid(), q.ask());
  EXPECT_EQ(r.logs[1].rfind(want, 0), 0u) << r.logs[1] << "\n" << want;
  EXPECT_EQ(r.logs[1].back(), 's');
}

TEST(Reporter, JobsKeepTheirQuotesAndWordsThatNameNothingAreSkipped) {
  ReporterBench b;
  b.f.run("add AAPL MSFT");
  // rows: 0 I:VIX, 1 AAPL, 2 MSFT
  Ran r = b.f.run("reporter AAPL NOSUCH MSFT :2");
  // An unknown word is logged and skipped, and the words after it still get their jobs.
  EXPECT_TRUE(r.logged("[NOSUCH] Not found?"));
  EXPECT_EQ(b.jobs(), (std::vector<std::string>{std::string(kJob) + "AAPL", std::string(kJob) + "MSFT",
                                                std::string(kJob) + ":2"}));
  // Row 2 is MSFT, so the words MSFT and :2 start two separate jobs that report the same symbol.
  EXPECT_EQ(matching(r.logs, "[MSFT] REPORT:").size(), 2u) << "the job name keeps the word, the lines the symbol";

  // A quote removed from the table still reports from the job's copy.
  b.f.run("remove AAPL");
  // Opened after the removal, so it holds only the cycle that runs without the table row.
  corvane::logger::ScopedCapture cap;
  b.f.advance(std::chrono::seconds(90));
  auto lines = matching(cap.texts(), "[AAPL] REPORT: last=");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find("last=nan"), std::string::npos) << lines[0];
}

TEST(Reporter, ASymbolWithoutALiveQuoteReportsItsErrorEachCycle) {
  ReporterBench b;
  // MSFT was never added but is a known symbol, so its job starts, unlike NOSUCH above.
  Ran r = b.f.run("reporter MSFT");
  EXPECT_EQ(b.jobs(), (std::vector<std::string>{std::string(kJob) + "MSFT"}));
  EXPECT_TRUE(r.logged("[REPORT ERROR] no live quote to report on"));
  corvane::logger::ScopedCapture cap;
  b.f.advance(std::chrono::seconds(90));
  EXPECT_EQ(matching(cap.texts(), "[REPORT ERROR]").size(), 1u);
  EXPECT_EQ(b.jobs().size(), 1u) << "the job goes on";
}

TEST(Reporter, WithoutALiveVixNothingStarts) {
  // A bare console instead of the bench, so there is no I:VIX row.
  ConsoleFixture f;
  f.run("add AAPL");
  Ran r = f.run("reporter AAPL");
  ASSERT_TRUE(r.result.contains("error")) << r.result.dump();
  EXPECT_NE(r.result["error"].get<std::string>().find("I:VIX"), std::string::npos);
  EXPECT_TRUE(f.state().tasks().empty());

  Ran none = f.run("reporter");
  EXPECT_TRUE(none.result.contains("error")) << "the VIX is checked without symbols too";

  // With the VIX present and no symbols there is nothing to do: a null result, no log line and no
  // task.
  f.run("add I:VIX");
  Ran quiet = f.run("reporter");
  EXPECT_TRUE(quiet.result.is_null());
  EXPECT_TRUE(quiet.logs.empty());
  EXPECT_TRUE(f.state().tasks().empty());
}

}  // namespace
