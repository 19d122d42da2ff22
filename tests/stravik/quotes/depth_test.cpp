// depth: grouping by price, display texts, warm-up, empty books, the
// time-out, spreads, lookups and the snapshot count.
#include "corvane/core/output.h"
#include "stravik/support.h"

#include <gtest/gtest.h>

using corvane::Value;
using stravik::testing::ConsoleFixture;
using namespace std::chrono_literals;
using brimo::DOMLevel;

namespace {

// A live AAPL quote whose book the test writes by hand.
brimo::Ticker& handBook(ConsoleFixture& f, std::vector<DOMLevel> bids, std::vector<DOMLevel> asks) {
  // The quote must exist before the lookup below, since at("AAPL") throws on a missing key.
  f.run("add AAPL");
  f.advance(2s);
  // Hands the book to the test. A symbol without this call gets its levels from the simulated
  // broker, as the MSFT cases further down do.
  f.broker().setManualDepth("AAPL", true);
  auto& t = *f.state().quoteState.at("AAPL").ticker;
  t.domBids = std::move(bids);
  t.domAsks = std::move(asks);
  return t;
}

// Changes the book of `t` after `after` seconds.
corvane::awaitable<void> later(brimo::Ticker* t, double after, std::vector<DOMLevel> bids, std::vector<DOMLevel> asks) {
  // The parameters are taken by value because the coroutine frame keeps them while it sleeps, long
  // after the caller's temporaries are gone. The ticker is a bare pointer and must outlive the
  // sleep.
  co_await corvane::clock::sleepSeconds(after);
  t->domBids = std::move(bids);
  t->domAsks = std::move(asks);
}

// Counts lines, not hits: a line that holds the fragment twice still adds one.
int count(const std::vector<std::string>& logs, std::string_view fragment) {
  return static_cast<int>(std::count_if(logs.begin(), logs.end(), [&](const auto& l) { return l.find(fragment) != std::string::npos; }));
}

}  // namespace

TEST(Depth, SidesGroupedByPriceWithTheirTexts) {
  ConsoleFixture f;
  // Both sides arrive out of order. The fourth bid rejoins the 10.5 group after 10.4 was seen, so
  // grouping can't rely on equal prices being neighbours.
  handBook(f, {{10.5, 100, "A"}, {10.5, 200, "B"}, {10.4, 50, "C"}, {10.5, 300, "D"}},
           {{10.7, 5, "X"}, {10.6, 1234, "Y"}, {1234.5, 1, "Z"}});
  // Starts after handBook, so the text holds only what the depth command prints.
  corvane::output::ScopedCapture printed;
  auto r = f.run("depth AAPL 1");
  ASSERT_EQ(r.result["count"], 1) << r.result.dump();
  const Value& snap = r.result["depth"][0];
  EXPECT_EQ(snap["iteration"], 1);
  EXPECT_EQ(snap["total"], 1);
  EXPECT_EQ(snap["symbol"], "AAPL");
  EXPECT_EQ(snap["localSymbol"], "AAPL");
  // Bids run from the highest price down. 100 + 200 + 300 gives 600 at 10.50 with makers in
  // arrival order; the last row has a null price and the side's sum, 600 + 50 = 650.
  EXPECT_EQ(snap["bids"], (Value::array({
                              {{"price", "10.50"}, {"size", "600"}, {"xchanges", 3}, {"marketMaker", {"A", "B", "D"}}},
                              {{"price", "10.40"}, {"size", "50"}, {"xchanges", 1}, {"marketMaker", {"C"}}},
                              {{"price", nullptr}, {"size", "650"}, {"xchanges", nullptr}, {"marketMaker", nullptr}},
                          })));
  // Asks run from the lowest price up, and their sum is 1234 + 5 + 1 = 1,240. Prices and sizes are
  // texts with thousands separators, while xchanges stays a number.
  EXPECT_EQ(snap["asks"], (Value::array({
                              {{"price", "10.60"}, {"size", "1,234"}, {"xchanges", 1}, {"marketMaker", {"Y"}}},
                              {{"price", "10.70"}, {"size", "5"}, {"xchanges", 1}, {"marketMaker", {"X"}}},
                              {{"price", "1,234.50"}, {"size", "1"}, {"xchanges", 1}, {"marketMaker", {"Z"}}},
                              {{"price", nullptr}, {"size", "1,240"}, {"xchanges", nullptr}, {"marketMaker", nullptr}},
                          })));
  auto text = printed.text();
  EXPECT_NE(text.find("AAPL :: 1 of 1 :: AAPL Grouped by Price"), std::string::npos) << text;
  EXPECT_NE(text.find("Bids"), std::string::npos);
  EXPECT_NE(text.find("Asks"), std::string::npos);
  EXPECT_NE(text.find("-1"), std::string::npos) << "the ask side's extra rows leave -1 on the bid side" << text;
  // The quote itself is still in quoteState after the command; only its book has been emptied.
  EXPECT_TRUE(f.state().quoteState.at("AAPL").ticker->domBids.empty()) << "the depth subscription was cancelled";
}

