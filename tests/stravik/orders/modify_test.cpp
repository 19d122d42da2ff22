// modify: the word grammar and what reaches the broker, the result records,
// the interactive prompt (its list, its answers) and the refusals.
#include "../support.h"
#include "stravik/cmds/_cmdindex.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using corvane::Value;
using stravik::testing::ConsoleFixture;
using stravik::testing::qualified;

namespace {

// A working order far from the market, so it never fills during a test.
std::shared_ptr<brimo::Trade> resting(ConsoleFixture& f, const std::string& symbol, const std::string& type,
                                      double lmt = 100.0, double aux = brimo::kNaN, double qty = 100) {
  // orderId is left unset here, so tests read it from the returned trade through id(). A price
  // left at kNaN is one the order does not have: an "LMT" order made with the defaults has no stop
  // price.
  brimo::Order o;
  o.action = "BUY";
  o.orderType = type;
  o.totalQuantity = qty;
  o.lmtPrice = lmt;
  o.auxPrice = aux;
  auto t = f.broker().placeOrder(qualified(f, brimo::Stock(symbol)), o);
  // This millisecond of virtual time lets the simulated broker take the order. Later checks rely
  // on the result: status "Submitted" and two entries in the trade's log.
  f.advance(std::chrono::milliseconds(1));
  return t;
}

std::string id(const std::shared_ptr<brimo::Trade>& t) { return std::to_string(t->order.orderId); }

}  // namespace

// Each row starts from limit 100, stop 90 and quantity 100, so a row that still expects one of
// those numbers shows that the words left that value alone.
TEST(Modify, WordsBecomeTheChangesSent) {
  struct Case {
    const char* words;
    double lmt, aux, qty;
  };
  // "@" introduces the limit price, a separate "-" the stop, and a bare number is the quantity. In
  // "- 95.05 @ 0.07" the stop becomes 95.05 and the limit 0.07, in either order of typing, while
  // the quantity stays 100. In "150 200" the 150 is read as a quantity and then replaced by 200.
  const Case cases[] = {
      {"@ 155.1", 155.1, 90, 100},  // the value of the digits typed
      {"@ 155.00 - 150.00 200", 155, 150, 200},
      {"200", 100, 90, 200},
      {"150 200", 100, 90, 200},  // the later bare number is the quantity
      {"- 1e2", 100, 100, 100},
      {"@ 101 @ 102.35", 102.35, 90, 100},  // a later value of a kind wins
      {"- 95.05 @ 0.07", 0.07, 95.05, 100},
  };
  for (const auto& c : cases) {
    // A new console for each row keeps one row's changes out of the next row's starting values.
    ConsoleFixture f;
    auto t = resting(f, "AAPL", "STP LMT", 100.0, 90.0);
    auto r = f.run("modify " + id(t) + " " + c.words);
    // Both ids are the same because a modification keeps the order's id; no second order is made.
    EXPECT_EQ(r.result, (Value{{"order_id", t->order.orderId}, {"new_order_id", t->order.orderId}, {"status", "modified"}}))
        << c.words;
    // The comparison is exact on purpose: the price must be the very double that the literal 155.1
    // gives, so any arithmetic on the typed value that shifts its last bits would fail here.
    EXPECT_EQ(t->order.lmtPrice, c.lmt) << c.words;
    EXPECT_EQ(t->order.auxPrice, c.aux) << c.words;
    EXPECT_EQ(t->order.totalQuantity, c.qty) << c.words;
    EXPECT_TRUE(r.logged("Submitting order update: Stock(")) << c.words;
    EXPECT_TRUE(r.logged("Updated: Trade(")) << c.words;
    EXPECT_EQ(t->log.back().message, "Modify") << c.words;
  }
}

