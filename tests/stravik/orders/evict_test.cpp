// evict: the close lines it hands to `buy` (key, reversed quantity, algo
// word), the delta filter, the refusals, and a real close on the simulated
// broker. The console's `buy` is replaced by a recorder where the lines are
// the point; `add` is a test double until the console has one.
#include "../support.h"
#include "stravik/cmds/_cmdindex.h"

#include <gtest/gtest.h>

#include <algorithm>

using corvane::Value;
using stravik::testing::ConsoleFixture;
using stravik::testing::Ran;

namespace stravik::cmds::orders::evict {
// Must run before the registry is searched for evict, so the EvictConsole constructor calls it
// first.
void load();
}

namespace {

using stravik::cmds::CommandClass;
using stravik::cmds::DArg;
using stravik::cmds::Xeq;

// Takes the whole argument list as words and joins them with single blanks, so a test can compare
// one complete line such as "AAPL -100 MIDPRICE". Nothing reaches the broker, so held positions
// stay as they were.
struct XeqBuyRecorder : Xeq {
  // Not owned. The create function sets it before run, which dereferences it without a check.
  std::vector<std::string>* sink = nullptr;
  std::vector<std::string> words;
  std::vector<DArg> argmap() override { return {DArg("*words").into(words)}; }
  corvane::awaitable<Value> run() override {
    std::string line;
    for (const auto& w : words) line += (line.empty() ? "" : " ") + w;
    sink->push_back(line);
    // Puts the close into the same captured log as evict's own lines; the ordering test relies on
    // that to see what came first.
    corvane::logger::info("buy ran: {}", line);
    co_return Value();
  }
};

// Records the words and then really adds the quotes through the state, so evict finds a quote
// after the call. A double that merely recorded would leave evict without prices.
struct XeqAddDouble : Xeq {
  std::vector<std::string>* sink = nullptr;
  std::vector<std::string> symbols;
  std::vector<DArg> argmap() override { return {DArg("*symbols").into(symbols)}; }
  corvane::awaitable<Value> run() override {
    for (const auto& s : symbols) sink->push_back(s);
    auto got = co_await state->addQuotes(symbols);
    Value added = Value::array(), failed = Value::array();
    // Pairs results with symbols by position, so addQuotes has to return one entry per symbol in
    // the same order.
    for (std::size_t i = 0; i < got.size(); ++i) (got[i] ? added : failed).push_back(symbols[i]);
    co_return Value{{"added", added}, {"failed", failed}};
  }
};

// Returns null for an unknown name. The constructor puts the result into the index unchecked; the
// Declaration test is where null is ruled out.
const CommandClass* registered(const std::string& name) {
  for (const auto* c : stravik::cmds::_COMMAND_REGISTRY)
    if (c->name == name) return c;
  return nullptr;
}

// A console whose router is the product index with evict, a recording `buy`
// (unless `realBuy`) and an `add` double when the product has none.
struct EvictConsole {
  ConsoleFixture f;
  std::vector<std::string> buys, adds;
  // The index holds the addresses of these two objects, and their create functions capture this,
  // so an EvictConsole has to stay where it was built.
  CommandClass buyClass, addClass;
  corvane::dispatch::CommandIndex index;
  std::unique_ptr<corvane::dispatch::Dispatch> router;

  explicit EvictConsole(bool realBuy = false) {
    stravik::cmds::orders::evict::load();
    // Works on a copy, so the replaced commands don't leak into the shared product index or into
    // other tests.
    index = stravik::cmds::CMD_INDEX;
    index["orders"].insert_or_assign("evict", registered("XeqPositionEvict"));
    buyClass.name = "XeqBuyRecorder";
    buyClass.__command_names__ = {"buy"};
    buyClass.__command_category__ = "orders";
    buyClass.create = [this] {
      auto c = std::make_unique<XeqBuyRecorder>();
      c->sink = &buys;
      return c;
    };
    // With realBuy the product's own buy stays in the copied index and orders go to the simulated
    // broker.
    if (!realBuy) index["orders"].insert_or_assign("buy", &buyClass);
    addClass.name = "XeqAddDouble";
    addClass.__command_names__ = {"add"};
    addClass.__command_category__ = "quotes";
    addClass.create = [this] {
      auto c = std::make_unique<XeqAddDouble>();
      c->sink = &adds;
      return c;
    };
    if (!index["quotes"].contains("add")) index["quotes"].insert_or_assign("add", &addClass);
    router = std::make_unique<corvane::dispatch::Dispatch>(index);
    // Commands that evict starts itself come back through this router too, which is how its buy
    // and add lines reach the recorders.
    f.state().setRunner([this](std::string w, std::string a) {
      return router->runop(std::move(w), std::move(a), std::any(&f.state()));
    });
  }

