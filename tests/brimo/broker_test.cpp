// The simulated broker, the cache and the contract helpers.
#include "brimo/cache.h"
#include "brimo/helpers.h"
#include "brimo/simbroker.h"
#include "corvane/core/clock.h"
#include "corvane/core/markettime.h"
#include "corvane/core/occ.h"
#include "corvane/core/pyfmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sqlite3.h>
#include <limits>
#include <filesystem>
#include <fstream>
#include <random>

using namespace brimo;
using corvane::Value;

namespace {

// The instant in UTC seconds: 14:30 UTC is 09:30 in New York in winter. The expected expiries and
// front months below follow from this day, so moving it means working out those dates again.
const corvane::clock::TimePoint kFriday(std::chrono::seconds(1767364200));  // 2026-01-02 09:30 ET

// Runs one coroutine to its end without waiting in real time. The completion handler stores a
// result or an exception, and the loop alternates between running ready handlers and jumping the
// virtual clock to the next timer. An exception thrown in the coroutine is thrown again here, so a
// test sees it as if it had called a plain function.
template <class T>
T drive(asio::io_context& io, corvane::clock::VirtualTime& vt, corvane::awaitable<T> op) {
  std::optional<T> out;
  std::exception_ptr err;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T v) {
    err = e;
    if (!e) out = std::move(v);
  });
  for (int i = 0; i < 1000 && !out && !err; ++i) {
    // A poll that runs out of work leaves the io_context stopped, and a stopped context runs
    // nothing. Without the restart, every turn after such a poll would do nothing.
    io.restart();
    io.poll();
    if (out || err) break;
    // The jump is exactly as long as the gap to the nearest deadline, so timers fire in order and
    // none is skipped. With no timer pending the clock stays put and the loop just polls again.
    if (auto next = vt.nextDeadline()) vt.advance(*next - vt.now());
  }
  if (err) std::rethrow_exception(err);
  return std::move(*out);
}

// Plays the timers that fall due within d, one deadline at a time, so the handlers of each see the
// clock at their own instant. The clock ends on the last deadline reached, not on the end of the
// span: with timers at 0.4, 0.8 and 1.2 seconds, a step of one second stops at 0.8. A step of zero
// runs only what is due now.
void step(asio::io_context& io, corvane::clock::VirtualTime& vt, std::chrono::seconds d) {
  auto until = vt.now() + d;
  while (true) {
    io.restart();
    io.poll();
    auto next = vt.nextDeadline();
    // A deadline exactly at the end of the span still counts, because only a later one breaks the
    // loop.
    if (!next || *next > until) break;
    vt.advance(*next - vt.now());
  }
  io.restart();
  io.poll();
}

