// Streaming indicators: bars, RSI, ATR and the nine-count.
#include "stravik/microind.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace stravik::microind;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A seeded walk of positive closes, the same on every run.
std::vector<double> walk(std::size_t n, unsigned seed = 7) {
  // The standard fixes what mt19937_64 yields for a seed but not how normal_distribution turns
  // that into steps, so prices may differ between standard libraries. Tests using the walk compare
  // two computations over the same prices, not stored values.
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> step(0.0, 0.5);
  std::vector<double> out;
  double p = 100;
  for (std::size_t i = 0; i < n; ++i) out.push_back(p += step(rng));
  return out;
}

TEST(BarAggregator, BarStartIsTruncatedOnTheShiftedGrid) {
  // Period 60 with offset 15 puts bar starts at 15, 75, 135 and so on. For 100, (100 - 15) / 60
  // truncates to 1, so the start is 1 * 60 + 15 = 75; 74.9 has no whole period behind it and gives
  // 15.
  BarAggregator agg(60, 15);
  struct {
    double ts;
    std::int64_t start;
  } cases[] = {{100, 75}, {75, 75}, {74.9, 15}, {135, 135}, {134.999, 75}, {1e9 + 0.5, 999999975}};
  for (const auto& c : cases) EXPECT_EQ(agg._get_bar_start(c.ts), c.start) << c.ts;
}

TEST(BarAggregator, ABarIsHandedOutByTheFirstTickOfALaterBar) {
  BarAggregator agg(60);
  EXPECT_FALSE(agg.current());
  EXPECT_FALSE(agg.update(1, 0));
  EXPECT_EQ(*agg.current(), (Bar{0, 1, 1, 1, 1}));
  EXPECT_FALSE(agg.update(2, 59.9));
  // A tick exactly on the boundary belongs to the next bar. The finished bar keeps 2 as its close,
  // and the 3 opens the new one.
  auto done = agg.update(3, 60.0);
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, (Bar{0, 1, 2, 1, 2}));
  EXPECT_EQ(*agg._last_bar, *done);
  EXPECT_EQ(*agg.current(), (Bar{60, 3, 3, 3, 3}));

  // A late tick is folded into the current bar.
  EXPECT_FALSE(agg.update(0.5, 10));
  EXPECT_EQ(*agg.current(), (Bar{60, 3, 3, 0.5, 0.5}));
  EXPECT_FALSE(agg.update(3.5, 61.25));
  EXPECT_EQ(*agg.current(), (Bar{60, 3, 3.5, 0.5, 3.5}));

  // Three periods later: only the current bar comes out, no empty bars.
  done = agg.update(4, 250);
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, (Bar{60, 3, 3.5, 0.5, 3.5}));
  EXPECT_EQ(*agg.current(), (Bar{240, 4, 4, 4, 4}));
  EXPECT_FALSE(agg.update(5, 299));
}

TEST(BarAggregator, BadPeriodsAndTimestampsThrowBeforeAnythingChanges) {
  BarAggregator zero(0);
  EXPECT_THROW(zero._get_bar_start(10), std::domain_error);
  EXPECT_THROW(zero.update(1, 10), std::domain_error);
  EXPECT_FALSE(zero.current());

  BarAggregator agg(60);
  agg.update(1, 30);
  // The start must be worked out before the tick is folded in, so the bar still shows its single
  // tick after each bad time. 9.3e18 is finite but above the largest signed 64-bit integer, about
  // 9.22e18.
  for (double ts : {kNaN, kInf, -kInf, 1e300, -1e300, 9.3e18}) {
    EXPECT_THROW(agg.update(2, ts), std::domain_error) << ts;
    EXPECT_EQ(*agg.current(), (Bar{0, 1, 1, 1, 1})) << ts;
  }
  // The product can overflow even where the quotient fits.
  BarAggregator wide(std::int64_t{1} << 62, std::int64_t{1} << 62);
  EXPECT_EQ(wide._get_bar_start(5e18), std::int64_t{1} << 62);
  EXPECT_THROW(wide._get_bar_start(9.3e18), std::domain_error);   // 2^62 + 2^62
  EXPECT_THROW(wide._get_bar_start(1.9e19), std::domain_error);   // 3 * 2^62
}

