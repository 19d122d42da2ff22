// End to end: the account views through the built brimo program on the
// simulated broker, after an order that fills.
#include "stravik/support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

namespace {

using stravik::testing::brimoProgram;

// Formats a number with two decimals as the executions view shows prices, so a price from the
// report can be compared with that text.
std::string priceText(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", x);
  return buf;
}

}  // namespace

// The four lines go to a single program run, so the later views see the position the first line
// opened. Each line gives one result, in the order typed.
TEST(PortfolioProgram, BuyThenExecutionsReportAndBalanceAgree) {
  ASSERT_TRUE(std::filesystem::exists(brimoProgram())) << brimoProgram();
  auto run = stravik::testing::runBrimo({"buy AAPL 10 MKT", "executions", "report", "balance"});
  EXPECT_EQ(run.status, 0);
  const auto& js = run.results;
  ASSERT_EQ(js.size(), 4u);
  ASSERT_EQ(js[0]["symbol"], "AAPL");

  const auto& exec = js[1];
  ASSERT_TRUE(exec.is_array()) << exec.dump();
  // The single fill comes first and six more rows follow it; only the fill's row is compared.
  ASSERT_EQ(exec.size(), 1u + 6u);
  EXPECT_EQ(exec[0]["symbol"], "AAPL");
  EXPECT_EQ(exec[0]["side"], "BOT");
  EXPECT_EQ(exec[0]["shares"], "10.00");
  EXPECT_EQ(exec[0]["commission"], "1.00");
  // The order result holds the id as a number and the executions view as text, hence the dump.
  EXPECT_EQ(exec[0]["orderId"], js[0]["orderId"].dump());

  const auto& report = js[2];
  ASSERT_TRUE(report.contains("result")) << report.dump();
  ASSERT_EQ(report["result"]["report"].size(), 1u);
  const auto& group = report["result"]["report"][0];
  EXPECT_EQ(group["key"], "AAPL");
  ASSERT_EQ(group["legs"].size(), 1u);
  const auto& leg = group["legs"][0];
  EXPECT_EQ(leg["qty"], 10.0);
  EXPECT_EQ(leg["conId"], exec[0]["conId"]);
  double price = leg["avg_price"].get<double>();
  EXPECT_EQ(exec[0]["price"], priceText(price)) << "the report's average is the fill's price";

  const auto& balance = js[3];
  ASSERT_TRUE(balance.is_object()) << balance.dump();
  // cash paid for the shares and the commission
  EXPECT_NEAR(balance["TotalCashValue"].get<double>(), 1'000'000.0 - 10 * price - 1.0, 0.01);
  // Only the sign is checked, because the position's worth moves with the simulated market while
  // the cash above does not.
  EXPECT_GT(balance["GrossPositionValue"].get<double>(), 0.0);
}
