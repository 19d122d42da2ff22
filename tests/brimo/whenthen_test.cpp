// The predicate runtime: its language, its edge-triggered checks on live
// quotes, the two file loaders and the template manager.
#include "brimo/whenthen.h"

#include "corvane/core/log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <unistd.h>

using brimo::Predicate;
using brimo::PredicateError;
using brimo::Ticker;
using brimo::WhenThenRuntime;
using corvane::Value;

namespace {

// Turns a compile error into its message, so a table can list the expected texts. Accepted input
// gives "parsed", which matches none of them and shows up plainly in the failure output.
std::string errorOf(const std::string& text) {
  try {
    WhenThenRuntime::compile(text);
  } catch (const PredicateError& e) {
    return e.what();
  }
  return "parsed";
}

// A runtime watching one hand-fed ticker per symbol; fired predicates are
// recorded instead of run.
struct Watched {
  asio::io_context io;  // never run: checks are called by hand
  WhenThenRuntime rt;
  // A std::map does not move its elements when another symbol is inserted, so a Ticker pointer
  // given out by the lookup stays valid.
  std::map<std::string, Ticker> quotes;
  std::vector<int> fired;
  // Both callbacks capture this, so a Watched has to stay where it was built: a copied or moved
  // one would still read and record into the old object.
  Watched() {
    rt.attach(
        io.get_executor(),
        [this](const Predicate& p) -> const Ticker* {
          // A symbol that was never ticked yields a null ticker. The lookup must not use
          // operator[], which would create an empty quote instead.
          auto it = quotes.find(p.symbol);
          return it == quotes.end() ? nullptr : &it->second;
        },
        [this](const Predicate& p) { fired.push_back(p.id); });
  }
  // One quote update, then one check.
  void tick(const std::string& sym, double bid, double ask, double last) {
    Ticker& t = quotes[sym];
    t.bid = bid;
    t.ask = ask;
    t.last = last;
    // The time moves on with every quote, which tells a new quote from a repeated check of the old
    // one.
    t.time += std::chrono::seconds(1);
    rt.check();
  }
};

}  // namespace

