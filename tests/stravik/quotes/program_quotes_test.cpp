// End to end: live quotes through the built brimo program on the simulated
// broker, across a restart of the program.
#include "stravik/support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;
using stravik::testing::brimoProgram;

// Runs brimo --json over `input` with its data, and its current directory,
// in `data`.
stravik::testing::BrimoRun runProgram(const std::string& input, const std::filesystem::path& data) {
  // Passing the same directory to two calls is what turns the second into a restart: the processes
  // share nothing but the files left there.
  return stravik::testing::runBrimo({.input = input, .dataDir = data, .workDir = data});
}

}  // namespace

TEST(ProgramQuotes, AddChainDepthRemoveThenTheRestComesBackAfterARestart) {
  // Stops here with the path in the message when the program has not been built, since everything
  // below needs its output.
  ASSERT_TRUE(std::filesystem::exists(brimoProgram())) << brimoProgram();
  stravik::testing::TempDir data;
  auto firstRun =
      runProgram("add AAPL MSFT\nchain AAPL\ndepth AAPL 1\nremove AAPL\nchain AAPL 13-45\nadd NOSUCH\nquote\n", data.path);
  EXPECT_EQ(firstRun.status, 1) << "the malformed expiration's error record fails the run";
  const auto& first = firstRun.results;
  // Seven input lines give seven results in the same order, so first[4] answers the fifth line.
  // The failing lines still take their place in the count.
  ASSERT_EQ(first.size(), 7u);
  EXPECT_EQ(first[0], Json({{"added", {"AAPL", "MSFT"}}, {"failed", Json::array()}}));
  ASSERT_TRUE(first[1].contains("AAPL")) << first[1].dump().substr(0, 200);
  EXPECT_FALSE(first[1]["AAPL"].empty());
  EXPECT_EQ(first[2]["count"], 1) << first[2].dump().substr(0, 300);
  EXPECT_EQ(first[2]["depth"][0]["symbol"], "AAPL");
  EXPECT_EQ(first[3], Json({{"result", {{"removed", {"AAPL"}}, {"failed", Json::array()}}}}));
  EXPECT_TRUE(first[4].contains("error")) << "a malformed expiration";
  EXPECT_EQ(first[5]["failed"], Json({"NOSUCH"}));
  // One row is left: AAPL was removed and NOSUCH was never added, so this is MSFT.
  ASSERT_EQ(first[6].size(), 1u);

  // Nothing is added in this run, so any quote it shows must come from what the first run saved.
  auto secondRun = runProgram("quote\nchain AAPL 01-16\n", data.path);
  EXPECT_EQ(secondRun.status, 0);
  const auto& second = secondRun.results;
  ASSERT_EQ(second.size(), 2u);
  ASSERT_EQ(second[0].size(), 1u) << second[0].dump();
  EXPECT_EQ(second[0][0]["key"], "MSFT") << "the remaining quote is back";
  EXPECT_TRUE(second[1].contains("AAPL")) << "the chain comes from the cache";
}