TEST(Depth, SizeAndPriceTexts) {
  corvane::output::ScopedCapture quiet;  // the printed tables
  struct Case {
    std::vector<DOMLevel> bids;
    std::vector<std::string> prices, sizes;  // rows, then the sum row's size
  };
  // 0.125 and 0.375 are exact in binary, so they are true ties and round to the even digit: 0.12
  // and 0.38. Sizes keep at most eight decimals here. A whole size shows ".0" beside a fractional
  // one (100.0 with 1,234.5), but 1e6 alone prints as 1,000,000.
  const std::vector<Case> cases = {
      {{{0.125, 1, "A"}, {0.375, 2, "B"}}, {"0.38", "0.12"}, {"2", "1", "3"}},
      {{{1.0, 0.123456789, "A"}}, {"1.00"}, {"0.12345679", "0.12345679"}},
      {{{2.0, 100.0, "A"}, {1.0, 1234.5, "B"}}, {"2.00", "1.00"}, {"100.0", "1,234.5", "1,334.5"}},
      {{{5.0, 1e6, "A"}}, {"5.00"}, {"1,000,000", "1,000,000"}},
  };
  for (const auto& c : cases) {
    ConsoleFixture f;
    handBook(f, c.bids, {{99.0, 1, "Z"}});
    auto r = f.run("depth AAPL 1");
    const Value& bids = r.result["depth"][0]["bids"];
    // One row more than the prices, for the sum. It must be an ASSERT, because the loops below
    // index by the expected counts.
    ASSERT_EQ(bids.size(), c.prices.size() + 1) << r.result.dump();
    for (std::size_t i = 0; i < c.prices.size(); ++i) EXPECT_EQ(bids[i]["price"], c.prices[i]);
    // sizes is one longer than prices, so this loop also reaches the sum row, whose null price the
    // loop above leaves out.
    for (std::size_t i = 0; i < c.sizes.size(); ++i) EXPECT_EQ(bids[i]["size"], c.sizes[i]) << i;
  }
}

// One filled side is enough for a snapshot. The empty side becomes a single row with the number 0
// as its size and no price key, while the bids keep their two prices plus the sum row.
TEST(Depth, AnEmptySideIsAPlaceholder) {
  ConsoleFixture f;
  handBook(f, {{10.0, 1, "A"}, {9.0, 2, "B"}}, {});
  corvane::output::ScopedCapture printed;
  auto r = f.run("depth AAPL 1");
  EXPECT_EQ(r.result["depth"][0]["asks"], (Value::array({{{"size", 0}}})));
  EXPECT_EQ(r.result["depth"][0]["bids"].size(), 3u);
}