// Owns a directory name for one test and removes whatever is there at the end. The constructor
// only picks the name; the directory itself appears when a Cache is opened on it.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::random_device rd;
    path = std::filesystem::temp_directory_path() / ("brimo-test-" + std::to_string(rd()) + std::to_string(rd()));
  }
  ~TempDir() {
    // The overload with an error code reports a failed removal through ec, where the other one
    // would throw out of a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

TEST(SimBroker, QualifiesTheUniverseOnly) {
  corvane::clock::VirtualTime vt(kFriday);
  asio::io_context io;
  SimBroker b;
  b.start(io);
  auto got = drive(io, vt, b.qualifyContractsAsync({Stock("AAPL"), Stock("ZZZZ"), Index("SPX"), Future("ES"),
                                                     Option("SPX", "20260102", 6000, "C"), Option("SPX", "20260102", 6001, "C"),
                                                     Option("AAPL", "20260102", 230, "P"), Stock("SPX")}));
  // A refused contract keeps its place as an empty optional, so each answer is found at the index
  // of its question. The checks below rely on that.
  ASSERT_EQ(got.size(), 8u);
  ASSERT_TRUE(got[0]);
  EXPECT_NE(got[0]->conId, 0);
  EXPECT_EQ(got[0]->localSymbol, "AAPL");
  EXPECT_FALSE(got[1]) << "unknown symbols fail";
  ASSERT_TRUE(got[2]);
  ASSERT_TRUE(got[3]);
  EXPECT_EQ(got[3]->lastTradeDateOrContractMonth, "20260320");
  EXPECT_EQ(got[3]->localSymbol, "ESH6");
  EXPECT_EQ(got[3]->multiplier, "50");
  ASSERT_TRUE(got[4]);
  // The request named no trading class; the broker fills in SPXW, and the key is then built from
  // the class, not from the symbol SPX. The strike is written in thousandths over eight digits:
  // 6000 becomes 06000000.
  EXPECT_EQ(got[4]->tradingClass, "SPXW");
  EXPECT_EQ(lookupKey(*got[4]), "SPXW260102C06000000");
  EXPECT_FALSE(got[5]) << "a strike outside the chain fails";
  ASSERT_TRUE(got[6]);
  EXPECT_EQ(lookupKey(*got[6]), "AAPL260102P00230000");
  EXPECT_FALSE(got[7]) << "an index is not a stock";
  // The same contract qualifies to the same id every time and for every seed.
  SimBroker other(SimBroker::Options{.seed = 99});
  // This broker is never started: qualifying needs only the event loop that drive turns.
  auto again = drive(io, vt, other.qualifyContractsAsync({Stock("AAPL")}));
  EXPECT_EQ(again[0]->conId, got[0]->conId);
  b.stop();
}

TEST(SimBroker, QuotesArriveAndMoveOnTheClock) {
  corvane::clock::VirtualTime vt(kFriday);
  asio::io_context io;
  SimBroker b;
  b.start(io);
  auto q = drive(io, vt, b.qualifyContractsAsync({Stock("NVDA"), Option("SPY", "20260109", 600, "C")}));
  // The ticker comes back at once and is filled in place later. Until the loop has run, its prices
  // are NaN and an option has no greeks, which the next two checks pin down.
  auto t = b.reqMktData(*q[0]);
  auto opt = b.reqMktData(*q[1]);
  EXPECT_TRUE(std::isnan(t->bid));
  EXPECT_FALSE(opt->modelGreeks);
  io.restart();
  // The clock has not moved, so the first quote must come from work already queued by the request,
  // not from a later tick.
  io.poll();
  ASSERT_FALSE(std::isnan(t->bid));
  EXPECT_LT(t->bid, t->ask);
  EXPECT_FALSE(std::isnan(t->close));
  EXPECT_GT(t->bidSize, 0);
  std::vector<double> seen;
  for (int i = 0; i < 10; ++i) {
    step(io, vt, std::chrono::seconds(1));
    seen.push_back(t->last);
  }
  // Sorting loses the order of the samples, which does not matter here: if the smallest and the
  // largest differ, the price has moved at least once, in whichever direction.
  std::sort(seen.begin(), seen.end());
  EXPECT_LT(seen.front(), seen.back()) << "the price moves";
  ASSERT_TRUE(opt->modelGreeks);
  // A call struck near the market has a delta of about one half, so this range also holds the
  // simulated SPY price near the strike of 600.
  EXPECT_GT(opt->modelGreeks->delta, 0.3);
  EXPECT_LT(opt->modelGreeks->delta, 0.7);
  EXPECT_GT(opt->modelGreeks->gamma, 0);
  EXPECT_NEAR(opt->modelGreeks->undPrice, b.underlyingPrice("SPY"), 1e-9);
  EXPECT_TRUE(b.cancelMktData(*q[0]));
  // The first cancel removed the subscription, so a second finds nothing and answers false instead
  // of failing.
  EXPECT_FALSE(b.cancelMktData(*q[0]));

  auto depth = b.reqMktDepth(*q[0], 5, true);
  step(io, vt, std::chrono::seconds(1));
  EXPECT_EQ(depth->domBids.size(), 5u);
  EXPECT_EQ(depth->domAsks.size(), 5u);
  // Level 0 is the best bid and the prices fall from there.
  EXPECT_GT(depth->domBids[0].price, depth->domBids[4].price);
  b.stop();
}

// Prices depend on the seed alone. Each run gets its own clock, loop and broker from the same
// instant and ticks by hand without polling the loop, so neither real time nor handler order can
// enter. Equal seeds must then agree to the last bit, which is why the doubles are compared
// exactly.
TEST(SimBroker, SameSeedSamePrices) {
  auto run = [](std::uint64_t seed) {
    corvane::clock::VirtualTime vt(kFriday);
    asio::io_context io;
    SimBroker b(SimBroker::Options{.seed = seed});
    b.start(io);
    for (int i = 0; i < 5; ++i) b.tick();
    double p = b.underlyingPrice("AAPL");
    b.stop();
    return p;
  };
  EXPECT_EQ(run(7), run(7));
  EXPECT_NE(run(7), run(8));
}

TEST(SimBroker, OrdersFillCancelAndBook) {
  corvane::clock::VirtualTime vt(kFriday);
  asio::io_context io;
  SimBroker b;
  b.start(io);
  auto q = drive(io, vt, b.qualifyContractsAsync({Stock("MSFT"), Option("AAPL", "20260116", 230, "C")}));
  Order mkt;
  mkt.action = "BUY";
  mkt.totalQuantity = 100;
  auto t1 = b.placeOrder(*q[0], mkt);
  Order far;
  far.action = "BUY";
  far.orderType = "LMT";
  far.totalQuantity = 2;
  far.lmtPrice = 0.01;
  auto t2 = b.placeOrder(*q[1], far);
  EXPECT_NE(t1->order.orderId, t2->order.orderId);
  // Placing an order only queues it. Even the one that can fill at once is still open here, and
  // its fill comes when the loop runs in the step below.
  EXPECT_EQ(b.openTrades().size(), 2u);
  step(io, vt, std::chrono::seconds(3));
  EXPECT_EQ(t1->orderStatus.status, "Filled");
  EXPECT_EQ(t2->orderStatus.status, "Submitted") << "a limit far below the market waits";
  ASSERT_EQ(b.fills().size(), 1u);
  EXPECT_EQ(b.fills()[0].commissionReport.commission, 1.0);
  // A fill that opens a position realizes nothing, and that reads as NaN, not as zero.
  EXPECT_TRUE(std::isnan(b.fills()[0].commissionReport.realizedPNL));
  // A cancel takes effect within the call: the status, the list of open trades and the log are
  // checked with no turn of the loop in between.
  b.cancelOrder(t2->order);
  EXPECT_EQ(t2->orderStatus.status, "Cancelled");
  EXPECT_TRUE(b.openTrades().empty());
  EXPECT_EQ(t2->log.back().status, "Cancelled");

  ASSERT_EQ(b.positions().size(), 1u);
  EXPECT_EQ(b.positions()[0].position, 100);
  auto pf = b.portfolio();
  ASSERT_EQ(pf.size(), 1u);
  EXPECT_NEAR(pf[0].marketValue, pf[0].marketPrice * 100, 1e-6);
  // The subscription returns an object that is filled later, so a second of virtual time passes
  // before its values are read.
  auto pnl = b.reqPnLSingle("DU1234567", "", q[0]->conId);
  step(io, vt, std::chrono::seconds(1));
  EXPECT_FALSE(std::isnan(pnl->dailyPnL));
  EXPECT_EQ(pnl->position, 100);

  // An invalid order is rejected, not filled.
  Order bad;
  bad.totalQuantity = 0;
  auto t3 = b.placeOrder(*q[0], bad);
  EXPECT_EQ(t3->orderStatus.status, "Inactive");

  auto bars = drive(io, vt, b.reqHistoricalDataAsync(*q[0], HistoricalRequest{.endDateTime = "", .durationStr = "1 D", .barSizeSetting = "1 hour"}));
  // One day of hourly bars gives 24, so the simulated history runs round the clock and is not cut
  // to trading hours.
  EXPECT_EQ(bars.size(), 24u);
  b.stop();
}

TEST(SimBroker, ChainsHaveFridaysAndStrikesAroundThePrice) {
  corvane::clock::VirtualTime vt(kFriday);
  asio::io_context io;
  SimBroker b;
  b.start(io);
  auto spx = drive(io, vt, b.reqSecDefOptParamsAsync("SPX", "", "IND", 0));
  ASSERT_EQ(spx.size(), 1u);
  EXPECT_EQ(spx[0].tradingClass, "SPXW");
  ASSERT_GE(spx[0].expirations.size(), 10u);
  // The chain starts with the current day, which is itself an expiry. From Friday the 2nd, SPX
  // goes on to Monday the 5th, past the weekend, while AAPL waits for Friday the 9th.
  EXPECT_EQ(spx[0].expirations[0], "20260102");
  EXPECT_EQ(spx[0].expirations[1], "20260105") << "SPX lists every weekday";
  auto aapl = drive(io, vt, b.reqSecDefOptParamsAsync("AAPL", "", "STK", 0));
  EXPECT_EQ(aapl[0].expirations[0], "20260102");
  EXPECT_EQ(aapl[0].expirations[1], "20260109") << "stocks list Fridays";
  EXPECT_TRUE(std::is_sorted(aapl[0].strikes.begin(), aapl[0].strikes.end()));
  EXPECT_LT(aapl[0].strikes.front(), 230);
  EXPECT_GT(aapl[0].strikes.back(), 230);
  // An unknown underlying gives an empty list, not an exception.
  EXPECT_TRUE(drive(io, vt, b.reqSecDefOptParamsAsync("ZZZZ", "", "STK", 0)).empty());
  b.stop();
}

// Entries are written through one Cache, which is closed at the end of the inner block, and read
// through a second, so the values must have reached the disk. Sets and contracts have to come back
// as what they were, not as plain arrays and objects.
TEST(Cache, KindsSurviveReopenAndExpiryRunsOnTheClock) {
  corvane::clock::VirtualTime vt(kFriday);
  TempDir dir;
  Value contract = toValue(Option("SPX", "20261218", 5900, "C", "SMART", "SPXW"));
  {
    Cache c(dir.path);
    c.set({"quotes", "client-1"}, corvane::makeSet({"AAPL", "MSFT"}));
    c.set({"contracts", "x"}, contract);
    c.set({"chains", "SPY"}, Value{{"20260102", {600.0, 601.0}}}, 60.0);
    // The quotes and the semicolon are ordinary characters of the key. The entry must be found
    // under exactly this name, and the table must still be there for the other entries.
    c.set({"odd'; DROP TABLE cache; --", "\"name\""}, Value("kept"));
    c.set({"quotes", "client-1"}, corvane::makeSet({"AAPL"}));
  }
  Cache c(dir.path);
  auto set = c.get({"quotes", "client-1"});
  ASSERT_TRUE(set);
  EXPECT_TRUE(corvane::isSet(*set));
  EXPECT_EQ(corvane::members(*set), Value({"AAPL"}));
  auto k = c.get({"contracts", "x"});
  ASSERT_TRUE(k);
  EXPECT_TRUE(corvane::isObjectOf(*k, "Option"));
  EXPECT_EQ(contractFromValue(*k), contractFromValue(contract));
  EXPECT_EQ(c.get({"odd'; DROP TABLE cache; --", "\"name\""}, Value()), Value("kept"));
  EXPECT_TRUE(c.get({"chains", "SPY"}));
  // Five writes leave four keys, since the second write to client-1 replaced the first.
  EXPECT_EQ(c.keys().size(), 4u);
  // One second more than the 60 given to the chain entry. The cache was never handed vt, yet it
  // follows the virtual clock, so constructing that object is enough to put it in force. The
  // entries without a lifetime stay.
  vt.advance(std::chrono::seconds(61));
  EXPECT_FALSE(c.get({"chains", "SPY"}));
  EXPECT_EQ(c.get({"chains", "SPY"}, Value(false)), Value(false));
  c.del({"quotes", "client-1"});
  // Deleting a key that does not exist is allowed and changes nothing.
  c.del({"quotes", "never-there"});
  // The expired chain entry is missing from the listing too, although nothing deleted it
  // explicitly.
  EXPECT_EQ(c.keys(), (std::vector<CacheKey>{{"contracts", "x"}, {"odd'; DROP TABLE cache; --", "\"name\""}}));
}

TEST(Helpers, ContractForNameTable) {
  // One word and the contract it should give. An empty secType marks a word that must be refused;
  // contractForName does not throw then but returns a contract that converts to false, which the
  // last check of the loop compares.
  struct Case {
    const char* text;
    const char* secType;
    const char* symbol;
    const char* date;
    double strike;
    const char* right;
    const char* tradingClass;
  };
  // The last eight digits of an option are the strike in thousandths, so 00232500 is 232.5. The
  // root SPXW gives the symbol SPX and stays as the trading class, while the root SPX leaves the
  // class empty unless a suffix such as -SPY names it. A slash turns a stock into a future and an
  // option into a futures option. In /Z6 nothing would remain as a root before the month code, so
  // the whole word is taken as the symbol.
  const Case cases[] = {
      {"AAPL", "STK", "AAPL", "", 0, "", ""},
      {"BRK.B", "STK", "BRK.B", "", 0, "", ""},
      {"I:SPX", "IND", "SPX", "", 0, "", ""},
      {"SPX", "IND", "SPX", "", 0, "", ""},
      {"/ES", "FUT", "ES", "", 0, "", ""},
      {"SPXW261218C05900000", "OPT", "SPX", "20261218", 5900, "C", "SPXW"},
      {"SPX261218C05900000", "OPT", "SPX", "20261218", 5900, "C", ""},
      {"AAPL260116P00232500", "OPT", "AAPL", "20260116", 232.5, "P", ""},
      {"SPY260116C00600000-SPY", "OPT", "SPY", "20260116", 600, "C", "SPY"},
      {"/ES261218C06000000", "FOP", "ES", "20261218", 6000, "C", ""},
      // a future's local symbol: the root is its symbol
      {"/ESZ6", "FUT", "ES", "", 0, "", ""},
      {"/MESH27", "FUT", "MES", "", 0, "", ""},
      {"/MNQ", "FUT", "MNQ", "", 0, "", ""},
      {"/Z6", "FUT", "Z6", "", 0, "", ""},
      {"", "", "", "", 0, "", ""},
      {"AA PL", "", "", "", 0, "", ""},
      {"A\x01", "", "", "", 0, "", ""},
      {"I:", "", "", "", 0, "", ""},
      {"/", "", "", "", 0, "", ""},
  };
  for (const auto& c : cases) {
    Contract k = contractForName(c.text);
    EXPECT_EQ(k.secType, c.secType) << c.text;
    EXPECT_EQ(k.symbol, c.symbol) << c.text;
    EXPECT_EQ(k.lastTradeDateOrContractMonth, c.date) << c.text;
    EXPECT_DOUBLE_EQ(k.strike, c.strike) << c.text;
    EXPECT_EQ(k.right, c.right) << c.text;
    EXPECT_EQ(k.tradingClass, c.tradingClass) << c.text;
    EXPECT_EQ(static_cast<bool>(k), *c.secType != 0) << c.text;
  }
}

TEST(Helpers, OccSymbolRoundsTheStrike) {
  EXPECT_EQ(occSymbol("SPXW", "20261218", "C", 5900), "SPXW261218C05900000");
  EXPECT_EQ(occSymbol("X", "20260417", "P", 2.01), "X260417P00002010");
  // Eight digits are a minimum width: 123456.5 gives 123456500, nine digits, and none is cut off.
  EXPECT_EQ(occSymbol("BIG", "20260417", "C", 123456.5), "BIG260417C123456500");
  // The root may be padded with blanks to six characters; parsing strips them.
  auto f = parseOcc("SPXW  261218C05900000");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->root, "SPXW");
  EXPECT_FALSE(parseOcc("SPXW261318C05900000")) << "month 13";
  EXPECT_FALSE(parseOcc("SPXW261218X05900000"));
}

