// align: its four straddle texts, run together, then the snapshot. The
// straddle command is a double registered in this test's own index.
#include "corvane/core/async.h"
#include "stravik/cmds/_cmdindex.h"
#include "stravik/support.h"

#include <gtest/gtest.h>

namespace stravik::cmds::quotes::align { void load(); }

using corvane::Value;
using stravik::testing::ConsoleFixture;
using namespace std::chrono_literals;

namespace {

// What the straddle double saw, in order.
struct Journal {
  std::vector<std::string> texts;    // argument texts, in start order
  std::vector<std::string> events;   // "start N" / "end N"
  // Compared with the whole joined text, so it must match exactly, as in "SPX v p -10 -30". The
  // empty default matches no run that was given words.
  std::string failOn;                // a text that raises
  std::string quietOn;               // a text that ends with nothing
};
// Global because the dispatcher creates each FakeStraddle itself, which leaves a test no object to
// ask. The AlignConsole constructor resets it, so failOn and quietOn must be set after the console
// is built.
Journal journal;

// Each run waits a little (the first longest), then adds one stock quote so
// the snapshot shows which runs had finished when it was taken.
struct FakeStraddle : stravik::cmds::Xeq {
  std::vector<std::string> words;
  // Takes the whole argument list as words; run() joins them again with single spaces to get the
  // text that the tests compare.
  std::vector<corvane::dispatch::DArg> argmap() override { return {corvane::dispatch::DArg("*words").into(words)}; }
  corvane::awaitable<Value> run() override {
    std::string text;
    for (const auto& w : words) text += (text.empty() ? "" : " ") + w;
    // Taken before the first wait, so it is this run's place in the start order and stays fixed
    // while other runs add their texts.
    auto n = journal.texts.size();
    journal.texts.push_back(text);
    journal.events.push_back("start " + std::to_string(n));
    // Run 0 waits 3 seconds and the others 1, so the first to start is the last to end. One after
    // another they would need 3 + 1 + 1 + 1 = 6 seconds.
    co_await corvane::clock::sleepSeconds(n == 0 ? 3.0 : 1.0);
    // Recorded before the failing and quiet exits, so an "end" event means that the wait is over,
    // not that the run succeeded.
    journal.events.push_back("end " + std::to_string(n));
    if (text == journal.failOn) throw std::runtime_error("straddle failed: " + text);
    if (text == journal.quietOn) co_return Value();
    // One stock per start position, so the quotes present show which runs got this far: AAPL for
    // run 0, MSFT for 1, NVDA for 2 and AMD for 3.
    static const char* const stocks[] = {"AAPL", "MSFT", "NVDA", "AMD"};
    std::vector<std::string> one{stocks[n % 4]};
    co_await state->addQuotes(one);
    co_return Value(true);
  }
};

// An index holding the console's commands, align, and the straddle double.
struct AlignConsole {
  ConsoleFixture f;
  corvane::dispatch::CommandIndex index;
  std::unique_ptr<corvane::dispatch::Dispatch> router;
  // A member because the index stores its address; it has to live as long as the index and the
  // router that use it.
  corvane::dispatch::CommandClass straddle;

  AlignConsole() {
    // Clears what an earlier console left behind, including its failOn and quietOn texts.
    journal = Journal{};
    // Loading puts align into the shared registry, where the loop below finds it by class name.
    stravik::cmds::quotes::align::load();
    const corvane::dispatch::CommandClass* align = nullptr;
    for (const auto* c : stravik::cmds::_COMMAND_REGISTRY)
      if (c->name == "XeqQuotesAlign") align = c;
    if (!align) throw std::logic_error("align did not register");
    straddle.name = "XeqStraddleQuote";
    straddle.__command_names__ = {"straddle"};
    straddle.__command_category__ = "orders";
    straddle.create = [] { return std::make_unique<FakeStraddle>(); };
    // Works on this console's own index, so that replacing straddle does not reach the shared one.
    index = stravik::cmds::CMD_INDEX;
    index["orders"].insert_or_assign("straddle", &straddle);
    index["quotes"].insert_or_assign("align", align);
    router = std::make_unique<corvane::dispatch::Dispatch>(index);
    // Sends the commands that align starts through this router. The lambda holds this, so the
    // object must stay where it was built, and it looks router up at each call, so a replaced
    // router takes effect.
    f.state().setRunner([this](std::string word, std::string args) {
      return router->runop(std::move(word), std::move(args), std::any(&f.state()));
    });
  }