TEST(Modify, NothingToChangeGivesTheOrderAsItStands) {
  ConsoleFixture f;
  auto lmt = resting(f, "AAPL", "LMT", 101.5);
  auto stp = resting(f, "MSFT", "STP", brimo::kNaN, 500.0, 3);
  // The stop is null because this limit order was placed with a kNaN auxPrice, so an unset price
  // shows up in the record as null and not as a number.
  const Value lmtRecord = {{"order_id", lmt->order.orderId}, {"symbol", "AAPL"}, {"action", "BUY"},
                           {"quantity", 100.0},               {"price", 101.5},   {"stop", nullptr},
                           {"order_type", "LMT"},             {"status", "Submitted"}};
  // None of these words carries a usable new value: a marker with nothing after it, a zero, or a
  // negative number. "-150" has no blank after the sign, so it is one negative number and not a
  // stop of 150. They count as no change, not as an error, and the command answers with the
  // order's record.
  for (const char* words : {"", "-150", "@", "@ 0", "- 0 0", "@ -5"}) {
    auto before = lmt->log.size();
    EXPECT_EQ(f.run("modify " + id(lmt) + " " + words).result, lmtRecord) << words;
    EXPECT_EQ(lmt->log.size(), before) << "nothing is sent: " << words;
  }
  // The mirror case: a stop order has no limit price, so here "price" is null and "stop" holds the
  // auxPrice of 500.
  EXPECT_EQ(f.run("modify " + id(stp)).result,
            (Value{{"order_id", stp->order.orderId}, {"symbol", "MSFT"}, {"action", "BUY"}, {"quantity", 3.0},
                   {"price", nullptr}, {"stop", 500.0}, {"order_type", "STP"}, {"status", "Submitted"}}));
}

TEST(Modify, UnknownOrderAndRefusedChange) {
  ConsoleFixture f;
  auto t = resting(f, "AAPL", "LMT");
  auto r = f.run("modify 999 @ 1");
  EXPECT_EQ(r.result, (Value{{"error", "Order 999 not found"}}));
  EXPECT_TRUE(r.logged("Order [999] not found!"));

  // A stop on a plain limit order is refused: nothing is sent.
  auto before = t->log.size();
  // The result only says that the change failed; the reason, a missing stop price, goes to the
  // log. That is why both are checked.
  r = f.run("modify " + id(t) + " - 95");
  EXPECT_EQ(r.result, (Value{{"success", false}, {"error", "Failed to modify order " + id(t)}}));
  EXPECT_TRUE(r.logged("Failed to modify order [" + id(t) + "]"));
  EXPECT_TRUE(r.logged("has no stop price"));
  EXPECT_EQ(t->log.size(), before);
  // NaN never equals itself, so an equality check could not prove that the stop is still unset.
  EXPECT_TRUE(std::isnan(t->order.auxPrice));
}

TEST(Modify, DirectModeReachesOrdersOfEveryClient) {
  ConsoleFixture f;
  auto t = resting(f, "AAPL", "LMT");
  // The owner is stored both on the status and on the order, so both are rewritten to make this
  // look like another client's order. Naming the id reaches it anyway, whereas the prompt further
  // down leaves such orders out of its list.
  t->orderStatus.clientId = 7;
  t->order.clientId = 7;
  EXPECT_EQ(f.run("modify " + id(t) + " @ 99.5").result["status"], "modified");
  EXPECT_EQ(t->order.lmtPrice, 99.5);
}

