// End to end: command lines piped into the built brimo program.
#include "support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

using stravik::testing::brimoProgram;
using stravik::testing::TempDir;
using stravik::testing::runBrimo;

TEST(Program, PipedLinesRunInOrderAndBadLinesDoNotStopIt) {
  ASSERT_TRUE(std::filesystem::exists(brimoProgram())) << brimoProgram();
  TempDir data;
  std::string input =
      "math 6*7\n"
      "nosuch thing\n"
      "buy AAPL 0\n"
      "buy \"AAPL 1\n"
      "\x01\xff\xfe garbage \x7f\n"
      "\n"
      "buy AAPL 5 MKT\n"
      "expand SPY,QQQ\n";
  auto out = runBrimo({.input = input, .dataDir = data.path});
  EXPECT_EQ(out.status, 0);
  const auto& js = out.results;
  ASSERT_EQ(js.size(), 8u) << "one JSON line per line, the blank one included";
  EXPECT_EQ(js[0], 42.0);
  EXPECT_EQ(js[1]["error"], "Command not found: 'nosuch'");
  EXPECT_EQ(js[2]["error"], "[buy] Quantity must be a non-zero number");
  EXPECT_EQ(js[3]["error"], "Unbalanced double quote in command line");
  EXPECT_TRUE(js[4].contains("error"));
  EXPECT_TRUE(js[5].is_null());
  EXPECT_EQ(js[6]["symbol"], "AAPL");
  EXPECT_EQ(js[6]["action"], "BUY");
  EXPECT_EQ(js[7], nlohmann::ordered_json({"SPY", "QQQ"}));
  // the printed output comes before the result line
  ASSERT_GE(out.lines.size(), 3u);
  EXPECT_EQ(out.lines[0], "6*7 = 42.0");
  EXPECT_TRUE(std::filesystem::exists(data.path / "cache.sqlite3"));
}

TEST(Program, DashCLinesRunAndExit) {
  TempDir data;
  auto out = runBrimo({.lines = {"math 1+1", "calendar 2"}, .input = "math 100\n", .dataDir = data.path});
  EXPECT_EQ(out.status, 0);
  const auto& js = out.results;
  ASSERT_EQ(js.size(), 2u) << "stdin is not read when -c is given";
  EXPECT_EQ(js[0], 2.0);
  EXPECT_EQ(js[1].size(), 2u);
}