  // Turns an exception into a result with an "error" key, so refusals and normal results are
  // checked the same way. The capture begins here, so log lines from building positions are not in
  // the result, while lines written before a failure are.
  Ran run(const std::string& args) {
    corvane::logger::ScopedCapture capture;
    Ran r;
    try {
      r.result = f.await(f.state().runoplive("evict", args));
    } catch (const std::exception& e) {
      r.result = Value{{"error", e.what()}};
    }
    r.logs = capture.texts();
    return r;
  }

  brimo::Contract qualified(brimo::Contract c) {
    std::vector<brimo::Contract> one{std::move(c)};
    auto q = f.await(f.state().qualify(std::move(one)));
    return *q.at(0);
  }
  // Builds a position by a market order.
  std::string hold(const brimo::Contract& c, double qty) {
    brimo::Order o;
    o.action = qty > 0 ? "BUY" : "SELL";
    o.orderType = "MKT";
    // The sign of qty has already chosen the side, so the order carries the size alone: -30
    // becomes SELL 30.
    o.totalQuantity = std::abs(qty);
    f.broker().placeOrder(c, o);
    // Lets simulated time pass so the market order can fill; without a fill there would be no
    // position to evict.
    f.advance(std::chrono::seconds(2));
    return brimo::lookupKey(c);
  }
  brimo::Contract option(const std::string& right, double strike) {
    // The last entry of the chain gives the expiration, so no test depends on a fixed date.
    auto chains = f.await(f.state().fetchContractExpirations(qualified(brimo::Stock("AAPL"))));
    return qualified(brimo::Option("AAPL", chains.rbegin()->first, strike, right));
  }
  // Puts a live quote under the key whose prices and delta the test sets and
  // the market never moves.
  std::shared_ptr<brimo::Ticker> pinQuote(const brimo::Contract& c, double bid, double ask,
                                          std::optional<double> delta) {
    // The quote must exist before its ticker is swapped, because at() below throws on a missing
    // key.
    auto key = f.state().addQuoteFromContract(c);
    auto t = std::make_shared<brimo::Ticker>();
    t->contract = c;
    t->bid = bid;
    t->ask = ask;
    // Without a delta modelGreeks stays unset, which stands for greeks that never arrive.
    if (delta) {
      brimo::OptionComputation g;
      g.delta = *delta;
      t->modelGreeks = g;
    }
    f.state().quoteState.at(key).ticker = t;
    return t;
  }
};

}  // namespace

// Quantity -1 means the whole position, and a larger request is cut to what is held. With no algo
// word the kind of contract picks one: MIDPRICE for stocks, PRTMKT for futures, AF for options.
// The sign is always opposite to the holding, so the -2 call is closed with 2.
TEST(Evict, CloseLinesByKindOfContract) {
  EvictConsole e;
  auto aapl = e.hold(e.qualified(brimo::Stock("AAPL")), 100);
  auto msft = e.hold(e.qualified(brimo::Stock("MSFT")), -30);
  auto es = e.hold(e.qualified(brimo::Future("ES")), 1);
  auto call = e.hold(e.option("C", 230), -2);
  EXPECT_EQ(es, "/ESH6");
  struct Case {
    std::string words;
    std::vector<std::string> lines;
  };
  // A plain AAPL matches the stock alone, while AAPL2* reaches the option, whose key continues
  // with the digits of its expiration year.
  const std::vector<Case> cases = {
      {"AAPL", {"AAPL -100 MIDPRICE"}},
      {"MSFT", {"MSFT 30 MIDPRICE"}},  // a short position buys back
      {"AAPL 50", {"AAPL -50 MIDPRICE"}},
      {"AAPL 500", {"AAPL -100 MIDPRICE"}},  // never more than is held
      {"/ES*", {es + " -1 PRTMKT"}},
      {call, {call + " 2 AF"}},
      {"AAPL2*", {call + " 2 AF"}},
      {"AAPL -1 0 LMT extra", {"AAPL -100 LMT"}},  // the first algo word, as typed
      {"AAPL -1 0 midPrice", {"AAPL -100 midPrice"}},
      // typed lower case matches as in positions and rm
      {"aapl", {"AAPL -100 MIDPRICE"}},
      {"/es*", {es + " -1 PRTMKT"}},
      {"aapl2*", {call + " 2 AF"}},
  };
  for (const auto& c : cases) {
    // The recorder appends, so lines of the previous case have to go. The holdings don't change
    // between cases because buy is replaced.
    e.buys.clear();
    auto r = e.run(c.words);
    EXPECT_TRUE(r.result.is_null()) << c.words << " " << r.result.dump();
    EXPECT_EQ(e.buys, c.lines) << c.words;
  }
  e.buys.clear();
  auto r = e.run("* -1 0 AS");
  // Both sides are sorted because the order of positions is not what this case checks.
  std::sort(e.buys.begin(), e.buys.end());
  std::vector<std::string> all = {"AAPL -100 AS", "MSFT 30 AS", es + " -1 AS", call + " 2 AS"};
  std::sort(all.begin(), all.end());
  EXPECT_EQ(e.buys, all);
}

