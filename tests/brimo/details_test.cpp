// Contract details records, market rules and their values.
#include "brimo/details.h"
#include "brimo/simbroker.h"
#include "corvane/core/clock.h"
#include "corvane/core/markettime.h"
#include "corvane/core/pyfmt.h"

#include <gtest/gtest.h>

using namespace brimo;

namespace {

// The tests here read contract details and market rules from text set by hand and from the
// simulated broker. Broker requests are coroutines, so await spawns one on the test's io_context,
// runs the loop until it is out of work, and then hands back the result or rethrows the failure,
// which lets a test use EXPECT_THROW on it. Virtual time fixes the day that the broker's trading
// hours depend on.
template <class T>
T await(asio::io_context& io, corvane::awaitable<T> op) {
  std::optional<T> out;
  std::exception_ptr err;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T v) {
    err = e;
    if (!e) out = std::move(v);
  });
  // run() leaves the context stopped when its work is done. Without the restart, a second await on
  // the same io would return at once with `out` still empty.
  io.restart();
  io.run();
  if (err) std::rethrow_exception(err);
  return std::move(*out);
}

}  // namespace

TEST(ContractDetails, TradingSessionsReadTheTradingHoursText) {
  ContractDetails d;
  // 2026-03-06 a Friday, 2026-03-09 the Monday after the clocks went forward.
  d.tradingHours = "20260306:0930-20260306:1600;20260307:CLOSED;;20260308:1800-20260309:1700";
  // Four pieces between semicolons give two sessions: the CLOSED day and the empty piece are
  // passed over without an error.
  auto s = d.tradingSessions();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(corvane::mtime::isoWithOffset(corvane::mtime::toEastern(s[0].start)), "2026-03-06T09:30:00-05:00");
  EXPECT_EQ(corvane::mtime::isoWithOffset(corvane::mtime::toEastern(s[0].end)), "2026-03-06T16:00:00-05:00");
  // The offset is that of the date itself: Friday's session stands at -05:00, while Sunday 18:00
  // is already at -04:00.
  EXPECT_EQ(corvane::mtime::isoWithOffset(corvane::mtime::toEastern(s[1].start)), "2026-03-08T18:00:00-04:00");
  EXPECT_EQ(corvane::mtime::isoWithOffset(corvane::mtime::toEastern(s[1].end)), "2026-03-09T17:00:00-04:00");
  // In order: no end, a date one digit short, a 30th of February, an hour of 25, and a letter
  // inside a date.
  for (const char* bad : {"20260306:0930", "20260306:0930-2026030:1600", "20260230:0930-20260230:1600",
                          "20260306:2500-20260306:1600", "2026a306:0930-20260306:1600"}) {
    d.tradingHours = bad;
    EXPECT_THROW(d.tradingSessions(), std::invalid_argument) << bad;
  }
  d.tradingHours = "";
  EXPECT_TRUE(d.tradingSessions().empty());
}

TEST(ContractDetails, SimulatedBrokerListsExchangesAndRules) {
  corvane::clock::VirtualTime vt(corvane::clock::TimePoint(std::chrono::seconds(1767364200)));  // 2026-01-02 09:30 ET
  asio::io_context io;
  SimBroker b;
  auto stock = await(io, b.reqContractDetailsAsync(Stock("AAPL")));
  ASSERT_EQ(stock.size(), 1u);
  EXPECT_EQ(stock[0].contract.symbol, "AAPL");
  EXPECT_NE(stock[0].contract.conId, 0);
  EXPECT_EQ(stock[0].validExchanges, "SMART,AMEX,NYSE,ARCA,NASDAQ");
  // Five ids for five exchanges, paired by position: the third, 239, belongs to NYSE.
  EXPECT_EQ(stock[0].marketRuleIds, "26,26,239,26,26");
  // Friday open, two weekend days closed, Monday and Tuesday open.
  EXPECT_EQ(stock[0].tradingSessions().size(), 3u);

  auto future = await(io, b.reqContractDetailsAsync(Future("ES")));
  ASSERT_EQ(future.size(), 1u);
  EXPECT_EQ(future[0].validExchanges, "CME");
  EXPECT_EQ(future[0].marketRuleIds.find(','), std::string::npos);

  // An unknown symbol gives an empty list, whereas an unknown rule id below throws.
  EXPECT_TRUE(await(io, b.reqContractDetailsAsync(Stock("NOSUCH"))).empty());
  EXPECT_EQ(await(io, b.reqMarketRuleAsync(26)), await(io, b.reqMarketRuleAsync(239)));
  EXPECT_NE(await(io, b.reqMarketRuleAsync(26)), await(io, b.reqMarketRuleAsync(32)));
  EXPECT_THROW(await(io, b.reqMarketRuleAsync(999999)), std::runtime_error);
  // Setting a rule to nullopt makes requests for it fail. The failed request is still recorded, as
  // the last entry shows.
  b.setMarketRule(26, std::nullopt);
  EXPECT_THROW(await(io, b.reqMarketRuleAsync(26)), std::runtime_error);
  EXPECT_EQ(b.marketRuleRequests().back(), 26);
}

TEST(ContractDetails, RuleTextListsTheIncrementsInOrder) {
  EXPECT_EQ(ruleText({{0.0, 0.05}, {3.0, 0.1}}),
            "(PriceIncrement(lowEdge=0.0, increment=0.05), PriceIncrement(lowEdge=3.0, increment=0.1))");
  // A single increment keeps a trailing comma, as a Python tuple of one does.
  EXPECT_EQ(ruleText({{0.0, 0.01}}), "(PriceIncrement(lowEdge=0.0, increment=0.01),)");
}
