// The console's own commands and the malformed-line behaviour, through the
// fixture (sim broker, virtual time).
#include "support.h"

#include "stravik/cmds/verdict.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using corvane::Value;
using stravik::testing::ConsoleFixture;

// Types whole command lines into a console that runs on a simulated broker and virtual time, then
// checks the result, the log and the broker's state. The path goes from a line through its command
// to orders, fills, positions and quotes. Fills and prices are read after the test has advanced
// the clock. Within a test the lines share one fixture, so earlier lines leave positions and
// quotes behind for the later ones. The tests also cover how errors are reported and how a result
// is judged as done or not.
TEST(Console, MalformedLinesGetOneLineErrorAndTheConsoleGoesOn) {
  ConsoleFixture f;
  struct Case { const char* line; const char* error; };
  const Case cases[] = {
      {"nosuch AAPL", "Command not found: 'nosuch'"},
      {"buy AAPL", "[buy] Quantity must be a non-zero number"},
      {"buy AAPL ten", "[buy] Quantity must be a non-zero number"},
      {"buy AAPL 0", "[buy] Quantity must be a non-zero number"},
      {"buy AAPL nan", "[buy] Quantity must be a non-zero number"},
      {"buy QQQ 2.5 MKT", "[buy] Quantity must be a whole number of shares or contracts: 2.5"},
      {"buy QQQ -0.5", "[buy] Quantity must be a whole number of shares or contracts: -0.5"},
      {"buy AAPL 1 WHAT", "[buy] Algorithm must be one of MKT PRTMKT AF AS LMT MID"},
      {"buy AAPL 1 LMT -3", "[buy] Price must be a positive number"},
      {"buy AAPL 1 LMT 3 extra", "[buy] Too many arguments (takes 4): 'extra'"},
      {"buy \"AAPL 1", "Unbalanced double quote in command line"},
      {"\x01\x02\xff\xfe junk", "Command not found: '\\x01\\x02\\xff\\xfe'"},
      {"calendar 0", "[calendar] Days must be a whole number from 1 to 366"},
      {"math 1/0", "division by zero at position 4"},
      {"math (1+", "unexpected character at position 4"},
      {"math (1", "missing ')'"},
  };
  for (const auto& c : cases) {
    auto r = f.run(c.line);
    ASSERT_TRUE(r.result.is_object()) << c.line;
    ASSERT_TRUE(r.result.contains("error")) << c.line << " -> " << r.result.dump();
    auto text = r.result["error"].get<std::string>();
    // The expected text may be just a part of the message. The same text must also be in the log,
    // and the message must fit on one line.
    EXPECT_NE(text.find(c.error), std::string::npos) << c.line << " -> " << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << c.line;
    EXPECT_TRUE(r.logged(c.error)) << c.line;
  }
  // The whole table ran on one console, so this covers the lines together. A line that is partly
  // right, such as "buy AAPL 1 LMT -3", must be refused before anything reaches the broker.
  EXPECT_TRUE(f.broker().trades().empty()) << "no order may be sent from a refused line";
  EXPECT_TRUE(f.state().quoteState.empty()) << "nor a quote added";
  // Powers group from the right: 2 ** (3 ** 2) is 2 ** 9 = 512, while grouping from the left would
  // give 64. The line also shows that the console still answers after the errors.
  EXPECT_EQ(f.run("math 2 ** 3 ** 2").result, Value(512.0));
}

