// qualify: the typed symbols, sorted, qualified in one request; an element
// per symbol, empty where nothing resolves.
#include "stravik/support.h"

#include <gtest/gtest.h>

using corvane::Value;
using stravik::testing::ConsoleFixture;
using stravik::testing::Ran;

TEST(Qualify, SortedSymbolsOneElementEachEmptyWhereUnresolved) {
  struct Case {
    std::string words;
    std::vector<std::string> names;    // what the first line shows, sorted
    std::vector<std::string> symbols;  // the result's contracts ("" for an empty element)
  };
  const std::vector<Case> cases = {
      {"MSFT AAPL", {"AAPL", "MSFT"}, {"AAPL", "MSFT"}},                  // sorted before the request
      {"AAPL MSFT AAPL", {"AAPL", "AAPL", "MSFT"}, {"AAPL", "AAPL", "MSFT"}},  // a repeat stays
      {"ZZZZ AAPL", {"AAPL", "ZZZZ"}, {"AAPL", ""}},                      // unknown: an empty element
      {"NaN", {"NaN"}, {""}},
      {"NVDA,AAPL", {"AAPL", "NVDA"}, {"AAPL", "NVDA"}},                  // commas separate too
      {"", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("qualify " + c.words);
    ConsoleFixture f;
    Ran r = f.run("qualify " + c.words);
    ASSERT_TRUE(r.result.is_array()) << r.result.dump();
    ASSERT_EQ(r.result.size(), c.symbols.size()) << r.result.dump();
    for (std::size_t i = 0; i < c.symbols.size(); ++i) {
      if (c.symbols[i].empty()) {
        EXPECT_TRUE(r.result[i].is_null()) << i;
        continue;
      }
      brimo::Contract got = brimo::contractFromValue(r.result[i]);
      EXPECT_EQ(got.symbol, c.symbols[i]) << i;
      EXPECT_NE(got.conId, 0) << i << ": qualified";
      EXPECT_EQ(f.state().conIdCache.count(got.conId), 1u) << i << ": kept for later use";
    }
    ASSERT_EQ(r.logs.size(), 3u);
    EXPECT_EQ(r.logs[0], "Qualifying for names: " + corvane::py::repr(Value(c.names)));
    EXPECT_EQ(r.logs[1].rfind("Qualifying: [", 0), 0u) << r.logs[1];
    EXPECT_EQ(r.logs[2], "Result: " + corvane::py::repr(r.result));
    EXPECT_TRUE(f.state().quoteState.empty()) << "no quote is added";
  }
}
