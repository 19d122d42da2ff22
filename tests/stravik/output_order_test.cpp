// The brimo program's printed text, log lines and --json lines reach one
// shared destination (2>&1 into a pipe) in the order they were made.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::filesystem::path brimoProgram() {
  const char* env = std::getenv("STRAVIK_BINARY_DIR");
  std::filesystem::path dir = env && *env ? env : STRAVIK_BINARY_DIR;
  return dir / "stravik" / "brimo";
}

// stdout and stderr of one run, merged as a terminal would show them.
std::vector<std::string> mergedLines(const std::string& args, const std::string& input) {
  std::random_device rd;
  auto tag = std::to_string(rd()) + std::to_string(rd());
  auto dir = std::filesystem::temp_directory_path() / ("brimo-order-" + tag);
  auto in = std::filesystem::temp_directory_path() / ("brimo-order-in-" + tag);
  std::ofstream(in, std::ios::binary) << input;
  std::string cmd = "STRAVIK_DATA_DIR='" + dir.string() + "' timeout 60 '" + brimoProgram().string() + "' " + args +
                    " < '" + in.string() + "' 2>&1";
  std::string all;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) all.append(buf, n);
    pclose(p);
  }
  std::error_code ec;
  std::filesystem::remove(in, ec);
  std::filesystem::remove_all(dir, ec);
  std::vector<std::string> lines;
  std::istringstream s(all);
  for (std::string line; std::getline(s, line);) lines.push_back(line);
  return lines;
}

// Index of the first line holding `fragment` at or after `from`; -1 when none.
long find(const std::vector<std::string>& lines, const std::string& fragment, std::size_t from = 0) {
  for (std::size_t i = from; i < lines.size(); ++i)
    if (lines[i].find(fragment) != std::string::npos) return static_cast<long>(i);
  return -1;
}

}  // namespace

TEST(ProgramOutput, PrintedTextLogLinesAndJsonKeepTheirOrderInOnePipe) {
  ASSERT_TRUE(std::filesystem::exists(brimoProgram())) << brimoProgram();
  struct Case { std::string args; std::string input; std::vector<std::string> order; };
  const std::vector<Case> cases = {
      // printed text, then a log line, then printed text again
      {"", "math 6*7\nnosuch\nmath 2*3\n", {"6*7 = 42.0", "Command not found: 'nosuch'", "2*3 = 6.0"}},
      // each result line after its command's text and log lines, before the next command's
      {"--json", "math 1+1\nnosuch\nmath 2+2\n",
       {"1+1 = 2.0", "2.0", "Command not found: 'nosuch'", "{\"error\"", "2+2 = 4.0", "4.0"}},
      {"-c 'nosuch' -c 'math 3*3' -c 'nosuch2'", "",
       {"Command not found: 'nosuch'", "3*3 = 9.0", "Command not found: 'nosuch2'"}},
  };
  for (const auto& c : cases) {
    auto lines = mergedLines(c.args, c.input);
    std::size_t at = 0;
    for (const auto& want : c.order) {
      long i = find(lines, want, at);
      ASSERT_GE(i, 0) << "'" << want << "' missing or out of order for " << c.args << " / " << c.input;
      at = static_cast<std::size_t>(i) + 1;
    }
  }
}