TEST(Depth, WarmUpWarnsPerFailedCheck) {
  corvane::output::ScopedCapture quiet;  // the printed tables
  struct Case {
    double fillsAfter;  // seconds; < 0: already full
    int warnings;
  };
  // checks at 0.001, 0.152, 0.303, 0.454, ... seconds
  for (const auto& c : std::vector<Case>{{-1, 0}, {0.1, 1}, {0.2, 2}, {0.5, 4}, {3.0, 20}}) {
    ConsoleFixture f;
    auto& t = handBook(f, {}, {});
    std::vector<DOMLevel> book = {{10.0, 1, "A"}};
    // Bids alone pass the check; the asks stay empty in this case.
    if (c.fillsAfter < 0) t.domBids = book;
    else asio::co_spawn(f.io(), later(&t, c.fillsAfter, book, book), asio::detached);
    // The refill has to be spawned before this line, as run returns only once the command has its
    // result.
    auto r = f.run("depth AAPL 1");
    EXPECT_EQ(r.result["count"], 1) << c.fillsAfter << " " << r.result.dump();
    EXPECT_EQ(count(r.logs, "Depth not populated. Failing warm-up check"), c.warnings) << c.fillsAfter;
    if (c.warnings > 0) {
      // The number in the message counts failures from 1, so the last warning carries the total.
      EXPECT_TRUE(r.logged(corvane::py::fmt("[AAPL] Depth not populated. Failing warm-up check {}", c.warnings)));
    }
  }
}

// The 21st check, at 0.001 + 20 * 0.151 = 3.021 s, is the last. Its failure ends the command,
// which keeps the whole wait under the 4 s asserted below.
TEST(Depth, ABookThatNeverFillsTimesOutAndCancels) {
  corvane::output::ScopedCapture quiet;  // the printed tables
  ConsoleFixture f;
  // NVDA has no quote here, so the command opens the ticker itself and the count taken next must
  // be restored at the end.
  f.broker().setManualDepth("NVDA", true);
  auto before = f.broker().tickers().size();
  auto started = f.time().now();
  auto r = f.run("depth NVDA");
  EXPECT_EQ(r.result, (Value{{"error", "Depth not populated in expected time"}}));
  EXPECT_EQ(count(r.logs, "[NVDA] Depth not populated. Failing warm-up check "), 21);
  EXPECT_TRUE(r.logged("[NVDA] Depth not populated. Failing warm-up check 21"));
  EXPECT_TRUE(r.logged("Depth not populated in expected time?"));
  EXPECT_LT(f.time().now() - started, 4s);
  EXPECT_EQ(f.broker().tickers().size(), before) << "the depth subscription is gone";
}

TEST(Depth, AnEmptyBookSkipsThatSnapshot) {
  corvane::output::ScopedCapture quiet;  // the printed tables
  ConsoleFixture f;
  std::vector<DOMLevel> book = {{10.0, 1, "A"}};
  auto& t = handBook(f, book, book);
  // Snapshots fall at about 0, 1 and 2 s. The book is empty from 0.5 to 1.5 s, so only the second
  // meets it. Both sides must be cleared, since one empty side would still give a snapshot.
  asio::co_spawn(f.io(), later(&t, 0.5, {}, {}), asio::detached);
  asio::co_spawn(f.io(), later(&t, 1.5, book, book), asio::detached);
  auto r = f.run("depth AAPL 3");
  EXPECT_EQ(r.result["count"], 2);
  ASSERT_EQ(r.result["depth"].size(), 2u);
  EXPECT_EQ(r.result["depth"][0]["iteration"], 1);
  // iteration keeps the position in the requested series, so it jumps from 1 to 3, while count
  // gives the snapshots kept.
  EXPECT_EQ(r.result["depth"][1]["iteration"], 3);
  EXPECT_TRUE(r.logged("AAPL :: 2 of 3 :: Result Empty..."));
}

