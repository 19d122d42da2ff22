// alert: showing and switching the level watches of a live quote.
#include "stravik/support.h"

#include <gtest/gtest.h>

using stravik::testing::ConsoleFixture;
using stravik::testing::Ran;

namespace {

// Logged once the symbol has been resolved and before any watch is looked at, so it leads the log
// even when nothing is switched.
const std::string kUpdating = "[SPY] Updating alert settings...";

// SPY live, with watches for 60 and 86400 seconds, in that order.
struct AlertBench {
  ConsoleFixture f;
  AlertBench() {
    // SPY has to be added first, because levels() looks the quote up with at(), which throws for a
    // symbol that is not there.
    f.run("add SPY");
    levels().insert_or_assign(60, brimo::LevelBreacher(60, {{"open today", 60, "1 minute", 600.0}}));
    levels().insert_or_assign(86400, brimo::LevelBreacher(86400, {{"sma", 5, "5", 598.5}}));
  }
  // Returns the live quote's own table by reference, so what a test sets is what the command sees,
  // and what the command switches shows up here.
  brimo::LevelTable& levels() { return f.state().quoteState.at("SPY").levels(); }
  std::pair<bool, bool> switches() { return {levels().at(60).enabled, levels().at(86400).enabled}; }
  void set(bool a, bool b) {
    levels().at(60).enabled = a;
    levels().at(86400).enabled = b;
  }
};

// Builds the expected line from the watch's own text. The tests call it after the command has run,
// so that text comes from the watch in its switched state.
std::string nowLine(bool on, const brimo::LevelBreacher& w) {
  return std::string("Now enabled=") + (on ? "True" : "False") + " for " + w.text();
}

TEST(Alert, OffBarSwitchesEveryWatchInTableOrder) {
  AlertBench b;
  Ran r = b.f.run("alert SPY off bar");
  EXPECT_TRUE(r.result.is_null());
  EXPECT_EQ(b.switches(), std::make_pair(false, false));
  EXPECT_EQ(r.logs, (std::vector<std::string>{kUpdating, nowLine(false, b.levels().at(60)),
                                              nowLine(false, b.levels().at(86400))}));
}

TEST(Alert, ModeWordsSwitchOnUnlessTheyAreOffWords) {
  struct Case {
    std::string mode;
    bool on;
  };
  // Case is ignored, as "ON" and "No" show. Only the off words switch off; a word with no meaning
  // of its own, such as "whatever", switches on.
  const std::vector<Case> cases = {{"on", true},       {"ON", true},     {"enable", true}, {"1", true},
                                   {"whatever", true}, {"yes", true},    {"off", false},   {"No", false},
                                   {"false", false},   {"0", false},     {"disable", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    AlertBench b;
    // Starts from the opposite state, so a command that did nothing would fail the case.
    b.set(!c.on, !c.on);
    b.f.run("alert SPY " + c.mode + " bar");
    EXPECT_EQ(b.switches(), std::make_pair(c.on, c.on));
  }
}

TEST(Alert, BarLengthsPickWatchesAndOthersAreSkipped) {
  AlertBench b;
  b.set(false, false);
  // The symbol may be in lower case, and only the watch of the named length changes; the 60-second
  // one stays off and is not logged.
  Ran r = b.f.run("alert spy ON bar 86400");
  EXPECT_EQ(b.switches(), std::make_pair(false, true));
  EXPECT_EQ(r.logs, (std::vector<std::string>{kUpdating, nowLine(true, b.levels().at(86400))}));

  // A length without a watch is passed over silently: just the opening line remains, with no
  // error.
  Ran none = b.f.run("alert SPY off bar 999");
  EXPECT_EQ(none.logs, (std::vector<std::string>{kUpdating}));

  Ran twice = b.f.run("alert SPY off bar 60 60");
  EXPECT_EQ(twice.logs.size(), 3u) << "a length named twice is switched and logged twice";

  // A word that is no number is reported; the other lengths still switch.
  b.set(false, false);
  Ran bad = b.f.run("alert SPY on bar x 60");
  EXPECT_EQ(b.switches(), std::make_pair(true, false));
  // Three lines: the opening one, the complaint about "x", then the switch of the 60-second watch.
  // The bad word does not stop the lengths after it.
  ASSERT_EQ(bad.logs.size(), 3u);
  EXPECT_EQ(bad.logs[1], "[SPY] Bar length is not a whole number of seconds: 'x'");
}

TEST(Alert, ShowLogsTheWholeTableAndChangesNothing) {
  AlertBench b;
  // Show ignores the lengths, so naming 60 still prints both watches.
  for (const char* line : {"alert SPY show bar", "alert SPY show bar 60", "alert SPY show"}) {
    SCOPED_TRACE(line);
    Ran r = b.f.run(line);
    EXPECT_EQ(r.logs, (std::vector<std::string>{kUpdating, brimo::levelTableText(b.levels())}));
    EXPECT_EQ(b.switches(), std::make_pair(true, true));
  }
}

TEST(Alert, OnlyBarSelectsWatchesAndNoDataWordMeansThemAll) {
  AlertBench b;
  // A data word other than "bar" narrows the selection to no watch at all, which differs from
  // giving no word, where both are switched.
  Ran last = b.f.run("alert SPY off last");
  EXPECT_EQ(last.logs, (std::vector<std::string>{kUpdating}));
  EXPECT_EQ(b.switches(), std::make_pair(true, true));

  Ran all = b.f.run("alert SPY off");
  EXPECT_EQ(all.logs.size(), 3u);
  EXPECT_EQ(b.switches(), std::make_pair(false, false));
}

TEST(Alert, RowReferencesUnknownAndUntrackedSymbols) {
  AlertBench b;
  // A row reference goes through the same path as a name; here row 0 is SPY, the one quote that
  // was added.
  Ran row = b.f.run("alert :0 off bar");
  ASSERT_FALSE(row.logs.empty());
  EXPECT_EQ(row.logs[0], kUpdating);
  EXPECT_EQ(b.switches(), std::make_pair(false, false));

  // A symbol that cannot be resolved ends the command before the opening line, whereas MSFT below
  // resolves and fails only at the table lookup.
  Ran missing = b.f.run("alert NOSUCH off bar");
  EXPECT_EQ(missing.logs, (std::vector<std::string>{"Symbol not found? Can't update alert state!"}));

  Ran untracked = b.f.run("alert MSFT off bar");
  EXPECT_EQ(untracked.logs,
            (std::vector<std::string>{"[MSFT] Updating alert settings...",
                                      "[MSFT] Symbol not tracked in quoteState, skipping level update (run 'add MSFT' "
                                      "first to enable live tracking)"}));
}

}  // namespace