// Closing inside the examining loop would log examined, closed, examined and so on. Three of one
// followed by three of the other shows two separate passes.
TEST(Evict, EveryPositionIsExaminedBeforeAnyCloseRuns) {
  EvictConsole e;
  e.hold(e.qualified(brimo::Stock("AAPL")), 100);
  e.hold(e.qualified(brimo::Stock("AMD")), 10);
  e.hold(e.qualified(brimo::Stock("AMZN")), 5);
  auto r = e.run("A*");
  std::vector<std::string> order;
  for (const auto& l : r.logs) {
    if (l.find("Submitting through spread tracking order automation...") != std::string::npos) order.push_back("examined");
    if (l.find("buy ran: ") != std::string::npos) order.push_back("closed");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"examined", "examined", "examined", "closed", "closed", "closed"}));
  EXPECT_TRUE(r.logged("[A*] [('AAPL', 100.0, "));
}

TEST(Evict, MissingQuoteWithoutPricesStopsEverything) {
  EvictConsole e;
  auto aapl = e.qualified(brimo::Stock("AAPL"));
  auto amd = e.qualified(brimo::Stock("AMD"));
  e.hold(aapl, 100);
  e.hold(amd, 10);
  // The second position in the console's order never gets a bid.
  auto found = e.f.state().contractsForPosition("A*");
  ASSERT_EQ(found.size(), 2u);
  const auto first = std::get<0>(found[0]).symbol;
  const auto second = std::get<0>(found[1]);
  // An ask alone is not enough; the NaN bid makes the quote unusable.
  e.pinQuote(second, brimo::kNaN, 150.0, std::nullopt);
  auto r = e.run("A*");
  ASSERT_TRUE(r.result.contains("error"));
  EXPECT_NE(r.result["error"].get<std::string>().find("No bid and ask for " + second.symbol + ": nothing evicted"),
            std::string::npos);
  EXPECT_TRUE(e.buys.empty()) << "not even the position examined before";
  EXPECT_TRUE(r.logged("[A*] [('" + first + "', ")) << "lines written before stay";
}

TEST(Evict, QuoteIsAddedWhenMissing) {
  EvictConsole e;
  auto aapl = e.qualified(brimo::Stock("AAPL"));
  e.hold(aapl, 100);
  // Holding a position does not create a quote. If it did, the rest of the test would prove
  // nothing.
  ASSERT_FALSE(e.f.state().quoteExists(aapl));
  auto r = e.run("AAPL");
  EXPECT_TRUE(r.logged("Quote didn't exist, adding now..."));
  EXPECT_TRUE(e.f.state().quoteExists(aapl));
  EXPECT_EQ(e.buys, (std::vector<std::string>{"AAPL -100 MIDPRICE"}));
  // When the product index has its own add, the double is not installed and records nothing, so
  // this check applies to the double alone.
  if (e.index.at("quotes").at("add") == &e.addClass) {
    EXPECT_EQ(e.adds, (std::vector<std::string>{"AAPL"})) << "the key reaches add as one word";
  }
  // A key that add cannot resolve (a future by its local symbol) still gets
  // its quote, from the position's contract.
  auto es = e.qualified(brimo::Future("ES"));
  e.hold(es, 1);
  e.buys.clear();
  e.run("/ES*");
  EXPECT_TRUE(e.f.state().quoteExists(es));
  EXPECT_EQ(e.buys, (std::vector<std::string>{"/ESH6 -1 PRTMKT"}));
}

