// The executions command on the console: its table, summary rows, words and
// empty cases.
#include "corvane/core/output.h"
#include "fills.h"
#include "tests/stravik/support.h"

#include <gtest/gtest.h>

#include <limits>
#include <unistd.h>

using corvane::Value;
using stravik::testing::ConsoleFixture;
using stravik::testing::FillSpec;
using stravik::testing::makeFill;

namespace {

// Most tests here hand made-up fills to the fixture's broker, send a console line through run()
// and check the returned records, the logged lines and the printed text, which Printed keeps
// together. A successful result lists the fills in time order and then six summary rows, so
// rowOf() needs the number of fills to find a summary row. The reload test builds its own session,
// because it needs a broker that holds back its fills until asked. The last test reads the command
// index and runs no command.
struct Printed {
  Value result;
  std::vector<std::string> logs;
  std::string out;
  bool logged(const std::string& s) const {
    for (const auto& l : logs)
      if (l.find(s) != std::string::npos) return true;
    return false;
  }
};

Printed run(ConsoleFixture& f, const std::string& line) {
  // The capture has to exist before the command runs, or the tables would go to the real output
  // and out would stay empty.
  corvane::output::ScopedCapture printed;
  auto r = f.run(line);
  return Printed{r.result, r.logs, printed.text()};
}

// The record of the row labelled `label` (summary rows come after the fills
// in their fixed order).
Value rowOf(const Value& records, size_t fills, const std::string& label) {
  static const std::vector<std::string> labels = {"sum", "sum-buy", "sum-sell", "profit", "med", "mean"};
  // The position in labels is also the offset after the last fill: with 3 fills, "profit" has
  // offset 3, so its record is number 6. An unlisted label gives offset 6, one past the summary
  // rows.
  auto at = std::find(labels.begin(), labels.end(), label) - labels.begin();
  return records.at(fills + static_cast<size_t>(at));
}

// Two buys of one order and a sell of another, as the broker reports them:
// the opening fill carries the broker's "unset" realized profit.
void addRoundTrip(ConsoleFixture& f) {
  // The second buy reports the average of order 5 so far, (10 x 100 + 10 x 101) / 20 = 100.5. The
  // tests address these fills as rows 0, 1 and 2, so their times must stay ascending.
  f.broker().addFill(makeFill({.when = "2026-03-16 09:31:05", .side = "BOT", .shares = 10, .price = 100, .commission = 1,
                               .realized = std::numeric_limits<double>::max(), .orderId = 5}));
  f.broker().addFill(makeFill({.when = "2026-03-16 09:45:10", .side = "BOT", .shares = 10, .price = 101,
                               .avgPrice = 100.5, .commission = 1, .orderId = 5}));
  f.broker().addFill(makeFill({.when = "2026-03-16 10:05:00", .side = "SLD", .shares = 20, .price = 102,
                               .commission = 1, .realized = 29, .orderId = 6}));
}

}  // namespace

TEST(Executions, SummaryRowsSumSidesAndTakeMedianAndMeanOverTheRowsAbove) {
  ConsoleFixture f;
  addRoundTrip(f);
  auto r = run(f, "executions");
  ASSERT_TRUE(r.result.is_array()) << r.result.dump();
  ASSERT_EQ(r.result.size(), 3u + 6u);
  struct Row { const char* label; const char* shares; const char* price; const char* commission; const char* total; const char* c_each; };
  // Totals are built from average prices, 10 x 100 + 10 x 100.5 + 20 x 102 = 4,045, while the
  // price column adds plain fill prices, 100 + 101 + 102 = 303. Cells are compared as text, so
  // commas and decimals count.
  const Row rows[] = {
      {"sum", "40.00", "303.00", "3.00", "4,045.00", "nan"},
      {"sum-buy", "20.00", "201.00", "2.00", "2,005.00", "nan"},
      {"sum-sell", "20.00", "102.00", "1.00", "2,040.00", "nan"},
      // sell minus buy
      {"profit", "nan", "-99.00", "nan", "35.00", "nan"},
      // shares 10 10 20 40 20 20; prices 100 101 102 303 201 102 -99; c_each of the fills 0.1 0.1 0.05
      {"med", "20.00", "102.00", "nan", "nan", "0.10"},
      // the med row counts too: shares 140 / 7, prices 912 / 8, c_each 0.35 / 4
      {"mean", "20.00", "114.00", "nan", "nan", "0.0875"},
  };
  for (const auto& row : rows) {
    Value rec = rowOf(r.result, 3, row.label);
    EXPECT_EQ(rec["shares"], row.shares) << row.label;
    EXPECT_EQ(rec["price"], row.price) << row.label;
    EXPECT_EQ(rec["commission"], row.commission) << row.label;
    EXPECT_EQ(rec["total"], row.total) << row.label;
    EXPECT_EQ(rec["c_each"], row.c_each) << row.label;
    EXPECT_EQ(rec["conId"], -1) << row.label;
    EXPECT_EQ(rec["symbol"], "") << row.label;
    EXPECT_EQ(rec["side"], "") << row.label;
  }
  EXPECT_NE(r.out.find("Execution Summary\n"), std::string::npos) << r.out;
}

