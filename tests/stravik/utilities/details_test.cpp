// details: contract details from the simulated broker, exchanges grouped by
// equal price-increment rules, and one entry per failure.
#include "brimo/details.h"
#include "stravik/support.h"

#include <gtest/gtest.h>

#include <algorithm>

using corvane::Value;
using stravik::testing::ConsoleFixture;

namespace {

// True when at least one captured log line contains the part, wherever it stands in that line.
bool anyLog(const stravik::testing::Ran& r, const std::string& part) {
  return std::any_of(r.logs.begin(), r.logs.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

// Builds a details answer for setContractDetails. Exchanges and rule ids are comma-separated texts
// that the command pairs by position, so a test can make them uneven or malformed. The contract is
// qualified through the fixture and the trading hours hold a single session.
brimo::ContractDetails scripted(ConsoleFixture& f, const std::string& symbol, std::string exchanges, std::string rules) {
  brimo::ContractDetails d;
  d.contract = stravik::testing::qualified(f, brimo::Stock(symbol));
  d.validExchanges = std::move(exchanges);
  d.marketRuleIds = std::move(rules);
  d.tradingHours = "20260102:0930-20260102:1600";
  return d;
}

// Keys expected in exchangeRules. They come from ruleText itself, so the tests depend on which
// rule applies and not on how its text is laid out. Here the increment is 0.01 from price 0
// upwards.
std::string cent() { return brimo::ruleText({{0.0, 0.01}}); }
std::string quarter() { return brimo::ruleText({{0.0, 0.25}}); }

}  // namespace

TEST(Details, NoWordGivesAnEmptyResult) {
  ConsoleFixture f;
  auto r = f.run("details");
  // Without a word the result keeps its usual shape, an empty list and a zero count, and is not an
  // error.
  EXPECT_EQ(r.result, (Value{{"details", Value::array()}, {"count", 0}}));
}

TEST(Details, StockRulesAreFetchedOncePerIdAndEqualRulesShareAGroup) {
  ConsoleFixture f;
  auto r = f.run("details AAPL");
  ASSERT_EQ(r.result["count"], 1) << r.result.dump();
  const Value& e = r.result["details"][0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : e.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"symbol", "conId", "secType", "exchange", "validExchanges", "marketRuleIds",
                                            "contract", "tradingSessions", "exchangeRules", "futTickDetail",
                                            "futExchange"}));
  EXPECT_EQ(e["symbol"], "AAPL");
  EXPECT_EQ(e["secType"], "STK");
  EXPECT_EQ(e["exchange"], "SMART");
  EXPECT_EQ(e["contract"]["primaryExchange"], "NASDAQ");
  EXPECT_EQ(e["validExchanges"], (Value{"SMART", "AMEX", "NYSE", "ARCA", "NASDAQ"}));
  // One id per exchange, in the same order: 239 belongs to NYSE, the third name in the list above.
  EXPECT_EQ(e["marketRuleIds"], (Value{26, 26, 239, 26, 26}));
  // Groups are keyed by the rule's text and not by its id. Ids 26 and 239 both describe the
  // one-cent rule, so all five exchanges land in one group.
  EXPECT_EQ(e["exchangeRules"], (Value{{cent(), {"SMART", "AMEX", "NYSE", "ARCA", "NASDAQ"}}}));
  // For a stock the futures keys are present but null, so readers find the same keys on each
  // successful entry.
  EXPECT_TRUE(e["futTickDetail"].is_null());
  EXPECT_TRUE(e["futExchange"].is_null());
  EXPECT_FALSE(e["tradingSessions"].empty());
  auto asked = f.broker().marketRuleRequests();
  // Sorted because the order of the requests is not part of the contract. Five ids with four equal
  // ones must lead to just two requests.
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<int>{26, 239}));
  EXPECT_TRUE(anyLog(r, "[AAPL] Details: "));
  EXPECT_TRUE(anyLog(r, "[AAPL] Trading Sessions: "));
  EXPECT_TRUE(anyLog(r, "[AAPL] Exchange Rule Pairs:\n{" + cent() + ": ['SMART', 'AMEX', 'NYSE', 'ARCA', 'NASDAQ']}"));
  EXPECT_FALSE(anyLog(r, "Extra"));
}

TEST(Details, FuturesCarryTheirTableEntries) {
  ConsoleFixture f;
  auto r = f.run("details AAPL /ES");
  ASSERT_EQ(r.result["count"], 2) << r.result.dump();
  // Entries follow the typed order, so the future is the second one.
  const Value& es = r.result["details"][1];
  EXPECT_EQ(es["secType"], "FUT");
  EXPECT_EQ(es["contract"]["symbol"], "ES");
  EXPECT_EQ(es["validExchanges"], (Value{"CME"}));
  EXPECT_EQ(es["exchangeRules"], (Value{{quarter(), {"CME"}}}));
  EXPECT_EQ(es["futTickDetail"], brimo::FUTS_TICK_DETAIL().at("ES"));
  EXPECT_EQ(es["futExchange"], brimo::FUTS_EXCHANGE().at("ES"));
  // The log prefix uses the entry's own symbol, which is read from the result because it need not
  // be the "ES" of the contract.
  const std::string local = es["symbol"];
  std::size_t extra = 0;
  // rfind with position 0 matches only at the start of the line, so this counts the lines that
  // begin with the prefix.
  for (const auto& l : r.logs) extra += l.rfind("[" + local + "] Extra: ", 0) == 0;
  EXPECT_EQ(extra, 2u);
}