TEST(BarAggregator, NaNPricesNeverWidenTheBar) {
  BarAggregator agg(60);
  agg.update(10, 0);
  // Comparisons with NaN are false, so it replaces neither extreme, but the close takes the newest
  // price as it comes.
  agg.update(kNaN, 1);
  const Bar& b = *agg.current();
  EXPECT_EQ(b.high, 10);
  EXPECT_EQ(b.low, 10);
  EXPECT_TRUE(std::isnan(b.close));
}

TEST(RSI, SeedsThenFollowsTheTable) {
  // The first close has no change to measure and gives 50. Without losses the result is 100, even
  // when there are no gains either. In the last row, 5 to 0 leaves an average loss of 5 after one
  // change and 10 only seeds. The rise to 12 is the second change: gain (0 + 2) / 2 = 1, loss (5 +
  // 0) / 2 = 2.5, RSI 100 - 100 / (1 + 1 / 2.5) = 28.57.
  struct {
    std::vector<double> closes;
    std::vector<double> expected;
  } cases[] = {
      {{50, 50, 50}, {50.0, 100.0, 100.0}},
      {{50, 49}, {50.0, 0.0}},
      // A close of 0 is a fall to 0; the close after it only seeds and the
      // averages carry on from where the 0 left them.
      {{5, 0, 10, 12}, {50.0, 0.0, 50.0, 28.57142857142857}},
  };
  for (const auto& c : cases) {
    RSI rsi;
    EXPECT_EQ(rsi.current, 50.0);
    for (std::size_t i = 0; i < c.closes.size(); ++i)
      EXPECT_DOUBLE_EQ(rsi.update(c.closes[i]), c.expected[i]) << "close #" << i;
  }
  // The updated field counts changes, not closes: one that only seeds leaves it alone, at the
  // start and after a 0.
  RSI first;
  first.update(50);
  EXPECT_EQ(first.updated, 0);
  RSI zeroed;
  for (double x : {5.0, 0.0, 10.0}) zeroed.update(x);
  EXPECT_EQ(zeroed.updated, 1);
  EXPECT_EQ(zeroed.avgLoss, 5.0);
}

TEST(RSI, PlainMeanForTheFirstLengthChangesThenWilder) {
  RSI rsi;  // length 14
  double close = 100;
  rsi.update(close);
  for (int i = 0; i < 14; ++i) rsi.update(close += (i % 2 == 0 ? 2 : -1));
  EXPECT_DOUBLE_EQ(rsi.avgGain, 1.0);  // seven gains of 2 over 14 changes
  EXPECT_DOUBLE_EQ(rsi.avgLoss, 0.5);
  EXPECT_DOUBLE_EQ(rsi.current, 100.0 - 100.0 / 3.0);

  rsi.update(close += 3);  // 15th: old averages weigh 13/14, the change 1/14
  EXPECT_DOUBLE_EQ(rsi.avgGain, 16.0 / 14);
  EXPECT_DOUBLE_EQ(rsi.avgLoss, 6.5 / 14);
  // A running mean would weigh this 16th change by 1/16, so the values below tell the two methods
  // apart, while updated keeps counting past the length.
  rsi.update(close -= 2);  // the weights stay at 1/14 from now on
  EXPECT_DOUBLE_EQ(rsi.avgGain, 13.0 * 16 / 14 / 14);
  EXPECT_DOUBLE_EQ(rsi.avgLoss, (2 + 13.0 * 6.5 / 14) / 14);
  EXPECT_EQ(rsi.updated, 16);

  // With length 1 the old averages weigh 0, so each result rests on the latest change alone.
  RSI one(1);
  one.update(10);
  EXPECT_EQ(one.update(12), 100.0);
  EXPECT_EQ(one.avgGain, 2.0);
  EXPECT_EQ(one.update(11), 0.0);
  EXPECT_EQ(one.avgGain, 0.0);
  EXPECT_EQ(one.avgLoss, 1.0);
}