TEST(WhenThenLanguage, ReadsTheDocumentedForms) {
  struct Case {
    std::string text, symbol, condition, line;
  };
  // The symbol "I:SPX" and the command "x: y" both contain a colon, so the split falls at neither
  // the first colon nor the last one in every line. A leading "if" is dropped, and symbol and
  // field are brought to one case. Numbers are printed as decimals (-1e3 becomes -1000.0) while
  // ema periods stay whole.
  const Case cases[] = {
      {"AAPL last > 300: buy AAPL 100 AF", "AAPL", "last > 300.0", "buy AAPL 100 AF"},
      {"SPY ema 120 < ema 300: buy SPY 50 MID", "SPY", "ema 120 < ema 300", "buy SPY 50 MID"},
      {"  if spy BID >= ask: quote SPY  ", "SPY", "bid >= ask", "quote SPY"},
      {"I:SPX mid <= 5000.5: say low", "I:SPX", "mid <= 5000.5", "say low"},
      {"/ESH6 last < -1e3: x: y", "/ESH6", "last < -1000.0", "x: y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Predicate p = WhenThenRuntime::compile(c.text);
    EXPECT_EQ(p.symbol, c.symbol);
    EXPECT_EQ(p.condition(), c.condition);
    EXPECT_EQ(p.line, c.line);
  }
}

TEST(WhenThenLanguage, AnythingElseIsAnErrorNamingTheWord) {
  // Words are judged by position: in "AAPL > 300" the operator stands where a field belongs and is
  // reported as an unknown field. A zero period gets the same message as a non-number. The quoted
  // predicate is trimmed, so the blanks after the last colon are not shown.
  const std::pair<std::string, std::string> cases[] = {
      {"AAPL > 300: buy", "Unknown field '>' (expected bid, ask, last, mid or ema N)"},
      {"AAPL price > 300: buy", "Unknown field 'price' (expected bid, ask, last, mid or ema N)"},
      {"AAPL last = 300: buy", "Unknown operator '=' (expected <, <=, > or >=)"},
      {"AAPL last > lots: buy", "Unknown field or number 'lots' (expected bid, ask, last, mid or ema N or a number)"},
      {"AAPL last > nan: buy", "Unknown field or number 'nan' (expected bid, ask, last, mid or ema N or a number)"},
      {"AAPL ema x > 1: buy", "Expected a period (1 to 100000) after 'ema', got 'x'"},
      {"AAPL ema 0 > 1: buy", "Expected a period (1 to 100000) after 'ema', got '0'"},
      {"AAPL last > 300 now: buy", "Unexpected word 'now' after the condition"},
      {"AAPL last >: buy", "Predicate condition ends early: expected bid, ask, last, mid or ema N or a number"},
      {"AAPL last > 300", "Predicate needs ': COMMAND' after its condition: 'AAPL last > 300'"},
      {"AAPL last > 300:   ", "Predicate has no command after ':': 'AAPL last > 300:'"},
      {": buy", "Predicate has no symbol before its condition: ': buy'"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(errorOf(text), error) << text;
}

TEST(WhenThenRuntime, IdsFromOneAndTheRuntimeOperations) {
  WhenThenRuntime rt;
  EXPECT_EQ(rt.parse("AAPL last > 300: quote AAPL"), 1);
  EXPECT_THROW(rt.parse("AAPL nope"), PredicateError);
  EXPECT_EQ(rt.parse("MSFT bid < 10: quote MSFT"), 2);  // a failed parse uses no id
  // Looking up an unknown id gives null, whereas activate() and remove() throw out_of_range for
  // one.
  EXPECT_EQ(rt[3], nullptr);
  rt.activate(2, true);
  EXPECT_THROW(rt.activate(9), std::out_of_range);
  auto r = rt.report();
  EXPECT_EQ(r.all.size(), 2u);
  EXPECT_EQ(r.active, std::set<int>{2});
  // clearActive() only switches predicates off; both stay registered, unlike after clear() below.
  rt.clearActive();
  EXPECT_TRUE(rt.report().active.empty());
  EXPECT_EQ(rt.report().all.size(), 2u);
  // remove() hands back the removed predicate, so its fields can still be read.
  EXPECT_EQ(rt.remove(1)->symbol, "AAPL");
  EXPECT_THROW(rt.remove(1), std::out_of_range);
  rt.clear();
  EXPECT_TRUE(rt.report().all.empty());
  // Clearing does not reset the counter, so an id kept from before can never mean a different
  // predicate.
  EXPECT_EQ(rt.parse("AAPL last > 300: quote AAPL"), 3);  // ids are never reused
}

TEST(WhenThenRuntime, FiresOncePerFalseToTrueChange) {
  Watched w;
  int id = w.rt.parse("AAPL last > 300: quote AAPL");
  w.rt.activate(id);
  // 302 and 305 keep the condition true and stay silent. 300 is not above 300, so it re-arms the
  // predicate and the next 301 fires. NaN counts as false too, so 310 fires as the third trigger.
  const std::pair<double, bool> steps[] = {{299, false}, {301, true}, {302, false}, {305, false},
                                           {300, false}, {301, true}, {std::nan(""), false}, {310, true}};
  for (const auto& [last, fires] : steps) {
    std::size_t before = w.fired.size();
    w.tick("AAPL", 1, 2, last);
    EXPECT_EQ(w.fired.size() - before, fires ? 1u : 0u) << "last " << last;
  }
  EXPECT_EQ(w.rt[id]->triggers, 3);
  EXPECT_TRUE(w.rt[id]->active);
}

TEST(WhenThenRuntime, OnceStopsAfterTheFirstTriggerAndAbsentDataIsFalse) {
  Watched w;
  // The mid of 101 and 103 is 102, above 100. With a NaN bid there is no mid, even though ask and
  // last are both over the limit.
  int once = w.rt.parse("AAPL mid > 100: quote AAPL");
  int noData = w.rt.parse("MSFT last > 0: quote MSFT");  // no quote ever arrives
  w.rt.activate(once, true);
  w.rt.activate(noData);
  w.tick("AAPL", std::nan(""), 102, 101);  // one side missing: no mid
  EXPECT_TRUE(w.fired.empty());
  w.tick("AAPL", 101, 103, 101);
  EXPECT_EQ(w.fired, std::vector<int>{once});
  EXPECT_FALSE(w.rt[once]->active);
  // The mid falls to 90.5 and climbs back to 102, a second false-to-true change. It stays silent
  // because the first trigger switched the predicate off.
  w.tick("AAPL", 90, 91, 90);
  w.tick("AAPL", 101, 103, 101);
  EXPECT_EQ(w.fired, std::vector<int>{once});
  // Never having data does not deactivate a predicate; it goes on waiting.
  EXPECT_TRUE(w.rt[noData]->active);
}

TEST(WhenThenRuntime, AveragesAreAbsentUntilTheyHaveTheirUpdates) {
  Watched w;
  int id = w.rt.parse("SPY ema 2 > ema 4: quote SPY");
  w.rt.activate(id);
  // rising prices: the short average leads as soon as the long one exists
  for (double px : {100.0, 101.0, 102.0}) w.tick("SPY", px, px, px);
  EXPECT_TRUE(w.fired.empty());
  w.tick("SPY", 103, 103, 103);
  // The fourth update completes ema 4. The condition goes from false, for lack of data, straight
  // to true, and that counts as a change.
  EXPECT_EQ(w.fired, std::vector<int>{id});
  // a check without a new quote is not an update
  w.rt.check();
  EXPECT_EQ(w.rt.samples("SPY"), 4u);
}

TEST(WhenThenLoaders, YamlListAndLanguageLines) {
  WhenThenRuntime rt;
  brimo::WhenThenConfigLoader yaml(rt);
  auto a = yaml.load("- predicate: 'AAPL last > 300: quote AAPL'\n"
                     "- predicate: 'MSFT bid < 10: quote MSFT'\n"
                     "  start: false\n");
  EXPECT_EQ(a.created, 2);
  // An entry without 'start' is meant to start, and "start: false" keeps id 2 out of starts.
  // populate lists both ids in file order.
  EXPECT_EQ(a.starts, std::vector<int>{1});
  EXPECT_EQ(a.populate, (std::vector<int>{1, 2}));
  EXPECT_TRUE(rt.report().active.empty());  // loading activates nothing
  yaml.activate(a.starts);
  EXPECT_EQ(rt.report().active, std::set<int>{1});

  brimo::WhenThenDSLLoader dsl(rt);
  // The second argument makes load() activate what it created, where the YAML loader left that to
  // a separate call. Blank lines and comment lines, indented ones too, create nothing, and the ids
  // carry on at 3 in the shared runtime.
  auto b = dsl.load("# watch list\n\nSPY last > 1: quote SPY\n  # indented comment\nQQQ bid > 1: quote QQQ\n", true);
  EXPECT_EQ(b.created, 2);
  EXPECT_EQ(b.starts, (std::vector<int>{3, 4}));
  EXPECT_EQ(rt.report().active, (std::set<int>{1, 3, 4}));
}

TEST(WhenThenLoaders, ABadFileChangesNothing) {
  // The first case has a valid entry ahead of the bad one. Every entry must be checked before any
  // is added, or that valid one would remain in the runtime. Entries are counted from 1.
  const std::pair<std::string, std::string> yamlCases[] = {
      {"- predicate: 'AAPL last > 1: quote'\n- predicate: 'AAPL lats > 1: quote'\n",
       "YAML entry 2: Unknown field 'lats' (expected bid, ask, last, mid or ema N)"},
      {"- predicate: 'AAPL last > 1: q'\n  start: maybe\n", "YAML entry 1: 'start' must be true or false"},
      {"- predicate: 'AAPL last > 1: q'\n  when: now\n", "YAML entry 1: unknown key 'when'"},
      {"- start: true\n", "YAML entry 1: missing 'predicate'"},
      {"predicate: x\n", "YAML: the file must be a list of {predicate, start} entries"},
      {"- [unclosed\n", "YAML: yaml-cpp: error at line 2, column 1: end of sequence flow not found"},
  };
  WhenThenRuntime rt;
  brimo::WhenThenConfigLoader yaml(rt);
  for (const auto& [text, error] : yamlCases) {
    try {
      yaml.load(text);
      ADD_FAILURE() << "loaded " << text;
    } catch (const PredicateError& e) {
      EXPECT_EQ(std::string(e.what()), error);
    }
  }
  brimo::WhenThenDSLLoader dsl(rt);
  try {
    dsl.load("SPY last > 1: quote SPY\n# fine\nSPY last >> 1: quote SPY\n");
    ADD_FAILURE();
  } catch (const PredicateError& e) {
    EXPECT_EQ(std::string(e.what()), "line 3: Unknown operator '>>' (expected <, <=, > or >=)");
  }
  // Both loaders share this runtime, so one check shows that none of the failed loads left a
  // predicate behind.
  EXPECT_TRUE(rt.report().all.empty());
  // Empty text counts as an empty list, not as a file of the wrong shape.
  EXPECT_EQ(yaml.load("").created, 0);
}

namespace {
struct TemplateDir {
  // The process id keeps test processes running side by side apart. The templates sit one level
  // below root, so a test can put a file outside the template directory and still have it removed
  // with the rest.
  std::filesystem::path root = std::filesystem::temp_directory_path() / ("tpl-" + std::to_string(::getpid()));
  std::filesystem::path dir = root / "templates";
  TemplateDir() { std::filesystem::create_directories(dir); }
  ~TemplateDir() { std::filesystem::remove_all(root); }
};
}  // namespace

TEST(WhenThenTemplates, BuiltinFlipperNeedsItsWatchSymbolAndPlacesNoOrders) {
  WhenThenRuntime rt;
  TemplateDir d;
  // The return type is spelled out because a lambda without it would return the runtime by value,
  // not a reference to the one under test.
  brimo::WhenThenTemplates t([&]() -> WhenThenRuntime& { return rt; }, d.dir, 1 << 20);
  // The template is stored under the exact spelling given here, so the lower-case lookup below
  // finds nothing.
  t.from_builtin("algo_flipper.dsl", "BuiltIn:Algo_Flipper.dsl");
  EXPECT_THROW(t.preview_template("builtin:algo_flipper.dsl", Value::object()), PredicateError);  // loaded as typed
  try {
    t.preview_template("BuiltIn:Algo_Flipper.dsl", Value::object());
    ADD_FAILURE();
  } catch (const PredicateError& e) {
    EXPECT_EQ(std::string(e.what()), "Template property 'watch_symbol' is missing");
  }
  Value preview = t.preview_template("BuiltIn:Algo_Flipper.dsl", Value{{"watch_symbol", "SPY"}});
  ASSERT_EQ(preview.size(), 2u);
  for (const auto& line : preview) {
    // Preview returns plain text, so compiling each line proves that the filled-in template is
    // valid in the predicate language.
    auto p = WhenThenRuntime::compile(line.get<std::string>());
    EXPECT_EQ(p.symbol, "SPY");
    EXPECT_EQ(p.line, "quote SPY");  // shows the quote; never an order
  }
  auto a = t.activate("BuiltIn:Algo_Flipper.dsl", "spy", Value{{"watch_symbol", "SPY"}}, true);
  EXPECT_EQ(a.created, 2);
  // The final true puts all created ids into starts; with false, as below, starts is empty. Either
  // way, activating them is left to the caller.
  EXPECT_EQ(a.starts, a.all);
  EXPECT_TRUE(rt.report().active.empty());  // the command starts them
  // starting the same instance again replaces its predicates
  auto again = t.activate("BuiltIn:Algo_Flipper.dsl", "spy", Value{{"watch_symbol", "QQQ"}}, false);
  EXPECT_TRUE(again.starts.empty());
  // Two and not four: the first pair is gone. The new ids are read from the second result, since
  // the old ones no longer exist.
  EXPECT_EQ(rt.report().all.size(), 2u);
  EXPECT_EQ(rt[again.all[0]]->symbol, "QQQ");
  EXPECT_THROW(t.from_builtin("nosuch.dsl", "builtin:nosuch.dsl"), PredicateError);
  // A line break inside a value would turn one template line into two, and the second could be a
  // predicate the template does not contain.
  EXPECT_THROW(brimo::renderTemplate("{{a}}", Value{{"a", "x\ny"}}), PredicateError);  // no smuggled lines
  EXPECT_THROW(brimo::renderTemplate("{{a", Value{{"a", "x"}}), PredicateError);
}

TEST(WhenThenTemplates, FileNamesStayInsideTheTemplateDirectory) {
  WhenThenRuntime rt;
  TemplateDir d;
  std::ofstream(d.dir / "mine.dsl") << "{{sym}} last > {{px}}: quote {{sym}}\n";
  std::ofstream(d.root / "outside.dsl") << "AAPL last > 1: quote AAPL\n";
  // The link has an acceptable name and lies inside the directory, but it resolves to a file
  // outside. A check of the name alone would let it through.
  std::filesystem::create_symlink(d.root / "outside.dsl", d.dir / "link.dsl");
  brimo::WhenThenTemplates t([&]() -> WhenThenRuntime& { return rt; }, d.dir, 1 << 20);
  t.from_file("mine.dsl", "file:mine.dsl");
  EXPECT_EQ(t.preview_template("file:mine.dsl", Value{{"sym", "IBM"}, {"px", "5"}}),
            Value::array({"IBM last > 5: quote IBM"}));
  // The names cover a parent path, a hidden file, a subdirectory, a blank, an empty name, the link
  // and a trailing line break.
  const char* refused[] = {"../outside.dsl", ".hidden", "a/b.dsl", "sub dir", "", "link.dsl", "x\n"};
  for (const char* name : refused) {
    EXPECT_THROW(t.from_file(name, std::string("file:") + name), PredicateError) << name;
  }
  EXPECT_THROW(t.from_file("missing.dsl", "file:missing.dsl"), PredicateError);
  // Only the successful load is listed; a refused name leaves no entry.
  EXPECT_EQ(t.get_system_health_report()["templates"], Value::array({"file:mine.dsl"}));
}

TEST(WhenThenTemplates, PerformanceCountsTriggersPerInstance) {
  Watched w;
  TemplateDir d;
  brimo::WhenThenTemplates t([&]() -> WhenThenRuntime& { return w.rt; }, d.dir, 1 << 20);
  t.from_builtin("algo_flipper.dsl", "builtin:algo_flipper.dsl");
  auto a = t.activate("builtin:algo_flipper.dsl", "spy", Value{{"watch_symbol", "SPY"}}, true);
  for (int id : a.starts) w.rt.activate(id);
  // These are 26 falling prices, 100 down to 75. ema 26 is absent until its 26th update, so the
  // comparison first holds on the last tick and fires exactly once.
  for (double px : {100.0, 99.0, 98.0, 97.0, 96.0, 95.0, 94.0, 93.0, 92.0, 91.0, 90.0, 89.0, 88.0, 87.0, 86.0,
                    85.0, 84.0, 83.0, 82.0, 81.0, 80.0, 79.0, 78.0, 77.0, 76.0, 75.0})
    w.tick("SPY", px, px, px);
  auto summary = t.get_performance_summary("builtin:algo_flipper.dsl", "spy");
  EXPECT_EQ(summary["triggers"], 1);  // the falling market: the short average is below
  // Both predicates of the instance are counted, also the one that never fired.
  EXPECT_EQ(summary["predicates"], 2);
  auto events = t.get_performance_events("builtin:algo_flipper.dsl", "spy");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["condition"], "SPY ema 12 < ema 26");
  t.deactivate("builtin:algo_flipper.dsl", "spy");
  EXPECT_TRUE(w.rt.report().active.empty());
  // A deactivated instance stays known and can still be queried, whereas the unknown name below
  // throws.
  EXPECT_EQ(t.get_performance_summary("builtin:algo_flipper.dsl", "spy")["enabled"], false);
  EXPECT_THROW(t.deactivate("builtin:algo_flipper.dsl", "nope"), PredicateError);
}
