// What a live quote derives from its ticker (current price, VWAP, age,
// moving averages, tick flow, level watches) and the paper-trade ledgers.
#include "brimo/levels.h"
#include "brimo/paper.h"
#include "brimo/quotestats.h"
#include "brimo/simbroker.h"
#include "corvane/core/clock.h"
#include "corvane/core/log.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace brimo;
using corvane::Value;

namespace {

// The tests feed prices in by hand and check what is derived from them. A tick sets the fields of
// a Ticker and emits an update; QuoteStats, attached to that ticker, works out its figures and
// passes the price on to its level watches, whose messages go to the log, where a ScopedCapture
// collects them. Ages, averages and the tick window follow the virtual clock, so a test moves time
// itself. The paper ledgers stand apart: they take signed sizes and prices directly. NaN stands
// for a value the feed did not give.
const double NaN = std::nan("");
const corvane::clock::TimePoint kFriday(std::chrono::seconds(1767364200));  // 2026-01-02 09:30 ET

std::vector<std::string> texts(const corvane::logger::ScopedCapture& c) { return c.texts(); }

TEST(ConvertTime, NamesWholeUnitsLargestFirst) {
  // Weeks are the largest unit shown: 2592000 s is 30 days, written as 4 weeks and 2 days. Units
  // that come to zero are left out, except that zero itself reads "0 seconds".
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {86400, "1 day"},     {60, "1 minute"},   {300, "5 minutes"}, {1800, "30 minutes"},
      {3600, "1 hour"},     {5400, "1 hour, 30 minutes"},           {604800, "1 week"},
      {2592000, "4 weeks, 2 days"},           {1, "1 second"},    {0, "0 seconds"},
  };
  for (const auto& [secs, text] : cases) EXPECT_EQ(convert_time(secs), text) << secs;
}

TEST(LevelBreacher, LogsEachLevelThePriceCrossesWhileEnabled) {
  LevelBreacher w(86400, {{"open today", 86400, "1 day", 100.0}, {"sma", 20, "20", 102.0}});
  corvane::logger::ScopedCapture cap;
  w.update("AAPL", 99.0);  // the starting point: nothing to cross yet
  EXPECT_TRUE(texts(cap).empty());
  // 99 to 103 passes 100 and 102, and the messages come in the order the levels were listed. The
  // fall to 101 passes 102 but not 100.
  w.update("AAPL", 103.0);  // up through both
  w.update("AAPL", 101.0);  // down through the average only
  w.update("AAPL", NaN);    // ignored
  w.update("AAPL", 100.0);  // a touch from above counts
  auto got = texts(cap);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "[AAPL] Level breached upward: open today (1 day) at 100.0 (price 99.0 -> 103.0)");
  EXPECT_EQ(got[1], "[AAPL] Level breached upward: sma (20) at 102.0 (price 99.0 -> 103.0)");
  EXPECT_EQ(got[2], "[AAPL] Level breached downward: sma (20) at 102.0 (price 103.0 -> 101.0)");
  // The move starts at 101.0, which shows that the NaN in between did not replace the remembered
  // price.
  EXPECT_EQ(got[3], "[AAPL] Level breached downward: open today (1 day) at 100.0 (price 101.0 -> 100.0)");
}

TEST(LevelBreacher, ADisabledWatchIsSilentAndDoesNotReportOldCrossingsWhenSwitchedOn) {
  LevelBreacher w(60, {{"close today", 60, "1 minute", 50.0}});
  corvane::logger::ScopedCapture cap;
  w.update("X", 49.0);
  w.enabled = false;
  // Silent, yet the price is remembered. Had the watch kept 49, the step to 52 after switching it
  // on would report a crossing of 50 that happened earlier.
  w.update("X", 51.0);
  w.enabled = true;
  w.update("X", 52.0);
  EXPECT_TRUE(texts(cap).empty());
  // From 52 down through 50: the first crossing that begins and ends while the watch is enabled.
  w.update("X", 49.5);
  EXPECT_EQ(texts(cap).size(), 1u);
}