  // Goes through the state's runner and lets exceptions reach the test, whereas f.run turns a
  // refusal into an error value.
  Value align(const std::string& args) { return f.await(f.state().runoplive("align", args)); }

  std::vector<std::string> snapshot() {
    auto v = f.cache().get({"quotes", "client-1"});
    if (!v) return {"absent"};
    std::vector<std::string> out;
    for (const auto& c : (*v)["contracts"]) out.push_back(brimo::contractFromValue(c).symbol);
    return out;
  }
};

}  // namespace

TEST(Align, TheFourTextsInDefaultAndTypedForms) {
  struct Case {
    std::string args;
    std::vector<std::string> texts;
    std::string logLine;
  };
  // With points 10 and width 20, the far strike of both spreads is 10 + 20 = 30, negative on the
  // put side. The 0.1 and 0.2 case keeps the floating-point remainder: the sum prints as
  // 0.30000000000000004, and taking 0.1 off again gives the logged width 0.20000000000000004.
  const std::vector<Case> cases = {
      // the defaults reach the texts as the integers 10 and 20
      {"spx", {"SPX 0", "SPX 10", "SPX v p -10 -30", "SPX v c 10 30"}, "[SPX] Using ATM width: 10 and strike width: 20"},
      // typed numbers are floats
      {"es 5 15 EW", {"ES-EW 0", "ES-EW 5.0", "ES-EW v p -5.0 -20.0", "ES-EW v c 5.0 20.0"},
       "[ES] Using ATM width: 5.0 and strike width: 15.0"},
      // the trading class is taken as typed
      {"es 5 15 ew", {"ES-ew 0", "ES-ew 5.0", "ES-ew v p -5.0 -20.0", "ES-ew v c 5.0 20.0"},
       "[ES] Using ATM width: 5.0 and strike width: 15.0"},
      {"SPX 2.5 5", {"SPX 0", "SPX 2.5", "SPX v p -2.5 -7.5", "SPX v c 2.5 7.5"}, "[SPX] Using ATM width: 2.5 and strike width: 5.0"},
      {"SPX 10", {"SPX 0", "SPX 10.0", "SPX v p -10.0 -30.0", "SPX v c 10.0 30.0"},
       "[SPX] Using ATM width: 10.0 and strike width: 20.0"},
      {"/es 0.1 0.2", {"/ES 0", "/ES 0.1", "/ES v p -0.1 -0.30000000000000004", "/ES v c 0.1 0.30000000000000004"},
       "[/ES] Using ATM width: 0.1 and strike width: 0.20000000000000004"},
  };
  for (const auto& c : cases) {
    AlignConsole a;
    // align is called directly here, so there is no run result carrying log lines and they have to
    // be captured separately.
    corvane::logger::ScopedCapture logs;
    EXPECT_TRUE(a.align(c.args).is_null()) << c.args;
    EXPECT_EQ(journal.texts, c.texts) << c.args << ": started in table order";
    EXPECT_TRUE(logs.contains(c.logLine)) << c.args;
  }
}

TEST(Align, RunsTogetherThenSavesTheSnapshotOnce) {
  AlignConsole a;
  auto started = a.f.time().now();
  a.align("SPX");
  // Runs 1 to 3 end after one second in start order, and run 0 follows at three.
  EXPECT_EQ(journal.events, (std::vector<std::string>{"start 0", "start 1", "start 2", "start 3", "end 1", "end 2",
                                                      "end 3", "end 0"}));
  EXPECT_LT(a.f.time().now() - started, 4s) << "the four waited together, not one after another";
  // taken after the slowest run had added its quote
  auto snap = a.snapshot();
  // Quotes are added in the order in which runs finish, so the names are sorted before comparing.
  // AAPL comes from the slowest run and proves that the snapshot waited for it.
  std::sort(snap.begin(), snap.end());
  EXPECT_EQ(snap, (std::vector<std::string>{"AAPL", "AMD", "MSFT", "NVDA"}));
}

TEST(Align, AQuietRunLeavesTheOthersAndTheSnapshot) {
  AlignConsole a;
  journal.quietOn = "SPX 10";
  a.align("SPX");
  // The quiet run returns before adding MSFT, which leaves three quotes. The snapshot is still
  // taken.
  EXPECT_EQ(a.snapshot().size(), 3u);
}