TEST(Executions, FillRowsCarryTheirFiguresAndTheUnsetProfitIsNeverSummed) {
  ConsoleFixture f;
  addRoundTrip(f);
  auto r = run(f, "executions");
  ASSERT_TRUE(r.result.is_array());
  const Value& first = r.result[0];
  std::vector<std::string> keys;
  // Key order is column order. The names are not alphabetical, so the comparison holds only if a
  // record keeps its keys as they were inserted.
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"clientId", "secType", "conId", "symbol", "conDate", "right", "strike",
                                            "date", "exchange", "tradingClass", "localSymbol", "time", "orderId", "side",
                                            "shares", "cumQty", "price", "total", "realizedPNL", "RPNL_each",
                                            "commission", "c_each", "c_pct", "c_pct_RPNL", "dayProfit"}));
  EXPECT_EQ(first["clientId"], "1");
  EXPECT_EQ(first["orderId"], "5");
  EXPECT_EQ(first["date"], "2026-03-16");
  EXPECT_EQ(first["time"], "09:31:05");
  EXPECT_EQ(first["exchange"], "SMART") << "the contract's exchange, not the execution's";
  // This fill was given the largest double as its profit. It would swamp the running total, so it
  // must turn into nan before dayProfit is summed.
  EXPECT_EQ(first["realizedPNL"], "nan") << "the broker's unset sentinel is missing, not a number";
  EXPECT_EQ(first["dayProfit"], "nan");
  EXPECT_EQ(first["c_pct"], "0.001");  // 1 / (1000 + 1)
  // the second buy's total comes from the order's average price so far
  EXPECT_EQ(r.result[1]["total"], "1,005.00");
  EXPECT_EQ(r.result[1]["price"], "101.00");
  const Value& sell = r.result[2];
  EXPECT_EQ(sell["realizedPNL"], "29.00");
  EXPECT_EQ(sell["dayProfit"], "29.00") << "the running total skips missing profits";
  EXPECT_EQ(sell["RPNL_each"], "1.45");
  EXPECT_EQ(sell["c_pct_RPNL"], "0.0645");  // 2 / (29 + 2)
}

TEST(Executions, TotalsRoundToCentsHalfToEvenBeforeTheMultiplier) {
  struct Case { double shares; double avg; const char* mult; const char* total; };
  // 0.125 is exact in binary and so a true tie: half to even gives 0.12 and then 12.00. Rounding
  // half up would give 13.00, and rounding after the multiplier 12.50. An empty multiplier counts
  // as 1.
  const Case cases[] = {
      {1, 0.125, "100", "12.00"},  // 0.125 -> 0.12, then x 100
      {100, 10.02, "", "1,002.00"},
      {3, 2.5, "", "7.50"},
      {2, 1.5, "50", "150.00"},
  };
  for (const auto& c : cases) {
    ConsoleFixture f;
    f.broker().addFill(makeFill({.when = "2026-03-16 10:00:00", .shares = c.shares, .price = c.avg, .avgPrice = c.avg,
                                 .secType = c.mult[0] ? "OPT" : "STK", .multiplier = c.mult}));
    auto r = run(f, "executions");
    ASSERT_TRUE(r.result.is_array());
    EXPECT_EQ(r.result[0]["total"], c.total) << c.shares << " x " << c.avg << " x " << c.mult;
  }
}

TEST(Executions, OnlyBuysGiveAZeroSellRowAndANegativeProfit) {
  ConsoleFixture f;
  // The side stays at its default, BOT. Without sells the sell sums are 0.00 and not nan, so the
  // profit can still be worked out: 0 - 3 x 10 = -30.
  f.broker().addFill(makeFill({.when = "2026-03-16 10:00:00", .shares = 3, .price = 10, .commission = 1}));
  auto r = run(f, "executions");
  ASSERT_TRUE(r.result.is_array());
  Value sell = rowOf(r.result, 1, "sum-sell");
  EXPECT_EQ(sell["shares"], "0.00");
  EXPECT_EQ(sell["total"], "0.00");
  EXPECT_EQ(rowOf(r.result, 1, "profit")["total"], "-30.00");
}

