// The positions view on the simulated broker: columns, totals row, filter,
// daily-profit subscriptions, Greeks, potential spreads, and the console's
// closing prices.
#include "../support.h"
#include "corvane/core/pyfmt.h"
#include "stravik/cmds/portfolio/totals.h"

#include <gtest/gtest.h>

#include <cmath>

using corvane::Value;
using stravik::testing::ConsoleFixture;

namespace {

// Most tests here buy or sell through the console, let the simulated clock run so that the orders
// fill, and then read the table of the positions command. Expected cells are worked out from the
// broker's own portfolio and the live quotes, not from fixed prices. Amounts that the view shows
// as text go through money() to get the same format, while the others are compared as rounded
// numbers. The last test leaves out the view and checks the session's closing prices against a bid
// and ask set by hand.
std::string money(double x) { return corvane::py::formatValue(Value(x), ",.2f"); }

// Places a market order and lets it fill.
void fill(ConsoleFixture& f, const std::string& key, int qty) {
  auto r = f.run("buy " + key + " " + std::to_string(qty) + " MKT");
  // A fatal assertion leaves only this helper, and the calling test goes on without the position.
  // A negative quantity passes through here as well and opens a short.
  ASSERT_FALSE(r.result.contains("error")) << r.result.dump();
  f.advance(std::chrono::seconds(2));
}

brimo::PortfolioItem item(ConsoleFixture& f, const std::string& symbol) {
  // The type is checked as well as the symbol, because an option position on the same stock can
  // carry that symbol too.
  for (const auto& p : f.broker().portfolio())
    if (p.contract.symbol == symbol && p.contract.secType == "STK") return p;
  throw std::runtime_error("no position " + symbol);
}

const Value* rowOf(const Value& rows, const std::string& sym) {
  // The totals row has a null sym and so matches no symbol. The pointer leads into rows and is
  // valid only as long as that result is.
  for (const auto& r : rows)
    if (r["sym"] == sym) return &r;
  return nullptr;
}

// An option key of `root` at the first expiration, `steps` strikes from the
// middle of the chain.
std::string optionKey(ConsoleFixture& f, const std::string& root, const std::string& right, int steps,
                      std::string* expiry = nullptr) {
  auto exp = f.await(f.state().fetchContractExpirations(brimo::Stock(root)));
  auto first = exp.begin();
  if (expiry) *expiry = first->first;
  // Negative steps work although size() is unsigned, because the sum wraps back into range: 10
  // strikes and -1 step give index 4. Nothing checks the range, so the chain must reach that far
  // on both sides.
  double strike = first->second[first->second.size() / 2 + steps];
  return brimo::occSymbol(root, first->first, right, strike);
}

}  // namespace

