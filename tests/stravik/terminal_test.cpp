// The brimo program at a pseudo-terminal: each scenario of terminal/drive.py
// types into the real program and checks what the terminal shows.
#include "support.h"

#include "brimo/cache.h"

#include <gtest/gtest.h>

#include <cstdio>

using stravik::testing::TempDir;

namespace {

// The status stays -1 when popen fails or the shell does not exit normally, so neither can pass
// for success.
struct Drive {
  int status = -1;
  std::string shown;
};

// Runs the script through the shell and waits for it to end. `timeout` stops a hung scenario after
// 150 seconds with a nonzero status, so the test fails instead of blocking, and 2>&1 puts error
// output into `shown` as well. The paths are quoted for the shell but `scenario` is not, so it
// must be one plain word.
Drive drive(const std::string& scenario, const std::filesystem::path& data) {
  const std::string script = std::string(STRAVIK_SOURCE_DIR) + "/tests/stravik/terminal/drive.py";
  const std::string cmd = "timeout 150 /usr/bin/python3 '" + script + "' '" + stravik::testing::brimoProgram().string() +
                          "' " + scenario + " '" + data.string() + "' 2>&1";
  Drive out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    // Reads up to end of file before pclose, which closes the pipe and would leave later output
    // without a reader.
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.shown.append(buf, n);
    int st = pclose(p);
    // pclose gives a wait status, not an exit code; the code can be taken out only after WIFEXITED
    // says there is one.
    out.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  return out;
}

}  // namespace

// As in the other scenarios, the script's exit status is the verdict and its output serves as the
// failure message. Each test has its own folder, so no files carry over.
TEST(Terminal, CtrlCAtThePromptAbandonsTheTypedLine) {
  TempDir data;
  auto r = drive("ctrl-c", data.path);
  EXPECT_EQ(r.status, 0) << r.shown;
}

TEST(Terminal, CtrlCEndsASearchAnArgumentOrAPrefixKeyAndTheNextLineRunsAsTyped) {
  TempDir data;
  auto r = drive("ctrl-c-pending", data.path);
  EXPECT_EQ(r.status, 0) << r.shown;
}

TEST(Terminal, CancelPromptsAndTakesANumberOrQ) {
  TempDir data;
  auto r = drive("cancel", data.path);
  EXPECT_EQ(r.status, 0) << r.shown;
}

TEST(Terminal, ModifyPromptChangesThePickedOneOfTwoEqualOrders) {
  TempDir data;
  auto r = drive("modify", data.path);
  EXPECT_EQ(r.status, 0) << r.shown;
}

TEST(Terminal, BackgroundJobLogsWhileThePromptWaits) {
  TempDir data;
  auto r = drive("background", data.path);
  EXPECT_EQ(r.status, 0) << r.shown;
}

TEST(Terminal, JunkGetsOneEscapedErrorLineAndTheConsoleLives) {
  TempDir data;
  auto r = drive("junk", data.path);
  EXPECT_EQ(r.status, 0) << r.shown;
  // The script has ended by now, so this opens the folder as the scenario left it.
  brimo::Cache cache(data.path);
  EXPECT_NO_THROW(cache.keys()) << "the cache stays readable";
}

TEST(Terminal, LogMessagesKeepTheirLinesAndTextAndEscapeControls) {
  TempDir data;
  auto r = drive("log-lines", data.path);
  EXPECT_EQ(r.status, 0) << r.shown;
}

TEST(Terminal, BackgroundOutputGoesAboveThePromptWhichKeepsTheTypedText) {
  TempDir data;
  auto r = drive("above-prompt", data.path);
  EXPECT_EQ(r.status, 0) << r.shown;
}

TEST(Terminal, SigtermRestoresTheTerminalAndWritesTheHistory) {
  TempDir data;
  auto r = drive("sigterm", data.path);
  EXPECT_EQ(r.status, 0) << r.shown;
}

TEST(Terminal, SigquitEndsAsSigtermDoesAndNamesTheStoppedJob) {
  TempDir data;
  auto r = drive("sigquit", data.path);
  EXPECT_EQ(r.status, 0) << r.shown;
}

TEST(Terminal, WorkerThreadLogLinesGoAboveThePromptWhileTyping) {
  TempDir data;
  auto r = drive("worker-log", data.path);
  EXPECT_EQ(r.status, 0) << r.shown;
}