TEST(Align, ARaisingRunEndsAlignAtOnceTheOthersGoOn) {
  AlignConsole a;
  // This is the third text, so it fails after one second, while run 0 still has two seconds to
  // wait.
  journal.failOn = "SPX v p -10 -30";
  EXPECT_THROW(a.align("SPX"), std::runtime_error);
  EXPECT_EQ(a.snapshot(), (std::vector<std::string>{"absent"})) << "no snapshot after a raised error";
  // Long enough for the two seconds that run 0 has left; its quote arrives although align has
  // already ended.
  a.f.advance(5s);
  EXPECT_NE(std::find(journal.events.begin(), journal.events.end(), "end 0"), journal.events.end())
      << "the slow run went on to its end";
  EXPECT_EQ(a.f.state().quoteState.size(), 3u) << "the quotes the other runs added stay";
}

TEST(Align, BadNumbersAreRefusedBeforeAnyRun) {
  // In turn: points that are no number, a width that is no number, no symbol, and one word too
  // many.
  for (const char* args : {"SPX abc", "SPX 10 x", "", "SPX 1 2 CLASS extra"}) {
    AlignConsole a;
    EXPECT_THROW(a.align(args), corvane::dispatch::Refused) << args;
    EXPECT_TRUE(journal.texts.empty()) << args;
  }
}

TEST(Align, EndlessAndNegativeDistancesAreRefusedWithNothingAdded) {
  struct Case { const char* args; const char* message; };
  // When both numbers are bad, as in -5 -5, the message names POINTS, so that one is checked
  // first.
  const Case cases[] = {
      {"AAPL nan", "[align] POINTS must be a finite number of points, 0 or more"},
      {"AAPL inf", "[align] POINTS must be a finite number of points, 0 or more"},
      {"AAPL -5 -5", "[align] POINTS must be a finite number of points, 0 or more"},
      {"AAPL 5 -5", "[align] WIDTH must be a finite number of points, 0 or more"},
      {"AAPL 5 -inf", "[align] WIDTH must be a finite number of points, 0 or more"},
  };
  for (const auto& c : cases) {
    AlignConsole a;
    auto r = a.f.run(std::string("align ") + c.args);
    EXPECT_EQ(r.result, (Value{{"error", c.message}})) << c.args;
    EXPECT_TRUE(journal.texts.empty()) << c.args;
    EXPECT_TRUE(a.f.state().quoteState.empty()) << c.args;
    EXPECT_EQ(a.snapshot(), (std::vector<std::string>{"absent"})) << c.args;
  }
  AlignConsole a;
  EXPECT_TRUE(a.align("AAPL 0 0").is_null()) << "zero distances are a straddle and empty spreads, still allowed";
}

namespace stravik::cmds::orders::straddle { void load(); }

// The real spread quote command, registered here beside align, on the
// simulated broker: the four spreads become live quotes and the snapshot.
TEST(Align, WithTheRealStraddleAddsFourSpreadQuotes) {
  AlignConsole a;
  stravik::cmds::orders::straddle::load();
  // Replaces the double under the same word with the registered command.
  for (const auto* c : stravik::cmds::_COMMAND_REGISTRY)
    if (c->name == "XeqStraddleQuote") a.index["orders"].insert_or_assign("straddle", c);
  // The router is built again from the changed index; the runner picks it up at its next call.
  a.router = std::make_unique<corvane::dispatch::Dispatch>(a.index);
  corvane::logger::ScopedCapture logs;
  EXPECT_TRUE(a.align("SPX").is_null());
  EXPECT_TRUE(journal.texts.empty()) << "the double was not used";
  std::size_t spreads = 0;
  // Counts just the spreads, because the table may also hold other quotes. The snapshot check at
  // the end compares against the full table.
  for (const auto& [k, q] : a.f.state().quoteState) spreads += q.contract.secType == "BAG";
  EXPECT_EQ(spreads, 4u) << [&] {
    std::string all;
    for (const auto& l : logs.texts()) all += l + "\n";
    return all;
  }();
  auto snap = a.f.cache().get({"quotes", "client-1"});
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ((*snap)["contracts"].size(), a.f.state().quoteState.size());
}
