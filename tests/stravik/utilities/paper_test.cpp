// paper: the ledger of the typed word, the trade price (typed or the live
// mid) and the profit report.
#include "corvane/core/pprint.h"
#include "stravik/support.h"

#include <gtest/gtest.h>

#include <cmath>

using corvane::Value;
using stravik::testing::ConsoleFixture;
using stravik::testing::Ran;

namespace {

// AAPL under its quote key with a ticker the test sets (the simulated market
// does not move it): bid 150.00, ask 150.10.
struct PaperBench {
  ConsoleFixture f;
  // The quote holds this same ticker, so a test that changes the bid or ask here changes what the
  // command sees next.
  std::shared_ptr<brimo::Ticker> ticker = std::make_shared<brimo::Ticker>();
  PaperBench() {
    brimo::LiveQuote q;
    q.contract = stravik::testing::qualified(f, brimo::Stock("AAPL"));
    ticker->bid = 150.00;
    ticker->ask = 150.10;
    q.ticker = ticker;
    f.state().quoteState.insert_or_assign("AAPL", q);
  }
  // Looking up a word that has no ledger yet creates an empty one, so a test can read position 0
  // after a refused trade.
  brimo::PaperLedger& ledger(const std::string& w) { return f.state().paperLog[w]; }
};

TEST(Paper, TradesAtTheTypedPriceOrTheLiveMidAndReportsAtTheMid) {
  struct Case {
    std::string args;
    double position, average;
  };
  // The live mid is (150.00 + 150.10) / 2 = 150.05. A typed price of 0 counts as none and falls
  // back to the mid, and a third number is ignored. A trade of 0 leaves the average cost at 0.
  const std::vector<Case> cases = {
      {"100", 100, 150.05},       {"100 150.00", 100, 150},  {"-50", -50, 150.05},
      {"0", 0, 0},                {"100 0", 100, 150.05},    {"100 150 151", 100, 150},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    PaperBench b;
    Ran r = b.f.run("paper AAPL " + c.args);
    EXPECT_TRUE(r.result.is_null());
    EXPECT_DOUBLE_EQ(b.ledger("AAPL").position(), c.position);
    EXPECT_DOUBLE_EQ(b.ledger("AAPL").averageCost(), c.average);
    // The report is valued at the live mid even when the trade used a typed price. The ledger's
    // own report gives the expected text.
    Value report = b.ledger("AAPL").report(150.05);
    ASSERT_EQ(r.logs.size(), 1u);
    EXPECT_EQ(r.logs[0], "[AAPL] Profit Report: " + corvane::py::pformat(report));
  }
}

TEST(Paper, TheReportLineShowsTheLedger) {
  PaperBench b;
  Ran r = b.f.run("paper AAPL 100 150.00");
  // About 5, but computed in the same steps as the command, because the printed digits show even
  // the last bit of the double. Nothing has been sold, so the total equals this unrealized profit.
  const double unrealized = ((150.00 + 150.10) / 2 - 150.0) * 100;
  EXPECT_EQ(r.logs, (std::vector<std::string>{corvane::py::fmt(
                        "[AAPL] Profit Report: {{'average_cost': 150.0,\n 'position': 100.0,\n 'realized_pnl': 0.0,\n "
                        "'total_pnl': {},\n 'unrealized_pnl': {}}}",
                        unrealized, unrealized)}));
}

TEST(Paper, TheTypedWordNamesTheLedger) {
  PaperBench b;
  b.f.run("paper AAPL 100");
  b.f.run("paper aapl 100 150");
  b.f.run("paper :0 10");
  // Had the two spellings shared a ledger, this would be 200. The word is taken exactly as typed,
  // so ":0" also keeps a ledger of its own instead of adding to the symbol behind it.
  EXPECT_DOUBLE_EQ(b.ledger("AAPL").position(), 100);
  EXPECT_DOUBLE_EQ(b.ledger("aapl").position(), 100);
  EXPECT_DOUBLE_EQ(b.ledger(":0").position(), 10);
}

TEST(Paper, WithoutAUsableQuoteTheTypedPriceStillTradesAndNoPriceRecordsNothing) {
  PaperBench b;
  // A bid of 0 leaves no usable mid, although the ask is still set.
  b.ticker->bid = 0;
  Ran priced = b.f.run("paper AAPL 100 150");
  EXPECT_DOUBLE_EQ(b.ledger("AAPL").position(), 100);
  ASSERT_EQ(priced.logs.size(), 1u);
  EXPECT_EQ(priced.logs[0].find("unrealized"), std::string::npos) << "no current price, no unrealized profit";

  Ran unpriced = b.f.run("paper AAPL 100");
  EXPECT_DOUBLE_EQ(b.ledger("AAPL").position(), 100) << "nothing recorded";
  // The refusal to record is logged first, and the report on the unchanged ledger still follows.
  ASSERT_EQ(unpriced.logs.size(), 2u);
  EXPECT_EQ(unpriced.logs[0], "[AAPL] No price for the paper trade of 100.0: nothing recorded");

  // A word without any quote can be traded too, as long as a price is typed.
  Ran unknown = b.f.run("paper NOSUCH 5 10");
  EXPECT_DOUBLE_EQ(b.ledger("NOSUCH").position(), 5);
  EXPECT_TRUE(unknown.logged("[NOSUCH] Profit Report: "));
}

TEST(Paper, NumbersThatAreNotFiniteAreRefused) {
  PaperBench b;
  // Covers both numbers, the size and the price, as well as a word that is no number and a size
  // left out.
  for (const char* line : {"paper AAPL nan", "paper AAPL 100 inf", "paper AAPL many", "paper AAPL"}) {
    SCOPED_TRACE(line);
    Ran r = b.f.run(line);
    EXPECT_TRUE(r.result.contains("error")) << r.result.dump();
  }
  EXPECT_DOUBLE_EQ(b.ledger("AAPL").position(), 0);
}

TEST(Paper, ATradeThatWouldPoisonTheLedgerIsRefusedAndTheLedgerStays) {
  struct Case {
    std::string line, error;  // error: a fragment of the error record
  };
  // A double ends near 1.8e308. Buying 1e308 at 150 would cost 1.5e310, and selling 10 at 1e308
  // would realize about 1e309, so neither fits. The negative price in the last case is refused for
  // its sign, not for its size.
  const Case cases[] = {
      {"paper AAPL 1e308 150", "Paper trade refused: the paper trade of 1e+308 at 150.0 would leave the ledger"},
      {"paper AAPL 1e308", "Paper trade refused: the paper trade of 1e+308 at 150.05"},  // at the live mid
      {"paper AAPL 10 1e308", "without a finite position, cost or profit"},
      {"paper AAPL -1e308 150", "Paper trade refused: "},
      {"paper AAPL -10 1e308", "Paper trade refused: "},  // the realized profit would overflow
      {"paper AAPL 10 -5", "Price is negative: '-5'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    PaperBench b;
    // The cost is 1e308 * 1e-300 = 1e8, so a large position alone is accepted. The next trade
    // closes it again, and the third leaves 10 at 150 as the state to protect.
    b.f.run("paper AAPL 1e308 1e-300");  // a big position at a tiny cost is a finite ledger
    b.f.run("paper AAPL -1e308 1e-300");
    b.f.run("paper AAPL 10 150");
    // A copy, so the comparisons below see the ledger as it was before the refused trade.
    const brimo::PaperLedger before = b.ledger("AAPL");
    ASSERT_DOUBLE_EQ(before.position(), 10);
    Ran r = b.f.run(c.line);
    ASSERT_TRUE(r.result.contains("error")) << r.result.dump();
    EXPECT_NE(r.result["error"].get<std::string>().find(c.error), std::string::npos) << r.result.dump();
    EXPECT_TRUE(r.logged(c.error));
    // Compared exactly and not within a tolerance, since a refused trade must not touch the ledger
    // at all.
    EXPECT_EQ(b.ledger("AAPL").position(), before.position());
    EXPECT_EQ(b.ledger("AAPL").averageCost(), before.averageCost());
    EXPECT_EQ(b.ledger("AAPL").realized(), before.realized());
    EXPECT_EQ(b.ledger("AAPL").trades(), before.trades());
    // later reports stay numbers
    Value report = b.ledger("AAPL").report(150.05);
    for (const auto& [k, v] : report.items()) EXPECT_TRUE(std::isfinite(v.get<double>())) << k;
  }
}

}  // namespace
