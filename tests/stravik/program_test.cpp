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

// What a script is told: 0 when every line did what it asked, 1 when any
// line did not (the router refused it, its result was an error record,
// false or a non-empty "failed" list, or it logged at ERROR level while it
// ran), and a line that logs what it did instead still succeeds; `exit` and
// `quit` end the run there, in -c and piped runs alike, with the status a
// number after them gives (2 for any other words), and SIGINT ends it by the
// signal with nothing after the interrupted line run.
TEST(Program, ExitStatusOfScriptedRuns) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;  // -c lines; none: `input` is piped
    std::string input;
    int status;
    std::size_t results;  // the result lines printed (lines that ran)
    std::string signalWhen;  // SIGINT once the output or the log shows this ("": none)
    std::string logged = "";  // a text the log shows ("": nothing asked)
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
      // a word after exit still ends the run: nothing after it runs
      {"exit with a word that is no status", {"exit now", "math 1+1"}, "", 2, 0, "",
       "[exit] The status must be one whole number from 0 to 255, not: 'now'"},
      {"exit 3, piped", {}, "exit 3\nbuy AAPL 1000 MKT\n", 3, 0, ""},
      {"quit 0 after a failing line", {"nosuch", "quit 0", "buy AAPL 1000 MKT"}, "", 0, 1, ""},
      {"EXIT 255, CRLF", {}, "math 1+1\r\nEXIT 255\r\nbuy AAPL 1000 MKT\r\n", 255, 1, ""},
      {"exit abc, piped", {}, "exit abc\nbuy AAPL 1000 MKT\n", 2, 0, "", "not: 'abc'"},
      {"exit 256", {"exit 256", "buy AAPL 1000 MKT"}, "", 2, 0, "", "not: '256'"},
      {"exit -1", {"exit -1", "buy AAPL 1000 MKT"}, "", 2, 0, "", "not: '-1'"},
      {"exit 1 2", {"exit 1 2", "buy AAPL 1000 MKT"}, "", 2, 0, "", "not: '1' '2'"},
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
      // lines that did what was asked and said what they did on the way
      {"wladd creates the group", {"wladd tech AAPL"}, "", 0, 1, "", "[tech] No quote group found. Creating"},
      {"wlremove without the group uses the live list", {"add AAPL MSFT", "wlremove nogroup AAPL"}, "", 0, 2, "",
       "[nogroup] No quote group found so using live quote list"},
      {"alias clear-quotes", {"alias clear-quotes"}, "", 0, 1, ""},
      {"chain of an option symbol", {"add AAPL", "chain AAPL270115C00200000"}, "", 0, 2, "",
       "Unknown contract type requested for chain?"},
      // lines whose result says it was not done
      {"jobcancel 99", {"jobcancel 99"}, "", 1, 1, ""},
      {"paletteload 99", {"paletteload 99"}, "", 1, 1, ""},
      {"wlloadsnap 99", {"wlloadsnap 99"}, "", 1, 1, ""},
      {"details NOSUCH", {"details NOSUCH"}, "", 1, 1, ""},
      {"qualify NOSUCH", {"qualify NOSUCH"}, "", 1, 1, ""},
      {"wladd of a word that does not qualify", {"wladd g1 NOSUCH"}, "", 1, 1, ""},
      {"wlsave of a word that does not qualify", {"wlsave g1 IBM"}, "", 1, 1, ""},
      {"wlsave with one of two words qualifying", {"wlsave g1 AAPL NOSUCH"}, "", 1, 1, ""},
  };
  for (const auto& c : cases) {
    TempDir data;
    auto out = runBrimo({.lines = c.lines, .input = c.input, .dataDir = data.path, .signalWhen = c.signalWhen});
    EXPECT_EQ(out.status, c.status) << c.what << "\n" << out.err;
    EXPECT_EQ(out.results.size(), c.results) << c.what << "\n" << out.err;
    if (!c.logged.empty()) {
      EXPECT_NE(out.err.find(c.logged), std::string::npos) << c.what << "\n" << out.err;
    }
    // the one result line is the interrupted line's: the buy after it never ran
    if (!c.signalWhen.empty()) {
      EXPECT_TRUE(out.signalled) << c.what;
    }
  }
}
