// End to end: command lines piped into the built brimo program.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <sys/wait.h>

namespace {

std::filesystem::path program() {
  const char* env = std::getenv("STRAVIK_BINARY_DIR");
  std::filesystem::path dir = env && *env ? env : STRAVIK_BINARY_DIR;
  return dir / "stravik" / "brimo";
}

struct Output {
  std::vector<std::string> lines;
  int status = -1;
};

// Runs brimo with `args`, feeding `input` on stdin; stdout lines back.
Output runProgram(const std::string& args, const std::string& input, const std::filesystem::path& data) {
  std::random_device rd;
  auto in = std::filesystem::temp_directory_path() / ("brimo-in-" + std::to_string(rd()));
  std::ofstream(in, std::ios::binary) << input;
  std::string cmd = "STRAVIK_DATA_DIR='" + data.string() + "' timeout 60 '" + program().string() + "' " + args + " < '" +
                    in.string() + "' 2>/dev/null";
  Output out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  std::string all;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) all.append(buf, n);
  out.status = pclose(p);
  std::filesystem::remove(in);
  std::istringstream s(all);
  for (std::string line; std::getline(s, line);) out.lines.push_back(line);
  return out;
}

struct DataDir {
  std::filesystem::path path;
  DataDir() {
    std::random_device rd;
    path = std::filesystem::temp_directory_path() / ("brimo-e2e-" + std::to_string(rd()));
  }
  ~DataDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

std::vector<nlohmann::ordered_json> jsonLines(const Output& o) {
  std::vector<nlohmann::ordered_json> out;
  for (const auto& l : o.lines) {
    auto v = nlohmann::ordered_json::parse(l, nullptr, false);
    if (!v.is_discarded() && (v.is_object() || v.is_array() || v.is_number() || v.is_boolean() || v.is_null()))
      out.push_back(v);
  }
  return out;
}

}  // namespace

TEST(Program, PipedLinesRunInOrderAndBadLinesDoNotStopIt) {
  ASSERT_TRUE(std::filesystem::exists(program())) << program();
  DataDir data;
  std::string input =
      "math 6*7\n"
      "nosuch thing\n"
      "buy AAPL 0\n"
      "buy \"AAPL 1\n"
      "\x01\xff\xfe garbage \x7f\n"
      "\n"
      "buy AAPL 5 MKT\n"
      "expand SPY,QQQ\n";
  auto out = runProgram("--json", input, data.path);
  EXPECT_EQ(WEXITSTATUS(out.status), 0);
  auto js = jsonLines(out);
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
  DataDir data;
  auto out = runProgram("-c 'math 1+1' -c 'calendar 2' --json", "math 100\n", data.path);
  EXPECT_EQ(WEXITSTATUS(out.status), 0);
  auto js = jsonLines(out);
  ASSERT_EQ(js.size(), 2u) << "stdin is not read when -c is given";
  EXPECT_EQ(js[0], 2.0);
  EXPECT_EQ(js[1].size(), 2u);
}