// The size of the delta is compared, and the limit itself counts: with 0.8, a delta of -0.9 or
// -0.8 closes and -0.79 does not. A delta of 0 is treated like one that never arrived and ends in
// the ten second message.
TEST(Evict, DeltaFilterKeepsOptionsBelowIt) {
  EvictConsole e;
  auto call = e.option("C", 230);
  auto key = e.hold(call, 1);
  e.hold(e.qualified(brimo::Stock("AAPL")), 100);
  struct Case {
    std::optional<double> delta;  // of the call's quote; none: never arrives
    bool closed;
  };
  const Case cases[] = {{0.85, true}, {-0.9, true}, {0.8, true}, {-0.8, true}, {0.5, false}, {-0.79, false},
                        {0.0, false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    e.buys.clear();
    // Replaces the ticker of the previous case, so an earlier delta cannot carry over.
    e.pinQuote(call, 5.0, 5.2, c.delta);
    auto r = e.run("* -1 0.8");
    EXPECT_TRUE(r.result.is_null()) << r.result.dump();
    std::vector<std::string> want = {"AAPL -100 MIDPRICE"};  // not an option: never filtered
    if (c.closed) want.insert(want.begin(), key + " -1 AF");
    std::sort(e.buys.begin(), e.buys.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(e.buys, want) << (c.delta ? *c.delta : -99);
    if (!c.closed && c.delta && *c.delta != 0) {
      EXPECT_FALSE(r.logged(key)) << "skipped without a line";
    }
    if (!c.delta || *c.delta == 0) {
      EXPECT_TRUE(r.logged("No model delta for " + key + " within 10 seconds; not evicting it"));
    }
  }
}

// -1 is accepted as the whole position, yet -2 and 0 are refused. The algo rule covers words after
// the first too, although just the first is used, so "x'y" behind LMT still refuses the line.
TEST(Evict, RefusedLinesRunNothing) {
  EvictConsole e;
  e.hold(e.qualified(brimo::Stock("AAPL")), 100);
  struct Case {
    const char* words;
    const char* error;
  };
  const Case cases[] = {
      {"", "[evict] Argument 'sym': missing (required)"},
      {"AAPL 0", "[evict] Argument 'qty': invalid value '0'"},
      {"AAPL -2", "[evict] Argument 'qty': invalid value '-2'"},
      {"AAPL ten", "[evict] Argument 'qty': cannot convert 'ten'"},
      {"AAPL nan", "[evict] Argument 'qty': cannot convert 'nan'"},
      {"AAPL -1 1.5", "[evict] Argument 'delta': invalid value '1.5'"},
      {"AAPL -1 -0.1", "[evict] Argument 'delta': invalid value '-0.1'"},
      {"AAPL -1 0 \"L T\"", "[evict] Algo must be one word without blanks or quotes"},
      {"AAPL -1 0 LMT \"x'y\"", "[evict] Algo must be one word without blanks or quotes"},
      {"AAPL -1 0 \"\"", "[evict] Algo must be one word without blanks or quotes"},
  };
  for (const auto& c : cases) {
    auto r = e.run(c.words);
    ASSERT_TRUE(r.result.contains("error")) << c.words;
    EXPECT_NE(r.result["error"].get<std::string>().find(c.error), std::string::npos) << c.words << " -> " << r.result.dump();
  }
  EXPECT_TRUE(e.buys.empty());
  // A pattern without matches is no error: the result is null and exactly one line is logged.
  auto r = e.run("NOPE*");
  EXPECT_TRUE(r.result.is_null());
  EXPECT_EQ(r.logs, (std::vector<std::string>{"No contracts found for: NOPE*"}));
}

TEST(Evict, ClosesThePositionAtTheBroker) {
  EvictConsole e(true);
  auto aapl = e.qualified(brimo::Stock("AAPL"));
  e.hold(aapl, 100);
  e.hold(e.qualified(brimo::Stock("MSFT")), 7);
  auto r = e.run("AAPL");
  EXPECT_TRUE(r.result.is_null()) << r.result.dump();
  // The closing order needs simulated time to fill before the portfolio is read.
  e.f.advance(std::chrono::seconds(5));
  std::vector<std::string> held;
  for (const auto& p : e.f.broker().portfolio()) held.push_back(p.contract.symbol + " " + std::to_string(p.position));
  // std::to_string prints a double with six decimals, hence 7.000000. The untouched MSFT position
  // shows that the close stayed with the named symbol.
  EXPECT_EQ(held, (std::vector<std::string>{"MSFT 7.000000"}));
  const auto trades = e.f.broker().trades();
  ASSERT_FALSE(trades.empty());
  // The orders that built the positions come earlier in the list, so the last trade is the close.
  EXPECT_EQ(trades.back()->order.action, "SELL");
  EXPECT_EQ(trades.back()->order.orderType, "MIDPRICE");
}

TEST(Evict, Declaration) {
  EvictConsole e;
  const auto* cls = registered("XeqPositionEvict");
  ASSERT_NE(cls, nullptr);
  EXPECT_EQ(cls->__command_names__, std::vector<std::string>{"evict"});
  EXPECT_EQ(cls->__command_category__, "orders");
  // Compared in full, while the longer help text is checked by fragments and may be reworded
  // around them.
  EXPECT_EQ(cls->moduleHelp, "Command: evict\n\nCategory: Order Management");
  for (const char* line : {"evict *  (evict all positions)", "For futures, use MES* not MES.", "evict AAPL 50", "evict MES*"})
    EXPECT_NE(cls->help.find(line), std::string::npos) << line;
}