TEST(Console, MathRemaindersAndPowersAsPythonComputesThem) {
  ConsoleFixture f;
  struct Case {
    const char* expression;
    double value;
  };
  // The remainder takes the divisor's sign: -7 / 3 rounds down to -3, and -7 + 9 = 2, where C++'s
  // fmod gives -1. For -1e-300 % 1e300 the same rule adds the divisor to a tiny negative number,
  // and rounding leaves 1e300 itself.
  const Case cases[] = {
      {"1e17 % 7", 5.0},            // exact, where x - floor(x/y)*y loses it all
      {"5.5 % 1.1", 1.0999999999999996},
      {"-7 % 3", 2.0},              // the sign of the divisor
      {"7 % -3", -2.0},
      {"7.5 % 2", 1.5},
      {"-1e-300 % 1e300", 1e300},
      {"0 % -5", -0.0},
      {"2 ** 1023", 8.98846567431158e307},
      {"2 ** -1074", 5e-324},
  };
  for (const auto& c : cases) {
    auto r = f.run(std::string("math ") + c.expression);
    ASSERT_TRUE(r.result.is_number_float()) << c.expression << " -> " << r.result.dump();
    EXPECT_EQ(r.result.get<double>(), c.value) << c.expression;
    // -0.0 and 0.0 compare equal, so the check above cannot tell them apart. The sign bit can, and
    // "0 % -5" needs it.
    EXPECT_EQ(std::signbit(r.result.get<double>()), std::signbit(c.value)) << c.expression;
  }
  // The power itself must fail. If infinity were let through, the first expression would quietly
  // give 0 and the second NaN. 2 ** 1024 is the first power of two beyond the range of a double.
  for (const char* expression : {"1/(26**668.352)", "10 ** 400 - 10 ** 400", "(-10) ** 309", "2 ** 1024"}) {
    auto r = f.run(std::string("math ") + expression);
    ASSERT_TRUE(r.result.contains("error")) << expression << " -> " << r.result.dump();
    // rfind with start position 0 can match just at the beginning, so a result of 0 means that the
    // message starts with this text.
    EXPECT_EQ(r.result["error"].get<std::string>().rfind("'**' result out of range at position ", 0), 0u)
        << expression << " -> " << r.result.dump();
    EXPECT_TRUE(r.logged("[math] '**' result out of range")) << expression;
  }
  EXPECT_EQ(f.run("math 0 ** -1").result["error"].get<std::string>().rfind("0.0 cannot be raised to a negative power", 0), 0u);
}

TEST(Console, BuyFillsAndShowsInFillsPositionsPortfolio) {
  ConsoleFixture f;
  auto r = f.run("buy AAPL 10 MKT");
  ASSERT_EQ(r.result["status"], "Submitted") << r.result.dump();
  EXPECT_EQ(r.result["action"], "BUY");
  // The command returns as soon as the order is submitted. The fill is read after two seconds of
  // virtual time.
  f.advance(std::chrono::seconds(2));
  auto fills = f.broker().fills();
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills[0].execution.side, "BOT");
  EXPECT_EQ(fills[0].execution.shares, 10.0);
  EXPECT_GT(fills[0].commissionReport.commission, 0.0);
  ASSERT_EQ(f.broker().positions().size(), 1u);
  EXPECT_EQ(f.broker().positions()[0].position, 10.0);
  auto pf = f.broker().portfolio();
  ASSERT_EQ(pf.size(), 1u);
  EXPECT_EQ(pf[0].contract.symbol, "AAPL");
  EXPECT_TRUE(f.broker().openTrades().empty());

  // A negative quantity sells: the position closes and realizes a profit.
  f.run("buy AAPL -10 MKT");
  f.advance(std::chrono::seconds(2));
  ASSERT_EQ(f.broker().fills().size(), 2u);
  EXPECT_EQ(f.broker().fills()[1].execution.side, "SLD");
  EXPECT_TRUE(f.broker().positions().empty());
  EXPECT_FALSE(std::isnan(f.broker().fills()[1].commissionReport.realizedPNL));
}

TEST(Console, BuyAnSpxwOptionByItsOccKey) {
  ConsoleFixture f;  // 2026-01-02, a Friday: the day's SPXW expiration is live
  auto exp = f.await(f.state().fetchContractExpirations(brimo::Index("SPX")));
  ASSERT_FALSE(exp.empty());
  auto first = exp.begin();
  // Expiration and strike are taken from the chain that the broker reports, so the key names a
  // contract that exists there. The middle strike avoids the ends of the list.
  double strike = first->second[first->second.size() / 2];
  std::string key = brimo::occSymbol("SPXW", first->first, "C", strike);
  auto r = f.run("buy " + key + " 3 PRTMKT");
  ASSERT_EQ(r.result["symbol"], key) << r.result.dump();
  f.advance(std::chrono::seconds(2));
  ASSERT_EQ(f.broker().fills().size(), 1u);
  EXPECT_EQ(brimo::lookupKey(f.broker().fills()[0].contract), key);
  // The contract keeps the symbol of the index, SPX, although its key begins with SPXW. Code that
  // looks up such an option has to use the key and not the symbol.
  EXPECT_EQ(f.broker().fills()[0].contract.symbol, "SPX");
}

