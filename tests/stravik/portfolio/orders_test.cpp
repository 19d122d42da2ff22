// The active orders view: its money columns, counts, combo legs, sorting,
// event-log lines, filter and details mode, on the simulated broker with
// the market stopped so no order fills under the test.
#include "../support.h"

#include <gtest/gtest.h>

#include <cmath>

using corvane::Value;
using stravik::testing::ConsoleFixture;
using stravik::testing::qualified;

namespace {

// Most tests here pick qualified contracts with book(), place orders on them through the broker,
// run the orders command and check its table and log lines. Order ids count up from 1 as orders
// are placed. The table is sorted differently, so rowById() finds a row by its id and not by its
// position. The broker has to be stopped before the first order is placed, or the market could
// fill orders out of the view. The last test leaves the market running to see exactly that happen.
struct Book {
  brimo::Contract call, higherCall, put, aapl, msft;
};

Book book(ConsoleFixture& f) {
  auto exp = f.await(f.state().fetchContractExpirations(brimo::Stock("AAPL")));
  auto first = exp.begin();
  double k = first->second[first->second.size() / 2];
  // The strike after the middle one is read without a range check, so the first expiration must
  // have at least three strikes: with two, the index would be 2 / 2 + 1 = 2, past the end.
  double k2 = first->second[first->second.size() / 2 + 1];
  Book b;
  b.call = qualified(f, brimo::Option("AAPL", first->first, k, "C"));
  b.higherCall = qualified(f, brimo::Option("AAPL", first->first, k2, "C"));
  b.put = qualified(f, brimo::Option("AAPL", first->first, k, "P"));
  b.aapl = qualified(f, brimo::Stock("AAPL"));
  b.msft = qualified(f, brimo::Stock("MSFT"));
  return b;
}

brimo::Order order(std::string action, double qty, std::string type, double lmt = brimo::kNaN,
                   double aux = brimo::kNaN) {
  brimo::Order o;
  o.action = std::move(action);
  o.totalQuantity = qty;
  o.orderType = std::move(type);
  o.lmtPrice = lmt;
  o.auxPrice = aux;
  return o;
}

// The legs carry only contract ids, so both contracts must be qualified first. The combo takes its
// symbol from the bought leg, also when the legs differ in symbol.
brimo::Contract bag(const brimo::Contract& buy, const brimo::Contract& sell) {
  return brimo::Bag(buy.symbol, {{buy.conId, 1, "BUY", "SMART"}, {sell.conId, 1, "SELL", "SMART"}});
}

const Value& rowById(const Value& rows, const Value& id) {
  for (const auto& r : rows)
    if (r["id"] == id) return r;
  // Throwing ends the test with the missing id in the message, and it spares the callers a null
  // check. The returned reference points into rows, which must outlive it.
  throw std::runtime_error("no row " + id.dump());
}

std::string occOf(const brimo::Contract& c) {
  std::string out;
  // The local symbol pads its root with blanks, as in "AAPL  260320C00230000", while the occ
  // column and the log labels show it without them.
  for (char ch : c.localSymbol)
    if (ch != ' ') out.push_back(ch);
  return out;
}

}  // namespace