TEST(Helpers, FindNearestAndExpand) {
  std::vector<double> ks{90, 95, 100, 105};
  // Both 95 and 100 are 2.5 away from 97.5, and the lower index wins. A target outside the list
  // gives the nearer end, and an empty list gives -1, so a caller has to check the result before
  // using it as an index.
  EXPECT_EQ(find_nearest(ks, 97.5), 1) << "a tie takes the first";
  EXPECT_EQ(find_nearest(ks, 98), 2);
  EXPECT_EQ(find_nearest(ks, 10), 0);
  EXPECT_EQ(find_nearest(ks, 1000), 3);
  EXPECT_EQ(find_nearest({}, 1), -1);
  // Empty pieces between commas are dropped and the order of the rest is kept.
  EXPECT_EQ(expand_symbols({"SPY,,QQQ", "AAPL", ","}), (std::vector<std::string>{"SPY", "QQQ", "AAPL"}));
  // The largest double and NaN both stand for a field nobody filled in. Zero is a real value and
  // counts as set.
  EXPECT_FALSE(isset(std::numeric_limits<double>::max()));
  EXPECT_FALSE(isset(kNaN));
  EXPECT_TRUE(isset(0.0));
}

TEST(Helpers, OccKeysReadBackAndRoundStrikesThatAreNotExactInBinary) {
  // x * 1000 of these strikes falls just below the whole number (2.01 ->
  // 2009.9999999999998): a truncating formatter writes the wrong strike.
  const char* keys[] = {"X260417P00002010",   "AAPL260417C00016130", "QQQ260417P00008030",
                        "SPXW261218C05900000", "BIG260417C123456500", "/ES261218C06000500",
                        "/GC261218P02650250"};
  for (const char* key : keys) {
    Contract c = contractForName(key);
    ASSERT_TRUE(c) << key;
    // Reading a key and writing it again must give the same text. This fails if either direction
    // is off by a single thousandth.
    EXPECT_EQ(lookupKey(c), key);
  }
  struct Case { std::string right; double strike; const char* occ; };
  // The strike is rounded to the nearest thousandth: 0.0004 is 0.4 thousandths and becomes 0,
  // 0.0006 is 0.6 and becomes 1. The words CALL and PUT are accepted besides the single letters.
  const Case cases[] = {{"C", 2.01, "SPY260417C00002010"},  {"P", 16.13, "SPY260417P00016130"},
                        {"CALL", 500, "SPY260417C00500000"}, {"PUT", 32.01, "SPY260417P00032010"},
                        {"C", 0.0004, "SPY260417C00000000"}, {"C", 0.0006, "SPY260417C00000001"}};
  for (const auto& k : cases) EXPECT_EQ(occSymbol("SPY", "20260417", k.right, k.strike), k.occ) << k.strike;

  // Fields that make no symbol are refused, not written half-way.
  EXPECT_THROW(occSymbol("SPY", "", "C", 500), corvane::OccError);
  EXPECT_THROW(occSymbol("SPY", "20260231", "C", 500), corvane::OccError);
  EXPECT_THROW(occSymbol("SPY", "20260417", "X", 500), corvane::OccError);
  EXPECT_THROW(occSymbol("SPY", "20260417", "C", -1), corvane::OccError);
  EXPECT_THROW(occSymbol("SPY", "20260417", "C", std::nan("")), corvane::OccError);
  EXPECT_FALSE(parseOcc("SPY260231C00500000")) << "February 31";
  EXPECT_FALSE(parseOcc("SPY260417C00500000-spy")) << "a class is upper-case";
  auto padded = parseOcc("SPY   260417C00002010-SPY");
  ASSERT_TRUE(padded);
  // An exact comparison is fair here: 2010 divided by 1000 in doubles gives the same value as the
  // literal 2.01.
  EXPECT_EQ(padded->strike, 2.01);
  EXPECT_EQ(padded->tradingClass, "SPY");

  // An option not yet complete still has a key, and never that of its stock.
  std::string incomplete = lookupKey(Option("SPY", "", 500, "C"));
  // occSymbol throws for a missing date, but lookupKey must still answer, and with the strike in
  // the key, so that two unfinished options do not share one entry.
  EXPECT_NE(incomplete, "SPY");
  EXPECT_NE(incomplete, lookupKey(Option("SPY", "", 501, "C")));
}

