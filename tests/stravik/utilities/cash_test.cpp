// cash: projections of the account values the broker reports.
#include "corvane/core/output.h"
#include "stravik/support.h"

#include <gtest/gtest.h>

#include <unistd.h>

using corvane::Value;

namespace {

// A broker reporting exactly the account values given.
class AccountBroker : public brimo::SimBroker {
 public:
  // Pairs in a vector rather than a map, so a test decides the order of the rows and can leave a
  // tag out altogether.
  std::vector<std::pair<std::string, std::string>> values;
  std::vector<brimo::AccountValue> accountSummary() const override {
    std::vector<brimo::AccountValue> out;
    // Only the tag and the value vary; the account and currency are the same on each row. The
    // value stays text, which lets a test send something that is no number, such as "n/a".
    for (const auto& [tag, v] : values) out.push_back({"DU1", tag, v, "USD", ""});
    return out;
  }
};

struct CashRun {
  Value result;
  std::string printed;
};

// Runs the command "cash" once in a session of its own and returns both what it yields and what it
// prints. Nothing carries over from one call to the next.
CashRun runCash(std::vector<std::pair<std::string, std::string>> values) {
  corvane::clock::VirtualTime vt(corvane::clock::TimePoint(std::chrono::seconds(1767364200)));
  stravik::testing::TempDir dir;
  asio::io_context io;
  auto broker = std::make_unique<AccountBroker>();
  // The rows have to be set here, because the broker is moved into the session below and the local
  // pointer is empty afterwards.
  broker->values = std::move(values);
  CashRun out;
  stravik::Session s(io, {.dataDir = dir.path, .seed = 1, .clientId = 1}, std::move(broker));
  // Capturing starts after the session is built, so text printed during construction is not
  // counted as the command's output.
  corvane::output::ScopedCapture printed;
  corvane::logger::ScopedCapture quiet;
  // The handler writes into out by reference, which holds because io.run() below finishes the
  // coroutine before this function returns. The exception pointer is not looked at: a command that
  // throws delivers a default Value.
  asio::co_spawn(io, s.runLine("cash"), [&](std::exception_ptr, Value v) { out.result = std::move(v); });
  io.run();
  out.printed = printed.text();
  return out;
}

}  // namespace

TEST(Cash, ProjectsAvailableFundsAndNetLiquidation) {
  auto r = runCash({{"NetLiquidation", "-1234.56"}, {"AvailableFunds", "100"}});
  // The factors are 1, 2 and 4, and a buffer is the product divided by 1.1: 100 gives 100, 200 and
  // 400, then 90.91, 181.82 and 363.64. A negative amount carries its sign after the dollar sign.
  for (const char* cell : {"$100.00", "$200.00", "$400.00", "$90.91", "$181.82", "$363.64", "$-1,234.56", "$-2,469.12",
                           "$-4,938.24", "$-1,122.33", "$-2,244.65", "$-4,489.31"})
    EXPECT_NE(r.printed.find(cell), std::string::npos) << cell << "\n" << r.printed;
  // Layout is checked by the first place each label occurs in the printed text: rows from top to
  // bottom, then the column heads from left to right.
  auto pos = [&](const char* label) { return r.printed.find(label); };
  EXPECT_LT(pos("Avail Full"), pos("Avail Buffer"));
  EXPECT_LT(pos("Avail Buffer"), pos("Net Full"));
  EXPECT_LT(pos("Net Full"), pos("Net Buffer"));
  EXPECT_LT(pos("Cash"), pos("Overnight"));
  EXPECT_LT(pos("Overnight"), pos("Day"));

  const Value& v = r.result;
  ASSERT_TRUE(v.is_object()) << v.dump();
  std::vector<std::string> keys;
  // Keys are collected in iteration order, so the comparison pins their order as well as their
  // names. Available funds lead although the broker reported net liquidation first.
  for (const auto& [k, x] : v.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"available_funds", "net_liquidation", "cash", "net"}));
  EXPECT_EQ(v["available_funds"], 100.0);
  EXPECT_EQ(v["net_liquidation"], -1234.56);
  std::vector<std::string> cashKeys, netKeys;
  for (const auto& [k, x] : v["cash"].items()) cashKeys.push_back(k);
  for (const auto& [k, x] : v["net"].items()) netKeys.push_back(k);
  EXPECT_EQ(cashKeys, (std::vector<std::string>{"available_full", "available_overnight", "available_day", "buffer_full",
                                                "buffer_overnight", "buffer_day"}));
  EXPECT_EQ(netKeys, (std::vector<std::string>{"net_full", "net_overnight", "net_day", "buffer_full", "buffer_overnight",
                                               "buffer_day"}));
  // Unrounded, and each buffer multiplies first and divides second.
  EXPECT_EQ(v["cash"]["available_day"], 400.0);
  EXPECT_EQ(v["cash"]["buffer_full"], 100.0 / 1.1);
  EXPECT_EQ(v["cash"]["buffer_overnight"], 200.0 / 1.1);
  // Exact equality of doubles: the last bits depend on the order of the operations, so the
  // expected value is computed the same way.
  EXPECT_EQ(v["cash"]["buffer_day"], 400.0 / 1.1);
  EXPECT_EQ(v["net"]["buffer_day"], -1234.56 * 4 / 1.1);
}

TEST(Cash, LargeValuesGroupTheirDigits) {
  // Rounding to cents comes after multiplying. 999.994 shows as 999.99, but its double is 1999.988
  // and shows as 1,999.99, where doubling the rounded figure would give 1,999.98.
  auto r = runCash({{"AvailableFunds", "1234567.891"}, {"NetLiquidation", "999.994"}});
  for (const char* cell : {"$1,234,567.89", "$2,469,135.78", "$4,938,271.56", "$999.99", "$1,999.99", "$3,999.98"})
    EXPECT_NE(r.printed.find(cell), std::string::npos) << cell << "\n" << r.printed;
}

TEST(Cash, AMissingValueEndsTheCommandBeforeAnythingIsPrinted) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> values;
    std::string named;
  };
  // Each tag is absent once. In the last case both tags are there, but a value that is not a
  // number counts as missing too.
  const std::vector<Case> cases = {
      {{{"NetLiquidation", "5000"}}, "AvailableFunds"},
      {{{"AvailableFunds", "5000"}}, "NetLiquidation"},
      {{{"AvailableFunds", "5000"}, {"NetLiquidation", "n/a"}}, "NetLiquidation"},
  };
  for (const auto& c : cases) {
    auto r = runCash(c.values);
    ASSERT_TRUE(r.result.is_object() && r.result.contains("error")) << r.result.dump();
    EXPECT_NE(r.result["error"].get<std::string>().find(c.named), std::string::npos) << r.result.dump();
    // Empty output means that both values are checked before the first line of the table goes out.
    EXPECT_EQ(r.printed, "") << c.named;
  }
}
