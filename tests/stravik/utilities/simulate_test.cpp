// simulate and unset: a made-up commission report handed to the console's
// handler, and console variables removed through the one write path.
#include "corvane/core/random.h"
#include "stravik/cmds/utilities/simulate.h"
#include "stravik/support.h"

#include <gtest/gtest.h>

#include <algorithm>

using corvane::Value;
using stravik::testing::ConsoleFixture;
namespace sim = stravik::cmds::utilities::simulate;

namespace {

// Picks the handler's lines. The fragment starts at the bracket that closes the contract's symbol,
// so it matches for any contract.
std::vector<std::string> commissionLines(const stravik::testing::Ran& r) {
  std::vector<std::string> out;
  for (const auto& l : r.logs)
    if (l.find("] Commission: ") != std::string::npos) out.push_back(l);
  return out;
}

}  // namespace

// parameterMap turns the words into keys and values, then readValues converts them and fills in
// 2.0, 6.47 and SLD for keys that are absent.
TEST(Simulate, ParameterWordsAreKeyValueWordsOrPairWithTheWordAfterThem) {
  struct Case {
    std::vector<std::string> words;
    double qty, price;
    std::string side;
  };
  // Each plain word is a key for the word after it, and the pairs overlap: "x qty 7" gives x the
  // value qty and also qty the value 7. In "=5 qty" the word qty is only a value, since nothing
  // follows it, so the quantity stays 2.0. Blanks around a number are accepted.
  const std::vector<Case> cases = {
      {{}, 2.0, 6.47, "SLD"},
      {{"qty", "5", "price", "6.47"}, 5.0, 6.47, "SLD"},
      {{"qty", "1", "qty", "3"}, 3.0, 6.47, "SLD"},
      {{"qty=5", "price=7.5"}, 5.0, 7.5, "SLD"},  // the help's form
      {{"qty=5", "price", "7.5"}, 5.0, 7.5, "SLD"},  // the two forms mixed
      {{"qty", "1", "qty=3"}, 3.0, 6.47, "SLD"},  // the later wins, either form
      {{"qty=3", "qty", "1"}, 1.0, 6.47, "SLD"},
      {{"side", "qty=4"}, 4.0, 6.47, "SLD"},  // a key=value word is no value of the word before it
      {{"side=BOT=X", "price= 2"}, 2.0, 2.0, "BOT=X"},  // split at the first "="
      {{"=5", "qty"}, 2.0, 6.47, "SLD"},  // no key before the "=": a plain word
      {{"side", "BOT", "price", " 1e1 "}, 2.0, 10.0, "BOT"},
      {{"x", "qty", "7"}, 7.0, 6.47, "SLD"},
      {{"price"}, 2.0, 6.47, "SLD"},  // the last word is no key
  };
  for (const auto& c : cases) {
    auto v = sim::readValues(sim::parameterMap(c.words));
    // Exact comparison works because both sides come from the same decimal numbers without
    // arithmetic.
    EXPECT_EQ(v.qty, c.qty) << c.words.size();
    EXPECT_EQ(v.price, c.price) << c.words.size();
    EXPECT_EQ(v.side, c.side) << c.words.size();
  }
  // A value that is present but isn't a decimal number throws instead of falling back to the
  // default. That includes hexadecimal and the empty value of "price=".
  EXPECT_THROW(sim::readValues(sim::parameterMap({"qty", "abc"})), std::invalid_argument);
  EXPECT_THROW(sim::readValues(sim::parameterMap({"price", "0x10"})), std::invalid_argument);
  EXPECT_THROW(sim::readValues(sim::parameterMap({"qty=abc"})), std::invalid_argument);
  EXPECT_THROW(sim::readValues(sim::parameterMap({"price="})), std::invalid_argument);
}

TEST(Simulate, TheRecordsKeepTheirFixedValues) {
  auto ev = sim::commissionEvent({5.0, 7.5, "BOT"}, 4242, -0.5);
  // One order id ties the order, its status and the execution together.
  EXPECT_EQ(ev.trade.order.orderId, 4242);
  EXPECT_EQ(ev.trade.orderStatus.orderId, 4242);
  EXPECT_EQ(ev.fill.execution.orderId, 4242);
  EXPECT_EQ(ev.fill.execution.shares, 5.0);
  EXPECT_EQ(ev.fill.execution.price, 7.5);
  EXPECT_EQ(ev.fill.execution.side, "BOT");
  // The cumulative quantity and average price stay at 2.0 and 6.47 whatever was typed; shares,
  // price and the order's total quantity follow the input.
  EXPECT_EQ(ev.fill.execution.cumQty, 2.0);
  EXPECT_EQ(ev.fill.execution.avgPrice, 6.47);
  EXPECT_EQ(ev.trade.order.totalQuantity, 5.0);
  EXPECT_EQ(ev.trade.order.permId, 1139889072);
  EXPECT_EQ(ev.trade.order.displaySize, 2147483647);
  EXPECT_EQ(ev.trade.orderStatus.status, "SIMULATED");
  EXPECT_TRUE(ev.trade.fills.empty());
  // An assertion, because both entries are indexed on the next line.
  ASSERT_EQ(ev.trade.log.size(), 2u);
  EXPECT_LT(ev.trade.log[0].time, ev.trade.log[1].time);
  // The trade and the fill deliberately carry different contracts in these records: the handler's
  // log line shows the fill's SPXW symbol, not the trade's NVDA one.
  EXPECT_EQ(ev.trade.contract.localSymbol, "NVDA  240920P00100000");
  EXPECT_EQ(ev.fill.contract.localSymbol, "SPXW  240816P05520000");
  EXPECT_EQ(ev.fill.contract.conId, 691069999);
  EXPECT_EQ(ev.fill.commissionReport.commission, -0.5);
  EXPECT_EQ(ev.fill.commissionReport.execId, "");
  // 2024-08-16 10:08:56.756793 UTC
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(ev.fill.time.time_since_epoch()).count(),
            1723802936756793);
}