TEST(ATR, SeedsWithTheRangeThenAveragesTrueRanges) {
  struct Row {
    double high, low, close, expected;
  };
  // An ATR of 0 counts as unseeded. In the first case the second bar gives its own range, 12 - 11
  // = 1, not the 2 up from the previous close. In the second, 12 - 10 = 2 beats the range of 1,
  // and the mean of 2 and 2 is 2. In the third, the seed of 1 stands for three bars: (3 * 1 + 2) /
  // 4 = 1.25.
  struct {
    const char* name;
    std::vector<Row> bars;
  } cases[] = {
      {"a flat first bar leaves it unseeded; the next seeds with its own range",
       {{10, 10, 10, 0}, {12, 11, 11, 1}}},
      {"the true range reaches back to the previous close", {{11, 9, 10, 2}, {12, 11, 11.5, 2}}},
      {"a late seed is weighed as the mean of every bar so far",
       {{10, 10, 10, 0}, {10, 10, 10, 0}, {12, 11, 11, 1}, {13, 12, 12.5, 1.25}}},
  };
  for (const auto& c : cases) {
    ATR atr;
    for (const auto& b : c.bars) EXPECT_DOUBLE_EQ(atr.update(b.high, b.low, b.close), b.expected) << c.name;
  }

  ATR atr;  // length 20
  for (int i = 0; i < 20; ++i) EXPECT_DOUBLE_EQ(atr.update(11, 10, 10.5), 1.0);
  EXPECT_DOUBLE_EQ(atr.update(13, 10.5, 12), (2.5 + 19) / 20);
  EXPECT_DOUBLE_EQ(atr.update(12, 12, 12), (0 + 19 * 1.075) / 20);
  EXPECT_EQ(atr.updated, 22);
}

TEST(ATRLive, TakesTheBufferRangeAsTheBar) {
  ATRLive live;
  EXPECT_EQ(live.current(), 0);
  EXPECT_EQ(live.update(10), 0);
  EXPECT_EQ(live.update(10), 0);
  EXPECT_EQ(live.update(12), 2);
  EXPECT_EQ(live.current(), 2);

  // With room for one price, high and low are equal, so the ATR stays unseeded and jumps between
  // prices do not show.
  ATRLive single(20, 1);
  for (double p : {10.0, 12.0, 9.0, 30.0}) EXPECT_EQ(single.update(p), 0) << p;

  // A spike in the first price widens every range until the 56th price
  // pushes it out of the buffer.
  ATRLive spiked;
  spiked.update(200);
  for (int i = 2; i <= 55; ++i) EXPECT_DOUBLE_EQ(spiked.update(100), 100) << "price #" << i;
  EXPECT_EQ(spiked.buffer.size(), 55u);
  // The buffer now holds nothing but 100, so the true range is 0 and 19/20 of the old average
  // remains: 95.
  EXPECT_DOUBLE_EQ(spiked.update(100), 19.0 * 100 / 20);
  EXPECT_EQ(spiked.buffer.size(), 55u);
  EXPECT_EQ(spiked.buffer[0], 100);
}

TEST(ATRLive, BufferRangeFollowsTheOldestFirstScan) {
  // Past the oldest price a NaN is passed over; as the oldest it is the range.
  ATRLive live(20, 3);
  live.update(10);
  live.update(kNaN);
  EXPECT_EQ(live.update(14), 4);
  BoundedQueue q(3);
  // High and low start from the oldest price; once they are NaN, no later comparison can replace
  // them.
  for (double x : {kNaN, 1.0, 2.0}) q.push(x);
  EXPECT_TRUE(std::isnan(q.highLow().first));
  EXPECT_TRUE(std::isnan(q.highLow().second));
  q.push(-3);  // the NaN drops out
  EXPECT_EQ(q.highLow(), (std::pair<double, double>{2, -3}));

  // Wrapped storage of every fill level against a plain scan.
  BoundedQueue r(7);
  auto prices = walk(40);
  for (std::size_t i = 0; i < prices.size(); ++i) {
    r.push(prices[i]);
    // First index still held by a queue of 7: 0 up to i = 6, then 1 at i = 7.
    std::size_t from = i + 1 >= 7 ? i + 1 - 7 : 0;
    double hi = prices[from], lo = prices[from];
    for (std::size_t j = from; j <= i; ++j) {
      hi = std::max(hi, prices[j]);
      lo = std::min(lo, prices[j]);
    }
    ASSERT_EQ(r.highLow(), (std::pair<double, double>{hi, lo})) << i;
    ASSERT_EQ(r[0], prices[from]);
    ASSERT_EQ(r.newest(), prices[i]);
  }
}