// A line's verdict is its result's, in its command's reading: false, an
// error record or a non-empty "failed" list is "not done", except where a
// command's false is its answer (executions of a symbol without fills) or
// its result tells of failures its own way (details, qualify, alias).
TEST(Console, ALineFailsWhenItsResultSaysItWasNotDone) {
  ConsoleFixture f;
  // This purchase gives "executions AAPL" a fill to show, while MSFT has none. Both lines must
  // count as done.
  f.run("buy AAPL 10 MKT");
  f.advance(std::chrono::seconds(2));
  ASSERT_EQ(f.broker().fills().size(), 1u);
  struct Case {
    const char* line;
    bool failed;
  };
  // One bad name fails the whole line even when the others are good, as in "details AAPL NOSUCH"
  // and "wlsave g2 AAPL NOSUCH". A bare "jobcancel" is no failure, but one with an unknown id is.
  const Case cases[] = {
      {"math 1+1", false},
      {"nosuch", true},
      {"jobcancel 99", true},
      {"jobcancel", false},
      {"paletteload 99", true},
      {"wlloadsnap 99", true},
      {"details NOSUCH", true},
      {"details AAPL NOSUCH", true},
      {"details AAPL", false},
      {"qualify NOSUCH", true},
      {"qualify AAPL", false},
      {"wladd g1 NOSUCH", true},
      {"wladd g1 AAPL", false},
      {"wlsave g2 AAPL NOSUCH", true},
      {"cron-cancel nojob", true},
      {"executions MSFT", false},
      {"executions AAPL", false},
      {"alias clear-quotes", false},
  };
  for (const auto& c : cases) {
    auto r = f.run(c.line);
    // The line is passed along with the result because the command word decides how the result is
    // read.
    EXPECT_EQ(stravik::cmds::typedLineNotDone(c.line, r.result), c.failed) << c.line << " gave " << r.result.dump();
  }
}

TEST(Console, RunoplivePassesErrorsToTheCaller) {
  ConsoleFixture f;
  // run() turns a refusal into an error record, while runRaw lets the Refused exception through to
  // its caller.
  EXPECT_THROW(f.runRaw("buy", "AAPL zero"), corvane::dispatch::Refused);
  EXPECT_THROW(f.runRaw("nosuch"), corvane::dispatch::Refused);
  EXPECT_EQ(f.runRaw("math", "\"1 + 1\""), Value(2.0));
  EXPECT_EQ(f.runRaw("expand", "SPY,QQQ AAPL"), Value({"SPY", "QQQ", "AAPL"}));
}

TEST(Console, QuoteAndInfoReadLiveState) {
  ConsoleFixture f;
  // The answers line up with the inputs. The unknown symbol leaves an empty entry in its place,
  // and the spread comes back as one BAG contract.
  auto added = f.await(f.state().addQuotes({"AAPL", "NOPE", "buy 1 AAPL sell 1 MSFT"}));
  ASSERT_EQ(added.size(), 3u);
  EXPECT_TRUE(added[0]);
  EXPECT_FALSE(added[1]);
  EXPECT_EQ(added[2].secType, "BAG");
  // prices are NaN until the broker sends them
  auto tsla = f.await(f.state().qualify({brimo::Stock("TSLA")}));
  f.state().addQuoteFromContract(*tsla.at(0));
  EXPECT_TRUE(std::isnan(f.state().quoteState.at("TSLA").bid()));
  EXPECT_TRUE(std::isnan(f.state().quoteState.at("TSLA").marketPrice()));
  f.advance(std::chrono::seconds(1));
  auto r = f.run("quote");
  // Three rows: the stock, the spread and the contract added directly. The symbol that could not
  // be resolved has none.
  ASSERT_EQ(r.result.size(), 3u);
  EXPECT_TRUE(r.result[2]["bid"].is_number());
  EXPECT_EQ(r.result[0]["key"], "AAPL");
  EXPECT_TRUE(r.result[0]["bid"].is_number());
  EXPECT_EQ(r.result[1]["key"], "BUY 1 AAPL SELL 1 MSFT");
  EXPECT_NE(r.out.find("AAPL"), std::string::npos);
  auto row = f.run("info :0");
  EXPECT_EQ(row.result[0]["key"], "AAPL");
  // The test's day is Friday, 2026-01-02, so the next two trading days are Monday the 5th and
  // Tuesday the 6th.
  EXPECT_EQ(f.run("calendar 3").result, Value({"2026-01-02", "2026-01-05", "2026-01-06"}));
}

