// The predicate commands: what they hand the runtime, in which order, and
// the lines they log. A recording runtime stands in where call order
// matters; elsewhere the console's own runtime watches the simulated market.
#include "stravik/support.h"

#include "corvane/core/pprint.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sys/stat.h>

using corvane::Value;
using stravik::testing::ConsoleFixture;
using stravik::testing::Ran;
namespace fs = std::filesystem;

namespace {

// Records every call; reports what the test put in `all` and `active`.
struct RecordingRuntime : brimo::WhenThenRuntime {
  // Set by recording(); while it is null, activate() notes that no quote was there.
  brimo::State* state = nullptr;
  // Mutable because report() is const and yet has to record that it was called.
  mutable std::vector<std::string> calls;
  std::map<int, Value> all;
  std::set<int> active;
  // Whether the AAPL quote existed at the last activate(), which shows if the command prepared the
  // predicate first.
  bool quoteAtActivate = false;

  // Whatever the text, the answer is predicate 7 on AAPL. It is kept in made for the lookup below
  // and does not enter all, so report() shows only what the test put there.
  int parse(const std::string& text) override {
    calls.push_back("parse " + text);
    auto p = std::make_shared<brimo::Predicate>();
    p->id = 7;
    p->symbol = "AAPL";
    made = p;
    return 7;
  }
  // Gives null for ids other than 7, and for 7 as well until parse() has run.
  std::shared_ptr<brimo::Predicate> operator[](int id) const override { return id == 7 ? made : nullptr; }
  // The once flag becomes part of the recorded text, so comparing the calls also checks how the
  // predicate was started.
  void activate(int id, bool once) override {
    calls.push_back("activate " + std::to_string(id) + (once ? " once" : ""));
    quoteAtActivate = state && state->quoteState.contains("AAPL");
  }
  Report report() const override {
    calls.push_back("report");
    return {all, active};
  }
  // The call is recorded before the throw, so an attempt on a missing id still shows in calls. The
  // returned predicate carries just its id.
  std::shared_ptr<brimo::Predicate> remove(int id) override {
    calls.push_back("remove " + std::to_string(id));
    if (!all.count(id)) throw std::out_of_range("no predicate");
    all.erase(id);
    auto p = std::make_shared<brimo::Predicate>();
    p->id = id;
    return p;
  }
  // The two clears only leave their names; all and active stay as they were, since the tests ask
  // which of the two was chosen.
  void clear() override { calls.push_back("clear"); }
  void clearActive() override { calls.push_back("clearActive"); }

  std::shared_ptr<brimo::Predicate> made;
};

// Puts a recording runtime into the console. The state takes ownership, so the reference is taken
// before the move and is good only while that runtime stays installed.
RecordingRuntime& recording(ConsoleFixture& f) {
  auto rt = std::make_unique<RecordingRuntime>();
  rt->state = &f.state();
  auto& ref = *rt;
  f.state().setWhenthenRuntime(std::move(rt));
  return ref;
}

// A command that fails returns an object with an error, whereas the ones here that succeed return
// null.
bool refused(const Ran& r) { return r.result.is_object() && r.result.contains("error"); }

// Builds the record of a predicate that was never started, so it begins with 'active': False even
// when the test lists its id as active.
Value record(int id, const std::string& symbol) {
  brimo::Predicate p;
  p.id = id;
  p.symbol = symbol;
  p.line = "quote " + symbol;
  return p.record();
}

}  // namespace

TEST(PredicateCreate, RefusesShortTextThenParsesPreparesAndActivatesOnce) {
  ConsoleFixture f;
  auto& rt = recording(f);
  // "AAPL > 300" has 10 characters and is refused, while "AAPL > 3000" below has 11 and passes.
  // The spaced-out line is 12 characters between its first and last word, so it is refused only
  // because runs of spaces are collapsed before the length is taken.
  for (const char* line : {"whenthen", "whenthen AAPL > 300", "whenthen   AAPL  >  300  "}) {
    EXPECT_TRUE(refused(f.run(line))) << line;
  }
  // The refusal comes before the runtime is touched, so a short text is not even parsed.
  EXPECT_TRUE(rt.calls.empty());

  Ran r = f.run("whenthen AAPL > 3000");
  EXPECT_TRUE(r.result.is_null());
  EXPECT_EQ(rt.calls, (std::vector<std::string>{"parse AAPL > 3000", "activate 7 once"}));
  EXPECT_TRUE(rt.quoteAtActivate);  // prepared (its quote added) before activation
  ASSERT_EQ(r.logs.size(), 2u);
  EXPECT_EQ(r.logs[0], "[AAPL > 3000] Configuring predicate...");
  // Compares only the start of the line, which leaves the record's other fields free to change.
  EXPECT_EQ(r.logs[1].rfind("[7] Parsed: {'active': False,", 0), 0u) << r.logs[1];
}

