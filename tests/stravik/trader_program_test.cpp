// End to end through the built brimo program on the simulated broker: what a
// trader types for futures, a spread kept over a restart, the executions
// counts and a console variable used by straddle.
#include "corvane/core/markettime.h"
#include "stravik/support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

namespace {

using stravik::testing::runBrimo;

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// An AAPL expiration the simulated chain lists whatever day the test runs:
// the Friday of next week (YYMMDD).
std::string aaplExpiration() {
  // From 16:00 Eastern on, counting starts at the next day. A Wednesday morning gives the Friday
  // nine days on and a Friday morning the one seven days on, but a Friday at 16:00 counts as
  // Saturday and gives the one fourteen days on.
  auto now = corvane::mtime::nowEastern();
  auto day = now.date();
  if (now.hour() >= 16) day = corvane::mtime::addDays(day, 1);
  day = corvane::mtime::addDays(day, 7);
  while (date::weekday(date::sys_days(day)) != date::Friday) day = corvane::mtime::addDays(day, 1);
  return corvane::mtime::compactDate(day).substr(2);
}

}  // namespace

TEST(TraderProgram, AFutureKeyReadsBackAndFastPricesItsOptions) {
  // The front month changes with the day of the run, so a first run finds the key that the second
  // one types back.
  auto first = runBrimo({"add /ES"});
  ASSERT_EQ(first.results.size(), 1u) << first.err;
  const std::string key = first.results[0]["added"].at(0).get<std::string>();
  ASSERT_EQ(key.rfind("/ES", 0), 0u);
  // "/ES" plus a month letter and one year digit makes five characters.
  ASSERT_EQ(key.size(), 5u) << "the front month's local symbol: " << key;

  auto run = runBrimo({"info " + key, "add " + key, "fast /ES c 50000 0 0 0 0 preview"});
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(run.results.size(), 3u) << joined(run.lines) << run.err;
  ASSERT_TRUE(run.results[0].is_array()) << run.results[0].dump();
  EXPECT_EQ(run.results[0].at(0)["key"], key);
  EXPECT_EQ(run.results[0].at(0)["localSymbol"], key.substr(1));
  EXPECT_EQ(run.results[1]["added"], nlohmann::ordered_json::array({key}));
  // fast returns null here, so what it did is checked through the log.
  EXPECT_EQ(run.results[2], nullptr);
  EXPECT_EQ(run.err.find("Symbol not found"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("No live quote"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("[/ES :: C] Buying plan for "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(" plan /ES"), std::string::npos) << "the plan is on /ES options";
  EXPECT_NE(run.err.find("[PREVIEW] [/ES :: C] Ordering $50,000.00"), std::string::npos) << run.err;
}

TEST(TraderProgram, ASpreadComesBackPricedUnderItsLegsAfterARestart) {
  stravik::testing::TempDir dir;
  const std::string exp = aaplExpiration();
  // The last eight digits of a leg are the strike times 1000: 00230000 is 230. The spread holds
  // spaces, so it is typed in double quotes to stay one argument.
  const std::string spread = "BUY 1 AAPL" + exp + "C00230000 SELL 1 AAPL" + exp + "C00235000";
  auto first = runBrimo({"add \"" + spread + "\""}, {}, dir.path);
  ASSERT_EQ(first.results.size(), 1u) << first.err;
  ASSERT_EQ(first.results[0]["added"], nlohmann::ordered_json::array({spread})) << first.results[0].dump();

  // This run adds nothing itself, so the row it shows can come only from the folder shared with
  // the first run.
  auto second = runBrimo({"quote"}, {}, dir.path);
  ASSERT_EQ(second.results.size(), 1u) << second.err;
  const auto& rows = second.results[0];
  ASSERT_TRUE(rows.is_array()) << rows.dump();
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0]["key"], spread) << "the legs' names, not their ids";
  EXPECT_TRUE(rows[0]["bid"].is_number()) << rows.dump();
  EXPECT_TRUE(rows[0]["ask"].is_number()) << rows.dump();
  EXPECT_NE(second.err.find("Restored 1 quotes from snapshot"), std::string::npos) << second.err;
}

TEST(TraderProgram, OpeningAndClosingFillsAreCountedApart) {
  // Each buy opens a position and each evict closes it, so two rounds should give two opening and
  // two closing orders.
  auto run = runBrimo({"buy AAPL 100 MKT", "evict AAPL", "buy AAPL 50 MKT", "evict AAPL", "executions"});
  EXPECT_EQ(run.status, 0);
  // Both summary tables: the "sum" row of the half-hour table and the day's
  // row of the trading-day table, whose last columns before the profit are
  // the opening and closing order counts.
  std::vector<std::vector<std::string>> counted;
  for (std::size_t i = 0; i < run.lines.size(); ++i) {
    const std::string& title = run.lines[i];
    bool halfHour = title.rfind("Profit by Half Hour", 0) == 0, byDay = title == "Profit by Trading Day";
    if (!halfHour && !byDay) continue;
    // Starts at the third line after the title, passing over the two in between.
    for (std::size_t j = i + 3; j < run.lines.size(); ++j) {
      // Splitting on whitespace makes blank cells vanish, so the counts are taken from the row's
      // end and not by column number.
      std::istringstream in(run.lines[j]);
      std::vector<std::string> cells;
      for (std::string w; in >> w;) cells.push_back(w);
      if (halfHour && !cells.empty() && cells[0] == "sum") {
        counted.push_back({cells.end() - 2, cells.end()});
        break;
      }
      if (byDay) {
        ASSERT_GE(cells.size(), 8u) << run.lines[j];
        // The last cell is the profit, so the two before it are taken: cells 5 and 6, from zero,
        // in a row of eight.
        counted.push_back({cells.end() - 3, cells.end() - 1});
        break;
      }
    }
  }
  // Without this check, tables that were not found would leave the loop below nothing to compare,
  // and it would pass.
  ASSERT_EQ(counted.size(), 2u) << joined(run.lines);
  for (const auto& c : counted) EXPECT_EQ(c, (std::vector<std::string>{"2", "2"})) << joined(run.lines);
}

TEST(TraderProgram, SetRoundtoIsUsedByStraddle) {
  // The control run: its log must lack the 5,999.00 price, which shows that the price below comes
  // from the setting.
  auto plain = runBrimo({"straddle /ES 0"});
  auto rounded = runBrimo({"set roundto 7", "straddle /ES 0"});
  ASSERT_EQ(rounded.results.size(), 2u) << rounded.err;
  EXPECT_EQ(rounded.results[0], nullptr);
  EXPECT_TRUE(rounded.results[1].contains("added")) << rounded.results[1].dump();
  // 5,999 is 7 times 857, a multiple of the value set.
  EXPECT_NE(rounded.err.find("[/ES] Using ATM price: 5,999.00"), std::string::npos) << rounded.err;
  EXPECT_EQ(plain.err.find("[/ES] Using ATM price: 5,999.00"), std::string::npos) << plain.err;
}