TEST(Simulate, CommissionReachesTheHandlerOnlyForThatCategory) {
  struct Case {
    std::string line;
    // Compared as a prefix, because the commission that follows it is random.
    std::string logged;  // the handler's line without its commission; "" when not called
    bool error = false;
    bool refused = false;  // false with one warning
  };
  const std::vector<Case> cases = {
      {"simulate commission", "[SPXW  240816P05520000] Commission: SLD 2.0 @ 6.47 commission "},
      {"simulate COMMISSION qty 5", "[SPXW  240816P05520000] Commission: SLD 5.0 @ 6.47 commission "},
      {"simulate commission qty=5 price=7.5", "[SPXW  240816P05520000] Commission: SLD 5.0 @ 7.5 commission "},
      {"simulate commission qty 5 price 7.5", "[SPXW  240816P05520000] Commission: SLD 5.0 @ 7.5 commission "},
      {"simulate commission side BOT price 1", "[SPXW  240816P05520000] Commission: BOT 2.0 @ 1.0 commission "},
      {"simulate commission qty abc", "", true},
      {"simulate commission qty=abc", "", true},
      {"simulate execution", "", false, true},
      {"simulate Execution qty=5", "", false, true},
  };
  for (const auto& c : cases) {
    ConsoleFixture f;
    // Taken before the line runs, to show below that the event goes to the handler alone and
    // leaves the broker's fills and positions untouched.
    const auto fills = f.broker().fills().size();
    auto r = f.run(c.line);
    auto lines = commissionLines(r);
    // Covers both ways of not reaching the handler: a bad number, which gives an error result, and
    // a refused category, which gives false.
    if (c.logged.empty()) {
      EXPECT_TRUE(lines.empty()) << c.line;
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.line;
      EXPECT_EQ(lines[0].substr(0, c.logged.size()), c.logged);
    }
    EXPECT_EQ(r.result.contains("error"), c.error) << c.line << " " << r.result.dump();
    if (c.refused) {
      // The category is matched without regard to case and shown in lower case, so `Execution`
      // gives the same warning as `execution`.
      EXPECT_EQ(r.result, Value(false)) << c.line;
      EXPECT_EQ(r.logs, std::vector<std::string>{"simulate: only the category 'commission' is simulated, not 'execution'"})
          << c.line;
    } else if (!c.error) {
      EXPECT_TRUE(r.result.is_null()) << c.line;
    }
    EXPECT_EQ(f.broker().fills().size(), fills) << c.line;
    EXPECT_TRUE(f.broker().positions().empty()) << c.line;
  }
}

// The second draw continues the random sequence and so differs from the first. Seeding again with
// 7 restarts it, and the third line equals the first down to the commission.
TEST(Simulate, DrawsRepeatUnderTheSameSeed) {
  ConsoleFixture f;
  corvane::random::seed(7);
  auto a = commissionLines(f.run("simulate commission"));
  auto b = commissionLines(f.run("simulate commission"));
  corvane::random::seed(7);
  auto c = commissionLines(f.run("simulate commission"));
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(a, c);
  EXPECT_NE(a, b);
}

TEST(Unset, RemovesTheTypedKeyOnly) {
  using Vars = std::map<std::string, std::string>;
  struct Case {
    std::string line;
    Vars after;  // starting from MYKEY=1 and " pad"=2
  };
  // The key must match exactly, in case and in blanks: `pad` leaves " pad" alone, and only the
  // quoted form removes it. No key or an empty one removes nothing and is no error, unlike `set`
  // without a key.
  const std::vector<Case> cases = {
      {"unset MYKEY", {{" pad", "2"}}},
      {"unset", {{" pad", "2"}, {"MYKEY", "1"}}},
      {"unset mykey", {{" pad", "2"}, {"MYKEY", "1"}}},
      {"unset pad", {{" pad", "2"}, {"MYKEY", "1"}}},
      {"unset \" pad\"", {{"MYKEY", "1"}}},
      {"unset \"\"", {{" pad", "2"}, {"MYKEY", "1"}}},
  };
  for (const auto& c : cases) {
    ConsoleFixture f;
    f.run("set MYKEY 1");
    // The quotes keep the leading blank as part of the key.
    f.run("set \" pad\" 2");
    auto r = f.run(c.line);
    EXPECT_TRUE(r.result.is_null()) << c.line << " " << r.result.dump();
    EXPECT_EQ(f.state().localvars, c.after) << c.line;
  }
  ConsoleFixture f;
  // At most one key is taken; a second word is an error.
  EXPECT_TRUE(f.run("unset a b").result.contains("error"));
}
