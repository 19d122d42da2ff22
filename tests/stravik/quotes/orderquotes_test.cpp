// orderquotes: quotes for open orders, ids qualified one at a time when the
// console does not know them, the snapshot only when something was taken.
#include "stravik/support.h"

#include <gtest/gtest.h>

using corvane::Value;
using stravik::testing::ConsoleFixture;

namespace {

// The cache entry that holds the quote snapshot. Both tests read it back after a run to learn
// whether the line wrote it.
const brimo::CacheKey kSnap{"quotes", "client-1"};
// Planted under kSnap before a run: if it is still there afterwards, no snapshot was saved over
// it.
const Value kMarker{{"marker", true}};

// Qualified at the broker only: the console's contract cache does not know it.
brimo::Contract brokerOnly(ConsoleFixture& f, const brimo::Contract& c) {
  // This goes straight to the broker, around the console, so the contract gets its id while the
  // console's cache stays ignorant of it. The result is dereferenced unchecked, so pass a contract
  // the simulated broker can qualify.
  std::vector<brimo::Contract> one{c};
  return *f.await(f.broker().qualifyContractsAsync(one))[0];
}

std::int64_t restingOrder(ConsoleFixture& f, const brimo::Contract& c) {
  brimo::Order o;
  o.orderType = "LMT";
  o.lmtPrice = 0.01;
  o.totalQuantity = 1;
  return f.broker().placeOrder(c, o)->order.orderId;
}

}  // namespace

TEST(OrderQuotes, NothingOpenOrNoMatchTakesNothing) {
  ConsoleFixture f;
  f.cache().set(kSnap, kMarker);
  auto r = f.run("orderquotes");
  EXPECT_TRUE(r.result.is_null());
  EXPECT_TRUE(r.logs.empty());
  // One order is open from here on, so the next run fails on the ids 77 and 78 and not on an empty
  // order list.
  restingOrder(f, brokerOnly(f, brimo::Stock("AAPL")));
  r = f.run("orderquotes 77 78");
  EXPECT_EQ(r.logs, (std::vector<std::string>{"No order found for id 77", "No order found for id 78"}));
  EXPECT_TRUE(f.state().quoteState.empty());
  EXPECT_EQ(f.cache().get(kSnap), std::optional<Value>(kMarker)) << "no snapshot when nothing was taken";
  EXPECT_TRUE(f.run("orderquotes x").result.contains("error"));
}

TEST(OrderQuotes, UnknownIdsAreQualifiedOneAtATimeThenQuoted) {
  ConsoleFixture f;
  auto call = brokerOnly(f, brimo::Option("AAPL", "20260109", 230, "C"));
  auto put = brokerOnly(f, brimo::Option("AAPL", "20260109", 230, "P"));
  // The first leg keeps its default action, which the expected key further down spells as BUY 1.
  std::vector<brimo::ComboLeg> legs(2);
  legs[0].conId = call.conId;
  legs[1].conId = put.conId;
  legs[1].action = "SELL";
  auto spreadId = restingOrder(f, brimo::Bag("AAPL", legs));
  auto stockId = restingOrder(f, brokerOnly(f, brimo::Stock("MSFT")));
  // Adding NVDA through the console makes its contract known there, which is why its step expects
  // 0 qualifications.
  f.run("add NVDA");
  auto nvdaId = restingOrder(f, f.state().quoteState.at("NVDA").contract);

  struct Step {
    std::string line;
    std::size_t qualifications;  // broker requests made by the line
    std::vector<std::string> keys;
  };
  auto spreadKey = "BUY 1 " + brimo::lookupKey(call) + " SELL 1 " + brimo::lookupKey(put);
  const std::vector<Step> steps = {
      {"orderquotes " + std::to_string(nvdaId), 0, {"NVDA"}},                          // known: no qualification
      {"orderquotes " + std::to_string(spreadId), 2, {"NVDA", spreadKey}},             // two legs, in order
      {"orderquotes " + std::to_string(spreadId) + " " + std::to_string(spreadId), 0, {"NVDA", spreadKey}},
      {"orderquotes", 1, {"NVDA", spreadKey, "MSFT"}},                                  // all open trades
  };
  (void)stockId;
  // The steps share one fixture and must keep their order: the spread costs 2 requests at first
  // and 0 when repeated, which leaves just MSFT to qualify in the last step.
  for (const auto& s : steps) {
    auto asked = f.broker().qualifyRequests();
    auto r = f.run(s.line);
    EXPECT_TRUE(r.result.is_null()) << s.line << " -> " << r.result.dump();
    EXPECT_EQ(f.broker().qualifyRequests() - asked, s.qualifications) << s.line;
    std::vector<std::string> keys;
    // The expected keys are in order of arrival, not sorted: NVDA stands before the spread, whose
    // key starts with BUY.
    for (const auto& [k, q] : f.state().quoteState) keys.push_back(k);
    EXPECT_EQ(keys, s.keys) << s.line;
    auto snap = f.cache().get(kSnap);
    ASSERT_TRUE(snap.has_value()) << s.line;
    EXPECT_EQ((*snap)["contracts"].size(), s.keys.size()) << s.line;
  }
}