TEST(PredicateCreate, TheConsolesRuntimeRunsTheLineOnceWhenTheConditionTurnsTrue) {
  ConsoleFixture f;
  // The word after the symbol must name a field, so '>' is refused in its place. Nothing is
  // stored, and the next predicate still gets id 1.
  Ran bad = f.run("whenthen AAPL > 300: quote AAPL");
  EXPECT_EQ(bad.result, (Value{{"error", "Unknown field '>' (expected bid, ask, last, mid or ema N)"}}));
  EXPECT_TRUE(f.state().whenthenRuntime().report().all.empty());

  EXPECT_TRUE(f.run("whenthen AAPL last > 1: quote AAPL").result.is_null());
  // Capture begins after the predicate is set up, so it holds only what the passing of time logs.
  corvane::logger::ScopedCapture capture;
  f.advance(std::chrono::seconds(5));
  int triggered = 0;
  for (const auto& l : capture.texts()) triggered += l.find("Predicate triggered") != std::string::npos;
  // The condition stays true while the clock runs on, yet the line fires a single time because the
  // predicate was activated once.
  EXPECT_EQ(triggered, 1);
  EXPECT_TRUE(capture.contains("[1] Predicate triggered: AAPL last > 1.0 -> quote AAPL"));
  auto p = f.state().whenthenRuntime()[1];
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->active);  // once
  EXPECT_EQ(p->quoteKey, "AAPL");
  EXPECT_TRUE(f.state().tasks().empty());  // the fired line ran and ended
}

TEST(PredicateList, OverviewSortsActiveIdsAndPerIdLinesKeepTypedOrder) {
  ConsoleFixture f;
  auto& rt = recording(f);
  // The ids cover three cases: 2 and 9 are known and active, 3 is known but inactive, and 4, asked
  // for below, is not known at all.
  rt.all = {{2, record(2, "AAPL")}, {3, record(3, "MSFT")}, {9, record(9, "SPY")}};
  rt.active = {9, 2};
  Ran all = f.run("whenlist");
  ASSERT_EQ(all.logs.size(), 3u);
  EXPECT_EQ(all.logs[0], "Active Predicates (2): [2, 9]");
  EXPECT_EQ(all.logs[1], "All Predicates (3):");
  EXPECT_EQ(all.logs[2], corvane::py::pformat(rt.all));
  EXPECT_EQ(all.logs[2].rfind("{2: {'active': False,", 0), 0u);

  // "ifls" is another word for the same command. Ids are answered in the order typed and repeats
  // are kept, so 3 appears twice; the unknown 4 counts as not active and shows None.
  Ran some = f.run("ifls 9 2 3 3 4");
  std::vector<std::string> heads;
  // Cuts each line at its first colon and space, leaving the id and state without the long record.
  for (const auto& l : some.logs) heads.push_back(l.substr(0, l.find(": ")));
  EXPECT_EQ(heads, (std::vector<std::string>{"[9] Found (ACTIVE)", "[2] Found (ACTIVE)", "[3] Found (NOT ACTIVE)",
                                             "[3] Found (NOT ACTIVE)", "[4] Found (NOT ACTIVE)"}));
  EXPECT_EQ(some.logs.back(), "[4] Found (NOT ACTIVE): None");
  EXPECT_TRUE(some.result.is_null());

  rt.calls.clear();
  // One bad word refuses the whole line before the runtime is asked, even though 5 could be looked
  // up.
  EXPECT_TRUE(refused(f.run("whenlist 5 x")));
  EXPECT_TRUE(rt.calls.empty());

  // Replaces the recording runtime, so rt must not be used past this point.
  f.state().setWhenthenRuntime(std::make_unique<brimo::WhenThenRuntime>());
  Ran none = f.run("whenlist");
  EXPECT_EQ(none.logs, (std::vector<std::string>{"Active Predicates (0): []", "All Predicates (0):", "{}"}));
}

