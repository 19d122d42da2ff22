// The balance command: the account summary, whole or by key prefix.
#include "tests/stravik/support.h"

#include <gtest/gtest.h>

using corvane::Value;
using stravik::testing::ConsoleFixture;

namespace {

// The keys the logged text names, in the order it names them.
std::vector<std::string> keysShown(const std::string& text, const Value& summary) {
  std::vector<std::pair<size_t, std::string>> at;
  for (auto it = summary.begin(); it != summary.end(); ++it) {
    // The quotes are part of the search, so BuyingPower is not found inside 'BuyingPower4'.
    auto p = text.find("'" + it.key() + "'");
    if (p != std::string::npos) at.emplace_back(p, it.key());
  }
  // Pairs sort by position first, which turns the summary's order into the order of the text.
  std::sort(at.begin(), at.end());
  std::vector<std::string> out;
  for (auto& [p, k] : at) out.push_back(k);
  return out;
}

}  // namespace

TEST(Balance, WordsSelectKeysByPrefixInAnyCaseInSummaryOrder) {
  ConsoleFixture f;
  // The unfiltered summary is the baseline for every case below.
  Value whole = f.runRaw("balance");
  ASSERT_TRUE(whole.is_object());
  ASSERT_TRUE(whole.contains("AvailableFunds"));
  ASSERT_TRUE(whole.contains("BuyingPower"));
  struct Case { const char* line; std::vector<std::string> keys; };
  // The order of the words does not matter: BuyingPower AvailableFunds still shows AvailableFunds
  // first. One word may select several keys, as BuyingPower does with its numbered relatives.
  const Case cases[] = {
      {"balance avail", {"AvailableFunds"}},
      {"balance AVAILABLEFUNDS", {"AvailableFunds"}},
      {"balance AvailableFunds", {"AvailableFunds"}},
      {"balance funds", {}},                    // a prefix, not any part of the key
      {"balance AvailableFundsX", {}},          // longer than the key
      {"balance BuyingPower AvailableFunds",
       {"AvailableFunds", "BuyingPower", "BuyingPower4", "BuyingPower3", "BuyingPower2"}},
      {"balance Avail AvailableFunds", {"AvailableFunds"}},
      {"balance net TOTAL", {"NetLiquidation", "TotalCashValue"}},
  };
  for (const auto& c : cases) {
    auto r = f.run(c.line);
    ASSERT_EQ(r.logs.size(), 1u) << c.line;
    EXPECT_EQ(keysShown(r.logs[0], whole), c.keys) << c.line << ": " << r.logs[0];
    // When no key matches, an empty {} is logged, not the whole summary.
    if (c.keys.empty()) {
      EXPECT_NE(r.logs[0].find("{}"), std::string::npos) << c.line;
    }
    // Two words may match the same key, as Avail and AvailableFunds do. keysShown() sees only the
    // first place of a key, so a repeat needs this second search.
    if (c.keys.size() == 1) {
      auto at = r.logs[0].find("'" + c.keys[0] + "'");
      EXPECT_EQ(r.logs[0].find("'" + c.keys[0] + "'", at + 1), std::string::npos) << c.line << ": shown once";
    }
    // The words filter only the logged text. Comparing dumps also covers the order of the keys.
    EXPECT_EQ(r.result.dump(), whole.dump()) << c.line << ": the result is the whole summary";
  }
  auto all = f.run("balance");
  ASSERT_EQ(all.logs.size(), 1u);
  EXPECT_EQ(keysShown(all.logs[0], whole).size(), whole.size());
}

TEST(Balance, NonAsciiWordsCompareWithoutCase) {
  ConsoleFixture f;
  Value whole = f.runRaw("balance");
  // Ä is not taken for a plain A; otherwise this word would select AvailableFunds.
  auto r = f.run("balance ÄVAIL");
  ASSERT_EQ(r.logs.size(), 1u);
  EXPECT_NE(r.logs[0].find("{}"), std::string::npos) << "no key begins with it";
  EXPECT_EQ(r.result.dump(), whole.dump());
}