TEST(Terminal, CtrlDTypedWhileACommandRunsEndsTheConsoleAfterIt) {
  TempDir data;
  auto r = drive("ctrl-d-during-command", data.path);
  EXPECT_EQ(r.status, 0) << r.shown;
}

TEST(Terminal, HistoryFileIsCappedAndKeepsNoLongLine) {
  TempDir data;
  auto r = drive("history-cap", data.path);
  EXPECT_EQ(r.status, 0) << r.shown;
}

TEST(Terminal, CtrlCOnARecalledAndEditedLineLeavesItsHistoryEntryAsItWas) {
  TempDir data;
  auto r = drive("recall-ctrl-c", data.path);
  EXPECT_EQ(r.status, 0) << r.shown;
}

TEST(Terminal, TabCompletesCommandWordsAndHelpTakesAnyCase) {
  TempDir data;
  auto r = drive("tab", data.path);
  EXPECT_EQ(r.status, 0) << r.shown;
}

TEST(Terminal, ResultOfACommandThatShowedNothingIsShown) {
  TempDir data;
  auto r = drive("results", data.path);
  EXPECT_EQ(r.status, 0) << r.shown;
}

TEST(PipedInput, JunkLinesGetOneEscapedErrorLineEachAndTheConsoleLives) {
  using namespace std::string_literals;
  TempDir data;
  // The second line holds bytes that are not valid UTF-8, and the third is 1,048,576 letters long.
  // The s suffix on the fourth keeps its leading zero byte, where a plain literal would end as an
  // empty string.
  std::string input = "math 1+1\n"s + "\xed\xa0\x80 \xc0\xaf \xf8\n" + std::string(1 << 20, 'y') + "\n" +
                      "\x00\x01\x1b[2J\xff\n"s + "buy \"AAPL 1\n" + "math 2+2";  // the last line has no newline
  auto r = stravik::testing::runBrimo({.input = input, .dataDir = data.path});
  EXPECT_EQ(r.status, 1) << "refused lines make the run fail";
  // One result per input line, refused or not, including the last line without a newline.
  ASSERT_EQ(r.results.size(), 6u) << r.err.substr(0, 2000);
  EXPECT_EQ(r.results[0], 2.0);
  // The command word ends at the first space, so only the line's first three bytes are named.
  EXPECT_EQ(r.results[1]["error"], "Command not found: '\\xed\\xa0\\x80'");
  // The text up to and including the quote is 20 characters, so 24 takes in the first four letters
  // of the huge word without depending on where the message cuts it.
  EXPECT_EQ(r.results[2]["error"].get<std::string>().substr(0, 24), "Command not found: 'yyyy");
  EXPECT_EQ(r.results[3]["error"], "Command not found: '\\x00\\x01\\x1b[2J\\xff'");
  EXPECT_EQ(r.results[4]["error"], "Unbalanced double quote in command line");
  EXPECT_EQ(r.results[5], 4.0);
  std::size_t lines = 0;
  // Unsigned, because with a signed char the bytes from 0x80 up would be negative and count as
  // below 0x20.
  for (unsigned char c : r.err) {
    if (c == '\n') ++lines;
    else EXPECT_FALSE(c < 0x20 || c == 0x7f) << "a raw control byte in the log";
  }
  // Lines two to five are refused; the two math lines add nothing to the log.
  EXPECT_EQ(lines, 4u) << "one line per refused line";
  brimo::Cache cache(data.path);
  EXPECT_NO_THROW(cache.keys());
}

TEST(Terminal, TwoConsolesOnOneFolderBothKeepTheirHistory) {
  TempDir data;
  auto r = drive("two-histories", data.path);
  EXPECT_EQ(r.status, 0) << r.shown;
}

TEST(Terminal, HistoryPastAFileSizeLimitGetsOneWarningAndTheOldFileStays) {
  TempDir data;
  auto r = drive("history-size-limit", data.path);
  EXPECT_EQ(r.status, 0) << r.shown;
}

TEST(Terminal, HistorySettingWarnsOfABadValueAndZeroKeepsNone) {
  TempDir data;
  auto r = drive("history-setting", data.path);
  EXPECT_EQ(r.status, 0) << r.shown;
}