TEST(Orders, MoneyColumnsTotalsCountsAndSorting) {
  ConsoleFixture f;
  f.broker().stop();
  Book b = book(f);
  auto& ib = f.broker();
  ib.placeOrder(b.call, order("SELL", 2, "LMT", 1.5));                        // 1
  ib.placeOrder(b.call, order("BUY", 2, "LMT", 1.5));                         // 2
  ib.placeOrder(bag(b.call, b.higherCall), order("BUY", 1, "LMT", -2.0));     // 3
  ib.placeOrder(b.msft, order("BUY", 1, "STP", 9.5, 10));                     // 4
  ib.placeOrder(b.msft, order("SELL", 3, "MKT"));                             // 5
  ib.placeOrder(bag(b.call, b.higherCall), order("SELL", 1, "LMT", -1.0));    // 6
  auto odd = ib.placeOrder(b.aapl, order("BUY", 5, "LMT", 100));              // 7
  brimo::Order big = order("BUY", 1000, "LMT", 1);
  big.outsideRth = true;
  big.algoStrategy = "Adaptive";
  big.algoParams = {{"a", "1"}, {"b", "2"}};
  ib.placeOrder(b.msft, big);  // 8
  // The action is changed on the placed trade through the pointer the broker returned, so the
  // order is already open when the view meets a word that is neither BUY nor SELL.
  odd->order.action = "HOLD";

  auto r = f.run("orders");
  ASSERT_TRUE(r.result.is_array()) << r.result.dump();

  struct Money {
    int id;
    const char* lreturn;
    const char* lcost;
  };
  // The amount is quantity x price x multiplier: order 1 gives 2 x 1.5 x 100 = 300 and order 3
  // gives 1 x -2 x 100 = -200, which moves to the return side as 200. Order 4 has a limit of 9.5
  // too, but its trigger of 10 counts.
  const Money money[] = {
      {1, "300.00", "0.00"},   // a sell brings in its limit value
      {2, "0.00", "300.00"},   // a buy pays it
      {3, "200.00", "0.00"},   // a buy at a negative limit is a credit (legs of 100)
      {4, "0.00", "10.00"},    // a stop is valued at its trigger price
      {5, "0.00", "0.00"},     // a market sell has no price: nothing
      {6, "", ""},             // a sell at a negative limit cannot be valued
      {7, "", ""},             // nor an order that neither buys nor sells
      {8, "0.00", "1,000.00"},
  };
  for (const auto& m : money) {
    SCOPED_TRACE(m.id);
    const Value& row = rowById(r.result, m.id);
    EXPECT_EQ(row["lreturn"], m.lreturn);
    EXPECT_EQ(row["lcost"], m.lcost);
  }
  // The orders that cannot be valued are listed with a warning each.
  EXPECT_TRUE(r.logged("How is your order trigger price negative? Order: Order(orderId=6, "));
  EXPECT_TRUE(r.logged("How did you get a non-BUY AND non-SELL order action? Got: Order(orderId=7, "));

  const Value& total = r.result.back();
  EXPECT_EQ(total["id"], "Total");
  // The totals skip the two blank rows: 300 + 200 = 500 returned, and 300 + 10 + 1,000 = 1,310
  // paid.
  EXPECT_EQ(total["lreturn"], "500.00");
  EXPECT_EQ(total["lcost"], "1,310.00");
  for (const auto& [k, v] : total.items()) {
    if (k == "id" || k == "lreturn" || k == "lcost") continue;
    EXPECT_EQ(v, "") << k;
  }

  // by date, symbol, strike (combos without one strike after), quantity, action
  std::vector<Value> ids;
  for (const auto& row : r.result) ids.push_back(row["id"]);
  // Orders 2 and 1 differ only in action, and BUY sorts before SELL; the same decides between
  // combos 3 and 6. Rows without a date follow the dated ones, AAPL before MSFT. The MSFT
  // quantities 1, 3 and 1000 sort as numbers; as text, 1,000 would come before 3.
  EXPECT_EQ(ids, (std::vector<Value>{2, 1, 3, 6, 7, 4, 5, 8, "Total"}));

  std::vector<std::string> keys;
  for (const auto& [k, v] : r.result[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "parentId", "clientId", "action", "sym", "PC", "date", "strike",
                                            "xchange", "orderType", "strategy", "params", "vol", "qty", "cashQty",
                                            "filled", "rem", "lmt", "aux", "trail", "tif", "4-8", "lreturn", "lcost",
                                            "occ", "legs"}));

  const Value& single = rowById(r.result, 1);
  EXPECT_EQ(single["qty"], "2");
  EXPECT_EQ(single["rem"], "2");
  EXPECT_EQ(single["filled"], "") << "zero shows empty";
  EXPECT_EQ(single["parentId"], "");
  EXPECT_EQ(single["clientId"], "1");
  EXPECT_EQ(single["lmt"], "1.50");
  EXPECT_EQ(single["aux"], "") << "an unset price is no number";
  EXPECT_EQ(single["PC"], "C");
  EXPECT_EQ(single["date"].get<std::string>().size(), 10u);
  EXPECT_EQ(single["strike"], b.call.strike);
  EXPECT_EQ(single["occ"], occOf(b.call));
  EXPECT_EQ(single["legs"], "");
  EXPECT_EQ(single["4-8"], "");
  EXPECT_EQ(single["params"], "");

  const Value& stock = rowById(r.result, 8);
  EXPECT_EQ(stock["qty"], "1,000");
  EXPECT_EQ(stock["4-8"], true);
  EXPECT_EQ(stock["params"], "a=1, b=2");
  EXPECT_EQ(stock["strategy"], "Adaptive");
  EXPECT_EQ(stock["occ"], "");
  EXPECT_EQ(stock["date"], "");

  const Value& combo = rowById(r.result, 3);
  EXPECT_EQ(combo["PC"], "C") << "both legs are calls";
  EXPECT_EQ(combo["date"], single["date"]) << "the legs share the expiry";
  EXPECT_EQ(combo["strike"], "") << "but not the strike";
  EXPECT_EQ(combo["legs"], brimo::nameForContract(bag(b.call, b.higherCall), &f.state().conIdCache));
  EXPECT_EQ(combo["occ"], "");

  EXPECT_NE(r.out.find("\nTotal "), std::string::npos) << r.out;
}