TEST(Executions, ZeroIdsShowAsEmptyText) {
  ConsoleFixture f;
  f.broker().addFill(makeFill({.when = "2026-03-16 10:00:00", .orderId = 0, .clientId = 0}));
  auto r = run(f, "executions");
  ASSERT_TRUE(r.result.is_array());
  EXPECT_EQ(r.result[0]["orderId"], "");
  EXPECT_EQ(r.result[0]["clientId"], "");
}

TEST(Executions, WordsFilterBySymbolAndOwnClientAndKeywordsAreNoSymbols) {
  ConsoleFixture f;  // this console is client 1
  addRoundTrip(f);
  f.broker().addFill(makeFill({.when = "2026-03-16 11:00:00", .shares = 5, .price = 130, .orderId = 9, .clientId = 7,
                               .symbol = "NVDA"}));
  f.broker().addFill(makeFill({.when = "2026-03-16 11:30:00", .shares = 1, .price = 3, .orderId = 12,
                               .symbol = "AAPL", .secType = "OPT", .localSymbol = "AAPL  260320C00230000",
                               .multiplier = "100"}));
  struct Case { const char* line; int fills; const char* suffix; };
  // Symbols reach the titles in upper case, sorted and without repeats. The one NVDA fill belongs
  // to client 7, so an own-client word drops one of the five fills, and together with nvda it
  // leaves none.
  const Case cases[] = {
      {"executions", 5, ""},
      {"executions aapl", 4, " Filtered for: AAPL"},  // the option of AAPL too
      {"executions AAPL aapl", 4, " Filtered for: AAPL"},
      {"executions :r", 5, ""},
      {"executions :REFRESH", 5, ""},
      {"executions :mine", 4, ""},
      {"executions :M nvda", 0, nullptr},
      {"executions :s :upd aapl", 4, " Filtered for: AAPL"},
      {"executions nvda aapl", 5, " Filtered for: AAPL, NVDA"},
  };
  for (const auto& c : cases) {
    auto r = run(f, c.line);
    // This case must leave the loop body before suffix is built: its suffix is a null pointer, and
    // a std::string cannot be made from one.
    if (c.fills == 0) {
      EXPECT_EQ(r.result, Value(false)) << c.line;
      EXPECT_TRUE(r.logged("[NVDA] No execution history found!")) << c.line;
      EXPECT_TRUE(r.out.empty()) << c.line;
      continue;
    }
    ASSERT_TRUE(r.result.is_array()) << c.line << " -> " << r.result.dump();
    EXPECT_EQ(r.result.size(), static_cast<size_t>(c.fills) + 6) << c.line;
    std::string suffix = c.suffix;
    for (const char* title : {"Execution Summary", "Profit by Half Hour for Trading Day 2026-03-16",
                              "Profit by Trading Day", "Execution Summary by Complete Order"}) {
      // The newline ends the match, so an unfiltered title must have nothing after it, and
      // "Execution Summary" cannot match the start of the longer title by complete order.
      EXPECT_NE(r.out.find(std::string(title) + suffix + "\n"), std::string::npos) << c.line << ": " << title;
    }
  }
}

TEST(Executions, NoFillsAndNoMatchesAreReportedNotPrinted) {
  ConsoleFixture f;
  auto none = run(f, "executions");
  // A broker without fills gives null, while fills that the words filter away give false, so a
  // caller can tell the two apart.
  EXPECT_TRUE(none.result.is_null());
  EXPECT_EQ(none.logs.size(), 3u);
  EXPECT_TRUE(none.logged("No Contracts"));
  EXPECT_TRUE(none.logged("No Executions"));
  EXPECT_TRUE(none.logged("No Commissions"));
  EXPECT_TRUE(none.out.empty());

  f.broker().addFill(makeFill({.when = "2026-03-16 10:00:00", .clientId = 7}));
  auto mine = run(f, "executions :self");
  EXPECT_EQ(mine.result, Value(false));
  EXPECT_TRUE(mine.logged("[] No execution history found!"));
  auto other = run(f, "executions MSFT TSLA");
  EXPECT_EQ(other.result, Value(false));
  EXPECT_TRUE(other.logged("[MSFT TSLA] No execution history found!"));
}

