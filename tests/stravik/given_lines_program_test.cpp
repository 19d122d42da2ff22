// End to end: -c lines load only the command modules their words name,
// piped lines load every module. Whatever a script does, both ways must
// read the same: the restored snapshot, the output, the refusals, the
// listings that need the whole command set, the exit status.
#include "support.h"

#include <gtest/gtest.h>

#include <regex>

using stravik::testing::BrimoCall;
using stravik::testing::runBrimo;
using stravik::testing::TempDir;

namespace {

// One run's whole terminal text with the parts that differ from run to run
// taken out: log stamps, and prices (the simulated market ticks once a
// second, so a slow run may see one tick more).
std::string comparable(const std::vector<std::string>& lines) {
  static const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \| )");
  static const std::regex price(R"(\d+\.\d+(e[-+]?\d+)?)");
  std::string text;
  for (const auto& line : lines) text += std::regex_replace(std::regex_replace(line, stamp, ""), price, "N") + "\n";
  return text;
}

// A data directory holding the snapshot of three quotes.
void seed(const std::filesystem::path& dir) {
  auto out = runBrimo({.args = {}, .lines = {"add AAPL MSFT /ES"}, .dataDir = dir});
  ASSERT_EQ(out.status, 0);
}

}  // namespace

TEST(GivenLines, ReadExactlyAsTheSameLinesPiped) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {{}, {"quote"}},
      {{"--json"}, {"quote"}},
      // case-blind, an alias, two modules one after the other
      {{}, {"QUOTE", "q AAPL", "calc 1+2"}},
      {{}, {"details /ES"}},
      // listings of the whole set, after one module was loaded alone
      {{}, {"quote", "help"}},
      {{"--json"}, {"quote", "meta files"}},
      {{}, {"help quote"}},
      {{}, {"help nosuch"}},
      // refused and unknown words
      {{}, {"buy AAPL 0", "nosuch thing", "buy \"AAPL 1"}},
      // a command running others by their words
      {{"--json"}, {"alias evict"}},
      // a module loaded on request stays ahead of the table's
      {{"--load", "financial", "--json"}, {"quote", "meta files"}},
      {{"--load", "financial"}, {"help"}},
  };
  for (const auto& k : cases) {
    std::string script;
    for (const auto& l : k.lines) script += (script.empty() ? "" : " | ") + l;
    SCOPED_TRACE(script);
    TempDir given, piped;
    seed(given.path);
    seed(piped.path);
    auto a = runBrimo({.args = k.args, .lines = k.lines, .dataDir = given.path, .mergeStderr = true});
    std::string input;
    for (const auto& l : k.lines) input += l + "\n";
    auto b = runBrimo({.args = k.args, .input = input, .dataDir = piped.path, .mergeStderr = true});
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(comparable(a.lines), comparable(b.lines));
    EXPECT_NE(comparable(a.lines).find("Restored 3 quotes from snapshot"), std::string::npos) << comparable(a.lines);
  }
}