TEST(Indicators, BadLengthsAreRefusedAtConstruction) {
  auto emptyInvalid = [](auto make) {
    try {
      make();
      ADD_FAILURE() << "not refused";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "");
    }
  };
  for (int length : {0, -1}) {
    // The objects need names: a bare RSI(length); would declare a new default-built variable
    // called length and test nothing.
    emptyInvalid([&] { RSI r(length); });
    emptyInvalid([&] { RSILive r(length); });
    emptyInvalid([&] { ATR a(length); });
    emptyInvalid([&] { ATRLive a(length); });
  }
  EXPECT_THROW(ATRLive(20, -1), std::invalid_argument);
  EXPECT_THROW(NineTurn(9, 9, -1), std::invalid_argument);
  EXPECT_THROW(NineTurn(9, 9, 4, -2), std::invalid_argument);
  EXPECT_NO_THROW(NineTurn(9, 9, 4, -1));
}

TEST(ATRLive, AnEmptyBufferThrowsWithoutTouchingTheATR) {
  ATRLive live(20, 0);
  // A buffer of size 0 has no range to pass on. The throw comes before the ATR takes the price, so
  // the second call fails in the same way.
  EXPECT_THROW(live.update(10), std::domain_error);
  EXPECT_THROW(live.update(12), std::domain_error);
  EXPECT_EQ(live.atr.updated, 0);
  EXPECT_EQ(live.atr.prevClose, 0);
  EXPECT_EQ(live.current(), 0);
}

TEST(Indicators, ResumingFromTheFieldsMatchesAnUnbrokenRun) {
  auto closes = walk(120);
  RSI whole;
  ATR wholeAtr(5);
  std::vector<double> rsiA, atrA;
  for (double c : closes) {
    rsiA.push_back(whole.update(c));
    atrA.push_back(wholeAtr.update(c + 0.3, c - 0.4, c));
  }
  RSI first;
  ATR firstAtr(5);
  for (std::size_t i = 0; i < 60; ++i) {
    first.update(closes[i]);
    firstAtr.update(closes[i] + 0.3, closes[i] - 0.4, closes[i]);
  }
  // The fields go in by position and a swapped pair of numbers could still compile. The comparison
  // below is exact, so it holds only if these fields carry the whole state.
  RSI resumed(first.length, first.prevClose, first.current, first.updated, first.avgGain, first.avgLoss);
  ATR resumedAtr(firstAtr.length, firstAtr.prevClose, firstAtr.current, firstAtr.updated);
  for (std::size_t i = 60; i < closes.size(); ++i) {
    ASSERT_EQ(resumed.update(closes[i]), rsiA[i]) << i;
    ASSERT_EQ(resumedAtr.update(closes[i] + 0.3, closes[i] - 0.4, closes[i]), atrA[i]) << i;
  }
}

TEST(RSILive, EqualsRSIOnTheSameSequence) {
  RSILive live(9);
  RSI rsi(9);
  EXPECT_EQ(live.current(), 50.0);
  for (double p : walk(200, 11)) {
    ASSERT_EQ(live.update(p), rsi.update(p));
    ASSERT_EQ(live.current(), rsi.current);
  }
  EXPECT_EQ(live.rsi.updated, 199);
}

TEST(NineTurn, NineFallingClosesRaiseTheBuySignalOnce) {
  NineTurn nt;
  for (int i = 0; i < 14; ++i) {
    auto sig = nt.update(100 - i);
    // From the 5th close on, each is below the one four before it and adds one: count 1 at the
    // 5th, 9 at the 13th. The signal needs exactly 9, so the 14th, at 10, is silent.
    bool expectBuy = i == 12;  // the 13th close: the 9th compared one
    EXPECT_EQ(sig, std::make_pair(expectBuy, false)) << "close #" << i + 1;
    if (i < 4) {
      EXPECT_EQ(nt.buy_count, 0) << "close #" << i + 1;
    }
    if (i == 12) {
      EXPECT_EQ(nt.current(), (corvane::Value{{"buy_count", 9}, {"sell_count", 0},
                                              {"buy_signal", true}, {"sell_signal", false}}));
      EXPECT_EQ(nt.current().dump(), R"({"buy_count":9,"sell_count":0,"buy_signal":true,"sell_signal":false})");
    }
  }
  EXPECT_EQ(nt.buy_count, 10);
  EXPECT_FALSE(nt.current()["buy_signal"].get<bool>());
  EXPECT_EQ(nt.updated, 14);

  // A rise ends the run; a new run of nine signals again.
  EXPECT_EQ(nt.update(95), std::make_pair(false, false));  // above 90
  EXPECT_EQ(nt.buy_count, 0);
  EXPECT_EQ(nt.sell_count, 1);
  int signals = 0;
  for (int i = 0; i < 12; ++i) signals += nt.update(80 - i).first;
  EXPECT_EQ(signals, 1);
}

