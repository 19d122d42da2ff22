// cancel: which orders a line matches (ids, patterns, rows, safe mode), the
// log lines, the checkbox prompt, and the whole round trip through brimo.
#include "../support.h"
#include "corvane/core/pyfmt.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>

using corvane::Value;
using stravik::testing::ConsoleFixture;
using stravik::testing::qualified;

namespace {

std::shared_ptr<brimo::Trade> resting(ConsoleFixture& f, const brimo::Contract& c, double lmt, double qty = 100,
                                      std::int64_t parent = 0, const std::string& type = "LMT") {
  brimo::Order o;
  o.action = "BUY";
  o.orderType = type;
  o.totalQuantity = qty;
  o.lmtPrice = lmt;
  o.parentId = parent;
  auto t = f.broker().placeOrder(c, o);
  // Moving the virtual clock lets the simulated broker report back; the tests expect the order to
  // be Submitted from here on.
  f.advance(std::chrono::milliseconds(1));
  return t;
}

// Appends to the log only and leaves orderStatus alone. An order marked this way is still
// Submitted by its status while its last log entry says otherwise, and the prompt's titles show
// the latter.
void lastLog(const std::shared_ptr<brimo::Trade>& t, const std::string& status) {
  t->log.push_back({corvane::clock::now(), status, "", 0});
}

// Working orders of several kinds:
//   P  AAPL parent            CP AAPL child, last log PreSubmitted
//   C  AAPL child             M  MSFT parent (also quote row 0)
//   F  AAPL of another client O  AMD with an option-style local symbol
struct Book {
  ConsoleFixture f;
  std::map<std::string, std::shared_ptr<brimo::Trade>> t;
  Book() {
    auto aapl = qualified(f, brimo::Stock("AAPL"));
    auto msft = qualified(f, brimo::Stock("MSFT"));
    auto amd = qualified(f, brimo::Stock("AMD"));
    t["P"] = resting(f, aapl, 100);
    // Children carry the parent's order id, so the parent has to be placed first.
    t["CP"] = resting(f, aapl, 90, 100, t["P"]->order.orderId);
    lastLog(t["CP"], "PreSubmitted");
    t["C"] = resting(f, aapl, 80, 100, t["P"]->order.orderId);
    t["M"] = resting(f, msft, 400, 2, 0, "STP LMT");
    t["F"] = resting(f, aapl, 100);
    // Changed after placement: the order is otherwise like P, so only the client id can keep it
    // from matching.
    t["F"]->orderStatus.clientId = 9;
    t["O"] = resting(f, amd, 50, 1);
    t["O"]->contract.localSymbol = "AMD   260116C00150000";
    f.state().addQuoteFromContract(msft);
  }
  std::string id(const std::string& name) { return std::to_string(t.at(name)->order.orderId); }
  // The names of the orders in the "Matched" lines, in their order; each
  // line numbered "[N of total]".
  std::vector<std::string> matched(const stravik::testing::Ran& r) {
    std::vector<std::string> ids;
    std::vector<std::string> numbers;
    // The mark starts with a blank, so the text before it is exactly the "[N of total]" part.
    const std::string mark = " Matched order to cancel: Order(orderId=";
    for (const auto& l : r.logs) {
      auto at = l.find(mark);
      if (at == std::string::npos) continue;
      numbers.push_back(l.substr(0, at));
      auto from = at + mark.size();
      ids.push_back(l.substr(from, l.find(',', from) - from));
    }
    std::vector<std::string> out;
    // The total is known only once all lines are read, so numbering is checked in a second pass.
    // An order matched twice appears twice in the result.
    for (std::size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(numbers[i], corvane::py::fmt("[{} of {}]", i + 1, ids.size()));
      for (const auto& [name, tr] : t)
        if (std::to_string(tr->order.orderId) == ids[i]) out.push_back(name);
    }
    return out;
  }
  // The line with each {NAME} replaced by that order's id.
  std::string withIds(std::string line) {
    for (const auto& [name, tr] : t) {
      const std::string mark = "{" + name + "}";
      // Searching from the start after each replacement ends because an id contains no braces.
      for (auto at = line.find(mark); at != std::string::npos; at = line.find(mark))
        line.replace(at, mark.size(), id(name));
    }
    return line;
  }
};

}  // namespace

