// End to end: the account views through the built brimo program on the
// simulated broker, after an order that fills.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <sstream>
#include <sys/wait.h>

namespace {

std::filesystem::path program() {
  const char* env = std::getenv("STRAVIK_BINARY_DIR");
  std::filesystem::path dir = env && *env ? env : STRAVIK_BINARY_DIR;
  return dir / "stravik" / "brimo";
}

std::vector<nlohmann::ordered_json> runJson(const std::string& args, const std::filesystem::path& data, int& status) {
  std::string cmd = "STRAVIK_DATA_DIR='" + data.string() + "' timeout 60 '" + program().string() + "' " + args +
                    " < /dev/null 2>/dev/null";
  std::vector<nlohmann::ordered_json> out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  std::string all;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) all.append(buf, n);
  status = pclose(p);
  std::istringstream s(all);
  for (std::string line; std::getline(s, line);) {
    auto v = nlohmann::ordered_json::parse(line, nullptr, false);
    if (!v.is_discarded() && (v.is_object() || v.is_array() || v.is_boolean() || v.is_null())) out.push_back(v);
  }
  return out;
}

std::string priceText(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", x);
  return buf;
}

}  // namespace

TEST(PortfolioProgram, BuyThenExecutionsReportAndBalanceAgree) {
  ASSERT_TRUE(std::filesystem::exists(program())) << program();
  std::random_device rd;
  auto data = std::filesystem::temp_directory_path() / ("brimo-views-" + std::to_string(rd()));
  int status = -1;
  auto js = runJson("-c 'buy AAPL 10 MKT' -c 'executions' -c 'report' -c 'balance' --json", data, status);
  std::filesystem::remove_all(data);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_EQ(js.size(), 4u);
  ASSERT_EQ(js[0]["symbol"], "AAPL");

  const auto& exec = js[1];
  ASSERT_TRUE(exec.is_array()) << exec.dump();
  ASSERT_EQ(exec.size(), 1u + 6u);
  EXPECT_EQ(exec[0]["symbol"], "AAPL");
  EXPECT_EQ(exec[0]["side"], "BOT");
  EXPECT_EQ(exec[0]["shares"], "10.00");
  EXPECT_EQ(exec[0]["commission"], "1.00");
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
  EXPECT_GT(balance["GrossPositionValue"].get<double>(), 0.0);
}