TEST(Orders, ComboLegValuesWhereTheLegsAgree) {
  ConsoleFixture f;
  f.broker().stop();
  Book b = book(f);
  auto& ib = f.broker();
  ib.placeOrder(bag(b.call, b.put), order("BUY", 1, "LMT", 1));        // 1: same expiry and strike
  ib.placeOrder(bag(b.aapl, b.call), order("BUY", 1, "LMT", 1));       // 2: a stock and an option leg
  ib.placeOrder(bag(b.aapl, b.msft), order("BUY", 1, "LMT", 1));       // 3: two stock legs
  // a leg the console has not seen yet is qualified, and stays known
  f.state().conIdCache.erase(b.put.conId);
  auto r = f.run("orders");
  ASSERT_TRUE(r.result.is_array()) << r.result.dump();
  EXPECT_TRUE(f.state().conIdCache.count(b.put.conId));

  const Value& same = rowById(r.result, 1);
  EXPECT_EQ(same["PC"], "");
  EXPECT_EQ(same["date"].get<std::string>().size(), 10u);
  EXPECT_EQ(same["strike"], b.call.strike);
  EXPECT_EQ(same["lcost"], "100.00") << "the mean of the legs' multipliers, 100";

  const Value& mixed = rowById(r.result, 2);
  EXPECT_EQ(mixed["PC"], "");
  EXPECT_EQ(mixed["date"], "");
  EXPECT_EQ(mixed["strike"], "");
  EXPECT_EQ(mixed["lcost"], "50.50") << "(1 + 100) / 2";

  const Value& stocks = rowById(r.result, 3);
  EXPECT_EQ(stocks["PC"], "");
  EXPECT_EQ(stocks["date"], "");
  // Both stock legs have strike 0, so they agree and the number is shown. A blank cell means that
  // the legs differ, as in the mixed combo above.
  EXPECT_EQ(stocks["strike"], 0.0);
  EXPECT_EQ(stocks["lcost"], "1.00");
}

TEST(Orders, ComboWithALegNoOneKnowsIsListedWithoutLegValues) {
  ConsoleFixture f;
  f.broker().stop();
  Book b = book(f);
  brimo::Contract ghost = brimo::Bag("AAPL", {{b.call.conId, 1, "BUY", "SMART"}, {987654321, 1, "SELL", "SMART"}});
  f.broker().placeOrder(b.call, order("BUY", 1, "LMT", 1));
  auto t = f.broker().placeOrder(b.call, order("BUY", 1, "LMT", 2));
  // The order is placed on a known option and gets the combo only afterwards, so placing it never
  // has to resolve the unknown leg.
  t->contract = ghost;  // as if the broker held a combo of a leg it no longer resolves
  auto r = f.run("orders");
  ASSERT_TRUE(r.result.is_array()) << r.result.dump();
  ASSERT_EQ(r.result.size(), 3u);
  EXPECT_TRUE(r.logged("Combo leg 987654321 could not be resolved"));
  const Value& row = rowById(r.result, 2);
  EXPECT_EQ(row["PC"], "");
  // Only the call's multiplier enters the mean: 2 x 100 = 200. Counting the unknown leg as 1 would
  // give 2 x 50.5 = 101. PC stays blank although the known leg is a call.
  EXPECT_EQ(row["lcost"], "200.00") << "valued with the legs it knows";
}

