// scale: the order line it builds from the words, the request checks, the
// task it starts, and the scale-in automation working an order on the
// simulated broker (virtual time).
#include "../support.h"
#include "brimo/automation.h"
#include "corvane/core/pyfmt.h"

#include <gtest/gtest.h>


using corvane::Value;
using stravik::testing::ConsoleFixture;
using stravik::testing::qualified;

namespace {

// Lists the tasks the console still holds. A task that has ended drops out, so an empty list also
// serves below as proof that the automation finished.
std::vector<std::string> taskNames(ConsoleFixture& f) {
  std::vector<std::string> out;
  for (const auto& t : f.state().tasks()) out.push_back(t.name);
  return out;
}

const std::string kAapl = "OrderRequest(symbol='AAPL', qty=";

}  // namespace

TEST(Scale, OrderLineRequestAndTask) {
  // The rows cover three outcomes: the request is logged and a task starts; the request is logged
  // and then refused, as for a zero quantity; or the words cannot be read, so no request line
  // appears at all.
  struct Case {
    std::string args;     // as typed after "scale"
    std::string request;  // the "Requesting" line, "" when none
    std::string error;    // fragment of the refusal, "" when the task starts
  };
  // The bracketed prefix repeats the words as typed while the symbol is upper-cased, so "aapl -5"
  // gives "[aapl -5]" but symbol='AAPL'. Without an algo word the request takes 'AF'. A config
  // value becomes a number where it can: ticklow=1 is stored as 1.0, while "fast" stays text and
  // is refused only after the request line.
  const std::vector<Case> cases = {
      {"AAPL 100 LMT @ 150.00",
       "[AAPL 100 LMT @ 150.00] Requesting: " + kAapl + "100.0, algo='LMT', price=150.0, preview=False, config={})", ""},
      {"AAPL 100 MKT", "[AAPL 100 MKT] Requesting: " + kAapl + "100.0, algo='MKT', price=None, preview=False, config={})", ""},
      {"aapl -5", "[aapl -5] Requesting: " + kAapl + "-5.0, algo='AF', price=None, preview=False, config={})", ""},
      {"AAPL 5 preview", "[AAPL 5 preview] Requesting: " + kAapl + "5.0, algo='AF', price=None, preview=True, config={})", ""},
      {"AAPL 5 ticklow=1", "[AAPL 5 ticklow=1] Requesting: " + kAapl +
                               "5.0, algo='AF', price=None, preview=False, config={'ticklow': 1.0})", ""},
      {"", "[] Requesting: OrderRequest(symbol='', qty=None, algo='AF', price=None, preview=False, config={})",
       "[scale] The order request has no symbol"},
      {"AAPL", "[AAPL] Requesting: " + kAapl + "None, algo='AF', price=None, preview=False, config={})",
       "[scale] The order request needs a non-zero quantity"},
      {"AAPL 0", "[AAPL 0] Requesting: " + kAapl + "0.0, algo='AF', price=None, preview=False, config={})",
       "[scale] The order request needs a non-zero quantity"},
      {"AAPL 5 tickhigh=fast", "[AAPL 5 tickhigh=fast] Requesting: " + kAapl +
                                   "5.0, algo='AF', price=None, preview=False, config={'tickhigh': 'fast'})",
       "[scale] tickhigh must be a decimal number"},
      // a word holding a blank is wrapped in single quotes, so it stays one word
      {"AAPL 100 \"LMT @ 150\"", "", "[scale] Cannot read \"AAPL 100 'LMT @ 150'\": Unknown word in order request: 'LMT @ 150'"},
      {"AAPL ten", "", "[scale] Cannot read 'AAPL ten': Quantity is not a number: 'ten'"},
      {"AAPL 5 LMT @ -1", "", "[scale] Cannot read 'AAPL 5 LMT @ -1': Price must be a positive number: '-1'"},
      // a word with both a quote and a blank has no safe quoting: refused
      {"AAPL 5 \"it's odd\"", "", "[scale] An order word cannot hold both a quote and a blank"},
  };
  for (const auto& c : cases) {
    ConsoleFixture f;
    auto r = f.run("scale " + c.args);
    if (c.request.empty()) {
      EXPECT_FALSE(r.logged("Requesting:")) << c.args;
    } else {
      EXPECT_TRUE(r.logged(c.request)) << c.args << "\n" << (r.logs.empty() ? "" : r.logs.front());
    }
    if (c.error.empty()) {
      EXPECT_TRUE(r.result.is_null()) << c.args << " " << r.result.dump();
      EXPECT_EQ(taskNames(f), (std::vector<std::string>{"[AAPL] Scale-In Automation"})) << c.args;
    } else {
      ASSERT_TRUE(r.result.contains("error")) << c.args;
      EXPECT_EQ(r.result["error"], c.error) << c.args;
      EXPECT_TRUE(taskNames(f).empty()) << c.args;
    }
    // The order is placed by the started task once virtual time moves on, so right after the
    // command the broker must hold no trades.
    EXPECT_TRUE(f.broker().trades().empty()) << "the command itself sends nothing: " << c.args;
  }
}