TEST(LevelBreacher, TextFormsShowTheSwitchAndEveryLevel) {
  LevelTable t;
  EXPECT_EQ(levelTableText(t), "{}");
  t.insert_or_assign(60, LevelBreacher(60, {{"sma", 5, "5", 1.5}}));
  t.insert_or_assign(86400, LevelBreacher(86400, {}));
  // at() gives a reference, so this switches off the watch held in the table, as the text below
  // shows.
  t.at(86400).enabled = false;
  EXPECT_EQ(levelTableText(t),
            "{60: LevelBreacher(duration=60, enabled=True, levels=[\n"
            "    LevelLevels(label='sma', span=5, spanText='5', price=1.5)]),\n"
            " 86400: LevelBreacher(duration=86400, enabled=False, levels=[])}");
  // replacing a watch keeps its place in the table
  t.insert_or_assign(60, LevelBreacher(60, {}));
  EXPECT_EQ(t.begin()->first, 60);
}

// Members are initialised in the order declared, which matters here: the virtual clock is in place
// before the record is made, and the ticker exists before attach takes it.
struct StatsBench {
  corvane::clock::VirtualTime vt{kFriday};
  std::shared_ptr<Ticker> ticker = std::make_shared<Ticker>();
  std::shared_ptr<QuoteStats> stats = QuoteStats::attach(ticker, "AAPL");

  void tick(double bid, double ask, double last, double volume, corvane::clock::Duration after = std::chrono::seconds(1)) {
    // Time moves before the update goes out, so the update belongs to the new moment. The four
    // fields are set before emitUpdate, so a listener never sees half a tick.
    vt.advance(after);
    ticker->bid = bid;
    ticker->ask = ask;
    ticker->last = last;
    ticker->volume = volume;
    ticker->emitUpdate();
  }
};

TEST(QuoteStats, CurrentIsTheMidElseTheLastAndAgeCountsFromTheLastUpdate) {
  StatsBench b;
  // Before the first update there is neither a price nor an age: both are NaN, not zero.
  EXPECT_TRUE(std::isnan(b.stats->current));
  EXPECT_TRUE(std::isnan(b.stats->age()));
  b.tick(10, 10.2, 10.1, 100);
  EXPECT_DOUBLE_EQ(b.stats->current, 10.1);
  b.tick(NaN, 10.2, 10.05, 100);
  // With no bid there is no midpoint, so the last trade, 10.05, is used.
  EXPECT_DOUBLE_EQ(b.stats->current, 10.05);
  b.vt.advance(std::chrono::seconds(7));
  EXPECT_DOUBLE_EQ(b.stats->age(), 7.0);
}

TEST(QuoteStats, VwapWeighsTheDaysTradesBySizeAndStartsAgainNextDay) {
  {
    // a ticker without volume (an index feed) never gets one
    StatsBench idx;
    idx.tick(NaN, NaN, 15, NaN);
    EXPECT_TRUE(std::isnan(idx.stats->vwap));
  }
  StatsBench b;
  b.tick(9, 11, 10, 100);  // 100 traded so far today at 10
  b.tick(9, 11, 20, 200);  // 100 more at 20
  // Volume is the day's running total, so the second tick adds 200 - 100 = 100: (100 x 10 + 100 x
  // 20) / 200 = 15. The trade price is weighed, not the midpoint, which stays at 10.
  EXPECT_DOUBLE_EQ(b.stats->vwap, 15.0);
  b.tick(9, 11, 30, 200);  // no volume, no trade
  EXPECT_DOUBLE_EQ(b.stats->vwap, 15.0);
  // The total has dropped from 200 to 50 on a new day. The sums start again and the whole 50
  // counts at 40, with nothing left of yesterday's 15.
  b.tick(9, 11, 40, 50, std::chrono::hours(24));  // the next day's first count
  EXPECT_DOUBLE_EQ(b.stats->vwap, 40.0);
}

