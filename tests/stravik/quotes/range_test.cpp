// range: the band strictly inside price +- width, OCC names put first, the
// first expiration not past, the file, its name word and the price wait.
#include "stravik/support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

using corvane::Value;
using stravik::testing::ConsoleFixture;
using namespace std::chrono_literals;

namespace {

// Runs the test inside a fresh working directory: range writes there.
struct InTempDir {
  // Member initializers run before the constructor's body, so this holds the directory from before
  // the move and the destructor can go back to it.
  std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::path dir;
  InTempDir() {
    // A random suffix keeps test processes running side by side out of each other's directory.
    std::random_device rd;
    dir = std::filesystem::temp_directory_path() / ("range-test-" + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    // The current directory belongs to the whole process, so tests that use this struct cannot run
    // on parallel threads.
    std::filesystem::current_path(dir);
  }
  ~InTempDir() {
    // Go back first: the directory about to be deleted must not be the current one, or later tests
    // would start in a place that no longer exists.
    std::filesystem::current_path(old);
    // With an error code remove_all reports a failure here instead of throwing, which inside a
    // destructor would end the program.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// A missing file reads as an empty string, so a test that expects a single line feed also proves
// that the file was written.
std::string slurp(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A live quote for `symbol` whose prices the test sets by hand: the broker
// stops sending.
brimo::Ticker& pinned(ConsoleFixture& f, const std::string& symbol, const std::string& key, double last, double close) {
  f.run("add " + symbol);
  f.advance(2s);
  // The broker must stop before the prices are set, or its next tick could overwrite them.
  f.broker().stop();
  // The returned reference points into the ticker held by the live quote, so use it only while
  // that quote exists.
  auto& t = *f.state().quoteState.at(key).ticker;
  t.last = last;
  t.close = close;
  return t;
}

// 2026-01-02 is "today": 20251231 has passed, 20260102 is today.
const Value kChain = {
    {"20260109", {227.5, 230.0}},
    {"20251231", {230.0}},
    {"20260102", {240.0, 225.0, 227.5, 230.0, 232.5, 235.0, 220.0}},
};

}  // namespace

TEST(Range, BandStrictlyInsidePutsFirstFirstExpirationFromToday) {
  // Declared before the console so that it is destroyed after it: the console is gone by the time
  // the directory is deleted.
  InTempDir here;
  ConsoleFixture f;
  f.cache().set({"chains", "AAPL"}, kChain);
  pinned(f, "AAPL", "AAPL", 230.0, 228.0);
  auto r = f.run("range aapl 5");
  EXPECT_TRUE(r.result.is_null()) << r.result.dump();
  const std::vector<std::string> expected = {
      "AAPL260102P00227500", "AAPL260102C00227500", "AAPL260102P00230000",
      "AAPL260102C00230000", "AAPL260102P00232500", "AAPL260102C00232500",
  };
  // Width 5 around 230 gives the band 225 to 235. Both ends are strikes in the chain and both are
  // left out. The chain lists 20260109 first, yet 20260102 is used, so the dates are taken in
  // sorted order.
  std::string text;
  for (const auto& e : expected) text += e + "\n";
  EXPECT_EQ(slurp("strikes-AAPL.txt"), text);
  std::vector<std::string> logs = {
      "[AAPL :: 5.0] Providing option chain range between [225.0, 235.0] using current price 230.00",
      "[20251231] Skipping date because it's in the past...",
      "[20260102] Using date as basis for strike generation...",
  };
  for (const auto& e : expected) logs.push_back("Got: " + e);
  logs.push_back("[AAPL :: 5.0] Saved strikes to: strikes-AAPL.txt");
  EXPECT_EQ(r.logs, logs);
  EXPECT_EQ(f.state().quoteState.size(), 1u) << "the symbols are not added";
}

TEST(Range, PriceChoiceAndBandEdges) {
  struct Case {
    double last, close, width;
    std::vector<double> strikes;  // of 20260102 taken, in chain order
  };
  // Width 10 reaches exactly 220 and 240 and drops both; 10.5 takes them in. That case also shows
  // that strikes keep the order of the chain, with 240 in front. With a price of 231 and a width
  // of 0.5 the band is 230.5 to 231.5 and holds no strike.
  const std::vector<Case> cases = {
      {230.0, 1.0, 5.0, {227.5, 230.0, 232.5}},   // last wins over close
      {230.0, 1.0, 10.0, {225.0, 227.5, 230.0, 232.5, 235.0}},
      {230.0, 1.0, 10.5, {240.0, 225.0, 227.5, 230.0, 232.5, 235.0, 220.0}},
      {230.0, 1.0, 0.1, {230.0}},
      {227.5, 1.0, 0.01, {227.5}},
      {231.0, 1.0, 0.5, {}},                      // nothing is strictly inside
  };
  for (const auto& c : cases) {
    InTempDir here;
    ConsoleFixture f;
    f.cache().set({"chains", "AAPL"}, kChain);
    pinned(f, "AAPL", "AAPL", c.last, c.close);
    // floatRepr gives text that reads back as the same number, so the width the command sees is
    // exactly the one in the table.
    auto r = f.run("range AAPL " + corvane::py::floatRepr(c.width));
    ASSERT_TRUE(r.result.is_null()) << r.result.dump();
    std::string text;
    for (double k : c.strikes)
      text += corvane::py::fmt("AAPL260102P{:08d}\nAAPL260102C{:08d}\n", corvane::py::roundInt(k * 1000), corvane::py::roundInt(k * 1000));
    // With no strike taken the file is still written and holds one line feed.
    if (c.strikes.empty()) text = "\n";
    EXPECT_EQ(slurp("strikes-AAPL.txt"), text) << c.width;
    EXPECT_EQ(r.logged("Got: "), !c.strikes.empty());
  }
}

TEST(Range, AWidthThatIsNoFinitePositiveNumberIsRefusedAndTheFileKept) {
  InTempDir here;
  ConsoleFixture f;
  f.cache().set({"chains", "AAPL"}, kChain);
  const std::string before = "AAPL260102P00230000\nAAPL260102C00230000\n";
  {
    std::ofstream out("strikes-AAPL.txt", std::ios::binary);
    out << before;
  }
  // 1e999 is too large for a double and is refused like inf. Zero is refused in each spelling,
  // with a minus sign too.
  for (std::string width : {"nan", "NaN", "-nan", "-5", "-0.01", "0", "-0", "0.0", "inf", "-inf", "1e999", "x"}) {
    auto r = f.run("range AAPL " + width);
    ASSERT_TRUE(r.result.contains("error")) << width << " -> " << r.result.dump();
    // x cannot be read as a number at all; the other words can, but their values are out of range,
    // which gives a different reason.
    const std::string reason = width == "x" ? "not a number" : "not a finite positive number";
    EXPECT_EQ(r.result["error"], "[range] Argument 'width': cannot convert '" + width + "': " + reason) << width;
    EXPECT_EQ(slurp("strikes-AAPL.txt"), before) << width;
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(here.dir), {}), 1) << "no other file, no temporary left";
  EXPECT_TRUE(f.state().quoteState.empty()) << "refused before add and chain";
  EXPECT_EQ(f.broker().chainRequests(), 0u);
}

TEST(Range, RenameGivesRootAndFileWhileLogsNameTheSymbol) {
  InTempDir here;
  ConsoleFixture f;
  f.cache().set({"chains", "SPX"}, Value{{"20260102", {5980.0, 5985.0, 6000.0, 6015.0, 6020.0}}});
  // The quote is typed as SPX but filed under I:SPX, so the ticker must be looked up by that key.
  pinned(f, "SPX", "I:SPX", 6000.0, 5990.0);
  // The third word, in upper case, becomes the root of the names and part of the file name; the
  // word after it has no effect. The band 5980 to 6020 leaves out both ends, so three of the five
  // strikes remain.
  auto r = f.run("range spx 20 spxw extra");
  ASSERT_TRUE(r.result.is_null()) << r.result.dump();
  EXPECT_EQ(slurp("strikes-SPXW.txt"),
            "SPXW260102P05985000\nSPXW260102C05985000\nSPXW260102P06000000\nSPXW260102C06000000\n"
            "SPXW260102P06015000\nSPXW260102C06015000\n");
  EXPECT_TRUE(r.logged("[SPX :: 20.0] Providing option chain range between [5980.0, 6020.0] using current price 6,000.00"));
  EXPECT_TRUE(r.logged("[SPX :: 20.0] Saved strikes to: strikes-SPXW.txt"));
  EXPECT_FALSE(std::filesystem::exists("strikes-SPX.txt"));

  // A second run replaces the file whole.
  f.cache().set({"chains", "SPX"}, Value{{"20251230", {6000.0}}});
  // The one date is past, so nothing is taken, and the strikes of the first run must not survive
  // in the file.
  f.run("range SPX 20 SPXW");
  EXPECT_EQ(slurp("strikes-SPXW.txt"), "\n") << "no expiration from today on: one line feed";
}

TEST(Range, FileNameWordsThatCouldNameAnotherPathAreRefused) {
  InTempDir here;
  ConsoleFixture f;
  for (std::string word : {"../X", "..", ".hidden", "A/B", "/", "A\\B", "A B", "A;B", "$HOME", "A*"}) {
    // The quotes keep a word such as A B in one piece, so it arrives as the file name word and not
    // as two.
    auto r = f.run("range AAPL 5 \"" + word + "\"");
    ASSERT_TRUE(r.result.contains("error")) << word << " -> " << r.result.dump();
    EXPECT_NE(r.result["error"].get<std::string>().find("Not usable in a file name"), std::string::npos) << word;
  }
  EXPECT_TRUE(f.state().quoteState.empty()) << "refused before anything was asked";
  EXPECT_TRUE(std::filesystem::is_empty(here.dir));
  // Looks one level up as well, where a name with ../ in it could have led.
  EXPECT_FALSE(std::filesystem::exists(here.dir.parent_path() / "strikes-X.txt"));
}

TEST(Range, ANameTooLongForAFileIsRefusedFirstWithTheReason) {
  InTempDir here;
  ConsoleFixture f;
  struct Case { std::size_t length; const char* reason; };
  // "strikes-" and ".txt" take 12 characters, and 243 more make 255, the usual limit for a file
  // name on Linux. So 244 is the shortest word that must fail.
  const Case cases[] = {
      {300, "(300 characters, at most 243 fit in a file name)"},
      {244, "(244 characters, at most 243 fit in a file name)"},
  };
  for (const auto& c : cases) {
    std::string word(c.length, 'A');
    auto r = f.run("range AAPL 5 " + word);
    EXPECT_EQ(r.result, (Value{{"error", "Not usable in a file name: " + word + " " + c.reason}})) << c.length;
  }
  EXPECT_TRUE(f.state().quoteState.empty()) << "refused before add and chain";
  EXPECT_TRUE(std::filesystem::is_empty(here.dir));
  EXPECT_EQ(f.broker().chainRequests(), 0u);
}

TEST(Range, AFutureLosesItsSlashOnlyInTheFileName) {
  InTempDir here;
  ConsoleFixture f;
  auto r = f.run("range /ES 30");
  ASSERT_TRUE(r.result.is_null()) << r.result.dump();
  auto text = slurp("strikes-ES.txt");
  ASSERT_FALSE(text.empty());
  std::istringstream lines(text);
  int n = 0;
  for (std::string line; std::getline(lines, line); ++n) {
    EXPECT_TRUE(line.starts_with("/ES")) << line;
    // "/ES" and the six digits of the date fill indexes 0 to 8, so the right is at index 9.
    // Counted from 0, even lines are puts and odd lines are calls.
    EXPECT_EQ(line[9], n % 2 == 0 ? 'P' : 'C') << line;
  }
  EXPECT_GT(n, 0);
}

TEST(Range, APriceThatNeverComesEndsTheWaitWithAnError) {
  struct Case {
    double last, close;
  };
  // Last and close must both be there: with either one missing the command goes on waiting.
  for (const auto& c : std::vector<Case>{{brimo::kNaN, brimo::kNaN}, {230.0, brimo::kNaN}, {brimo::kNaN, 228.0}}) {
    InTempDir here;
    ConsoleFixture f;
    f.cache().set({"chains", "AAPL"}, kChain);
    pinned(f, "AAPL", "AAPL", c.last, c.close);
    auto started = f.time().now();
    auto r = f.run("range AAPL 5");
    EXPECT_EQ(r.result, (Value{{"error", "No price for AAPL after 5.0 seconds"}}));
    // Twenty waits in 5 seconds make one look at the price every quarter of a second.
    EXPECT_EQ(std::count(r.logs.begin(), r.logs.end(), "[AAPL] Waiting for price to populate..."), 20);
    EXPECT_LE(f.time().now() - started, 6s);
    EXPECT_TRUE(std::filesystem::is_empty(here.dir)) << "no file without a price";
  }
}

TEST(Range, APriceArrivingLateIsWaitedFor) {
  InTempDir here;
  ConsoleFixture f;
  f.cache().set({"chains", "AAPL"}, kChain);
  auto& t = pinned(f, "AAPL", "AAPL", 230.0, brimo::kNaN);
  // The coroutine uses the lambda's captures after the first suspension, so the lambda has to be a
  // named object that outlives it, not a temporary.
  auto late = [&t]() -> corvane::awaitable<void> {
    // The looks at 0, 0.25, 0.5, 0.75 and 1.0 seconds find no close and log a wait each; the one
    // at 1.25 finds it. That makes the 5 lines expected below.
    co_await corvane::clock::sleepSeconds(1.1);
    t.close = 228.0;
  };
  // Started before the command, so that its timer runs while the command waits.
  asio::co_spawn(f.io(), late(), asio::detached);
  auto r = f.run("range AAPL 5");
  EXPECT_TRUE(r.result.is_null()) << r.result.dump();
  EXPECT_EQ(std::count(r.logs.begin(), r.logs.end(), "[AAPL] Waiting for price to populate..."), 5);
  EXPECT_FALSE(slurp("strikes-AAPL.txt").empty());
}

TEST(Range, NoQuoteOrNoChainEndsWithoutAFile) {
  InTempDir here;
  ConsoleFixture f;
  struct Case {
    std::string line, error;
  };
  const std::vector<Case> cases = {
      {"range NOSUCH 5", "No live quote for NOSUCH"},
      {"range AAPL x", "[range] Argument 'width'"},
      {"range AAPL", "[range] Argument 'width': missing (required)"},
  };
  for (const auto& c : cases) {
    auto r = f.run(c.line);
    ASSERT_TRUE(r.result.contains("error")) << c.line;
    EXPECT_NE(r.result["error"].get<std::string>().find(c.error), std::string::npos) << c.line << " -> " << r.result.dump();
  }
  EXPECT_TRUE(std::filesystem::is_empty(here.dir));

  // A failed fetch gives the chain command's empty answer: no entry, no file.
  f.broker().setChainDelay(200s);
  // MSFT can be quoted, so the command gets past the quote and fails at the chain.
  auto r = f.run("range MSFT 5");
  EXPECT_EQ(r.result, (Value{{"error", "No option chain for MSFT"}})) << r.result.dump();
  EXPECT_TRUE(std::filesystem::is_empty(here.dir));

  // A symbol without options has an empty entry: the file holds one line feed.
  f.broker().setChainDelay(0s);
  // The same line now asks the broker again, so the failed fetch cannot have been kept as an
  // answer.
  f.broker().setOptionChains("MSFT", {});
  EXPECT_TRUE(f.run("range MSFT 5").result.is_null());
  EXPECT_EQ(slurp("strikes-MSFT.txt"), "\n");
}
