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

// What a script is told: 0 when every line succeeded, 1 when any line
// failed (its result was an error record, the router refused it, or it
// logged at ERROR level while it ran); `exit` and `quit` end the run there,
// in -c and piped runs alike, and SIGINT ends it by the signal with nothing
// after the interrupted line run.
TEST(Program, ExitStatusOfScriptedRuns) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;  // -c lines; none: `input` is piped
    std::string input;
    int status;
    std::size_t results;  // the result lines printed (lines that ran)
    std::string signalWhen;  // SIGINT once the output or the log shows this ("": none)
  };
  const Case cases[] = {
      {"all ok, -c", {"math 1+1", "calendar 2", ""}, "", 0, 3, ""},
      {"all ok, piped", {}, "math 1+1\ncalendar 2\n\n", 0, 3, ""},
      {"an error record, -c", {"math 1+1", "math 1/0", "math 2+2"}, "", 1, 3, ""},
      {"an error record, piped", {}, "math 1/0\nmath 2+2\n", 1, 2, ""},
      {"unknown word", {"nosuch"}, "", 1, 1, ""},
      {"refused arguments", {}, "buy AAPL 0\n", 1, 1, ""},
      {"unbalanced quote", {"buy \"AAPL 1"}, "", 1, 1, ""},
      {"exit mid-script, -c", {"math 1+1", "exit", "nosuch"}, "", 0, 1, ""},
      {"quit mid-script, piped", {}, "math 1+1\nquit\nnosuch\nmath 3+3\n", 0, 1, ""},
      {"EXIT in any case, after an error", {}, "nosuch\n  EXIT  \nmath 1+1\n", 1, 1, ""},
      // a CRLF script stops at its exit: the 1,000-share order is never placed
      {"CRLF exit, piped", {}, "buy AAPL 10 LMT 1\r\nexit\r\nbuy AAPL 1000 MKT\r\n", 0, 1, ""},
      {"CRLF quit, -c", {"math 1+1\r", "QUIT\r", "buy AAPL 1000 MKT\r"}, "", 0, 1, ""},
      {"exit with a word after it is no exit", {"exit now", "math 1+1"}, "", 1, 2, ""},
      // Ctrl-C cancels the running line and ends the run: the buy never runs
      {"SIGINT mid-run, -c", {"depth AAPL 20", "buy AAPL 100 MKT"}, "", 130, 1, "sum"},
      {"SIGINT mid-run, piped", {}, "depth AAPL 20\nbuy AAPL 100 MKT\n", 130, 1, "sum"},
      // lines whose only sign of failure is their ERROR line
      {"cancel 999", {"cancel 999"}, "", 1, 1, ""},
      {"cron-add in the past", {"cron-add j3 \"2020-01-01 10:00\" rid"}, "", 1, 1, ""},
      {"cron-cancel nojob", {"cron-cancel nojob"}, "", 1, 1, ""},
      {"wlrestore nosuch", {"wlrestore nosuch"}, "", 1, 1, ""},
      {"alert NOSUCH show", {"alert NOSUCH show"}, "", 1, 1, ""},
      {"evict NOSUCH", {"evict NOSUCH"}, "", 1, 1, ""},
      {"info NOSUCH", {"info NOSUCH"}, "", 1, 1, ""},
      {"add NOSUCH", {"add AAPL", "add NOSUCH"}, "", 1, 2, ""},
      {"a prompt nobody can answer", {"buy AAPL 1 LMT 1", "cancel"}, "", 1, 2, ""},
  };
  for (const auto& c : cases) {
    TempDir data;
    auto out = runBrimo({.lines = c.lines, .input = c.input, .dataDir = data.path, .signalWhen = c.signalWhen});
    EXPECT_EQ(out.status, c.status) << c.what << "\n" << out.err;
    EXPECT_EQ(out.results.size(), c.results) << c.what << "\n" << out.err;
    // the one result line is the interrupted line's: the buy after it never ran
    if (!c.signalWhen.empty()) {
      EXPECT_TRUE(out.signalled) << c.what;
    }
  }
}