TEST(Modify, UnreadableWordsRefuseTheLineBeforeTheBroker) {
  ConsoleFixture f;
  auto t = resting(f, "AAPL", "STP LMT", 100.0, 90.0);
  const std::string n = id(t);
  // The lines are put together at run time from the order's id, so the rows must own their
  // strings.
  struct Case {
    std::string line, error;
  };
  // The id follows stricter rules than the values: "1e3" is refused as an id, although "1e2" is
  // accepted as a stop above. A sign is allowed, so the long negative id fails on its size and not
  // on its form. "@155" without a blank is a single word and is therefore read as a quantity.
  // "nan" and "inf" are refused, although common number parsers accept them.
  const Case cases[] = {
      {"modify x", "[modify] Order id must be a whole number: 'x'"},
      {"modify 1.5", "[modify] Order id must be a whole number: '1.5'"},
      {"modify 99999999999999999999 @ 5", "[modify] Order id is too large: '99999999999999999999'"},
      {"modify -99999999999999999999", "[modify] Order id is too large: '-99999999999999999999'"},
      {"modify 1e3", "[modify] Order id must be a whole number: '1e3'"},
      {"modify " + n + " @155", "[modify] Quantity must be a number: '@155'"},
      {"modify " + n + " @ abc", "[modify] Price must be a number: 'abc'"},
      {"modify " + n + " - nan", "[modify] Stop must be a number: 'nan'"},
      {"modify " + n + " @ inf", "[modify] Price must be a number: 'inf'"},
      {"modify " + n + " ten", "[modify] Quantity must be a number: 'ten'"},
      {"modify 0 @ x", "[modify] Price must be a number: 'x'"},  // still read in the interactive mode
  };
  for (const auto& c : cases) {
    auto before = t->log.size();
    auto r = f.run(c.line);
    EXPECT_EQ(r.result, (Value{{"error", c.error}})) << c.line;
    EXPECT_EQ(t->log.size(), before) << c.line;
  }
  // All rows share this one order, so checking once after the loop shows that no refused line
  // changed its price or quantity.
  EXPECT_EQ(t->order.lmtPrice, 100.0);
  EXPECT_EQ(t->order.totalQuantity, 100.0);
}

namespace {

// Works in both directions: the asker writes the questions it was given into asked and hands
// answer back to the command.
struct Prompt {
  std::vector<brimo::Question> asked;
  std::optional<Value> answer;  // nullopt: abandoned
};

// The asker keeps a reference to p, so p must stay alive for as long as f may run a command that
// asks.
void answerWith(ConsoleFixture& f, Prompt& p) {
  f.state().setAsker([&p](const std::vector<brimo::Question>& qs) -> std::optional<Value> {
    p.asked = qs;
    return p.answer;
  });
}

// The keys must match the question texts exactly, since the command finds each answer by its
// question. An empty string leaves that value as it is.
Value answers(const std::string& order, const std::string& lmt, const std::string& stp, const std::string& qty) {
  return Value{{"Current Order", order}, {"New Limit Price", lmt}, {"New Stop Price", stp}, {"New Quantity", qty}};
}

}  // namespace

TEST(Modify, PromptListsThisConsolesWorkingOrdersSorted) {
  ConsoleFixture f;
  // MSFT is placed before AAPL but expected after it, so a list in placing order would fail.
  auto msft = resting(f, "MSFT", "STP LMT", 400.0, 390.0, 2);
  auto aapl = resting(f, "AAPL", "LMT", 100.25);
  auto other = resting(f, "NVDA", "LMT", 50);
  other->orderStatus.clientId = 9;
  auto inactive = resting(f, "AMD", "LMT", 50);
  // Only the log gets the "Inactive" entry; orderStatus is not touched. Leaving this order out
  // therefore depends on the newest log entry.
  inactive->log.push_back({corvane::clock::now(), "Inactive", "", 0});
  // With no answer set, the prompt counts as abandoned, which must give a null result and send
  // nothing.
  Prompt p;
  answerWith(f, p);
  auto r = f.run("modify");
  EXPECT_TRUE(r.result.is_null());
  EXPECT_TRUE(r.logged("User canceled modification request"));
  ASSERT_EQ(p.asked.size(), 4u);
  EXPECT_EQ(p.asked[0].text, "Current Order");
  EXPECT_EQ(p.asked[0].kind, brimo::Question::Kind::choice);
  // The padding is part of the expected text, an unset stop prints as "$nan", and "events" is the
  // length of the trade's log.
  EXPECT_EQ(p.asked[0].choices,
            (std::vector<std::string>{
                "[" + id(aapl) + "] BUY  100.0  -> AAPL LMT DAY lmt:$100.25  aux:$nan     status:Submitted events:2",
                "[" + id(msft) + "] BUY  2.0    -> MSFT STP LMT DAY lmt:$400.00  aux:$390.00  status:Submitted events:2",
            }));
  EXPECT_EQ(p.asked[1].text, "New Limit Price");
  EXPECT_EQ(p.asked[2].text, "New Stop Price");
  EXPECT_EQ(p.asked[3].text, "New Quantity");
  for (int i = 1; i < 4; ++i) EXPECT_EQ(p.asked[i].kind, brimo::Question::Kind::text);
  EXPECT_EQ(aapl->log.size(), 2u);
  EXPECT_EQ(msft->log.size(), 2u);
}