TEST(QuoteStats, MovingAveragesWeighTimeAndListTheirDurations) {
  StatsBench b;
  EXPECT_EQ(b.stats->ema.durations, (std::vector<double>{60, 120, 300, 900, 1800, 3600}));
  EXPECT_TRUE(std::isnan(b.stats->ema[60]));
  b.tick(NaN, NaN, 100, NaN);
  // The first price becomes the average itself, so there is no climb from zero.
  EXPECT_DOUBLE_EQ(b.stats->ema[60], 100.0);
  b.tick(NaN, NaN, 110, NaN, std::chrono::seconds(60));
  // The new price weighs 1 - exp(-elapsed / duration). After 60 s the one-minute average has moved
  // about 63% of the way, to 106.32, and the hour's about 1.7%, to 100.17.
  EXPECT_NEAR(b.stats->ema[60], 100 + 10 * (1 - std::exp(-1.0)), 1e-9);
  EXPECT_NEAR(b.stats->ema[3600], 100 + 10 * (1 - std::exp(-60.0 / 3600)), 1e-9);
  // The index is a duration in seconds, not a position, and one that is not in the list throws.
  EXPECT_THROW(b.stats->ema[61], std::out_of_range);
}

TEST(QuoteStats, QuoteFlowCountsTicksOfTheLastFiveMinutes) {
  StatsBench b;
  // The first price has nothing to compare with and the repeated 10.2 counts neither way, which
  // leaves two ups and one down.
  for (double p : {10.0, 10.1, 10.2, 10.2, 10.1}) b.tick(NaN, NaN, p, NaN);
  EXPECT_EQ(b.stats->quoteflow.analyze(), (Value{{"upticks", 2}, {"downticks", 1}, {"direction", "up"}}));
  // No tick follows: the old ones leave the window because time has passed, not because a new
  // update pushes them out.
  b.vt.advance(std::chrono::minutes(6));
  EXPECT_EQ(b.stats->quoteflow.analyze(), (Value{{"upticks", 0}, {"downticks", 0}, {"direction", "flat"}}));
}

TEST(QuoteStats, EnabledWatchesHearThePriceAndAGoneRecordIsDropped) {
  StatsBench b;
  b.stats->levels.insert_or_assign(60, LevelBreacher(60, {{"high today", 60, "1 minute", 10.5}}));
  corvane::logger::ScopedCapture cap;
  b.tick(NaN, NaN, 10, NaN);
  b.tick(NaN, NaN, 11, NaN);
  EXPECT_EQ(texts(cap).size(), 1u);
  // Drops the bench's reference to the record. The ticker must not keep it alive: after the next
  // update no listener is left.
  b.stats.reset();
  b.tick(NaN, NaN, 12, NaN);
  EXPECT_TRUE(b.ticker->listeners.empty());
}

TEST(QuoteStats, TheSimulatedBrokerTellsEachUpdateAndQuotesRty) {
  corvane::clock::VirtualTime vt(kFriday);
  asio::io_context io;
  SimBroker sim;
  std::optional<Contract> rty;
  asio::co_spawn(io, sim.qualifyContractsAsync({Future("RTY")}), [&](std::exception_ptr e, std::vector<std::optional<Contract>> got) {
    if (!e && got.size() == 1) rty = got[0];
  });
  // Runs the loop just long enough for the spawned request to finish. Until then `rty` is empty.
  vt.runFor(io, std::chrono::milliseconds(1));
  ASSERT_TRUE(rty && rty->conId != 0) << "the simulated broker lists /RTY";
  sim.start(io);
  auto stats = QuoteStats::attach(sim.reqMktData(*rty), "/" + rty->localSymbol);
  vt.runFor(io, std::chrono::seconds(3));
  EXPECT_TRUE(std::isfinite(stats->current));
  EXPECT_NEAR(stats->current, 2200, 100);
  // Three seconds have passed, so an age under 1.5 s means updates kept coming after the first. A
  // NaN age would fail here too.
  EXPECT_LT(stats->age(), 1.5);
  sim.stop();
  // Lets the loop run on after stop() while the broker and the context still exist, so that work
  // left on it can finish.
  vt.runFor(io, std::chrono::seconds(1));
}