TEST(NineTurn, ComparisonsAndHistorySizes) {
  // In the first case 96 < 100 and 95 < 99 bring the buy count to 2, then 98 meets 98 and clears
  // it. With 100 in its place, a sell run starts at 1.
  struct {
    const char* name;
    int close_diff, buffer_events;
    std::vector<double> closes;
    std::int64_t buy, sell;
  } cases[] = {
      {"an equal close ends both runs", 4, 360, {100, 99, 98, 97, 96, 95, 98}, 0, 0},
      {"a rise in a buy run", 4, 360, {100, 99, 98, 97, 96, 95, 100}, 0, 1},
      {"the 5th close is the first compared", 4, 360, {100, 101, 102, 103}, 0, 0},
      {"the 5th close is compared with the 1st", 4, 360, {100, 101, 102, 103, 99}, 1, 0},
      {"close_diff 2: the 3rd close is compared with the 1st", 2, 360, {10, 11, 9}, 1, 0},
      {"close_diff 2: then each close with the one two before", 2, 360, {10, 11, 9, 12, 13}, 0, 2},
      {"a history shorter than close_diff never compares", 4, 2,
       {20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3}, 0, 0},
      {"a NaN close compares as neither", 1, 360, {10, 9, kNaN}, 0, 0},
      {"close_diff 0 compares a close with itself", 0, 360, {10, 9, 8}, 0, 0},
  };
  for (const auto& c : cases) {
    NineTurn nt(9, 9, c.close_diff, c.buffer_events);
    for (double x : c.closes) EXPECT_EQ(nt.update(x), std::make_pair(false, false)) << c.name;
    EXPECT_EQ(nt.buy_count, c.buy) << c.name;
    EXPECT_EQ(nt.sell_count, c.sell) << c.name;
  }
}

TEST(NineTurn, AZeroCloseMakesTheNextUpdateSeed) {
  NineTurn nt(2, 2, 1);
  nt.update(10);
  nt.update(9);
  // The 0 itself is compared as usual and is below 9. It is the next update that changes, because
  // a previous close of 0 reads as none.
  EXPECT_EQ(nt.update(0), std::make_pair(true, false));  // buy count 2
  // Seeding: the signal fields and counts are left as they stand.
  EXPECT_EQ(nt.update(50), std::make_pair(false, false));
  EXPECT_EQ(nt.buy_count, 2);
  EXPECT_TRUE(nt.buy_signal);
  EXPECT_EQ(nt.update(40), std::make_pair(false, false));  // below 50: count 3, already past
  EXPECT_EQ(nt.buy_count, 3);
  EXPECT_FALSE(nt.buy_signal);
  // Unlike in RSI, updates that only seed are counted here.
  EXPECT_EQ(nt.updated, 5);
}

TEST(Indicators, CountsHandedInAtTheirLargestDoNotOverflow) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  NineTurn nt(9, 9, 1, 360, 10, kMax, 0, false, false, kMax);
  // The comparison history starts empty even though a previous close is handed in. Were this 10
  // compared with that one, the equal close would clear the count.
  nt.update(10);
  nt.update(9);
  EXPECT_EQ(nt.buy_count, kMax);
  EXPECT_EQ(nt.updated, kMax);
  RSI rsi(14, 10, 50, kMax, 1, 1);
  // The weight stays 1/14 however large the count: gain (1 + 13) / 14, loss 13 / 14, ratio 14 /
  // 13.
  EXPECT_DOUBLE_EQ(rsi.update(11), 100 - 100 / (1 + (1 + 13.0) / 13));
  ATR atr(20, 10, 1, kMax);
  EXPECT_DOUBLE_EQ(atr.update(11, 10, 10), (1 + 19.0) / 20);
}

}  // namespace