TEST(Cancel, LinesMatchThisConsolesOrders) {
  struct Case {
    std::string words;  // names in braces are order ids
    std::vector<std::string> cancelled;
  };
  // Expected names are in match order. A pattern yields orders as they were placed, so "[AM]*"
  // gives M before O. An id and a pattern that both hit P list it twice, as their matches are
  // joined without removing repeats. A pattern without wildcards must equal the whole symbol.
  const std::vector<Case> cases = {
      {"{P}", {"P"}},
      {"{P} 0{P}", {"P"}},  // one id, however it is written
      {"{F}", {}},          // another client's order is never touched
      {"AAPL*", {"P", "C"}},  // a child waiting as PreSubmitted stays
      {"{CP}", {"CP"}},       // ... unless named by its id
      {"aapl*", {}},          // case counts
      {"{P} AAPL", {"P", "P", "C"}},
      {"AMD260116*", {"O"}},  // the local symbol without its blanks
      {"AMD*C00150000", {"O"}},
      {"M?FT", {"M"}},
      {"[AM]*", {"P", "C", "M", "O"}},
      {"[!M]*", {"P", "C", "O"}},
      {":0", {"M"}},
      {":5", {}},
      {"safe", {"P", "M", "O"}},  // every parent order of this console
      {"safe AAPL*", {"P"}},      // children left out
      {"safe {C}", {}},
      {"safe {P}", {"P"}},
  };
  for (const auto& c : cases) {
    // Each case needs a new book, since a cancel changes the orders for good.
    Book b;
    const std::string line = b.withIds("cancel " + c.words);
    auto r = b.f.run(line);
    EXPECT_TRUE(r.result.is_null()) << line;
    EXPECT_EQ(b.matched(r), c.cancelled) << line;
    // Orders that should not match are checked as well. CP reads Submitted here when left alone,
    // because only its log was altered.
    for (const auto& [name, tr] : b.t) {
      bool hit = std::find(c.cancelled.begin(), c.cancelled.end(), name) != c.cancelled.end();
      EXPECT_EQ(tr->orderStatus.status, hit ? "Cancelled" : "Submitted") << line << " " << name;
    }
    if (c.cancelled.empty()) {
      EXPECT_TRUE(r.logged("] No match for orders cancel!")) << line;
    }
  }
}

TEST(Cancel, ASpreadOrderMatchesByItsLegsNamesAndByItsRow) {
  struct Case {
    std::string words;
    bool cancelled;
  };
  // A pattern may fit one leg's name or the names joined by a comma. "*C00235000" fits the second
  // leg, while a bare "AAPL" equals neither a leg nor the joined text and so finds nothing.
  const std::vector<Case> cases = {
      {"AAPL*", true},
      {"*C00235000", true},
      {"AAPL260109C00230000,AAPL260109C00235000", true},
      {":1", true},   // the spread's quote row
      {":0", false},  // MSFT's row
      {"MSFT*", false},
      {"AAPL", false},
  };
  for (const auto& c : cases) {
    ConsoleFixture f;
    f.run("add MSFT \"buy 1 AAPL260109C00230000 sell 1 AAPL260109C00235000\"");
    auto rows = f.state().quotesPositional();
    ASSERT_EQ(rows.size(), 2u);
    const brimo::Contract bag = rows[1].second->contract;
    auto t = resting(f, bag, 0.01, 1);
    // The order must still be open here; had it filled, its status after the cancel would say
    // nothing about matching.
    ASSERT_EQ(t->orderStatus.status, "Submitted");
    auto r = f.run("cancel " + c.words);
    EXPECT_EQ(t->orderStatus.status, c.cancelled ? "Cancelled" : "Submitted") << c.words;
    EXPECT_EQ(r.logged("] No match for orders cancel!"), !c.cancelled) << c.words;
  }
}

TEST(Cancel, NoMatchLineShowsTheWords) {
  Book b;
  EXPECT_TRUE(b.f.run("cancel aapl*").logged("[{'aapl*'}] No match for orders cancel!"));
  // Ids are compared as numbers, so both spellings collapse into one entry, shown without quotes.
  // Patterns remain quoted text.
  EXPECT_TRUE(b.f.run("cancel 00" + b.id("F") + " " + b.id("F")).logged("[{" + b.id("F") + "}] No match for orders cancel!"));
  auto r = b.f.run("cancel :5");
  EXPECT_TRUE(r.logged("[:5] No live quote at that row"));
  EXPECT_TRUE(r.logged("[{':5'}] No match for orders cancel!"));
}

TEST(Cancel, UnreadableIdsRefuseTheLine) {
  Book b;
  // All digits, so it is read as an id, but it is too large for 64 bits. The whole line is refused
  // before any order is touched.
  auto r = b.f.run("cancel 99999999999999999999999");
  EXPECT_EQ(r.result, (Value{{"error", "[cancel] Order IDs can be order id integers or glob strings for symbols to cancel."}}));
  for (const auto& [name, tr] : b.t) EXPECT_EQ(tr->orderStatus.status, "Submitted") << name;
}

namespace {
struct Prompt {
  std::vector<brimo::Question> asked;
  std::optional<Value> answer;
};
// The asker keeps a reference to the prompt, so a test can change the answer between runs, and the
// prompt must live as long as commands may ask. An empty optional means the user gave up.
void answerWith(ConsoleFixture& f, Prompt& p) {
  f.state().setAsker([&p](const std::vector<brimo::Question>& qs) -> std::optional<Value> {
    p.asked = qs;
    return p.answer;
  });
}
}  // namespace