TEST(Positions, LongAndShortStockRowsAndTheTotalsRow) {
  ConsoleFixture f;
  fill(f, "AAPL", 10);
  fill(f, "MSFT", -5);
  auto r = f.run("positions");
  ASSERT_TRUE(r.result.is_array()) << r.result.dump();
  ASSERT_EQ(r.result.size(), 3u) << "two positions and the totals row";
  EXPECT_NE(r.out.find("All Positions"), std::string::npos);

  const auto& first = r.result[0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : first.items()) keys.push_back(k);
  auto expected = stravik::cmds::portfolio::POSITION_COLUMNS();
  expected.push_back("w%");
  EXPECT_EQ(keys, expected) << "24 columns in order, then w%";

  // The position is read after the view with no clock step in between, so both should rest on the
  // same mark.
  const auto aapl = item(f, "AAPL");
  const Value* a = rowOf(r.result, "AAPL");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ((*a)["type"], "STK");
  EXPECT_EQ((*a)["exch"], "NAS");
  EXPECT_EQ((*a)["position"], "10");
  EXPECT_EQ((*a)["conId"], std::to_string(aapl.contract.conId));
  EXPECT_EQ((*a)["date"], nullptr) << "not set for a stock";
  EXPECT_EQ((*a)["strike"], "");
  EXPECT_EQ((*a)["PC"], nullptr);
  EXPECT_DOUBLE_EQ((*a)["averageCost"].get<double>(), corvane::py::round(aapl.averageCost, 3));
  EXPECT_DOUBLE_EQ((*a)["marketPrice"].get<double>(), corvane::py::round(aapl.marketPrice, 3));
  EXPECT_EQ((*a)["delta"], 10.0);
  EXPECT_EQ((*a)["gamma"], 0.0);
  EXPECT_EQ((*a)["dollarValue"], corvane::py::round(10 * aapl.marketPrice, 2));
  EXPECT_EQ((*a)["totalCost"], money(aapl.averageCost * 10));
  EXPECT_EQ((*a)["unrealizedPNL"], money(aapl.unrealizedPNL));
  EXPECT_EQ((*a)["%"], money((aapl.marketPrice - aapl.averageCost) / aapl.averageCost * 100));
  // Without a live quote the close is priced at the broker's mark: the profit
  // of closing is then the unrealized profit, long and short alike.
  EXPECT_EQ((*a)["closeOrder"], -aapl.marketPrice);
  // Closing values are signed as money paid, so selling a long is negative. The profit is the
  // negated sum of closing value and cost: 10 shares bought at 100 and marked at 103 give -(-1,030
  // + 1,000) = 30.
  EXPECT_EQ((*a)["closeOrderValue"], money(-aapl.marketPrice * 10));
  EXPECT_EQ((*a)["closeOrderProfit"], money(aapl.unrealizedPNL));

  const auto msft = item(f, "MSFT");
  const Value* m = rowOf(r.result, "MSFT");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ((*m)["position"], "-5");
  EXPECT_DOUBLE_EQ((*m)["averageCost"].get<double>(), -corvane::py::round(msft.averageCost, 3)) << "shown negated";
  EXPECT_DOUBLE_EQ((*m)["marketPrice"].get<double>(), -corvane::py::round(msft.marketPrice, 3));
  // The sign is turned for a short, since a falling price is its gain: sold at 100 and marked at
  // 90 shows 10.00.
  EXPECT_EQ((*m)["%"], money(-(msft.marketPrice - msft.averageCost) / msft.averageCost * 100));
  EXPECT_EQ((*m)["closeOrder"], msft.marketPrice);
  EXPECT_EQ((*m)["closeOrderProfit"], money(msft.unrealizedPNL));
  EXPECT_EQ((*m)["delta"], -5.0);

  const auto& total = r.result[2];
  EXPECT_EQ(total["sym"], nullptr);
  EXPECT_EQ(total["conId"], "");
  // The totals add signed amounts, so the short's cost is taken off the long's, and the deltas
  // give 10 - 5 = 5.
  EXPECT_EQ(total["totalCost"], money(aapl.averageCost * 10 - msft.averageCost * 5));
  EXPECT_EQ(total["marketValue"], money(aapl.marketValue + msft.marketValue));
  EXPECT_EQ(total["delta"], 5.0);
}

TEST(Positions, DailyProfitSubscribesOnceThenShowsTheValue) {
  ConsoleFixture f;
  fill(f, "AAPL", 10);
  auto first = f.run("positions");
  EXPECT_TRUE(first.logged("Subscribing to live PNL updates for: AAPL"));
  EXPECT_EQ(first.result[0]["dailyPNL"], "") << "the subscription started by this run has no value yet";
  EXPECT_EQ(f.state().pnlSingle.size(), 1u);

  // This run comes before the clock moves, so it finds the subscription but no value yet. The
  // -1.00 is a placeholder and not a loss; the blank cell above belongs to the run that
  // subscribes.
  auto waiting = f.run("positions");
  EXPECT_FALSE(waiting.logged("Subscribing"));
  EXPECT_EQ(waiting.result[0]["dailyPNL"], "-1.00") << "a subscription without a value yet";

  f.advance(std::chrono::seconds(2));
  auto later = f.run("positions");
  double daily = f.state().pnlSingle.begin()->second->dailyPnL;
  ASSERT_FALSE(std::isnan(daily));
  EXPECT_EQ(later.result[0]["dailyPNL"], money(daily));
}

