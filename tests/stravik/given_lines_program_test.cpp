// End to end: -c lines load only the command modules their words name,
// piped lines load every module. Whatever a script does, both ways must
// read the same: the restored snapshot, the output, the refusals, the
// listings that need the whole command set, the exit status.
#include "support.h"

#include <gtest/gtest.h>

#include <cctype>

using stravik::testing::BrimoCall;
using stravik::testing::runBrimo;
using stravik::testing::TempDir;

namespace {

// A log line's stamp, "YYYY-MM-DD HH:MM:SS.mmm | ".
bool stamped(const std::string& line) {
  static const std::string shape = "dddd-dd-dd dd:dd:dd.ddd | ";
  if (line.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i)
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i]) return false;
  return true;
}

// One run's whole terminal text with the parts that differ from run to run
// taken out: log stamps, and prices (the simulated market ticks once a
// second, so a slow run may see one tick more): every run of digits with a
// decimal point reads "N".
std::string comparable(const std::vector<std::string>& lines) {
  const auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  std::string text;
  for (const auto& whole : lines) {
    const std::string line = stamped(whole) ? whole.substr(26) : whole;
    for (std::size_t i = 0; i < line.size();) {
      std::size_t j = i;
      while (j < line.size() && digit(line[j])) ++j;
      if (j > i && j + 1 < line.size() && line[j] == '.' && digit(line[j + 1])) {
        for (++j; j < line.size() && digit(line[j]);) ++j;
        text += 'N';
        i = j;
      } else if (j > i) {
        text.append(line, i, j - i);
        i = j;
      } else {
        text += line[i++];
      }
    }
    text += '\n';
  }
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