TEST(SimBroker, OptionLocalSymbolIsThePaddedOccSymbol) {
  corvane::clock::VirtualTime vt(kFriday);
  asio::io_context io;
  SimBroker b;
  b.start(io);
  auto got = drive(io, vt, b.qualifyContractsAsync({Option("AAPL", "20260102", 230, "P")}));
  ASSERT_TRUE(got[0]);
  // The local symbol pads the root to six characters, here with two blanks, whereas lookupKey
  // writes the same option without them.
  EXPECT_EQ(got[0]->localSymbol, "AAPL  260102P00230000");
  b.stop();
}

TEST(Cache, OpensOnFirstUseButAnUnusableDirectoryFailsAtOnce) {
  auto base = std::filesystem::temp_directory_path() / ("brimo-lazy-" + std::to_string(std::random_device{}()));
  {
    // The parent directories do not exist yet; the constructor creates them along with the empty
    // file.
    Cache c(base / "data");
    // The file is there from the start; SQLite has not touched it yet.
    EXPECT_TRUE(std::filesystem::exists(base / "data" / "cache.sqlite3"));
    EXPECT_EQ(std::filesystem::file_size(base / "data" / "cache.sqlite3"), 0u);
    EXPECT_FALSE(c.get({"k", "n"}));
    c.set({"k", "n"}, Value(1));
  }
  {
    Cache again(base / "data");
    EXPECT_EQ(again.get({"k", "n"}), Value(1)) << "what was written survives a reopen";
  }
  {
    // Two consoles on one data directory: a reader that has not connected
    // yet still sees what the other one wrote while it holds its connection.
    Cache reader(base / "shared");
    // Reading from a file that nothing has written to gives no entry and no error.
    EXPECT_FALSE(reader.get({"k", "n"}));
    EXPECT_TRUE(reader.keys().empty());
    Cache writer(base / "shared");
    writer.set({"k", "n"}, Value("fresh"));
    EXPECT_EQ(reader.get({"k", "n"}), Value("fresh"));
    EXPECT_EQ(reader.keys(), (std::vector<CacheKey>{{"k", "n"}}));
  }
  // A data directory that is a file, a cache path that is a directory.
  std::ofstream(base / "plainfile") << "x";
  // The constructor itself must throw, so a bad data directory shows at start and not at the first
  // read or write.
  EXPECT_THROW(Cache(base / "plainfile"), std::runtime_error);
  std::filesystem::create_directories(base / "dirs" / "cache.sqlite3");
  EXPECT_THROW(Cache(base / "dirs"), std::runtime_error);
  std::filesystem::remove_all(base);
}