TEST(PredicateDelete, EachDistinctIdOnceAndAMissingOneOnlyWarns) {
  ConsoleFixture f;
  auto& rt = recording(f);
  rt.all = {{1, record(1, "AAPL")}};
  // Repeats collapse and the ids are handled in rising order, so "3 3 1" becomes 1, 3. The runtime
  // throws for 3, which the command turns into a warning while its result stays null.
  Ran r = f.run("whenrm 3 3 1");
  EXPECT_TRUE(r.result.is_null());
  ASSERT_EQ(r.logs.size(), 3u);
  EXPECT_EQ(r.logs[0], "Deleting Predicates: [1, 3]");
  EXPECT_EQ(r.logs[1].rfind("[1] predicate deleted: {'active': False,", 0), 0u) << r.logs[1];
  EXPECT_EQ(r.logs[2], "[3] predicate not found; nothing deleted");
  EXPECT_EQ(rt.calls, (std::vector<std::string>{"remove 1", "remove 3"}));

  rt.calls.clear();
  // The whole line is read before anything is deleted: the bad word x keeps 2 from being removed
  // as well.
  EXPECT_TRUE(refused(f.run("whenrm 2 x")));
  EXPECT_TRUE(rt.calls.empty());
  EXPECT_EQ(f.run("whenrm").logs, std::vector<std::string>{"Deleting Predicates: []"});
  // Too large for a 32-bit id, it is reported as missing with the number as typed, not cut down to
  // some other id.
  EXPECT_EQ(f.run("whenrm 99999999999").logs.back(), "[99999999999] predicate not found; nothing deleted");
}

// No word, or one of no, 0, false and off in either case, stops the predicates but keeps them. Any
// other word deletes them, even one that means nothing, such as "everything".
TEST(PredicateClear, FalseWordsOnlyStopAndAnyOtherWordDeletes) {
  const std::pair<std::string, std::string> cases[] = {
      {"whenclear", "clearActive"},          {"whenclear no", "clearActive"},   {"whenclear NO", "clearActive"},
      {"whenclear 0", "clearActive"},        {"whenclear False", "clearActive"}, {"whenclear off", "clearActive"},
      {"whenclear everything", "clear"},     {"whenclear yes", "clear"},       {"whenclear 1", "clear"},
  };
  ConsoleFixture f;
  auto& rt = recording(f);
  for (const auto& [line, call] : cases) {
    // One console serves all the lines, so the calls are emptied each time; the exact comparison
    // then also shows that the other clear was not made.
    rt.calls.clear();
    Ran r = f.run(line);
    EXPECT_EQ(rt.calls, std::vector<std::string>{call}) << line;
    EXPECT_EQ(r.logs, std::vector<std::string>{call == "clear" ? "Deleting ALL Predicates"
                                                               : "Stopping all predicates, but they still exist to be "
                                                                 "re-activated"})
        << line;
  }
}

namespace {
// Binary mode keeps line ends and odd bytes as given. The stream is a temporary that closes at the
// end of its statement, so the text is on disk before a command reads it.
fs::path writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  return p;
}
// Counts the lines that hold the fragment; a line with it twice counts once.
std::size_t countOf(const std::vector<std::string>& logs, const std::string& fragment) {
  std::size_t n = 0;
  for (const auto& l : logs) n += l.find(fragment) != std::string::npos;
  return n;
}
}  // namespace