TEST(Positions, FilterWordsAndTitle) {
  ConsoleFixture f;
  fill(f, "AAPL", 10);
  fill(f, "MSFT", 3);
  std::string spy = optionKey(f, "SPY", "C", 0);
  fill(f, spy, 1);

  struct Case {
    const char* line;
    std::vector<std::string> syms;
    const char* title;
  };
  const Case cases[] = {
      {"positions", {"AAPL", "MSFT", "SPY"}, "All Positions\n"},
      {"ls aapl", {"AAPL"}, "All Positions for AAPL\n"},
      {"positions msft aapl", {"AAPL", "MSFT"}, "All Positions for AAPL, MSFT\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = f.run(c.line);
    ASSERT_TRUE(r.result.is_array()) << r.result.dump();
    std::vector<std::string> syms;
    // The loop stops before the totals row, whose sym is null. Written as i + 1 < size, the test
    // also holds for an empty table, where size - 1 would wrap around.
    for (size_t i = 0; i + 1 < r.result.size(); ++i) syms.push_back(r.result[i]["sym"]);
    std::sort(syms.begin(), syms.end());
    EXPECT_EQ(syms, c.syms);
    EXPECT_EQ(r.out.rfind(c.title, 0), 0u) << r.out;
  }
  // an option matches by its local symbol without blanks and by its class
  auto byOcc = f.run("positions " + spy);
  ASSERT_TRUE(byOcc.result.is_array());
  EXPECT_EQ(byOcc.result.size(), 2u);
  EXPECT_EQ(byOcc.result[0]["type"], "OPT");
}

TEST(Positions, FilterThatMatchesNothingStartsNothing) {
  {
    ConsoleFixture none;
    auto empty = none.run("positions");
    EXPECT_TRUE(empty.result.is_null());
    EXPECT_TRUE(empty.logged("No current positions found!"));
    EXPECT_EQ(empty.out, "");
  }
  ConsoleFixture f;
  fill(f, "AAPL", 10);
  // The option matters here: showing one adds its quote, so an empty quoteState afterwards means
  // that the filter was applied before any quote or profit subscription was started.
  fill(f, optionKey(f, "AAPL", "C", 0), 1);
  auto r = f.run("positions NOPE");
  EXPECT_TRUE(r.result.is_null());
  EXPECT_TRUE(r.logged("No current positions found!"));
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(f.state().pnlSingle.empty());
  EXPECT_TRUE(f.state().quoteState.empty()) << "no quote for the hidden option";
}

TEST(Positions, OptionGreeksComeFromItsLiveQuote) {
  ConsoleFixture f;
  std::string key = optionKey(f, "AAPL", "C", 0);
  fill(f, key, 2);
  auto first = f.run("positions");
  ASSERT_TRUE(first.result.is_array());
  EXPECT_TRUE(f.state().quoteState.contains(key)) << "the option's quote is added";
  EXPECT_EQ(first.result[0]["delta"], 0.0) << "no model Greeks before the first update";
  EXPECT_EQ(first.result[0]["dollarValue"], 0.0);

  f.advance(std::chrono::seconds(2));
  auto r = f.run("positions");
  const auto& row = r.result[0];
  auto greeks = f.state().quoteState.at(key).ticker->modelGreeks;
  ASSERT_TRUE(greeks.has_value());
  // The delta per share is rounded before it is scaled, so the expected value has to round twice:
  // 0.51237 becomes 0.5124, and 2 contracts of 100 give 102.48 instead of 102.474.
  double delta = corvane::py::round(corvane::py::round(greeks->delta, 4) * 2 * 100, 4);
  EXPECT_DOUBLE_EQ(row["delta"].get<double>(), delta);
  EXPECT_DOUBLE_EQ(row["gamma"].get<double>(), corvane::py::round(corvane::py::round(greeks->gamma, 4) * 200, 4));
  EXPECT_DOUBLE_EQ(row["dollarValue"].get<double>(), corvane::py::round(delta * greeks->undPrice, 2));
  EXPECT_NE(row["date"], "");
  EXPECT_EQ(row["PC"], "C");
  std::vector<brimo::PortfolioItem> items = f.broker().portfolio();
  EXPECT_DOUBLE_EQ(row["averageCost"].get<double>(), corvane::py::round(items[0].averageCost / 100, 3))
      << "cost per share of an option";
  // with a quote the long closes at the bid
  double bid = f.state().quoteState.at(key).bid();
  EXPECT_EQ(row["closeOrder"], -bid);
  // The bid is per share and takes the 100, while the broker's average cost is already per
  // contract. With a bid of 2.00 and a cost of 150 the profit is 400 - 300 = 100.
  EXPECT_EQ(row["closeOrderProfit"], money(-(-bid * 2 * 100 + items[0].averageCost * 2)));
}

TEST(Positions, FuturesHaveNoGreeksAndCostPerUnit) {
  ConsoleFixture f;
  fill(f, "/ES", 1);
  auto r = f.run("positions");
  ASSERT_TRUE(r.result.is_array()) << r.result.dump();
  auto items = f.broker().portfolio();
  ASSERT_EQ(items.size(), 1u);
  const auto& row = r.result[0];
  EXPECT_EQ(row["type"], "FUT");
  EXPECT_EQ(row["delta"], 0.0);
  EXPECT_EQ(row["vega"], 0.0);
  EXPECT_EQ(row["dollarValue"], 0.0);
  double mult = std::stod(items[0].contract.multiplier);
  // The broker's cost includes the multiplier, so it is divided out: with a multiplier of 50, a
  // cost of 250,000 would show as 5,000.
  EXPECT_DOUBLE_EQ(row["averageCost"].get<double>(), corvane::py::round(items[0].averageCost / mult, 3));
}

TEST(Positions, PotentialSpreadsAreShownInOrderWithTheirClosingPrice) {
  ConsoleFixture f;
  std::string expiry;
  std::string low = optionKey(f, "AAPL", "C", 0, &expiry);
  std::string high = optionKey(f, "AAPL", "C", 2);
  std::string msft1 = optionKey(f, "MSFT", "P", 0);
  std::string msft2 = optionKey(f, "MSFT", "P", -1);
  std::string lone = optionKey(f, "SPY", "C", 0);
  fill(f, low, 1);
  fill(f, high, -1);
  fill(f, msft1, 2);
  fill(f, msft2, -2);
  fill(f, lone, 1);
  fill(f, "AAPL", 10);
  auto r = f.run("positions");
  ASSERT_TRUE(r.result.is_array()) << r.result.dump();
  // Six positions and the totals row: a spread is printed and logged but adds no record to the
  // result.
  EXPECT_EQ(r.result.size(), 7u);
  auto a = r.out.find("[AAPL] Potential Spread Identified");
  auto m = r.out.find("[MSFT] Potential Spread Identified");
  ASSERT_NE(a, std::string::npos) << r.out;
  ASSERT_NE(m, std::string::npos);
  EXPECT_LT(a, m) << "spreads in ascending symbol order";
  EXPECT_EQ(r.out.find("[SPY]"), std::string::npos) << "one option is no spread";
  int closing = 0;
  for (const auto& l : r.logs) closing += l.find("Potential Closing Side: ") != std::string::npos;
  EXPECT_EQ(closing, 2);

  // The AAPL vertical: long the lower call, short the higher. Its closing
  // price per spread unit sells the low call at its bid and buys back the
  // high one at its ask.
  f.advance(std::chrono::seconds(2));
  std::vector<brimo::Contract> legs;
  for (const auto& p : f.broker().portfolio())
    if (p.contract.symbol == "AAPL" && p.contract.secType == "OPT") legs.push_back(p.contract);
  ASSERT_EQ(legs.size(), 2u);
  auto& qs = f.state().quoteState;
  double net = f.state().orderPriceForSpread(legs, 0);
  // The long leg counts as minus its bid and the short leg as plus its ask: a low bid of 5.00 and
  // a high ask of 3.00 give -2.00. Both quotes are there because the positions run added them.
  EXPECT_NEAR(net, -qs.at(low).bid() + qs.at(high).ask(), 1e-9);
  EXPECT_LT(net, 0) << "closing a long call vertical brings money in";
}

TEST(ClosingPrice, LongSellsAtTheBidShortBuysAtTheAsk) {
  ConsoleFixture f;
  auto q = f.await(f.state().qualify({brimo::contractForName(optionKey(f, "AAPL", "C", 0))}));
  ASSERT_TRUE(q.at(0));
  brimo::Contract c = *q[0];
  std::string key = f.state().addQuoteFromContract(c);
  auto ticker = f.state().quoteState.at(key).ticker;
  // The clock is not moved after this, so no simulated update replaces the two prices before they
  // are read.
  ticker->bid = 2.00;
  ticker->ask = 2.50;
  // long 2 bought at 1.50 (150 a contract): selling at the bid makes 100
  auto longClose = f.state().orderPriceForContract(c, 2);
  ASSERT_EQ(std::get<double>(longClose), -2.00);
  // (2.00 x 100 - 150) x 2 = 100: the price is per share and the cost per contract.
  EXPECT_EQ(stravik::cmds::portfolio::closeOrderCells(longClose, 2, 100, 150).profit, "100.00");
  // short 2 sold at 3.00 (300 a contract): buying back at the ask makes 100
  auto shortClose = f.state().orderPriceForContract(c, -2);
  ASSERT_EQ(std::get<double>(shortClose), 2.50);
  // (300 - 2.50 x 100) x 2 = 100. The cost is passed as a positive number for a short too; the
  // sign comes from the quantity, -2.
  EXPECT_EQ(stravik::cmds::portfolio::closeOrderCells(shortClose, -2, 100, 300).profit, "100.00");

  // nothing prices a contract without a quote or a position
  auto msft = f.await(f.state().qualify({brimo::Stock("MSFT")}));
  // The contract is qualified but has no bid, no ask and no broker's mark to fall back on. NaN
  // keeps that apart from a real price of zero.
  EXPECT_TRUE(std::isnan(std::get<double>(f.state().orderPriceForContract(*msft.at(0), 5))));
  EXPECT_TRUE(std::isnan(f.state().orderPriceForSpread({*msft.at(0)}, 0))) << "a leg not held";
}