TEST(Scale, SymbolsTheConsoleCannotFind) {
  struct Case {
    std::string args, line;
  };
  const Case cases[] = {
      {"NOPE 5", "Contract not found for: NOPE"},
      {"O'NEIL 5", "Contract not found for: O'NEIL"},  // a quote without a blank stays as typed
      {"\"BUY 1 X SELL 1 Y\" 1 LMT 2.5", "Contract not found for: BUY 1 X SELL 1 Y"},
  };
  for (const auto& c : cases) {
    ConsoleFixture f;
    auto r = f.run("scale " + c.args);
    // An unknown contract is only logged and the result stays null, unlike the refusals above,
    // which return an error record.
    EXPECT_TRUE(r.result.is_null()) << c.args;
    // Exactly two lines: the request and the contract that was not found.
    EXPECT_EQ(r.logs.size(), 2u) << c.args;
    EXPECT_TRUE(r.logged(c.line)) << c.args;
    EXPECT_TRUE(taskNames(f).empty()) << c.args;
  }
  ConsoleFixture f;
  // The spread reaches the command as one word holding blanks, so the order line wraps it in
  // single quotes to keep it one symbol.
  EXPECT_TRUE(f.run("scale \"BUY 1 X SELL 1 Y\" 1 LMT 2.5").logged("['BUY 1 X SELL 1 Y' 1 LMT 2.5] Requesting: "));
}

namespace {

// Runs a routine that gives nothing back to its end.
corvane::awaitable<bool> finished(corvane::awaitable<void> routine) {
  co_await std::move(routine);
  // The value itself means nothing; it only gives f.await a result to hand back.
  co_return true;
}

std::pair<double, double> liveQuote(ConsoleFixture& f, const brimo::Contract& c) {
  auto key = f.state().addQuoteFromContract(c);
  // The simulated feed needs virtual time to produce a quote, and the quote is dereferenced on the
  // next line without a check.
  f.advance(std::chrono::seconds(2));
  return *f.state().currentQuote(key);
}

}  // namespace

TEST(ScaleIn, StepsTowardTheFarSideOnTheCentGridUntilFilled) {
  ConsoleFixture f;
  auto aapl = qualified(f, brimo::Stock("AAPL"));
  auto [bid, ask] = liveQuote(f, aapl);
  // Starting 30 cents under the bid keeps the buy from filling at once. With a bid of 150.00 it
  // starts at 149.70, the first step goes to 149.75, and about six steps of 0.05 reach the bid.
  const double start = corvane::py::round(bid - 0.30, 2);
  // The steps are logged while time advances, after f.run has returned, so they need a capture
  // that spans the whole test.
  corvane::logger::ScopedCapture capture;
  auto r = f.run("scale AAPL 10 LMT @ " + corvane::py::fmt("{:.2f}", start) + " ticklow=0.05 tickhigh=0.10");
  ASSERT_TRUE(r.result.is_null()) << r.result.dump();
  f.advance(std::chrono::minutes(12));
  EXPECT_TRUE(taskNames(f).empty()) << "the task ended";
  auto trades = f.broker().trades();
  // A single trade shows that each step changes the price of the same order and does not place
  // another one.
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_EQ(trades[0]->orderStatus.status, "Filled");
  EXPECT_EQ(trades[0]->order.action, "BUY");
  EXPECT_EQ(trades[0]->order.totalQuantity, 10);
  std::vector<double> steps;
  const std::string mark = "[AAPL] Scale-in stepped to ";
  // stod reads the number right after the mark and ignores whatever text follows it.
  for (const auto& l : capture.texts())
    if (auto at = l.find(mark); at != std::string::npos) steps.push_back(std::stod(l.substr(at + mark.size())));
  ASSERT_GE(steps.size(), 3u);
  double prev = start;
  for (double p : steps) {
    EXPECT_GT(p, prev);
    EXPECT_EQ(p, corvane::py::round(p, 2)) << "a decimal price, not an arithmetic drift";
    prev = p;
  }
  // Subtracting two decimal prices leaves a tiny binary error, so the difference is compared with
  // a tolerance, although the prices themselves are compared exactly.
  EXPECT_NEAR(steps[0] - start, 0.05, 1e-9) << "the passive side steps by ticklow";
  EXPECT_TRUE(capture.contains("[AAPL] Scale-in filled 10.0 at "));
  (void)ask;
}

