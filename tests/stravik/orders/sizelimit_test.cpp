// The simulated broker refuses orders above its precautionary size limit
// (1,000,000 shares or contracts) as a gateway does; every order command
// reports that refusal clearly and nothing fills.
#include "stravik/support.h"

#include <gtest/gtest.h>

using corvane::Value;
using stravik::testing::ConsoleFixture;
using stravik::testing::qualified;

namespace {

// The {} stands for the order size; refusal() fills it in, so the constant is not compared with
// output directly.
const std::string kRefusal =
    "Error 201: Order rejected - reason: the order size {} is above the precautionary size limit of 1,000,000";

// The size must be spelled as the broker prints it, as a decimal with its fraction: "1000001.0",
// not "1000001". The text is compared whole, so another spelling fails the test.
std::string refusal(const std::string& size) {
  std::string out = kRefusal;
  return out.replace(out.find("{}"), 2, size);
}

// Places a buy limit at 1.00 straight with the broker, past the console commands, so the modify
// tests start from a working order. The one millisecond step lets the simulated broker process it
// before a test goes on.
std::shared_ptr<brimo::Trade> resting(ConsoleFixture& f, double qty) {
  brimo::Order o;
  o.action = "BUY";
  o.orderType = "LMT";
  o.totalQuantity = qty;
  o.lmtPrice = 1.0;
  auto t = f.broker().placeOrder(qualified(f, brimo::Stock("AAPL")), o);
  f.advance(std::chrono::milliseconds(1));
  return t;
}

}  // namespace

TEST(SizeLimit, BuyReportsTheBrokersRefusal) {
  struct Case {
    std::string line;
    std::string size;  // "": accepted
  };
  // The limit itself is allowed: 1000000 is accepted and 1000001, one more, is refused. The middle
  // row shows that a negative amount is refused too, and that the refusal names its size without
  // the sign.
  const std::vector<Case> cases = {
      {"buy AAPL 1000001 LMT 1", "1000001.0"},
      {"buy AAPL -1e15 MKT", "1000000000000000.0"},
      {"buy AAPL 1000000 LMT 1", ""},
  };
  for (const auto& c : cases) {
    // A fresh console for each case keeps trades()[0] below the order of this case.
    ConsoleFixture f;
    auto r = f.run(c.line);
    f.advance(std::chrono::seconds(3));
    // A refused order still leaves one trade behind, which carries the Inactive status checked
    // below. This is an ASSERT because the next line indexes the list.
    ASSERT_EQ(f.broker().trades().size(), 1u) << c.line;
    auto t = f.broker().trades()[0];
    if (c.size.empty()) {
      EXPECT_FALSE(r.result.contains("error")) << r.result.dump();
      EXPECT_EQ(t->orderStatus.status, "Submitted");
      continue;
    }
    // The id is under "orderId" here, while modify reports it under "order_id".
    EXPECT_EQ(r.result, (Value{{"error", "Order refused by the broker: " + refusal(c.size)}, {"orderId", t->order.orderId}}))
        << c.line;
    EXPECT_TRUE(r.logged("[AAPL] Order " + std::to_string(t->order.orderId) + " refused by the broker: " + refusal(c.size)));
    EXPECT_FALSE(r.logged("Placed ")) << "no success line";
    EXPECT_EQ(t->orderStatus.status, "Inactive");
    EXPECT_TRUE(f.broker().fills().empty());
    EXPECT_TRUE(f.broker().positions().empty());
  }
}

TEST(SizeLimit, ModifyReportsTheRefusalAndTheOrderKeepsWorking) {
  ConsoleFixture f;
  auto t = resting(f, 100);
  const std::string id = std::to_string(t->order.orderId);
  auto r = f.run("modify " + id + " 1e15");
  EXPECT_EQ(r.result,
            (Value{{"error", "Order change refused by the broker: " + refusal("1000000000000000.0")}, {"order_id", t->order.orderId}}));
  EXPECT_TRUE(r.logged("[AAPL] Order " + id + " change refused by the broker: "));
  // t shares the broker's trade object, so it would show a quantity changed in spite of the
  // refusal.
  EXPECT_EQ(t->order.totalQuantity, 100);
  EXPECT_EQ(t->orderStatus.status, "Submitted");
  f.advance(std::chrono::seconds(3));
  EXPECT_TRUE(f.broker().fills().empty());

  // the change the limit allows still goes through
  auto ok = f.run("modify " + id + " 200");
  EXPECT_EQ(ok.result["status"], "modified") << ok.result.dump();
  EXPECT_EQ(t->order.totalQuantity, 200);
}

TEST(SizeLimit, ModifyByPromptReportsTheRefusal) {
  ConsoleFixture f;
  auto t = resting(f, 100);
  // Stands in for the interactive prompt: it picks the first order offered, leaves both prices
  // blank and fills in only the quantity.
  f.state().setAsker([&](const std::vector<brimo::Question>& qs) -> std::optional<Value> {
    return Value{{"Current Order", qs[0].choices.at(0)}, {"New Limit Price", ""}, {"New Stop Price", ""}, {"New Quantity", "2000000"}};
  });
  auto r = f.run("modify");
  EXPECT_TRUE(r.logged("[AAPL] Order " + std::to_string(t->order.orderId) + " change refused by the broker: " + refusal("2000000.0")));
  EXPECT_FALSE(r.logged("Updated: "));
  EXPECT_EQ(t->order.totalQuantity, 100);
}

TEST(SizeLimit, ScaleReportsTheRefusalAndEndsItsTask) {
  ConsoleFixture f;
  auto aapl = qualified(f, brimo::Stock("AAPL"));
  f.state().addQuoteFromContract(aapl);
  f.advance(std::chrono::seconds(2));
  // The scale command returns null at once and its task goes on while the clock advances. Lines
  // logged after run() has returned are caught here, which is why the checks below look in both
  // places.
  corvane::logger::ScopedCapture capture;
  auto r = f.run("scale AAPL 2000000 LMT @ 1.00");
  ASSERT_TRUE(r.result.is_null()) << r.result.dump();
  f.advance(std::chrono::seconds(30));
  const std::string line = "[AAPL] Scale-in order 1 refused by the broker: " + refusal("2000000.0");
  EXPECT_TRUE(r.logged(line) || capture.contains(line));
  EXPECT_FALSE(r.logged("Scale-in stepped to") || capture.contains("Scale-in stepped to"));
  EXPECT_TRUE(f.state().tasks().empty());
  EXPECT_TRUE(f.broker().fills().empty());
}