// A future's key keeps its month only if the word had one. A bare root such as /ES leaves the
// local symbol empty, so the choice of the month is left to qualification.
TEST(Helpers, FutureKeysReadBackToTheSameContract) {
  struct Case { const char* key; const char* local; };
  const Case cases[] = {{"/ESZ6", "ESZ6"}, {"/MESH27", "MESH27"}, {"/ES", ""}, {"/MNQ", ""}, {"/CLF7", "CLF7"}};
  for (const auto& c : cases) {
    Contract k = contractForName(c.key);
    EXPECT_EQ(k.localSymbol, c.local) << c.key;
    EXPECT_EQ(lookupKey(k), c.key) << c.key << ": the key of the unqualified contract is the word";
  }
  EXPECT_FALSE(futureRootOfLocal("ES"));
  EXPECT_FALSE(futureRootOfLocal("ESA6")) << "A is no month code";
  // A year has one or two digits after the month code; three are no local symbol. A root may begin
  // with a digit, as 6E does below.
  EXPECT_FALSE(futureRootOfLocal("ESZ123"));
  EXPECT_EQ(futureRootOfLocal("6EZ6"), std::optional<std::string>("6E"));
}

TEST(SimBroker, FuturesQualifyByRootMonthOrLocalSymbolAndTheFrontRollsAfterItsLastTradeDay) {
  using namespace std::chrono_literals;
  // 2026-03-20 is the third Friday of March (ESH6's last trade day).
  const auto marchLast = corvane::clock::TimePoint(std::chrono::seconds(1774036800));  // 2026-03-20 16:00 ET
  // A request, the moment it is made and the local symbol it should resolve to.
  struct Case {
    corvane::clock::TimePoint when;
    Contract asked;
    const char* local;  // "" : refused
  };
  // A month can be asked for as 202606 or by a code with a one- or two-digit year; /ESZ26 and
  // /ESZ6 both give ESZ6. The boundary is 16:00 sharp on the last trade day: one second before,
  // ESH6 is still the front month, and at 16:00 it can no longer be qualified even by name.
  const Case cases[] = {
      {kFriday, Future("ES"), "ESH6"},
      {kFriday, contractForName("/ESH6"), "ESH6"},
      {kFriday, contractForName("/ESZ6"), "ESZ6"},
      {kFriday, contractForName("/ESZ26"), "ESZ6"},
      {kFriday, Future("ES", "202606"), "ESM6"},
      {kFriday, contractForName("/ESF6"), ""},   // not a quarter
      {kFriday, contractForName("/ESH5"), ""},   // long gone
      {kFriday, contractForName("/NQM6"), "NQM6"},
      {marchLast - 1s, Future("ES"), "ESH6"},
      {marchLast - 1s, contractForName("/ESH6"), "ESH6"},
      {marchLast, Future("ES"), "ESM6"},           // the day has closed: the front rolls
      {marchLast, contractForName("/ESH6"), ""},
      {marchLast + 24h, Future("ES"), "ESM6"},
  };
  for (const auto& c : cases) {
    // The cases start at different moments, so each has its own clock and broker.
    corvane::clock::VirtualTime vt(c.when);
    asio::io_context io;
    SimBroker b;
    auto got = drive(io, vt, b.qualifyContractsAsync({c.asked}));
    ASSERT_EQ(got.size(), 1u);
    if (!*c.local) {
      EXPECT_FALSE(got[0]) << lookupKey(c.asked) << " at " << corvane::mtime::isoDate(corvane::mtime::nowEastern().date());
      continue;
    }
    ASSERT_TRUE(got[0]) << lookupKey(c.asked);
    EXPECT_EQ(got[0]->localSymbol, c.local) << lookupKey(c.asked);
    EXPECT_EQ(lookupKey(*got[0]), std::string("/") + c.local);
    // the key of the qualified future reads back to the same contract
    auto again = drive(io, vt, b.qualifyContractsAsync({contractForName(lookupKey(*got[0]))}));
    ASSERT_TRUE(again[0]);
    EXPECT_EQ(*again[0], *got[0]);
  }
}