TEST(ScaleIn, SellsStepDownAndPreviewSendsNothing) {
  ConsoleFixture f;
  auto aapl = qualified(f, brimo::Stock("AAPL"));
  liveQuote(f, aapl);
  corvane::logger::ScopedCapture capture;
  auto r = f.run("scale AAPL 3 preview");
  f.advance(std::chrono::seconds(30));
  EXPECT_TRUE(f.broker().trades().empty());
  // The preview line may be written during the command or later by the task, so either place
  // counts.
  EXPECT_TRUE(r.logged("[AAPL] Preview: would BUY 3.0 from ") || capture.contains("[AAPL] Preview: would BUY 3.0 from "));
  EXPECT_TRUE(taskNames(f).empty());

  // The sign of the quantity picks the side: -4 becomes a SELL of 4, and the broker sees a
  // positive quantity.
  f.run("scale AAPL -4");
  f.advance(std::chrono::seconds(1));
  auto trades = f.broker().trades();
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_EQ(trades[0]->order.action, "SELL");
  EXPECT_EQ(trades[0]->order.orderType, "LMT");
  EXPECT_EQ(trades[0]->order.totalQuantity, 4);
}

TEST(ScaleIn, StoppingTheTaskCancelsItsOrder) {
  ConsoleFixture f;
  corvane::logger::ScopedCapture capture;
  // A buy at 1.00 is so far below the market that it is still working when the task is stopped.
  f.run("scale AAPL 10 LMT @ 1.00");
  f.advance(std::chrono::seconds(10));
  auto tasks = f.state().tasks();
  ASSERT_EQ(tasks.size(), 1u);
  auto trades = f.broker().trades();
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_EQ(trades[0]->orderStatus.status, "Submitted");
  EXPECT_TRUE(f.state().task_stop_id(tasks[0].id));
  // Stopping only asks the task to end; the cancel needs some virtual time to reach the broker and
  // show in the trade's status.
  f.advance(std::chrono::seconds(1));
  EXPECT_EQ(trades[0]->orderStatus.status, "Cancelled");
  EXPECT_TRUE(f.state().tasks().empty());
}

TEST(ScaleIn, EndsWithinItsBounds) {
  ConsoleFixture f;
  auto aapl = qualified(f, brimo::Stock("AAPL"));
  liveQuote(f, aapl);
  // Calling scaleIn directly skips the checks of the scale command, so a request without a
  // quantity reaches the routine's own guard.
  brimo::RequestLang lang;
  struct Case {
    std::string line;
    double low, high;
    brimo::ScaleInOptions opts;
    std::string log;
    bool ordered;
  };
  // In the first row the second option is the step limit: from 1.00, two ticks of 0.01 get only to
  // 1.02, far from a fill, so the routine gives up. The NaN row matters because NaN <= 0 is false,
  // so a plain test for "not above zero" written that way would let it through.
  const Case cases[] = {
      {"AAPL 10 LMT 1.00", 0.01, 0.01, {std::chrono::seconds(3), 2, std::chrono::seconds(10)},
       "[AAPL] Scale-in gave up after 2 steps; order ", true},
      {"AAPL 10", 0, 0.25, {}, "[AAPL] Scale-in ticks must be greater than zero: 0.0 0.25", false},
      {"AAPL 10", 0.25, brimo::kNaN, {}, "[AAPL] Scale-in ticks must be greater than zero: 0.25 nan", false},
      {"AAPL", 0.25, 0.25, {}, "[AAPL] Scale-in needs a non-zero quantity", false},
  };
  for (const auto& c : cases) {
    corvane::logger::ScopedCapture capture;
    // The rows share one broker and the first leaves a finished trade behind, so only the growth
    // in the count is compared.
    auto before = f.broker().trades().size();
    f.await(finished(brimo::scaleIn(f.state(), aapl, lang.parse(c.line), c.low, c.high, c.opts)));
    EXPECT_TRUE(capture.contains(c.log)) << c.line;
    EXPECT_EQ(f.broker().trades().size(), before + (c.ordered ? 1 : 0)) << c.line;
    for (const auto& t : f.broker().trades()) EXPECT_TRUE(t->isDone()) << "nothing left working: " << c.line;
  }
  // A quote that never shows two sides: the wait ends.
  auto msft = qualified(f, brimo::Stock("MSFT"));
  auto key = f.state().addQuoteFromContract(msft);
  // Swapping in an empty ticker takes the bid and ask away. It must come after
  // addQuoteFromContract, since at() throws for a key that is not there yet.
  f.state().quoteState.at(key).ticker = std::make_shared<brimo::Ticker>();
  corvane::logger::ScopedCapture capture;
  f.await(finished(brimo::scaleIn(f.state(), msft, lang.parse("MSFT 1"), 0.25, 0.25)));
  EXPECT_TRUE(capture.contains("[MSFT] Scale-in stopped: no two-sided quote after 10 seconds"));
}