TEST(Console, ShellPatternsSelectPositionsAndQuotes) {
  ConsoleFixture f;
  auto exp = f.await(f.state().fetchContractExpirations(brimo::Stock("AAPL")));
  ASSERT_FALSE(exp.empty());
  double strike = exp.begin()->second[exp.begin()->second.size() / 2];
  std::string option = brimo::occSymbol("AAPL", exp.begin()->first, "P", strike);
  for (const std::string& line : std::vector<std::string>{"buy AAPL 10 MKT", "buy MSFT -5 MKT", "buy " + option + " 2 MKT"})
    ASSERT_FALSE(f.run(line).result.contains("error")) << line;
  f.advance(std::chrono::seconds(2));
  ASSERT_EQ(f.broker().portfolio().size(), 3u);

  struct Case { std::string pattern; std::vector<std::string> keys; };
  const std::vector<Case> cases = {
      {"AAPL", {"AAPL"}},
      {"AAPL*", {"AAPL", option}},
      {"*", {"AAPL", "MSFT", option}},
      {"AAPL??????P*", {option}},
      {"[A-L]*", {"AAPL", option}},
      {"[!A]*", {"MSFT"}},
      {"aapl", {}},      // letter case counts
      {"AAPL[", {}},     // an unclosed "[" is a plain character
      {"", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> keys;
    for (const auto& [contract, qty, price] : f.state().contractsForPosition(c.pattern)) {
      keys.push_back(brimo::lookupKey(contract, &f.state().conIdCache));
      (void)qty;
      (void)price;
    }
    std::sort(keys.begin(), keys.end());
    auto want = c.keys;
    // The order of the positions is not part of this check, so both lists are sorted before they
    // are compared.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(keys, want) << "'" << c.pattern << "'";
  }
  // The quantity is asked for without a sign. The MSFT position is -5, so the asked 2 comes back
  // as -2.
  auto msft = f.state().contractsForPosition("MSFT", 2.0);
  ASSERT_EQ(msft.size(), 1u);
  EXPECT_EQ(std::get<1>(msft[0]), -2.0) << "the asked quantity with the position's sign";

  f.await(f.state().addQuotes({"AAPL", "MSFT", "SPY", "I:SPX", "/ES"}));
  f.advance(std::chrono::seconds(1));
  struct QuoteCase { std::string line; std::vector<std::string> keys; };
  // These lists are not sorted: rows come in the order in which the quotes were added, so "quote
  // MSFT AAPL" still shows AAPL first. The future added as /ES is listed under the key of its
  // contract, /ESH6.
  const std::vector<QuoteCase> quotes = {
      {"quote", {"AAPL", "MSFT", "SPY", "I:SPX", "/ESH6"}},
      {"quote MSFT AAPL", {"AAPL", "MSFT"}},
      {"quote I:*", {"I:SPX"}},
      {"quote /ES*", {"/ESH6"}},
      {"quote [!AM]*", {"SPY", "I:SPX", "/ESH6"}},
      {"quote nosuch", {}},
  };
  for (const auto& q : quotes) {
    auto r = f.run(q.line);
    std::vector<std::string> keys;
    for (const auto& row : r.result) keys.push_back(row["key"].get<std::string>());
    EXPECT_EQ(keys, q.keys) << q.line;
  }
}
