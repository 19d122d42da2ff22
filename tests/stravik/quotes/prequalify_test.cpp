// prequalify: option names, the date window, one qualification per date and
// the flag words.
#include "stravik/cmds/quotes/common.h"
#include "stravik/support.h"

#include <gtest/gtest.h>

using corvane::Value;
using stravik::testing::ConsoleFixture;
using namespace std::chrono_literals;

// The strike is written in thousandths, padded to eight digits: 12.5 becomes 12500 and then
// 00012500. The date drops its century, so 20250117 becomes 250117.
TEST(OptionNames, OccFormOfRootExpirationRightStrike) {
  using stravik::cmds::quotes::optionName;
  struct Case {
    std::string root, exp, right;
    double strike;
    // An empty cls adds nothing to the name; XYZ is appended as -XYZ.
    std::string cls, name;
  };
  const std::vector<Case> cases = {
      {"ABC", "20250117", "P", 12.5, "", "ABC250117P00012500"},
      {"ABC", "20250117", "C", 12.5, "", "ABC250117C00012500"},
      {"ABC", "20250117", "P", 12.5, "XYZ", "ABC250117P00012500-XYZ"},
      {"SPXW", "20260417", "P", 5500, "", "SPXW260417P05500000"},
      {"AAPL", "20260417", "C", 182.5, "", "AAPL260417C00182500"},
      {"X", "20260417", "C", 5000, "", "X260417C05000000"},
      {"X", "20260417", "C", 100000, "", "X260417C100000000"},  // longer, not cut
      {"X", "20260417", "C", 2.01, "", "X260417C00002010"},
      {"/ES", "20260116", "P", 6000, "", "/ES260116P06000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(optionName(c.root, c.exp, c.right, c.strike, c.cls), c.name) << c.name;
  // A strike that is not a number, or is below zero, has no such form, so the call must throw
  // instead of returning a name.
  EXPECT_THROW(optionName("X", "20260417", "C", brimo::kNaN), std::invalid_argument);
  EXPECT_THROW(optionName("X", "20260417", "C", -1), std::invalid_argument);
}

TEST(FlagWords, OnlyTheNoWordsAreFalse) {
  using stravik::cmds::quotes::flagWord;
  // The whole word has to match: 0 is a no, while 00 and nope count as yes. An empty word is a no
  // as well.
  for (const char* w : {"", "0", "false", "FALSE", "False", "no", "No", "off", "OFF"}) EXPECT_FALSE(flagWord(w)) << w;
  for (const char* w : {"1", "true", "yes", "on", "x", "00", "nope"}) EXPECT_TRUE(flagWord(w)) << w;
}

namespace {
// Today is 2026-01-02; 20260101 has passed; 20260116 has no strikes.
void scriptChain(ConsoleFixture& f) {
  // Each strike yields a put and a call, so a date from a gives 4 contracts and the one from b
  // gives 6. The expirations of the three chains interleave, which shows that they are merged and
  // sorted.
  brimo::OptionChain a, b, c;
  a.expirations = {"20260101", "20260102", "20260117"};
  a.strikes = {225.0, 230.0};
  b.expirations = {"20260109"};
  b.strikes = {230.0, 235.0, 240.0};
  c.expirations = {"20260116"};
  f.broker().setOptionChains("AAPL", {a, b, c});
}
}  // namespace

TEST(Prequalify, TheWindowFromTodayAndOneQualificationPerDate) {
  struct Case {
    std::string words;
    std::vector<std::string> dates;  // "date:count" qualified, in order
  };
  // The last day of the window is included. Counted from 2026-01-02, 7 days reach 20260109 and 14
  // reach 20260116, while 20260117 needs the 15 days that apply when no number is typed. A window
  // of -1 ends before today and takes nothing.
  const std::vector<Case> cases = {
      {"", {"20260102:4", "20260109:6", "20260116:0", "20260117:4"}},  // 15 days: through 01-17
      {"0", {"20260102:4"}},
      {"7", {"20260102:4", "20260109:6"}},
      {"14", {"20260102:4", "20260109:6", "20260116:0"}},
      {"-1", {}},
  };
  for (const auto& c : cases) {
    // A fresh console and broker for each case, so nothing qualified in an earlier window can
    // change the counts.
    ConsoleFixture f;
    scriptChain(f);
    auto asked = f.broker().qualifyRequests();
    auto r = f.run("prequalify aapl " + c.words);
    ASSERT_TRUE(r.result.is_null()) << c.words << " -> " << r.result.dump();
    std::vector<std::string> seen;
    std::vector<std::string> first;
    for (const auto& l : r.logs) {
      if (l.starts_with("[AAPL] Qualifying contracts")) first.push_back(l);
      if (!l.starts_with("[AAPL :: ")) continue;
      // "[AAPL :: " is 9 characters long, so the 8 digits of the date start at index 9.
      auto exp = l.substr(9, 8);
      // "Qualifying " is 11 characters long; what follows it starts with the number of contracts,
      // cut at the next space.
      auto n = l.substr(l.find("Qualifying ") + 11);
      seen.push_back(exp + ":" + n.substr(0, n.find(' ')));
    }
    EXPECT_EQ(seen, c.dates) << c.words;
    ASSERT_EQ(first.size(), 1u) << c.words << ": the chain's line is written also when nothing is due";
    EXPECT_EQ(first[0].rfind("[AAPL] Qualifying contracts for dates between 2026-01-02 and ", 0), 0u) << first[0];
    // The list names the whole merged chain, with the past date and those beyond the window,
    // whatever words were typed.
    EXPECT_NE(first[0].find("['20260101', '20260102', '20260109', '20260116', '20260117']"), std::string::npos) << first[0];
    // one broker request per date that has contracts to ask for
    std::size_t withContracts = 0;
    // Skips the date and the colon, 9 characters, to reach the count. Each comparison adds 1 or 0,
    // so the first case expects 3 requests for its 4 dates, as 20260116 has nothing to ask for.
    for (const auto& d : c.dates) withContracts += d.substr(9) != "0";
    EXPECT_EQ(f.broker().qualifyRequests() - asked, withContracts) << c.words;
  }
}

TEST(Prequalify, NamesCarryTheTypedSymbolAndTheTradingClass) {
  ConsoleFixture f;
  f.run("chain SPX");  // the chain is filed under SPX
  auto r = f.run("prequalify SPXW 0 yes");
  ASSERT_FALSE(r.logs.empty());
  EXPECT_EQ(r.logs[0].rfind("[SPX] Qualifying contracts for dates between 2026-01-02 and 2026-01-02: ", 0), 0u) << r.logs[0];
  ASSERT_TRUE(r.logged("[SPXW :: 20260102] Qualifying 162 contracts (overwrite: False)..."));
  // verbose: the results are logged; the weekly class was asked by name
  EXPECT_TRUE(r.logged("localSymbol='SPXW  260102P0"));
  // Counting by both date and class shows that all 162 contracts asked for were found and filed as
  // SPXW, though the chain itself is filed under SPX.
  std::size_t cached = 0;
  for (const auto& [id, c] : f.state().conIdCache) cached += c.lastTradeDateOrContractMonth == "20260102" && c.tradingClass == "SPXW";
  EXPECT_EQ(cached, 162u);

  // The words are positional, so the two no words are needed to reach the place of the trading
  // class.
  auto tc = f.run("prequalify AAPL 0 no no XYZ");
  EXPECT_TRUE(tc.logged("[AAPL :: 20260102] Qualifying "));
  std::size_t xyz = 0;
  for (const auto& [id, c] : f.state().conIdCache) xyz += c.tradingClass == "XYZ";
  EXPECT_GT(xyz, 0u) << "names ending in -XYZ qualify in that class";
}

TEST(Prequalify, FlagWords) {
  struct Case {
    std::string verbose, overwrite;
    bool logsResults, overwrites;
  };
  const std::vector<Case> cases = {
      {"0", "0", false, false},     {"false", "OFF", false, false}, {"No", "no", false, false},
      {"1", "0", true, false},      {"yes", "true", true, true},    {"x", "off", true, false},
  };
  for (const auto& c : cases) {
    ConsoleFixture f;
    // A chain planted in the cache with one date and one strike: a put and a call, hence the 2
    // contracts in the expected line.
    f.cache().set({"chains", "AAPL"}, Value{{"20260102", {230.0}}});
    // This run qualifies the date beforehand, so the second run meets contracts that are already
    // known. It still makes one request, with overwrite on or off.
    f.run("prequalify AAPL 0");
    auto asked = f.broker().qualifyRequests();
    auto r = f.run("prequalify AAPL 0 " + c.verbose + " " + c.overwrite);
    std::string line = std::string("[AAPL :: 20260102] Qualifying 2 contracts (overwrite: ") + (c.overwrites ? "True" : "False") + ")...";
    EXPECT_TRUE(r.logged(line)) << c.verbose << " " << c.overwrite;
    // The contracts appear in the log as Option( text, so finding that text tells whether the
    // results were written.
    EXPECT_EQ(r.logged("Option("), c.logsResults) << c.verbose;
    EXPECT_EQ(f.broker().qualifyRequests() - asked, 1u) << "one request for the one date";
  }
}

TEST(Prequalify, NothingToDoAndBadWords) {
  ConsoleFixture f;
  f.broker().setChainDelay(200s);
  auto asked = f.broker().qualifyRequests();
  auto r = f.run("prequalify AAPL");
  EXPECT_TRUE(r.result.is_null());
  EXPECT_FALSE(r.logged("Qualifying")) << "a failed chain fetch: nothing to qualify";
  EXPECT_EQ(f.broker().qualifyRequests(), asked);

  // In turn: no symbol, a word that is no number, a fraction, a number of days far too large, and
  // one word too many.
  for (const char* line : {"prequalify", "prequalify AAPL x", "prequalify AAPL 1.5", "prequalify AAPL 99999999999",
                           "prequalify AAPL 1 0 0 A extra"}) {
    auto bad = f.run(line);
    EXPECT_TRUE(bad.result.contains("error")) << line;
  }
}