TEST(PaperLedger, AverageCostRealizedAndUnrealizedProfit) {
  PaperLedger l("AAPL");
  l.log(100, 150.0);
  l.log(100, 160.0);
  // Weighted by size: (100 x 150 + 100 x 160) / 200 = 155. The partial sale below realizes its
  // profit against this cost and leaves it unchanged.
  EXPECT_DOUBLE_EQ(l.averageCost(), 155.0);
  l.log(-50, 165.0);  // realizes 50 x 10
  EXPECT_DOUBLE_EQ(l.realized(), 500.0);
  EXPECT_DOUBLE_EQ(l.position(), 150.0);
  EXPECT_DOUBLE_EQ(l.averageCost(), 155.0);
  // The open 150 gain 170 - 155 = 15 each, which is 2250; the realized 500 brings the total to
  // 2750.
  EXPECT_EQ(l.report(170.0), (Value{{"position", 150.0},
                                     {"average_cost", 155.0},
                                     {"realized_pnl", 500.0},
                                     {"unrealized_pnl", 2250.0},
                                     {"total_pnl", 2750.0}}));
  // Without a price the unrealized and total figures are left out, not reported as zero.
  EXPECT_EQ(l.report(std::nullopt), (Value{{"position", 150.0}, {"average_cost", 155.0}, {"realized_pnl", 500.0}}));
  // One trade passes through zero, so it is split: the closing part realizes 150 x (150 - 155) =
  // -750, and the remaining 50 start a short position with a cost of its own.
  l.log(-200, 150.0);  // closes 150 at -5 each, opens 50 short at 150
  EXPECT_DOUBLE_EQ(l.realized(), 500.0 - 750.0);
  EXPECT_DOUBLE_EQ(l.position(), -50.0);
  EXPECT_DOUBLE_EQ(l.averageCost(), 150.0);
  EXPECT_DOUBLE_EQ(l.report(140.0)["unrealized_pnl"].get<double>(), 500.0) << "a short gains as the price falls";
  // Buying back the 50 leaves the position flat, and the average cost returns to 0 instead of
  // keeping the last one.
  l.log(50, 140.0);
  EXPECT_DOUBLE_EQ(l.position(), 0.0);
  EXPECT_DOUBLE_EQ(l.averageCost(), 0.0);
}

TEST(PaperLedger, ATradeWithoutAPriceIsWarnedAboutAndNotRecorded) {
  PaperLedger l("aapl");
  corvane::logger::ScopedCapture cap;
  l.log(100, std::nullopt);
  // NaN is treated like an absent price. Recorded, it would turn the average cost into NaN as
  // well.
  l.log(100, NaN);
  EXPECT_EQ(l.trades(), 0);
  EXPECT_DOUBLE_EQ(l.position(), 0.0);
  auto got = texts(cap);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "[aapl] No price for the paper trade of 100.0: nothing recorded");
}

TEST(PaperLog, EveryWordHasItsOwnLedgerMadeOnFirstUse) {
  PaperLog log;
  log["AAPL"].log(100, 150.0);
  // Words are told apart by case, so this trade leaves the ledger of "AAPL" at 100.
  log["aapl"].log(10, 1.0);
  EXPECT_EQ(log.size(), 2u);
  EXPECT_DOUBLE_EQ(log["AAPL"].position(), 100.0);
  // Even reading a position through [] creates the ledger, as the next line confirms.
  EXPECT_DOUBLE_EQ(log[":1"].position(), 0.0);
  EXPECT_TRUE(log.contains(":1"));
}

}  // namespace
