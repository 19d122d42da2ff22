// End to end: live quotes through the built brimo program on the simulated
// broker, across a restart of the program.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <sys/wait.h>

namespace {

using Json = nlohmann::ordered_json;

std::filesystem::path program() {
  const char* env = std::getenv("STRAVIK_BINARY_DIR");
  std::filesystem::path dir = env && *env ? env : STRAVIK_BINARY_DIR;
  return dir / "stravik" / "brimo";
}

// Runs brimo --json over `input` with its data in `data`; the JSON lines back.
std::vector<Json> runProgram(const std::string& input, const std::filesystem::path& data, int& status) {
  std::random_device rd;
  auto in = std::filesystem::temp_directory_path() / ("brimo-quotes-in-" + std::to_string(rd()));
  std::ofstream(in, std::ios::binary) << input;
  std::string cmd = "cd '" + data.string() + "' && STRAVIK_DATA_DIR='" + data.string() + "' timeout 60 '" +
                    program().string() + "' --json < '" + in.string() + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  std::string all;
  if (p) {
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) all.append(buf, n);
    status = pclose(p);
  }
  std::filesystem::remove(in);
  std::vector<Json> out;
  std::istringstream s(all);
  for (std::string line; std::getline(s, line);) {
    auto v = Json::parse(line, nullptr, false);
    if (!v.is_discarded() && (v.is_object() || v.is_array() || v.is_boolean() || v.is_null())) out.push_back(v);
  }
  return out;
}

struct DataDir {
  std::filesystem::path path;
  DataDir() {
    std::random_device rd;
    path = std::filesystem::temp_directory_path() / ("brimo-quotes-e2e-" + std::to_string(rd()));
    std::filesystem::create_directories(path);
  }
  ~DataDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

TEST(ProgramQuotes, AddChainDepthRemoveThenTheRestComesBackAfterARestart) {
  ASSERT_TRUE(std::filesystem::exists(program())) << program();
  DataDir data;
  int status = -1;
  auto first = runProgram("add AAPL MSFT\nchain AAPL\ndepth AAPL 1\nremove AAPL\nchain AAPL 13-45\nadd NOSUCH\nquote\n",
                          data.path, status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_EQ(first.size(), 7u);
  EXPECT_EQ(first[0], Json({{"added", {"AAPL", "MSFT"}}, {"failed", Json::array()}}));
  ASSERT_TRUE(first[1].contains("AAPL")) << first[1].dump().substr(0, 200);
  EXPECT_FALSE(first[1]["AAPL"].empty());
  EXPECT_EQ(first[2]["count"], 1) << first[2].dump().substr(0, 300);
  EXPECT_EQ(first[2]["depth"][0]["symbol"], "AAPL");
  EXPECT_EQ(first[3], Json({{"result", {{"removed", {"AAPL"}}, {"failed", Json::array()}}}}));
  EXPECT_TRUE(first[4].contains("error")) << "a malformed expiration";
  EXPECT_EQ(first[5]["failed"], Json({"NOSUCH"}));
  ASSERT_EQ(first[6].size(), 1u);

  auto second = runProgram("quote\nchain AAPL 01-16\n", data.path, status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_EQ(second.size(), 2u);
  ASSERT_EQ(second[0].size(), 1u) << second[0].dump();
  EXPECT_EQ(second[0][0]["key"], "MSFT") << "the remaining quote is back";
  EXPECT_TRUE(second[1].contains("AAPL")) << "the chain comes from the cache";
}