TEST(Executions, RowsAreOrderedByTimeThenClient) {
  ConsoleFixture f;
  // The fills go in as orders 3, 1, 2. Orders 3 and 2 share a time, so sorting by time alone with
  // ties kept as added would give 1, 3, 2; the lower client id puts order 2 first.
  f.broker().addFill(makeFill({.when = "2026-03-16 10:00:00", .orderId = 3, .clientId = 2}));
  f.broker().addFill(makeFill({.when = "2026-03-16 09:59:00", .orderId = 1, .clientId = 9}));
  f.broker().addFill(makeFill({.when = "2026-03-16 10:00:00", .orderId = 2, .clientId = 1}));
  auto r = run(f, "executions");
  ASSERT_TRUE(r.result.is_array());
  EXPECT_EQ(r.result[0]["orderId"], "1");
  EXPECT_EQ(r.result[1]["orderId"], "2");
  EXPECT_EQ(r.result[2]["orderId"], "3");
}

namespace {

// A broker whose fills show only after the client asked for them again.
class LateFillsBroker : public brimo::SimBroker {
 public:
  std::vector<brimo::Fill> pending;
  std::vector<brimo::Fill> visible;
  int reloads = 0;
  std::vector<brimo::Fill> fills() const override { return visible; }
  corvane::awaitable<std::vector<brimo::Fill>> reqExecutionsAsync() override {
    ++reloads;
    // Setting visible as well as returning it lets the command find the fills through either the
    // returned list or a later fills() call.
    visible = pending;
    co_return visible;
  }
};

Value runOn(stravik::Session& s, asio::io_context& io, const std::string& line) {
  Value out;
  asio::co_spawn(io, s.runLine(line), [&](std::exception_ptr, Value v) { out = std::move(v); });
  // A context whose run() has used up its work counts as stopped. Without restart() a second
  // runOn() would return at once and the line would not run.
  io.restart();
  io.run();
  return out;
}

}  // namespace

TEST(Executions, ReloadKeywordAsksTheBrokerFirst) {
  corvane::clock::VirtualTime vt(stravik::testing::eastern("2026-03-16 12:00:00"));
  auto dir = std::filesystem::temp_directory_path() / ("exec-reload-" + std::to_string(::getpid()));
  asio::io_context io;
  auto owned = std::make_unique<LateFillsBroker>();
  // The session takes ownership of the broker, so this plain pointer is valid only while s lives.
  // That is why its later uses stay inside the block.
  LateFillsBroker* broker = owned.get();
  broker->pending.push_back(makeFill({.when = "2026-03-16 10:00:00"}));
  {
    // The inner block ends the session before its data directory is removed.
    stravik::Session s(io, {.dataDir = dir, .seed = 1, .clientId = 1}, std::move(owned));
    corvane::output::ScopedCapture quiet;
    EXPECT_TRUE(runOn(s, io, "executions").is_null());
    EXPECT_EQ(broker->reloads, 0) << "no reload without the keyword";
    // The reload makes the pending fill visible, and 1 fill with 6 summary rows gives 7 records.
    Value r = runOn(s, io, "executions :u");
    EXPECT_EQ(broker->reloads, 1);
    ASSERT_TRUE(r.is_array()) << r.dump();
    EXPECT_EQ(r.size(), 7u);
  }
  std::filesystem::remove_all(dir);
}

TEST(Executions, RegisteredUnderOneWordInPortfolio) {
  ConsoleFixture f;
  const auto& words = stravik::cmds::CMD_INDEX.at("portfolio");
  for (const char* w : {"executions", "report", "balance"}) {
    ASSERT_TRUE(words.contains(w)) << w;
    EXPECT_EQ(words.at(w)->__command_names__, std::vector<std::string>{w});
    EXPECT_EQ(words.at(w)->moduleHelp, std::string("Command: ") + w + "\n\nCategory: Portfolio");
    const std::string& help = words.at(w)->help;
    // The subtraction needs a help text of at least five characters; with a shorter one it would
    // wrap around and substr would throw.
    EXPECT_EQ(help.substr(help.size() - 5), "\n    ") << w;
  }
  // The sentence has 76 characters and the two newlines make 78, so a new wording needs a new
  // length here.
  EXPECT_EQ(words.at("executions")->help.substr(0, 78),
            "Display all executions (fills) for the current day with commissions and PnL.\n\n");
}
