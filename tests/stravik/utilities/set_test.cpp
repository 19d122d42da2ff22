// set: console variables through the console state's one write path, and
// straddle reading them on the simulated broker.
#include "stravik/support.h"

#include <gtest/gtest.h>

using corvane::Value;
using stravik::testing::ConsoleFixture;
using Vars = std::map<std::string, std::string>;

// An empty value and an absent one both remove the key, and removing an unknown key changes
// nothing. An empty key is ignored with or without a value, so no variable can have an empty name.
TEST(ConsoleVariables, TheWritePathSetsRemovesAndIgnoresAnEmptyKey) {
  struct Case {
    std::string key;
    std::optional<std::string> value;
    Vars after;  // starting from {"dte": "3"}
  };
  const std::vector<Case> cases = {
      {"roundto", "5", {{"dte", "3"}, {"roundto", "5"}}},
      {"dte", "7.5", {{"dte", "7.5"}}},
      {"dte", "", {}},
      {"dte", std::nullopt, {}},
      {"nosuch", "", {{"dte", "3"}}},
      {"", std::nullopt, {{"dte", "3"}}},
      {"", "5", {{"dte", "3"}}},
      {"DTE", "1", {{"DTE", "1"}, {"dte", "3"}}},  // names keep their case
  };
  for (const auto& c : cases) {
    ConsoleFixture f;
    // The starting value goes in through the same function that is under test.
    f.state().updateGlobalStateVariable("dte", std::string("3"));
    f.state().updateGlobalStateVariable(c.key, c.value);
    EXPECT_EQ(f.state().localvars, c.after) << "'" << c.key << "'";
  }
}

TEST(ConsoleVariables, SetStoresTheTypedTextAndWithoutAValueRemoves) {
  struct Case {
    std::vector<std::string> lines;
    Vars after;
    bool refused = false;  // the last line
  };
  // Values stay text: 5.0 is not shortened to 5. Unquoted words are joined by one blank, while
  // quotes keep the blanks inside them. A quoted empty key is accepted and ignored, but `set`
  // without a key is an error.
  const std::vector<Case> cases = {
      {{"set dte 3"}, {{"dte", "3"}}},
      {{"set roundto 5.0"}, {{"roundto", "5.0"}}},
      {{"set note two  words"}, {{"note", "two words"}}},
      {{"set note \"two  words\""}, {{"note", "two  words"}}},
      {{"set dte 3", "set dte 4"}, {{"dte", "4"}}},
      {{"set dte 3", "set dte"}, {}},
      {{"set dte 3", "set \"\" 5"}, {{"dte", "3"}}},
      {{"set dte 3", "set"}, {{"dte", "3"}}, true},
  };
  for (const auto& c : cases) {
    ConsoleFixture f;
    Value last;
    // Keeps only the last line's result; the earlier lines are setup.
    for (const auto& l : c.lines) last = f.run(l).result;
    EXPECT_EQ(f.state().localvars, c.after) << c.lines.back();
    EXPECT_EQ(last.contains("error"), c.refused) << c.lines.back() << " " << last.dump();
    if (!c.refused) {
      EXPECT_TRUE(last.is_null()) << last.dump();
    }
  }
}

TEST(ConsoleVariables, StraddleUsesRoundtoAndDteThatSetWrote) {
  // 2026-04-16, a Thursday, 11:00 US/Eastern: the front ES month is June.
  const auto thursday = corvane::clock::TimePoint(std::chrono::seconds(1776351600));
  struct Case {
    std::vector<std::string> lines;
    std::string price;  // in "Using ATM price"
    std::string dte;
  };
  // The price is rounded to a multiple of roundto: 5,999 is 857 * 7 and 6,000 is 6 * 1000. Without
  // a dte variable straddle uses 0. The empty price marks the case where roundto was removed
  // again.
  const std::vector<Case> cases = {
      {{"set roundto 7"}, "5,999.00", "(0 DTE)"},
      {{"set roundto 1000", "set dte 7"}, "6,000.00", "(7 DTE)"},
      {{"set roundto 7", "set roundto"}, "", "(0 DTE)"},
  };
  for (const auto& c : cases) {
    // A fixed start time keeps the contract month and the expiry independent of the day the test
    // runs.
    ConsoleFixture f(thursday);
    for (const auto& l : c.lines) f.run(l);
    auto r = f.run("straddle /ES 0");
    ASSERT_TRUE(r.result.is_object() && r.result.contains("added")) << r.result.dump();
    std::string atm;
    // The prefix is 23 characters long, so substr(23) leaves just the price text.
    for (const auto& l : r.logs)
      if (l.rfind("[/ES] Using ATM price: ", 0) == 0) atm = l.substr(23);
    ASSERT_FALSE(atm.empty());
    if (!c.price.empty()) {
      EXPECT_EQ(atm, c.price) << c.lines.back();
    } else {
      // The quoted price itself isn't pinned; it only has to differ from the multiple of 7 that
      // the removed setting would give.
      EXPECT_NE(atm, "5,999.00") << "roundto removed: the price as quoted";
    }
    EXPECT_TRUE(r.logged(c.dte)) << c.lines.back();
  }
}
