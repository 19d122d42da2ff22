// The order manager stand-in: positions and groups recorded from fills.
#include "brimo/ordermgr.h"

#include "brimo/simbroker.h"

#include <gtest/gtest.h>

using namespace brimo;

namespace {

// Each fill carries a commission of 1.0, so a position's total_commission equals the number of
// fills booked into it. The first test compares it with its step counter.
Fill fillOf(const Contract& c, const std::string& side, double qty, double price, std::int64_t orderId, const std::string& exec) {
  Fill f;
  f.contract = c;
  f.execution.execId = exec;
  f.execution.side = side;
  f.execution.shares = qty;
  f.execution.price = price;
  f.execution.orderId = orderId;
  f.commissionReport.commission = 1.0;
  return f;
}

// The caller picks conId because position_groups() is keyed by it: a fill of stock("AAPL", 7) is
// found again with at(7).
Contract stock(const std::string& s, std::int64_t id) {
  Contract c = Stock(s);
  c.conId = id;
  c.localSymbol = s;
  return c;
}

}  // namespace

TEST(OrderMgr, FillsOfOneContractBuildOnePositionWithItsAverage) {
  SimBroker broker;
  OrderMgr mgr(broker);
  // held and avg are the signed quantity and average price expected after the step. The second buy
  // gives (10*100 + 10*110) / 20 = 105. The sale of 25 against 15 held leaves -10, priced at that
  // fill's own 90.
  struct Step { const char* side; double qty; double price; double held; double avg; };
  const Step steps[] = {
      {"BOT", 10, 100, 10, 100},
      {"BOT", 10, 110, 20, 105},  // averages in
      {"SLD", 5, 120, 15, 105},   // reducing keeps the average
      {"SLD", 25, 90, -10, 90},   // crossing zero starts over
      {"BOT", 10, 80, 0, 90},     // flat keeps the last average
  };
  int n = 0;
  for (const auto& s : steps) {
    // Appended, not "e" + std::to_string(n): g++ 12 at -O3 reports that
    // inlined insert as an overlapping memcpy, a false -Wrestrict (GCC bug 105329).
    std::string execId = "e";
    execId += std::to_string(n);
    // Order id and execution id both differ from step to step, so no step counts as a repeat. n is
    // raised before the checks and then equals the number of fills booked so far.
    mgr.add(fillOf(stock("AAPL", 7), s.side, s.qty, s.price, 1 + n, execId));
    ++n;
    auto groups = mgr.position_groups();
    ASSERT_EQ(groups.size(), 1u);
    const auto& pos = groups.at(7)->positions.at(0);
    EXPECT_DOUBLE_EQ(pos->qty, s.held) << n;
    EXPECT_DOUBLE_EQ(pos->average_price, s.avg) << n;
    EXPECT_DOUBLE_EQ(pos->total_commission, n) << n;
    EXPECT_EQ(pos->trades.size(), static_cast<size_t>(n));
  }
  // Only the execution id "e0" repeats here; order id, quantity and price are new. The id alone
  // therefore marks a duplicate, and the five trades stay five.
  mgr.add(fillOf(stock("AAPL", 7), "BOT", 1, 1, 99, "e0"));
  EXPECT_EQ(mgr.position_groups().at(7)->positions.at(0)->trades.size(), 5u) << "a fill seen before is not booked twice";
}

TEST(OrderMgr, LongAndShortGroupsShowProfitWithTheRightSign) {
  SimBroker broker;
  OrderMgr mgr(broker);
  mgr.add(fillOf(stock("AAPL", 1), "BOT", 10, 100, 1, "a"));
  mgr.add(fillOf(stock("NVDA", 2), "SLD", 10, 100, 2, "b"));
  auto groups = mgr.position_groups();
  ASSERT_EQ(groups.size(), 2u);
  auto at110 = [](std::int64_t) { return 110.0; };
  // With a quote of 110 the long gains (110 - 100) * 10 = 100, and the short of the same size and
  // entry loses 100.
  EXPECT_DOUBLE_EQ(groups.at(1)->summary(0.1, at110).at("profit").get<double>(), 100.0);
  EXPECT_DOUBLE_EQ(groups.at(2)->summary(0.1, at110).at("profit").get<double>(), -100.0);
  EXPECT_EQ(groups.at(1)->open("LIM"), "AAPL 10 LIM 100.00");
  EXPECT_EQ(groups.at(1)->close("LIM"), "AAPL -10 LIM 100.00");
  // For a long at 100, start and stop with 0.1 both land on 90, but start adds 10 and stop sells
  // 10. A negative fraction moves the exit to the other side of the entry, 110.
  EXPECT_EQ(groups.at(1)->start(0.1, "LIM"), "AAPL 10 LIM 90.00");
  EXPECT_EQ(groups.at(1)->stop(0.1, "LIM"), "AAPL -10 LIM 90.00");
  EXPECT_EQ(groups.at(1)->stop(-0.1, "LIM"), "AAPL -10 LIM 110.00");
  // a short group adds higher and stops out higher
  EXPECT_EQ(groups.at(2)->start(0.1, "LIM"), "NVDA -10 LIM 110.00");
  EXPECT_EQ(groups.at(2)->stop(0.1, "LIM"), "NVDA 10 LIM 110.00");
  // An absent quote has to show as NaN in the summary, not as a value of zero.
  EXPECT_TRUE(std::isnan(groups.at(1)->summary(0.1, [](std::int64_t) { return kNaN; }).at("value").get<double>()));
}

TEST(OrderMgr, SpreadFillMakesOneGroupReachableUnderEachLeg) {
  SimBroker broker;
  OrderMgr mgr(broker);
  Contract bag = Bag("AAPL", {ComboLeg{11, 1, "BUY", "SMART"}, ComboLeg{12, 1, "SELL", "SMART"}});
  mgr.add(fillOf(bag, "BOT", 2, 1.5, 3, "s"));
  auto groups = mgr.position_groups();
  // The map has one entry per leg id, so its size is two although both entries point to one group.
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups.at(11), groups.at(12));
  const auto& g = *groups.at(11);
  ASSERT_EQ(g.positions.size(), 2u);
  // Two spreads bought at ratio 1 become +2 of the BUY leg and -2 of the SELL leg, in leg order.
  EXPECT_DOUBLE_EQ(g.positions[0]->qty, 2);
  EXPECT_DOUBLE_EQ(g.positions[1]->qty, -2);
  EXPECT_FALSE(g.key.empty());
  // a later fill of one leg alone extends the same group
  mgr.add(fillOf(ContractById(12), "BOT", 2, 1.0, 4, "t"));
  // Buying 2 of leg 12 takes -2 to 0. The flat position keeps its place in the group.
  EXPECT_DOUBLE_EQ(mgr.position_groups().at(12)->positions[1]->qty, 0);
  EXPECT_EQ(mgr.position_groups().size(), 2u);
}