TEST(Modify, PromptAnswersChangeTheChosenOrder) {
  // The line of the list after its "[id] " (the id is known once the order is).
  const std::string title = "BUY  100.0  -> AAPL STP LMT DAY lmt:$100.00  aux:$90.00   status:Submitted events:2";
  struct Case {
    Value answer;
    double lmt, aux, qty;
    bool sent;
    const char* log;  // expected fragment, "" for none at all
  };
  // A bad quantity rejects the whole answer: with limit "101" and quantity "-5" the limit stays at
  // 100 too. A zero quantity is reported here, while in the direct form a zero is silently taken
  // as no change.
  const Case cases[] = {
      {answers(title, "101.1", "", ""), 101.1, 90, 100, true, "Updated: Trade("},
      {answers(title, "", "95.5", "300"), 100, 95.5, 300, true, "Submitting order update:"},
      {answers(title, "", "", ""), 100, 90, 100, false, ""},
      {answers(title, "", "", "0"), 100, 90, 100, false, "[AAPL] New quantity must be greater than zero: 0"},
      {answers(title, "101", "", "-5"), 100, 90, 100, false, "[AAPL] New quantity must be greater than zero: -5"},
      {answers(title, "abc", "", ""), 100, 90, 100, false, "[AAPL] Failed to update?"},
      {answers(title, "-3", "", ""), 100, 90, 100, false, "[AAPL] Failed to update?"},
      {answers("no such order", "1", "", ""), 100, 90, 100, false, ""},  // no order chosen: ends quietly
  };
  for (const auto& c : cases) {
    ConsoleFixture f;
    auto t = resting(f, "AAPL", "STP LMT", 100.0, 90.0);
    Value answer = c.answer;
    // The id exists only once the order is placed, so the prefix is added here, on a copy of the
    // row's answer. The "no such order" row does not match the title and goes through unchanged.
    if (answer["Current Order"] == title) answer["Current Order"] = "[" + id(t) + "] " + title;
    Prompt p{{}, answer};
    answerWith(f, p);
    auto r = f.run("modify");
    // The interactive form gives null even when a change was sent, so the outcome has to be read
    // from the order and its log.
    EXPECT_TRUE(r.result.is_null()) << c.answer.dump();
    EXPECT_EQ(t->order.lmtPrice, c.lmt) << c.answer.dump();
    EXPECT_EQ(t->order.auxPrice, c.aux) << c.answer.dump();
    EXPECT_EQ(t->order.totalQuantity, c.qty) << c.answer.dump();
    // Placing the order accounts for two log entries; a change that was sent adds the third.
    EXPECT_EQ(t->log.size(), c.sent ? 3u : 2u) << c.answer.dump();
    if (std::string(c.log).empty()) {
      EXPECT_TRUE(r.logs.empty()) << c.answer.dump();
    } else {
      EXPECT_TRUE(r.logged(c.log)) << c.answer.dump() << "\n" << (r.logs.empty() ? "" : r.logs.back());
    }
  }
}

