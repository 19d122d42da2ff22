// End to end: a buy that fills and one that rests, then the positions and
// orders views, piped into the built brimo program on the simulated broker.
#include "stravik/support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

using stravik::testing::brimoProgram;

TEST(PortfolioProgram, AFilledBuyShowsInPositionsAndARestingOneInOrders) {
  ASSERT_TRUE(std::filesystem::exists(brimoProgram())) << brimoProgram();
  // Each input line gives one entry in run.results, in order. The market order fills, while the
  // buy limit at 1 stays open for the orders view.
  auto run = stravik::testing::runBrimo({.input =
      "buy AAPL 10 MKT\n"
      "buy AAPL 1 LMT 1\n"
      "positions\n"
      "orders\n"
      "ls MSFT\n"});
  // Asking for a symbol without a position is no failure, so the exit status stays 0.
  EXPECT_EQ(run.status, 0);
  const auto& js = run.results;
  ASSERT_EQ(js.size(), 5u);
  // Order ids count from 1 in a new program run; the resting order is found by id 2 further down.
  EXPECT_EQ(js[0]["orderId"], 1);
  EXPECT_EQ(js[1]["orderId"], 2);

  const auto& positions = js[2];
  ASSERT_TRUE(positions.is_array()) << positions.dump();
  ASSERT_EQ(positions.size(), 2u) << "the filled buy, then the totals row";
  EXPECT_EQ(positions[0]["sym"], "AAPL");
  EXPECT_EQ(positions[0]["type"], "STK");
  EXPECT_EQ(positions[0]["position"], "10") << "the resting order adds nothing";
  EXPECT_EQ(positions[0]["delta"], 10.0);
  // With a single position, the totals row must repeat its cost.
  EXPECT_EQ(positions[1]["totalCost"], positions[0]["totalCost"]);
  EXPECT_EQ(positions[0]["closeOrderProfit"], positions[0]["unrealizedPNL"]);

  const auto& orders = js[3];
  ASSERT_TRUE(orders.is_array()) << orders.dump();
  ASSERT_EQ(orders.size(), 2u) << "only the resting order, then the totals row";
  EXPECT_EQ(orders[0]["id"], 2);
  EXPECT_EQ(orders[0]["sym"], "AAPL");
  EXPECT_EQ(orders[0]["action"], "BUY");
  EXPECT_EQ(orders[0]["qty"], "1");
  EXPECT_EQ(orders[0]["rem"], "1");
  EXPECT_EQ(orders[0]["lmt"], "1.00");
  // The cost of a resting order is quantity times limit, 1 * 1.00, and the totals row repeats it
  // for this one order.
  EXPECT_EQ(orders[0]["lcost"], "1.00");
  EXPECT_EQ(orders[1]["id"], "Total");
  EXPECT_EQ(orders[1]["lcost"], "1.00");

  EXPECT_TRUE(js[4].is_null()) << "no MSFT position";

  // These tables are printed text, so they are looked for in run.lines and not in the results. The
  // title must be a whole line, and both column names must stand on the same line.
  bool title = false, header = false;
  for (const auto& l : run.lines) {
    title = title || l == "All Positions";
    header = header || (l.find("lreturn") != std::string::npos && l.find("lcost") != std::string::npos);
  }
  EXPECT_TRUE(title);
  EXPECT_TRUE(header) << "the orders table is printed";
}