TEST(PredicateGroup, GroupNamesAreOnlyLoggedAndTheSuffixChoosesTheLoader) {
  ConsoleFixture f;
  // The words after a group name are logged and nothing more: no order is placed, although the
  // text reads like one.
  EXPECT_EQ(f.run("whengroup mygroup buy SPY 100 AF").logs, std::vector<std::string>{"[mygroup] -> buy SPY 100 AF"});
  EXPECT_EQ(f.run(":LOAD x").logs.size(), 1u);  // not a command word: refused
  // The load word needs its colon and lower case. Anything else, such as :LOAD or load, is taken
  // as a group name.
  EXPECT_EQ(f.run("whengroup :LOAD x").logs, std::vector<std::string>{"[:LOAD] -> x"});
  EXPECT_EQ(f.run("whengroup load x.yaml").logs, std::vector<std::string>{"[load] -> x.yaml"});
  // Suffixes are compared with their case, and ".yaml" alone does not count as one because no name
  // stands before it. The quotes around the path let even the empty one arrive as a word.
  for (const std::string path : {"x.YAML", "x.txt", "noext", ".yaml", "x.", "", "/etc/passwd"}) {
    Ran r = f.run("whengroup :load \"" + path + "\"");
    EXPECT_EQ(r.logs, (std::vector<std::string>{"Loading predicate config file: " + path,
                                                "[" + path +
                                                    "] Filename must end in .yaml, .yml, or .whenthen depending "
                                                    "on flow control syntax."}))
        << path;
    EXPECT_EQ(r.result, (Value{{"error", "[" + path +
                                             "] Filename must end in .yaml, .yml, or .whenthen depending on flow "
                                             "control syntax."}}))
        << path;
  }
  EXPECT_TRUE(f.state().whenthenRuntime().report().all.empty());
}

TEST(PredicateGroup, LoadsYamlAndLanguageFilesPreparingBeforeStarting) {
  ConsoleFixture f;
  auto dir = f.dataDir() / "preds";
  // Only the last suffix of "set.v1.yml" decides the loader. The second entry asks not to be
  // started, so it is parsed and prepared but stays inactive.
  auto yaml = writeFile(dir / "set.v1.yml", "- predicate: 'AAPL last > 100000: quote AAPL'\n"
                                            "- predicate: 'MSFT bid < 0.01: quote MSFT'\n"
                                            "  start: false\n");
  Ran r = f.run("whengroup :load " + yaml.string());
  EXPECT_TRUE(r.result.is_null());
  ASSERT_EQ(r.logs.size(), 3u);
  EXPECT_EQ(r.logs[0], "Loading predicate config file: " + yaml.string());
  EXPECT_EQ(r.logs[1].rfind("[" + yaml.string() + "] Generate predicates from:\n- predicate:", 0), 0u);
  EXPECT_EQ(r.logs[2], "[" + yaml.string() + "] Created 2 predicates!");
  auto report = f.state().whenthenRuntime().report();
  EXPECT_EQ(report.active, std::set<int>{1});
  EXPECT_EQ(f.state().whenthenRuntime()[2]->quoteKey, "MSFT");  // prepared although not started
  EXPECT_TRUE(f.state().quoteState.contains("AAPL"));

  // The comment line and the carriage returns must not end up in a predicate: one is created from
  // the two lines.
  auto dsl = writeFile(dir / "two words.whenthen", "# comment\r\nSPY last > 100000: quote SPY\r\n");
  // The path holds a space and is not quoted, so the command has to join the remaining words into
  // one file name again.
  Ran d = f.run("whengroup :load " + (dir / "two").string() + " words.whenthen");
  EXPECT_EQ(d.logs.back(), "[" + dsl.string() + "] Created 1 predicates!");
  // Ids run on across files, giving this one 3, and the predicate started by the first file stays
  // active.
  EXPECT_EQ(f.state().whenthenRuntime().report().active, (std::set<int>{1, 3}));
}