// An id must lead back to the whole contract in a broker that has never seen it, so it cannot be a
// number handed out in order of requests. A saved id therefore still works after a restart.
TEST(SimBroker, IdsFromAnEarlierRunQualifyInAFreshOne) {
  corvane::clock::VirtualTime vt(kFriday);
  asio::io_context io;
  std::vector<Contract> handed;
  {
    SimBroker first;
    auto got = drive(io, vt, first.qualifyContractsAsync({Stock("AAPL"), Index("SPX"), Future("ES", "202606"),
                                                          Option("AAPL", "20260109", 235, "C"),
                                                          Option("SPX", "20260102", 6000, "P"),
                                                          FuturesOption("ES", "20260109", 6000, "C")}));
    for (const auto& g : got) {
      ASSERT_TRUE(g);
      handed.push_back(*g);
    }
  }
  SimBroker fresh;
  for (const auto& c : handed) {
    // The request carries nothing but the id; every other field compared below is filled in by the
    // broker.
    auto got = drive(io, vt, fresh.qualifyContractsAsync({ContractById(c.conId)}));
    ASSERT_TRUE(got[0]) << lookupKey(c);
    EXPECT_EQ(*got[0], c) << lookupKey(c);
  }
  EXPECT_FALSE(drive(io, vt, fresh.qualifyContractsAsync({ContractById(12345)}))[0]) << "an id nothing has";
}

TEST(SimBroker, OrdersAboveThePrecautionarySizeAreRefusedWithAnError) {
  corvane::clock::VirtualTime vt(kFriday);
  asio::io_context io;
  SimBroker b;
  b.start(io);
  auto aapl = *drive(io, vt, b.qualifyContractsAsync({Stock("AAPL")}))[0];
  // An id of 0 places a new order. The id of a working order turns the same call into a change of
  // that order.
  auto place = [&](double qty, std::int64_t id = 0) {
    Order o;
    o.orderId = id;
    o.action = "BUY";
    o.orderType = "LMT";
    o.lmtPrice = 1.0;  // far below the market: it rests
    o.totalQuantity = qty;
    return b.placeOrder(aapl, o);
  };
  struct Case { double qty; bool refused; };
  // The limit itself is allowed: 1,000,000 passes and 1,000,001 is refused. The status is read
  // right after placing, so the size is checked within the call.
  for (const Case& c : {Case{1'000'000, false}, Case{1'000'001, true}, Case{1e15, true}, Case{1, false}}) {
    auto t = place(c.qty);
    EXPECT_EQ(t->orderStatus.status, c.refused ? "Inactive" : "Submitted") << c.qty;
    EXPECT_EQ(orderError(*t).empty(), !c.refused) << c.qty;
    if (c.refused) {
      EXPECT_NE(orderError(*t).find("Error 201: Order rejected - reason: the order size"), std::string::npos) << orderError(*t);
    }
  }
  // a change above the limit is refused and the order keeps working as it was
  auto working = place(100);
  // The length of the log before the change marks where new entries begin. orderError reads from
  // that position on, so it finds the refusal of this change, and from the end of the log it finds
  // nothing.
  auto logged = working->log.size();
  auto same = place(1e15, working->order.orderId);
  // A change returns the trade that already exists, even when it is refused.
  EXPECT_EQ(same, working);
  EXPECT_EQ(working->order.totalQuantity, 100);
  EXPECT_EQ(working->orderStatus.status, "Submitted");
  EXPECT_NE(orderError(*working, logged).find("precautionary size limit of 1,000,000"), std::string::npos);
  EXPECT_EQ(orderError(*working, working->log.size()), "");
  io.restart();
  io.poll();
  EXPECT_TRUE(b.fills().empty());
  b.stop();
}

