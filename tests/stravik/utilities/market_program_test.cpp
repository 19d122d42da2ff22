// End to end: the market-monitoring commands through the built brimo
// program on the simulated broker.
#include "stravik/support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

namespace {

using stravik::testing::brimoProgram;

// Runs one process from start to end, so later lines build on earlier ones, and then looks for
// traces of each command in the log and on disk.
TEST(ProgramMarket, BarsWatchesReportsAndPaperTrades) {
  // Stops here with the path when the program has not been built, before anything tries to start
  // it.
  ASSERT_TRUE(std::filesystem::exists(brimoProgram())) << brimoProgram();
  // Serves as both data and working directory, so the files of the run stay inside it.
  stravik::testing::TempDir data;
  auto run = stravik::testing::runBrimo({.input = "add AAPL\n"
                                                  "barsaver AAPL 30\n"
                                                  "alert AAPL off bar\n"
                                                  "add I:VIX\n"
                                                  "reporter AAPL\n"
                                                  "paper AAPL 100 150\n",
                                         .dataDir = data.path,
                                         .workDir = data.path});
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string& log = run.err;
  EXPECT_NE(log.find("Bar length: 1 day (86400 seconds)"), std::string::npos) << log;
  // The file name carries the bar length in seconds, so the 1 day bar from the line above gives
  // 86400.
  EXPECT_NE(log.find("Saved to: " + (data.path / "bardb" / "AAPL.86400.table.json").string()), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(data.path / "bardb" / "AAPL.86400.table.json"));
  EXPECT_NE(log.find("[AAPL] Created Level Breacher alerting hierarchy:"), std::string::npos);
  EXPECT_NE(log.find("Now enabled=False for LevelBreacher(duration=86400"), std::string::npos) << log;
  EXPECT_NE(log.find("[AAPL] Created recurring reporting task: "), std::string::npos);
  EXPECT_NE(log.find("market direction reporter for AAPL"), std::string::npos);
  // 100 shares at the typed price of 150 make the average cost exactly 150.0. The match ends
  // there, and the rest of the report is left unchecked.
  EXPECT_NE(log.find("[AAPL] Profit Report: {'average_cost': 150.0"), std::string::npos) << log;
}

}  // namespace