// Three ways of creating predicates share one rule: a symbol without a live quote is reported as
// an error, while its neighbours in the same file still start.
TEST(PredicateSetup, ASymbolWithoutALiveQuoteLeavesItsPredicateInactiveAndTheResultSaysSo) {
  struct Case {
    const char* how;
    std::function<Ran(ConsoleFixture&)> run;
    std::set<int> active;  // what does start
    int unresolved;        // the id left inactive
  };
  // The unresolved id follows the place of ZZZZ in the text: second in the group file, so 2, but
  // first in the template, so 1.
  const Case cases[] = {
      {"whenthen", [](ConsoleFixture& f) { return f.run("whenthen ZZZZ last > 1: quote ZZZZ"); }, {}, 1},
      {"whengroup :load",
       [](ConsoleFixture& f) {
         auto file = writeFile(f.dataDir() / "p.whenthen", "AAPL last > 100000: quote AAPL\nZZZZ last > 1: quote ZZZZ\n");
         return f.run("whengroup :load " + file.string());
       },
       {1},
       2},
      {"auto start",
       [](ConsoleFixture& f) {
         // One argument fills both places of sym in the first line; the second line has no
         // placeholder and starts normally.
         writeFile(f.dataDir() / "templates" / "t.dsl", "{{sym}} last > 1: quote {{sym}}\nAAPL last > 100000: quote AAPL\n");
         return f.run("auto start file:t.dsl inst sym=ZZZZ");
       },
       {2},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    // A new console for each case makes the ids start at 1 again.
    ConsoleFixture f;
    Ran r = c.run(f);
    EXPECT_EQ(r.result, (Value{{"error", "Left inactive, no live quote for the symbol: predicate " +
                                             std::to_string(c.unresolved) + " (ZZZZ)"}}));
    EXPECT_EQ(countOf(r.logs, "[" + std::to_string(c.unresolved) + "] No live quote for ZZZZ: the predicate stays inactive"), 1u);
    auto report = f.state().whenthenRuntime().report();
    EXPECT_EQ(report.active, c.active);
    // The predicate must still exist here, because the trigger count below is read through its
    // pointer.
    ASSERT_TRUE(report.all.count(c.unresolved)) << "kept";
    EXPECT_FALSE(f.state().quoteState.contains("ZZZZ"));
    f.advance(std::chrono::seconds(3));
    EXPECT_EQ(f.state().whenthenRuntime()[c.unresolved]->triggers, 0);
  }
}

TEST(PredicateGroup, UnreadableFilesFailAfterTheFirstLineAndChangeNothing) {
  ConsoleFixture f;
  auto dir = f.dataDir() / "preds";
  fs::create_directories(dir);
  auto fifo = dir / "pipe.yaml";
  // Opening a pipe for reading normally blocks until a writer comes, so the loader has to refuse
  // it by its type or the test would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // 2 << 20 is 2097152 bytes, twice the default cap of 1048576.
  auto big = writeFile(dir / "big.yaml", std::string(2 << 20, '#'));
  // 22 characters stand before the byte e9, so the offset in the message counts from zero. The
  // byte opens a longer UTF-8 sequence, which the line end breaks.
  auto latin = writeFile(dir / "latin.whenthen", "AAPL last > 1: say caf\xe9\n");
  // The first entry is valid and the second misspells its field. The load is all or nothing, so
  // the good entry must not remain either.
  auto badYaml = writeFile(dir / "bad.yaml", "- predicate: 'AAPL last > 1: q'\n- predicate: 'AAPL lst > 1: q'\n");
  const std::pair<fs::path, std::string> cases[] = {
      {dir / "missing.yaml", "cannot open: No such file or directory"},
      {fifo, "not a regular file"},
      {big, "larger than 1048576 bytes"},
      {latin, "not UTF-8 text (invalid byte at offset 22)"},
      {badYaml, "YAML entry 2: Unknown field 'lst' (expected bid, ask, last, mid or ema N)"},
  };
  for (const auto& [path, why] : cases) {
    Ran r = f.run("whengroup :load " + path.string());
    ASSERT_FALSE(r.logs.empty());
    EXPECT_EQ(r.logs.front(), "Loading predicate config file: " + path.string());
    // The text is logged only once it has been read and checked, so of these files only the one
    // with the bad entry gets that far.
    EXPECT_EQ(countOf(r.logs, "Generate predicates from"), path == badYaml ? 1u : 0u) << path;
    EXPECT_EQ(countOf(r.logs, why), 1u) << path << ": " << r.logs.back();
    EXPECT_TRUE(r.result.contains("error"));
  }
  EXPECT_TRUE(f.state().whenthenRuntime().report().all.empty());
}

TEST(PredicateGroup, TheFileCapIsASetting) {
  ConsoleFixture f;
  auto file = writeFile(f.dataDir() / "p.whenthen", "SPY last > 100000: quote SPY\n");
  ::setenv("STRAVIK_PREDICATE_FILE_MAX", "10", 1);
  Ran small = f.run("whengroup :load " + file.string());
  ::unsetenv("STRAVIK_PREDICATE_FILE_MAX");
  // The file has 29 bytes, over the cap of 10 set above.
  EXPECT_EQ(countOf(small.logs, "larger than 10 bytes"), 1u);
  // The same console now loads the same file, so the setting is read at each load and not once at
  // the start.
  EXPECT_EQ(countOf(f.run("whengroup :load " + file.string()).logs, "Created 1 predicates!"), 1u);
}

TEST(PredicateTemplates, ArgumentsAreCheckedBeforeRun) {
  ConsoleFixture f;
  // In turn: a template without a kind, an unknown kind, a missing instance, no words after the
  // action, an unknown action, and an argument without an equals sign.
  for (const char* line : {"auto start x inst", "auto start web:x inst", "auto start builtin:x", "auto report-all",
                           "auto launch builtin:x inst", "auto start builtin:x inst novalue"}) {
    Ran r = f.run(line);
    EXPECT_TRUE(refused(r)) << line;
    EXPECT_EQ(r.logs.size(), 1u) << line;
  }
  // accepted: the action in any case, the kind in any case
  Ran start = f.run("auto START builtin:x inst");
  // The error is about the template, not the arguments, which shows that the line passed the
  // checks. The next line shows that the name is lowered too: X is reported as x.
  EXPECT_EQ(start.result, (Value{{"error", "Unknown built-in template 'x' (built-in: algo_flipper.dsl)"}}));
  EXPECT_EQ(f.run("auto start BuiltIn:X inst").result["error"], "Unknown built-in template 'x' (built-in: algo_flipper.dsl)");
  Ran split = f.run("auto preview file:a:b inst");
  EXPECT_EQ(split.result, (Value{{"error", "Template reference must be kind:name, given 'file:a:b'"}}));
  // The failed start and preview above must leave no template behind in the manager.
  EXPECT_EQ(f.state().whenthenTemplates().get_system_health_report()["templates"], Value::array());
  Ran stop = f.run("auto stop file:a:b inst");  // not split: the manager is asked as typed
  EXPECT_EQ(stop.result["error"], "No instance 'inst' of template 'file:a:b'");
}

TEST(PredicateTemplates, StartPreviewStopAndReport) {
  ConsoleFixture f;
  writeFile(f.dataDir() / "templates" / "mine.dsl", "{{sym}} last > {{a}}: quote {{b}}\n");
  f.run("add MSFT AAPL");
  // Shows how arguments are read: the later a=2 wins over a=1, b=c=d splits at the first equals
  // sign so b is "c=d", and :1 stands for AAPL from the quotes just added. Kind and file name are
  // matched in lower case, so Mine.dsl finds mine.dsl.
  Ran preview = f.run("auto preview FILE:Mine.dsl i a=1 b=c=d a=2 sym=:1");
  EXPECT_EQ(preview.logs, std::vector<std::string>{"[FILE:Mine.dsl] ['AAPL last > 2: quote c=d']"});
  // The name rule admits no slash and no leading dot, so a reference cannot climb out of the
  // templates folder.
  EXPECT_EQ(f.run("auto preview file:../x.dsl i").result["error"],
            "Template file name '../x.dsl' may only hold a-z, 0-9, '.', '_' and '-' and may not start with '.'");

  // The ids start at 1, which shows that the preview above left no predicate in the runtime.
  Ran start = f.run("auto start builtin:algo_flipper.dsl spy-flipper watch_symbol=SPY");
  EXPECT_TRUE(start.result.is_null());
  EXPECT_EQ(start.logs, (std::vector<std::string>{"Starting whenthen predicate id: 1", "Starting whenthen predicate id: 2"}));
  EXPECT_EQ(f.state().whenthenRuntime().report().active, (std::set<int>{1, 2}));
  EXPECT_TRUE(f.state().quoteState.contains("SPY"));  // prepared

  Ran report = f.run("auto report builtin:algo_flipper.dsl spy-flipper");
  ASSERT_EQ(report.logs.size(), 2u);
  EXPECT_EQ(report.logs[0].rfind("[builtin:algo_flipper.dsl :: spy-flipper] :: {'active': 2,", 0), 0u) << report.logs[0];
  EXPECT_EQ(report.logs[1], "[builtin:algo_flipper.dsl :: spy-flipper] :: []");
  EXPECT_EQ(f.run("auto report-all x y").logs.size(), 1u);
  // Stopping needs the same template and instance as the start; it logs nothing and leaves both
  // predicates inactive.
  EXPECT_TRUE(f.run("auto stop builtin:algo_flipper.dsl spy-flipper").logs.empty());
  EXPECT_TRUE(f.state().whenthenRuntime().report().active.empty());
}
