// End to end: the built brimo program on the simulated broker, its Tradier
// address pointed at a local stand-in server.
#include "stravik/support_http_server.h"

#include "stravik/support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

using stravik::testing::brimoProgram;

// Runs brimo --json over `lines` with the Tradier settings in its environment.
stravik::testing::BrimoRun runBrimo(const std::vector<std::string>& lines, const std::string& tradierUrl,
                                    const std::string& token) {
  return stravik::testing::runBrimo(lines, {{"STRAVIK_TRADIER_URL", tradierUrl}, {"TRADIER_KEY", token}});
}

TEST(IndicatorsProgram, StrikelossAndDealgamThroughBrimo) {
  ASSERT_TRUE(std::filesystem::exists(brimoProgram())) << brimoProgram();
  stravik::testing::TradierTestServer server;
  // A six-digit date is read as it stands, whatever today is.
  server.setFor("/v1/markets/options/chains?symbol=SPY&expiration=2030-12-20",
                {200, "application/json",
                 stravik::testing::chainJson({{10, "call", 3}, {12, "call", 1}, {10, "put", 2}, {11, "put", 2}},
                                             "2030-12-20"),
                 {}});
  auto run = runBrimo({"strikeloss SPY 301220", "dealgam SPY 301220"}, server.baseUrl(), "e2e-token-777");
  // dealgam has no quote of SPY to work on: its error record fails the run
  ASSERT_EQ(run.status, 1) << run.err;
  ASSERT_EQ(run.results.size(), 2u) << run.err;

  const auto& sl = run.results[0];
  EXPECT_EQ(sl.dump(),
            R"({"symbol":"SPY","expiration":"301220","tradier_expiration":"2030-12-20","underlying_price":null,)"
            R"("strike_loss_strike":10.0,"min_buyer_loss":200.0,"total_call_oi":4,"total_put_oi":4,"num_strikes":3,)"
            R"("top_strikes_by_loss":[{"strike":10.0,"call_loss":0,"put_loss":200.0,"total_loss":200.0},)"
            R"({"strike":11.0,"call_loss":300.0,"put_loss":0,"total_loss":300.0},)"
            R"({"strike":12.0,"call_loss":600.0,"put_loss":0,"total_loss":600.0}]})");
  // The program has no quote of SPY until the trader adds it.
  EXPECT_EQ(run.results[1].dump(), R"({"error":"Symbol SPY not found. Add it first with 'add SPY'."})");

  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].headers["authorization"], "Bearer e2e-token-777");
  EXPECT_NE(run.err.find("[strikeloss] Max pain strike: $10.00 with min loss: $200"), std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("e2e-token-777"), std::string::npos);
}

TEST(IndicatorsProgram, DealgamOnAnAddedQuoteReturnsItsExposureRecord) {
  ASSERT_TRUE(std::filesystem::exists(brimoProgram())) << brimoProgram();
  stravik::testing::TradierTestServer server;
  server.setFor("/v1/markets/options/chains?symbol=SPY&expiration=2030-12-20",
                {200, "application/json",
                 stravik::testing::chainJson({{500, "call", 30}, {520, "call", 10}, {480, "put", 20}}, "2030-12-20"),
                 {}});
  auto run = runBrimo({"add SPY", "dealgam SPY 301220"}, server.baseUrl(), "e2e-token-778");
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(run.results.size(), 2u) << run.err;
  const auto& dg = run.results[1];
  ASSERT_TRUE(dg.is_object()) << dg.dump();
  ASSERT_FALSE(dg.contains("error")) << dg.dump();
  EXPECT_EQ(dg["total_call_oi"], 40);
  EXPECT_EQ(dg["total_put_oi"], 20);
  EXPECT_NE(run.err.find("[dealgam] Done."), std::string::npos) << run.err;
}

}  // namespace
