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
  EXPECT_EQ(out.status, 1) << "some lines failed";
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

// What a script is told: 0 when every line succeeded, 1 when any line's
// result was an error record or the router refused a line; `exit` and
// `quit` end the run there, in -c and piped runs alike.
TEST(Program, ExitStatusOfScriptedRuns) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;  // -c lines; none: `input` is piped
    std::string input;
    int status;
    std::size_t results;  // the result lines printed (lines that ran)
  };
  const Case cases[] = {
      {"all ok, -c", {"math 1+1", "calendar 2", ""}, "", 0, 3},
      {"all ok, piped", {}, "math 1+1\ncalendar 2\n\n", 0, 3},
      {"an error record, -c", {"math 1+1", "math 1/0", "math 2+2"}, "", 1, 3},
      {"an error record, piped", {}, "math 1/0\nmath 2+2\n", 1, 2},
      {"unknown word", {"nosuch"}, "", 1, 1},
      {"refused arguments", {}, "buy AAPL 0\n", 1, 1},
      {"unbalanced quote", {"buy \"AAPL 1"}, "", 1, 1},
      {"exit mid-script, -c", {"math 1+1", "exit", "nosuch"}, "", 0, 1},
      {"quit mid-script, piped", {}, "math 1+1\nquit\nnosuch\nmath 3+3\n", 0, 1},
      {"EXIT in any case, after an error", {}, "nosuch\n  EXIT  \nmath 1+1\n", 1, 1},
  };
  for (const auto& c : cases) {
    TempDir data;
    auto out = runBrimo({.lines = c.lines, .input = c.input, .dataDir = data.path});
    EXPECT_EQ(out.status, c.status) << c.what;
    EXPECT_EQ(out.results.size(), c.results) << c.what;
  }
}