TEST(Modify, OrderChangesAreCheckedBeforeAnythingIsSent) {
  ConsoleFixture f;
  const auto stock = qualified(f, brimo::Stock("AAPL"));
  // A bag with one bought and one sold leg can be worth a net credit, which is why a negative
  // limit price is accepted for it but refused for the plain stock.
  const auto spread = brimo::Bag("AAPL", {brimo::ComboLeg{1, 1, "BUY"}, brimo::ComboLeg{2, 1, "SELL"}});
  struct Case {
    const char* type;
    bool bag;
    const char* field;
    double value;
    bool ok;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The order type decides which prices may change: LMT takes only a limit, STP only a stop, STP
  // LMT both and MKT neither. The quantity may change on LMT and MKT alike, but must be above
  // zero.
  const Case cases[] = {
      {"LMT", false, "lmtPrice", 10.05, true},
      {"LMT", false, "lmtPrice", 0, false},
      {"LMT", false, "lmtPrice", -1, false},
      {"LMT", true, "lmtPrice", -1.5, true},  // a credit spread
      {"LMT", false, "lmtPrice", inf, false},
      {"LMT", false, "lmtPrice", brimo::kNaN, false},
      {"LMT", false, "stop", 5, false},
      {"STP", false, "stop", 5, true},
      {"STP", false, "auxPrice", 5, true},
      {"STP", false, "lmtPrice", 5, false},
      {"STP LMT", false, "lmtPrice", 5, true},
      {"STP LMT", false, "stop", 4, true},
      {"MKT", false, "lmtPrice", 5, false},
      {"MKT", false, "totalQuantity", 5, true},
      {"MKT", false, "totalQuantity", 0, false},
      {"LMT", false, "totalQuantity", -2, false},
      {"LMT", false, "price", 5, false},  // no such field
  };
  for (const auto& c : cases) {
    brimo::Order o;
    o.orderId = 7;
    o.orderType = c.type;
    o.totalQuantity = 1;
    // Both prices are set whatever the type, so a refused stop on an LMT order comes from its type
    // and not from an empty auxPrice.
    o.lmtPrice = 1;
    o.auxPrice = 1;
    const auto before = o;
    brimo::State::OrderChanges changes{{c.field, c.value}};
    // safeModify is called directly and not through f.run, so its log lines have to be captured
    // here.
    corvane::logger::ScopedCapture capture;
    auto got = f.await(f.state().safeModify(c.bag ? spread : stock, o, std::move(changes)));
    const std::string what = std::string(c.type) + " " + c.field + " " + std::to_string(c.value);
    // Must stop the test on a mismatch, because got is dereferenced below.
    ASSERT_EQ(got.has_value(), c.ok) << what;
    EXPECT_EQ(o.lmtPrice, before.lmtPrice) << "the given order stays as it was";
    if (!c.ok) {
      EXPECT_TRUE(capture.contains("] Order 7 not changed: ")) << what;
      continue;
    }
    const std::string field = c.field;
    // "stop" and "auxPrice" are two names for the same field, so both fall through to auxPrice.
    double now = field == "lmtPrice" ? got->lmtPrice : field == "totalQuantity" ? got->totalQuantity : got->auxPrice;
    EXPECT_EQ(now, c.value) << what;
    EXPECT_EQ(got->orderId, 7) << what;
  }
}

TEST(Modify, OrderCommandsAreDeclared) {
  ConsoleFixture f;  // loads the index
  struct Case {
    const char* word;
    const char* cls;
    const char* first;
  };
  const Case cases[] = {
      {"modify", "XeqOrderModify", "Modify an existing order's price, quantity, or stop level."},
      {"cancel", "XeqOrderCancel", "Cancel waiting orders via order IDs or interactive prompt."},
      {"scale", "XeqScaleOrder", "Scale-in order entry with price stepping in tick increments until quantity filled."},
  };
  for (const auto& c : cases) {
    const auto& words = stravik::cmds::CMD_INDEX.at("orders");
    // Ends the test before at(), which would throw for a missing word.
    ASSERT_TRUE(words.contains(c.word)) << c.word;
    const auto* cls = words.at(c.word);
    EXPECT_EQ(cls->name, c.cls);
    EXPECT_EQ(cls->__command_names__, std::vector<std::string>{c.word});
    EXPECT_EQ(cls->moduleHelp, std::string("Command: ") + c.word + "\n\nCategory: Order Management");
    // Only the first line of the help is compared. If the help has no line break, find gives npos
    // and substr returns the whole text.
    EXPECT_EQ(cls->help.substr(0, cls->help.find('\n')), c.first);
  }
}