TEST(Cancel, PromptOffersWorkingOrdersWithTheirValue) {
  Book b;
  auto inactive = resting(b.f, qualified(b.f, brimo::Stock("NVDA")), 50);
  // A last log entry of Inactive keeps this order out of the choices below, as another client's id
  // does for F.
  lastLog(inactive, "Inactive");
  auto aapl = qualified(b.f, brimo::Stock("AAPL"));
  auto chains = b.f.await(b.f.state().fetchContractExpirations(aapl));
  ASSERT_FALSE(chains.empty());
  auto option = qualified(b.f, brimo::Option("AAPL", chains.rbegin()->first, 230, "C"));
  auto opt = resting(b.f, option, 0.5, 3);
  const std::string key = brimo::lookupKey(option);

  Prompt p;  // abandoned
  answerWith(b.f, p);
  auto r = b.f.run("cancel");
  EXPECT_TRUE(r.logged("Cancel canceled by user cancelling"));
  ASSERT_EQ(p.asked.size(), 1u);
  EXPECT_EQ(p.asked[0].text, "Orders to Cancel");
  EXPECT_TRUE(p.asked[0].multiple);
  // The value is quantity times price times multiplier, so the option gives 3 * 0.50 * 100 =
  // $150.00. Events counts log entries: two after placement, three for CP with its added one. Rows
  // go by name, which puts AMD before MSFT although it was placed later. CP is offered here,
  // though a pattern would skip it.
  const std::vector<std::string> titles = {
      "[" + b.id("P") + "] BUY AAPL   LMT (100.0 * $100.00) == $10,000.00 status:Submitted events:2",
      "[" + b.id("CP") + "] BUY AAPL   LMT (100.0 * $90.00) == $9,000.00 status:PreSubmitted events:3",
      "[" + b.id("C") + "] BUY AAPL   LMT (100.0 * $80.00) == $8,000.00 status:Submitted events:2",
      "[" + std::to_string(opt->order.orderId) + "] BUY " + key + "   LMT (3.0 * $0.50) == $150.00 status:Submitted events:2",
      "[" + b.id("O") + "] BUY AMD   LMT (1.0 * $50.00) == $50.00 status:Submitted events:2",
      "[" + b.id("M") + "] BUY MSFT STP LMT (2.0 * $400.00) == $800.00 status:Submitted events:2",
  };
  EXPECT_EQ(p.asked[0].choices, titles);
  for (const auto& [name, tr] : b.t) EXPECT_EQ(tr->orderStatus.status, "Submitted") << name;

  // Marking nothing is not the same as giving up: the command carries on with an empty set and
  // reports no match.
  p.answer = Value{{"Orders to Cancel", Value::array()}};  // nothing marked
  r = b.f.run("cancel");
  EXPECT_TRUE(r.logged("[set()] No match for orders cancel!"));

  // The marks are given out of list order and the matches follow them. CP can be cancelled because
  // a marked row names its order directly.
  p.answer = Value{{"Orders to Cancel", {titles[5], titles[1]}}};
  r = b.f.run("cancel");
  EXPECT_EQ(b.matched(r), (std::vector<std::string>{"M", "CP"}));
  EXPECT_EQ(b.t["M"]->orderStatus.status, "Cancelled");
  EXPECT_EQ(b.t["CP"]->orderStatus.status, "Cancelled");
  EXPECT_EQ(b.t["P"]->orderStatus.status, "Submitted");
}

TEST(Cancel, ProgramCancelsAnOrderByItsId) {
  ASSERT_TRUE(std::filesystem::exists(stravik::testing::brimoProgram())) << stravik::testing::brimoProgram();
  auto run = stravik::testing::runBrimo({.input =
                                             "buy AAPL 10 LMT 1.00\n"
                                             "modify 1\n"
                                             "cancel 1\n"
                                             "modify 1\n"
                                             "cancel 1\n"});
  const auto& js = run.results;
  // Every input line gives one result, null for a cancel. Since a cancel that finds nothing is
  // null too, the modify before and after it shows whether the order was open.
  ASSERT_EQ(js.size(), 5u);
  EXPECT_EQ(js[0]["orderId"], 1);
  EXPECT_EQ(js[0]["status"], "Submitted");
  EXPECT_EQ(js[1]["status"], "Submitted") << "the order is open before the cancel";
  EXPECT_TRUE(js[2].is_null());
  EXPECT_EQ(js[3], nlohmann::ordered_json({{"error", "Order 1 not found"}})) << "no longer open";
  EXPECT_TRUE(js[4].is_null()) << "a second cancel finds nothing and says so in the log";
}