TEST(SimBroker, ASpreadOrderCarriesItsLegsLocalSymbols) {
  corvane::clock::VirtualTime vt(kFriday);
  asio::io_context io;
  SimBroker b;
  auto legs = drive(io, vt, b.qualifyContractsAsync({Option("AAPL", "20260109", 230, "C"), Option("AAPL", "20260109", 235, "C")}));
  // The legs name their options by id only. The broker has to look up each local symbol and join
  // them with a comma in the order of the legs, while the legs themselves stay untouched.
  Contract bag = Bag("AAPL", {{legs[0]->conId, 1, "BUY"}, {legs[1]->conId, 1, "SELL"}});
  Order o;
  o.action = "BUY";
  o.orderType = "LMT";
  o.lmtPrice = 0.01;
  o.totalQuantity = 1;
  auto t = b.placeOrder(bag, o);
  EXPECT_EQ(t->contract.localSymbol, "AAPL  260109C00230000,AAPL  260109C00235000");
  EXPECT_EQ(t->contract.comboLegs, bag.comboLegs);
}

TEST(Contracts, AValueThatIsNoContractThrowsTheDocumentedError) {
  // Each value fails at a different depth, from not being an object at all to a wrong field inside
  // a leg. All must end in the same exception type, so a caller needs to catch only that one.
  const Value cases[] = {
      Value(5),
      Value("junk"),
      Value::object(),
      Value{{"__object__", "Stock"}},  // no fields
      corvane::makeObject("Stock", Value{{"secType", "STK"}, {"conId", "x"}}),
      corvane::makeObject("Bag", Value{{"secType", "BAG"}, {"comboLegs", {5}}}),
      corvane::makeObject("Bag", Value{{"secType", "BAG"}, {"comboLegs", {Value{{"ratio", "one"}}}}}),
  };
  for (const auto& v : cases) EXPECT_THROW(contractFromValue(v), std::invalid_argument) << v.dump();
  Contract c = Stock("AAPL");
  c.conId = 7;
  EXPECT_EQ(contractFromValue(toValue(c)), c);
}

TEST(Contracts, EveryFieldReadsBackAndAFieldOfAnotherKindReadsAsUnset) {
  Contract opt = Option("SPX", "20261218", 5900.5, "C", "SMART", "SPXW");
  // Too large for 32 bits, whose signed maximum is 2147483647, so an id narrowed on the way would
  // not compare equal.
  opt.conId = 123456789012LL;
  opt.primaryExchange = "CBOE";
  opt.localSymbol = "SPXW  261218C05900500";
  Contract bag = Bag("AAPL", {ComboLeg{1, 1, "BUY", "SMART"}, ComboLeg{2, 2, "SELL", "CBOE"}});
  for (const Contract& c : {Stock("AAPL"), opt, Future("ES", "202612"), bag}) {
    EXPECT_EQ(contractFromValue(toValue(c)), c) << toValue(c).dump();
  }
  // Fields in another order, unknown ones, and text or numbers where the
  // other is expected: the unknown are passed over, the wrong kinds unset.
  Value odd = corvane::makeObject("Option", Value{{"comboLegs", "none"},
                                                 {"strike", "5900"},
                                                 {"note", "not a field"},
                                                 {"symbol", "SPX"},
                                                 {"exchange", 7},
                                                 {"conId", 42.9},
                                                 {"right", Value()},
                                                 {"secType", "OPT"}});
  Contract got = contractFromValue(odd);
  // Only the readable fields are set. The text strike, the numeric exchange, the null right and
  // the text in place of the legs keep their defaults, and 42.9 loses its fraction and becomes 42.
  // An id given as text is treated more strictly: it throws, as the test above shows.
  Contract want;
  want.secType = "OPT";
  want.symbol = "SPX";
  want.conId = 42;
  EXPECT_EQ(got, want);
  // A record without its kind is refused as such before its fields are read.
  try {
    // The text id would be an error of its own. The message expected below shows that the missing
    // kind was noticed first.
    contractFromValue(Value{{"conId", "x"}, {"symbol", "AAPL"}});
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "not a contract value");
  }
}