// Nine words give nine entries, errors included. Words refused before the broker is asked come
// first, and the others follow in typed order, each failure in its own place.
TEST(Details, RefusedWordsComeFirstAndEveryFailureCostsOneEntry) {
  ConsoleFixture f;
  brimo::Contract bag = brimo::Bag("SPY", {{111, 1, "BUY", "SMART"}, {222, 1, "SELL", "SMART"}});
  // The bag is the quote that ":0" reaches below. It resolves to a contract, but not to one that
  // details can be requested for.
  f.state().quoteState.insert_or_assign("BUY 1 111 SELL 1 222", brimo::LiveQuote{bag, nullptr, nullptr});
  // A quote whose contract the broker no longer resolves.
  brimo::Contract stale = brimo::Stock("ZZZ");
  // With a contract id set, the quote passes the first check and fails only when its details are
  // looked up. That is why ZZZ is found among the later entries and not beside NOSUCH.
  stale.conId = 12345;
  f.state().quoteState.insert_or_assign("ZZZ", brimo::LiveQuote{stale, nullptr, nullptr});
  // Four ways for a lookup to fail: no rule ids at all, two answers for one symbol, an id that is
  // not a number, and an id whose rule the broker cannot supply. All four end in the same error
  // text.
  f.broker().setContractDetails("MSFT", {scripted(f, "MSFT", "SMART,NYSE", "")});
  f.broker().setContractDetails("NVDA", {scripted(f, "NVDA", "SMART", "26"), scripted(f, "NVDA", "SMART", "26")});
  f.broker().setContractDetails("TSLA", {scripted(f, "TSLA", "SMART,NYSE", "26,x")});
  f.broker().setContractDetails("AMD", {scripted(f, "AMD", "SMART,NYSE", "26,32")});
  f.broker().setMarketRule(32, std::nullopt);

  // AAPL and SPY are the good words, placed first and last, so the failures between them are shown
  // not to stop the rest.
  auto r = f.run("details AAPL :0 MSFT NOSUCH NVDA TSLA ZZZ AMD SPY");
  ASSERT_TRUE(r.result.is_object()) << r.result.dump();
  const Value& d = r.result["details"];
  ASSERT_EQ(r.result["count"], 9) << d.dump();
  ASSERT_EQ(d.size(), 9u);
  EXPECT_EQ(d[0]["symbol"], ":0");
  EXPECT_EQ(d[0]["error"], "Contract not usable for detail request");
  EXPECT_NE(d[0]["contract"].get<std::string>().find("Bag("), std::string::npos) << d[0].dump();
  // A word that resolves to nothing still gets an entry, with the text "None" in place of a
  // contract.
  EXPECT_EQ(d[1], (Value{{"symbol", "NOSUCH"}, {"error", "Contract not usable for detail request"}, {"contract", "None"}}));
  EXPECT_EQ(d[2]["symbol"], "AAPL");
  EXPECT_FALSE(d[2].contains("error"));
  // The index is the entry's place in the result: the two refused words hold 0 and 1 and AAPL
  // holds 2, so MSFT starts at 3.
  for (auto [i, sym] : std::vector<std::pair<int, std::string>>{{3, "MSFT"}, {4, "NVDA"}, {5, "TSLA"}, {6, "ZZZ"}, {7, "AMD"}})
    EXPECT_EQ(d[i], (Value{{"symbol", sym}, {"error", "Contract details not found"}})) << i;
  EXPECT_EQ(d[8]["symbol"], "SPY");
  EXPECT_FALSE(d[8].contains("error"));
  EXPECT_TRUE(anyLog(r, "[:0] Contract not usable for detail request: "));
  EXPECT_TRUE(anyLog(r, "[NOSUCH] Contract not usable for detail request: None"));
  EXPECT_TRUE(anyLog(r, "Contract details not found for: None"));
}

TEST(Details, ExchangesPairWithRuleIdsByPosition) {
  struct Case {
    std::string exchanges, rules;
    Value validExchanges, exchangeRules;
  };
  // In these cases id 32 is the quarter rule, while 26 and 239 are cent rules. Groups appear in
  // the order in which their first exchange is listed: with "32,26,32" the quarter group of SMART
  // comes before the cent group of CBOE.
  const std::vector<Case> cases = {
      // more exchanges than ids: the unpaired one is only listed
      {"SMART,AMEX,NYSE", "26,239", {"SMART", "AMEX", "NYSE"}, {{cent(), {"SMART", "AMEX"}}}},
      // a repeated exchange keeps its first place and takes its last id
      {"SMART,CBOE,SMART", "32,26,32", {"SMART", "CBOE", "SMART"}, {{quarter(), {"SMART"}}, {cent(), {"CBOE"}}}},
      {"SMART,CBOE", "26,32", {"SMART", "CBOE"}, {{cent(), {"SMART"}}, {quarter(), {"CBOE"}}}},
  };
  for (const auto& c : cases) {
    // A new console for each case, because all of them script the same symbol.
    ConsoleFixture f;
    f.broker().setContractDetails("MSFT", {scripted(f, "MSFT", c.exchanges, c.rules)});
    auto r = f.run("details MSFT");
    ASSERT_EQ(r.result["count"], 1) << r.result.dump();
    EXPECT_EQ(r.result["details"][0]["validExchanges"], c.validExchanges) << c.exchanges;
    EXPECT_EQ(r.result["details"][0]["exchangeRules"], c.exchangeRules) << c.exchanges;
  }
}
