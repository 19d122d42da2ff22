// End to end: a buy that fills and one that rests, then the positions and
// orders views, piped into the built brimo program on the simulated broker.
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

struct Run {
  std::vector<std::string> lines;
  int status = -1;
};

Run runProgram(const std::string& input) {
  std::random_device rd;
  auto tmp = std::filesystem::temp_directory_path() / ("brimo-portfolio-" + std::to_string(rd()));
  std::filesystem::create_directories(tmp);
  std::ofstream(tmp / "in", std::ios::binary) << input;
  std::string cmd = "STRAVIK_DATA_DIR='" + tmp.string() + "' timeout 60 '" + program().string() + "' --json < '" +
                    (tmp / "in").string() + "' 2>/dev/null";
  Run out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p) {
    std::string all;
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) all.append(buf, n);
    out.status = pclose(p);
    std::istringstream s(all);
    for (std::string line; std::getline(s, line);) out.lines.push_back(line);
  }
  std::error_code ec;
  std::filesystem::remove_all(tmp, ec);
  return out;
}

std::vector<nlohmann::ordered_json> results(const Run& r) {
  std::vector<nlohmann::ordered_json> out;
  for (const auto& l : r.lines) {
    if (l.empty() || (l[0] != '{' && l[0] != '[' && l != "null")) continue;
    auto v = nlohmann::ordered_json::parse(l, nullptr, false);
    if (!v.is_discarded()) out.push_back(v);
  }
  return out;
}

}  // namespace

TEST(PortfolioProgram, AFilledBuyShowsInPositionsAndARestingOneInOrders) {
  ASSERT_TRUE(std::filesystem::exists(program())) << program();
  auto run = runProgram(
      "buy AAPL 10 MKT\n"
      "buy AAPL 1 LMT 1\n"
      "positions\n"
      "orders\n"
      "ls MSFT\n");
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
  auto js = results(run);
  ASSERT_EQ(js.size(), 5u);
  EXPECT_EQ(js[0]["orderId"], 1);
  EXPECT_EQ(js[1]["orderId"], 2);

  const auto& positions = js[2];
  ASSERT_TRUE(positions.is_array()) << positions.dump();
  ASSERT_EQ(positions.size(), 2u) << "the filled buy, then the totals row";
  EXPECT_EQ(positions[0]["sym"], "AAPL");
  EXPECT_EQ(positions[0]["type"], "STK");
  EXPECT_EQ(positions[0]["position"], "10") << "the resting order adds nothing";
  EXPECT_EQ(positions[0]["delta"], 10.0);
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
  EXPECT_EQ(orders[0]["lcost"], "1.00");
  EXPECT_EQ(orders[1]["id"], "Total");
  EXPECT_EQ(orders[1]["lcost"], "1.00");

  EXPECT_TRUE(js[4].is_null()) << "no MSFT position";

  bool title = false, header = false;
  for (const auto& l : run.lines) {
    title = title || l == "All Positions";
    header = header || (l.find("lreturn") != std::string::npos && l.find("lcost") != std::string::npos);
  }
  EXPECT_TRUE(title);
  EXPECT_TRUE(header) << "the orders table is printed";
}