TEST(Cache, WhatGoesInComesBack) {
  TempDir dir;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Values that plain JSON text cannot carry: NaN, infinities and bytes that are not valid UTF-8,
  // in a key as well as in a value. The lengths are given because a string built from a bare
  // literal would end at its first zero byte.
  const Value values[] = {
      Value{{"bid", nan}, {"ask", 1.5}},
      Value({inf, -inf, 0.0, 1}),
      Value(std::string("\xff\xfe raw \xed\xa0\x80 \xc0\xaf", 13)),
      Value{{std::string("k\xf8"), std::string("\x00\x1b", 2)}},
  };
  {
    Cache c(dir.path);
    for (std::size_t i = 0; i < std::size(values); ++i) c.set({"t", std::to_string(i)}, values[i]);
  }
  Cache c(dir.path);
  for (std::size_t i = 0; i < std::size(values); ++i) {
    auto got = c.get({"t", std::to_string(i)});
    ASSERT_TRUE(got) << i;
    // dumped with escapes for the comparison: NaN != NaN as a value
    EXPECT_EQ(corvane::py::repr(*got), corvane::py::repr(values[i])) << i;
    // The ignore handler keeps dump from throwing on invalid UTF-8, but it drops those bytes, and
    // NaN is written as null. This comparison cannot see such losses, so the checks after the loop
    // look at the NaN and the raw string directly.
    EXPECT_EQ(got->dump(-1, ' ', true, Value::error_handler_t::ignore), values[i].dump(-1, ' ', true, Value::error_handler_t::ignore)) << i;
  }
  auto first = *c.get({"t", "0"});
  EXPECT_TRUE(first["bid"].is_number_float());
  EXPECT_TRUE(std::isnan(first["bid"].get<double>()));
  EXPECT_EQ((*c.get({"t", "2"})).get<std::string>(), values[2].get<std::string>());
}

TEST(Cache, EntriesStoredAsJsonTextStillRead) {
  TempDir dir;
  {
    Cache c(dir.path);
    c.set({"k", "new"}, Value(1));  // creates the table
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir.path / "cache.sqlite3").c_str(), &db), SQLITE_OK);
  // The row is written past the cache, with the set as readable text and a NULL expiry, which
  // means it does not expire. It must read as a set next to an entry the cache wrote itself.
  ASSERT_EQ(sqlite3_exec(db, "INSERT INTO cache (kind, name, value, expires) VALUES ('quotes', 'client-1', "
                             "'{\"__set__\": [\"AAPL\"]}', NULL)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  Cache c(dir.path);
  auto v = c.get({"quotes", "client-1"});
  ASSERT_TRUE(v);
  EXPECT_TRUE(corvane::isSet(*v));
  EXPECT_EQ(c.get({"k", "new"}, Value()), Value(1));
}

TEST(SimBroker, AMarketableSpreadFillsAtTheTouchWithLegsAndCashAgreeing) {
  corvane::clock::VirtualTime vt(kFriday);
  asio::io_context io;
  SimBroker b;
  b.start(io);
  auto q = drive(io, vt, b.qualifyContractsAsync({Option("AAPL", "20260116", 230, "C"), Option("AAPL", "20260116", 240, "C")}));
  ASSERT_TRUE(q[0] && q[1]);
  ComboLeg buyLeg;
  buyLeg.conId = q[0]->conId;
  buyLeg.ratio = 1;
  buyLeg.action = "BUY";
  // Copied from the first leg to keep the ratio. Buying the 230 call and selling the 240 call
  // makes a spread that costs money, so cash must fall when it is bought.
  ComboLeg sellLeg = buyLeg;
  sellLeg.conId = q[1]->conId;
  sellLeg.action = "SELL";
  Contract bag = Bag("AAPL", {buyLeg, sellLeg});
  auto ticker = b.reqMktData(bag);
  step(io, vt, std::chrono::seconds(1));
  ASSERT_FALSE(std::isnan(ticker->ask));
  // The summary gives amounts as text. If the tag is missing the result is NaN, and a comparison
  // with NaN fails, so a lost entry cannot pass unnoticed.
  const auto cashOf = [&] {
    for (const auto& v : b.accountSummary())
      if (v.tag == "TotalCashValue") return std::stod(v.value);
    return std::nan("");
  };
  const double cashBefore = cashOf();

  Order o;
  o.action = "BUY";
  o.orderType = "LMT";
  o.totalQuantity = 2;
  o.lmtPrice = ticker->ask + 2.0;  // far through the market
  auto t = b.placeOrder(bag, o);
  // Read after placing and before the loop runs. A later tick would move the ask, and the fill
  // could no longer be compared with it.
  const double touch = ticker->ask;  // the fill comes on this turn's prices
  step(io, vt, std::chrono::seconds(0));  // the placement's own turn, before the next tick
  ASSERT_EQ(t->orderStatus.status, "Filled");
  ASSERT_EQ(t->fills.size(), 1u);
  const double price = t->fills[0].execution.price;
  EXPECT_LT(price, o.lmtPrice) << "not at the limit";
  EXPECT_NEAR(price, touch, 0.02) << "at the touch";

  // legs: their net cost per spread is the execution price
  double net = 0;
  ASSERT_EQ(b.positions().size(), 2u);
  // The average cost is per contract of 100 shares and the sign follows the side. With legs at
  // 6.00 and 2.00 the costs are 600 and 200, and the net is 4.00, the price of the spread. The
  // commission must not be part of the average cost, or this would not match.
  for (const auto& p : b.positions()) net += (p.position > 0 ? 1 : -1) * p.avgCost / 100.0;
  EXPECT_NEAR(net, price, 1e-9);
  // cash moved by the fill and its commission, nothing else
  const double commission = t->fills[0].commissionReport.commission;
  // Two spreads of 100 shares each: at a price of 4.00, cash falls by 800 plus the commission.
  EXPECT_NEAR(cashOf(), cashBefore - price * 100 * 2 - commission, 0.006);

  // the account's unrealized profit is what the positions hold
  double unrealized = 0;
  for (const auto& p : b.portfolio()) unrealized += p.unrealizedPNL;
  // Without this flag a summary lacking the tag would skip the comparison and the test would pass.
  bool seen = false;
  for (const auto& v : b.accountSummary()) {
    if (v.tag != "UnrealizedPnL") continue;
    seen = true;
    EXPECT_NEAR(std::stod(v.value), unrealized, 0.006) << v.value;
  }
  EXPECT_TRUE(seen);
  b.stop();
}