TEST(Orders, EventLogLinesInBrokerOrderBeforeTheTable) {
  ConsoleFixture f;
  f.broker().stop();
  Book b = book(f);
  f.broker().placeOrder(b.msft, order("BUY", 1, "LMT", 1));
  f.broker().placeOrder(b.call, order("BUY", 1, "LMT", 0.05));
  auto r = f.run("orders");
  ASSERT_TRUE(r.result.is_array());
  std::string occ = occOf(b.call);
  // Each order gives a header and then one line per event, with id, symbol and option symbol as
  // its label; a stock leaves the last one blank. The lines end in a long dash and a no-break
  // space, which an ordinary blank would not match. The whole list is compared, so an extra log
  // line fails the test.
  std::vector<std::string> expected = {
      "[1 :: MSFT :: ] EVENT LOG",
      "[1 :: MSFT :: ] 2026-01-02 14:30:00+00:00: PendingSubmit \u2014\u00a0",
      "[1 :: MSFT :: ] 2026-01-02 14:30:00+00:00: Submitted \u2014\u00a0",
      "[2 :: AAPL :: " + occ + "] EVENT LOG",
      "[2 :: AAPL :: " + occ + "] 2026-01-02 14:30:00+00:00: PendingSubmit \u2014\u00a0",
      "[2 :: AAPL :: " + occ + "] 2026-01-02 14:30:00+00:00: Submitted \u2014\u00a0",
  };
  EXPECT_EQ(r.logs, expected) << "the table sorts AAPL first; the logs keep the broker's order";
  EXPECT_EQ(r.result[0]["sym"], "AAPL");
}

TEST(Orders, FilterDetailsModeAndInactiveOrders) {
  ConsoleFixture f;
  f.broker().stop();
  Book b = book(f);
  f.broker().placeOrder(b.msft, order("BUY", 1, "LMT", 1));
  f.broker().placeOrder(b.aapl, order("BUY", 1, "LMT", 1));
  // still open at the broker, but its latest event says it is inactive
  auto inactive = f.broker().placeOrder(b.aapl, order("BUY", 2, "LMT", 1));
  inactive->log.push_back({corvane::clock::now(), "Inactive", "Order held: outside trading hours", 399});
  auto openIds = [](const Value& rows) {
    std::vector<Value> ids;
    for (const auto& r : rows)
      if (r["id"] != "Total") ids.push_back(r["id"]);
    // Sorting takes the table's own order out of the comparison: it lists AAPL's order 2 before
    // MSFT's order 1, while the cases give ascending ids.
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  auto fullTrades = [](const stravik::testing::Ran& r) {
    int n = 0;
    // Searching backwards from position 0 can match only at the start of the line, and the
    // comparison adds 1 or 0 to the count.
    for (const auto& l : r.logs) n += l.rfind("Trade(\n", 0) == 0;
    return n;
  };

  struct Case {
    const char* line;
    std::vector<Value> ids;
    int logged;  // trades logged in full
  };
  // With show, the inactive order 3 is listed too and trades are logged in full. A symbol narrows
  // the table but not that log: show MSFT lists one row and still logs three trades.
  const Case cases[] = {
      {"orders", {1, 2}, 0},
      {"orders show", {1, 2, 3}, 3},
      {"orders show MSFT", {1}, 3},
      {"orders AAPL", {2}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = f.run(c.line);
    ASSERT_TRUE(r.result.is_array()) << r.result.dump();
    EXPECT_EQ(openIds(r.result), c.ids);
    EXPECT_EQ(fullTrades(r), c.logged);
  }
  // the filter compares symbols exactly, and nothing listed says so
  auto none = f.run("orders msft aapl");
  EXPECT_TRUE(none.result.is_null());
  EXPECT_TRUE(none.logged("[aapl, msft] No open orders exist for client id 1!"));
  EXPECT_EQ(none.out, "");
}

TEST(Orders, NoOpenOrders) {
  ConsoleFixture f;
  auto r = f.run("orders");
  EXPECT_TRUE(r.result.is_null());
  ASSERT_EQ(r.logs.size(), 1u);
  EXPECT_EQ(r.logs[0], "No open orders exist for client id 1!");
  auto filtered = f.run("orders msft AAPL");
  // The words are sorted by character code, so the upper-case AAPL comes before msft although it
  // was typed second.
  EXPECT_TRUE(filtered.logged("[AAPL, msft] No open orders exist for client id 1!"));
}

TEST(Orders, FilledOrdersLeaveTheView) {
  ConsoleFixture f;
  // The broker is not stopped here, so the market order fills within the two seconds. The buy
  // limit of 1 is not reached, and that order stays open with id 2.
  f.run("buy AAPL 10 MKT");
  f.run("buy AAPL 1 LMT 1");
  f.advance(std::chrono::seconds(2));
  auto r = f.run("orders");
  ASSERT_TRUE(r.result.is_array()) << r.result.dump();
  ASSERT_EQ(r.result.size(), 2u) << "the resting limit order and the totals row";
  EXPECT_EQ(r.result[0]["id"], 2);
  EXPECT_EQ(r.result[0]["lcost"], "1.00");
}