TEST(Depth, CountWordsAndTheSimulatedBook) {
  struct Case {
    std::string line;
    int snapshots;  // -1: refused
  };
  // Without a count the command takes 3, and words after the count are ignored, so "5 9" gives 5.
  // The twenty-digit number doesn't fit in 64 bits and gets the same refusal as 0 or 300.
  const std::vector<Case> cases = {
      {"depth MSFT", 3}, {"depth MSFT 1", 1}, {"depth MSFT 5 9", 5}, {"depth MSFT 299", 299},
      {"depth MSFT 0", -1}, {"depth MSFT 300", -1}, {"depth MSFT -2", -1}, {"depth MSFT x", -1},
      {"depth MSFT 99999999999999999999", -1}, {"depth", -1},
  };
  for (const auto& c : cases) {
    ConsoleFixture f;
    corvane::output::ScopedCapture printed;
    auto started = f.time().now();
    auto r = f.run(c.line);
    if (c.snapshots < 0) {
      EXPECT_TRUE(r.result.contains("error")) << c.line;
      if (c.line != "depth") {
        EXPECT_EQ(r.result["error"], "[depth] COUNT must be a whole number from 1 to 299") << c.line;
      }
      // Each case has its own fixture, so an empty ticker list shows that the refusal came before
      // a subscription was opened.
      EXPECT_TRUE(f.broker().tickers().empty()) << c.line;
      continue;
    }
    ASSERT_EQ(r.result["count"], c.snapshots) << c.line << " -> " << r.result.dump().substr(0, 200);
    // one second between snapshots, none after the last
    EXPECT_LT(f.time().now() - started, std::chrono::seconds(c.snapshots));
    EXPECT_FALSE(r.result["depth"][0]["bids"].empty());
    EXPECT_EQ(r.result["depth"][0]["bids"].back()["price"], nullptr) << "the sum row comes last";
  }
}

TEST(Depth, LookupFailuresAndSpreadsOpenNoSubscription) {
  corvane::output::ScopedCapture quiet;  // the printed tables
  ConsoleFixture f;
  // The spread takes quote position 0, which ":0" refers to below; ":9" names a position with no
  // quote. Its ticker is already part of the count taken next.
  f.run("add \"buy 1 AAPL260109C00230000 sell 1 AAPL260109C00235000\"");
  auto before = f.broker().tickers().size();
  struct Case {
    std::string line;
    Value result;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"depth NOSUCH", {{"error", "No contract found for: NOSUCH"}, {"details", ""}}, "No contract found for: NOSUCH ()"},
      {"depth :9", {{"error", "No contract found for: :9"}, {"details", ""}}, "No contract found for: :9 ()"},
      {"depth :0", {{"error", "Market depth does not support spreads"}}, "Market depth does not support spreads!"},
  };
  for (const auto& c : cases) {
    auto r = f.run(c.line);
    EXPECT_EQ(r.result, c.result) << c.line;
    EXPECT_TRUE(r.logged(c.log)) << c.line;
    EXPECT_EQ(f.broker().tickers().size(), before) << c.line;
  }
}

TEST(Depth, CancelledBetweenSnapshotsReturnsWhatItHas) {
  corvane::output::ScopedCapture quiet;  // the printed tables
  ConsoleFixture f;
  std::vector<DOMLevel> book = {{10.0, 1, "A"}};
  handBook(f, book, book);
  // Declared before the spawn and kept to the end of the test, because the running command holds a
  // slot of this signal.
  asio::cancellation_signal stop;
  bool done = false;
  Value result;
  corvane::logger::ScopedCapture logs;
  // Spawned directly rather than through f.run, which would wait for the end and leave no moment
  // to cancel.
  asio::co_spawn(f.io(), f.state().runoplive("depth", "AAPL 5"),
                 asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e, Value v) {
                   done = true;
                   // The result is taken only when no exception came, so the count checked below
                   // also shows that the cancelled command returned normally.
                   if (!e) result = std::move(v);
                 }));
  // Snapshots are taken at about 0 and 1 s, so at 1.5 s the command is in its second sleep with
  // two of five done.
  f.advance(1500ms);
  ASSERT_FALSE(done);
  stop.emit(asio::cancellation_type::all);
  // The command winds down when the io context runs again, so done is checked only after this
  // step.
  f.advance(100ms);
  ASSERT_TRUE(done);
  EXPECT_EQ(result["count"], 2);
  EXPECT_TRUE(logs.contains("Stopped during sleep!"));
  EXPECT_TRUE(f.state().quoteState.at("AAPL").ticker->domBids.empty()) << "the subscription was cancelled";
}
