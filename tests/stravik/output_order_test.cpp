// The brimo program's printed text, log lines and --json lines reach one
// shared destination (2>&1 into a pipe) in the order they were made.
#include "support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using stravik::testing::brimoProgram;

// Index of the first line holding `fragment` at or after `from`; -1 when none.
long find(const std::vector<std::string>& lines, const std::string& fragment, std::size_t from = 0) {
  for (std::size_t i = from; i < lines.size(); ++i)
    if (lines[i].find(fragment) != std::string::npos) return static_cast<long>(i);
  return -1;
}

}  // namespace

TEST(ProgramOutput, PrintedTextLogLinesAndJsonKeepTheirOrderInOnePipe) {
  ASSERT_TRUE(std::filesystem::exists(brimoProgram())) << brimoProgram();
  struct Case {
    std::vector<std::string> args, lines;  // the lines given with -c
    std::string input;
    std::vector<std::string> order;
  };
  const std::vector<Case> cases = {
      // printed text, then a log line, then printed text again
      {{}, {}, "math 6*7\nnosuch\nmath 2*3\n", {"6*7 = 42.0", "Command not found: 'nosuch'", "2*3 = 6.0"}},
      // each result line after its command's text and log lines, before the next command's
      {{"--json"}, {}, "math 1+1\nnosuch\nmath 2+2\n",
       {"1+1 = 2.0", "2.0", "Command not found: 'nosuch'", "{\"error\"", "2+2 = 4.0", "4.0"}},
      {{}, {"nosuch", "math 3*3", "nosuch2"}, "",
       {"Command not found: 'nosuch'", "3*3 = 9.0", "Command not found: 'nosuch2'"}},
  };
  for (const auto& c : cases) {
    // stdout and stderr merged, as a terminal would show them
    auto lines =
        stravik::testing::runBrimo({.args = c.args, .lines = c.lines, .input = c.input, .mergeStderr = true}).lines;
    std::size_t at = 0;
    for (const auto& want : c.order) {
      long i = find(lines, want, at);
      ASSERT_GE(i, 0) << "'" << want << "' missing or out of order for " << ::testing::PrintToString(c.args)
                      << ::testing::PrintToString(c.lines) << " / " << c.input;
      at = static_cast<std::size_t>(i) + 1;
    }
  }
}
