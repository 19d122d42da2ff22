// Quote groups: wladd, wlsave, wlremove (qrm), wllist, wldelete, wlrestore
// and wlclean over the persistent cache, with their exact log lines.
#include "stravik/support.h"

#include "brimo/helpers.h"
#include "corvane/core/markettime.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>

using corvane::Value;
using corvane::makeSet;
using stravik::testing::ConsoleFixture;

namespace {

// One typed line, with its log lines as "LEVEL text".
struct Logged {
  // Null for a command that returns nothing, and a record holding "error" for a line that failed.
  // The tests tell the two apart with is_null() and contains("error").
  Value result;
  std::vector<std::string> lines;
};

// Runs the line through the session itself rather than through f.run, whose logs carry the text
// without the level. The capture is opened before the line runs and closes on return, so lines
// logged by earlier commands of the same test do not show up.
Logged runLogged(ConsoleFixture& f, const std::string& line) {
  corvane::logger::ScopedCapture capture;
  Logged r;
  r.result = f.await(f.session().runLine(line));
  for (const auto& l : capture.sink().lines())
    r.lines.push_back(std::string(corvane::logger::levelName(l.level)) + " " + l.text);
  return r;
}

// Copies the keys out in the table's own order, so a list taken before a command can still be
// compared with one taken after it. Tests also index into this list, so it must not be sorted
// here.
std::vector<std::string> liveKeys(ConsoleFixture& f) {
  std::vector<std::string> out;
  for (const auto& [k, q] : f.state().quoteState) out.push_back(k);
  return out;
}

// The key is a (kind, name) pair. A client's snapshot such as client-1 sits under the same kind as
// the named groups, which is why some tests delete it before listing. The same name under "colors"
// is a separate entry.
brimo::CacheKey group(const std::string& name) { return {"quotes", name}; }

// Python's == of two stored values (a set has no order).
::testing::AssertionResult sameValue(const std::optional<Value>& got, const std::optional<Value>& want) {
  // Both absent counts as equal, so a case can expect that nothing is stored. If only one is
  // absent, the second test is false and control drops to the failure, which prints both sides.
  if (!got && !want) return ::testing::AssertionSuccess();
  if (got && want && corvane::pyEqual(*got, *want)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "stored " << (got ? got->dump() : "nothing") << ", expected "
                                       << (want ? want->dump() : "nothing");
}

// Takes the contract by value because it writes the id and local symbol into its own copy.
// wlremove decides by id which contracts leave a snapshot, and wllist sorts a snapshot by local
// symbol, so these are the two fields the tests need to choose.
Value contract(brimo::Contract c, std::int64_t id, std::string localSymbol = "") {
  c.conId = id;
  c.localSymbol = std::move(localSymbol);
  return brimo::toValue(c);
}

// The snapshot form of a group: a mapping with a "contracts" list, as opposed to a set or list of
// symbol texts. The commands treat the forms differently, so the tests build each one explicitly.
Value record(std::vector<Value> contracts) { return Value{{"contracts", Value(std::move(contracts))}}; }

// The live quotes' contracts as a snapshot record.
Value liveRecord(ConsoleFixture& f) {
  // Because the contracts come from the live table, their ids are those of live quotes. Removing
  // one from the stored record can therefore take the live quote away too, which made-up ids would
  // not show.
  std::vector<Value> cs;
  for (const auto& [k, q] : f.state().quoteState) cs.push_back(brimo::toValue(q.contract));
  return record(cs);
}

// The group name is part of the text, so this constant fits only tests that work on "tech"; tests
// with other names spell the line out.
const char* const kNoGroup = "WARNING [tech] No quote group found. Creating new quote group!";
// The text holds blanks, so a command line must wrap it in double quotes to keep it one word. The
// live key is not this text: it matches the pattern BUY* in a matcher where letter case counts, so
// tests read the key from the table instead.
const char* const kSpreadAapl = "buy 1 AAPL260109C00230000 sell 1 AAPL260109C00235000";
const char* const kSpreadMsft = "buy 1 MSFT260109C00420000 sell 1 MSFT260109C00425000";

}  // namespace

// Looks each word up in the command index and compares its names and help text. Nothing is run, so
// a changed help line fails here and not in the tests of behaviour.
TEST(QuoteGroups, RegisteredWithTheirWordsHelpAndCategory) {
  ConsoleFixture f;
  const auto& words = stravik::cmds::CMD_INDEX.at("quote_mgmt");
  struct Case {
    std::vector<std::string> names;
    std::string firstLine;
  };
  const std::vector<Case> cases = {
      {{"wladd"}, "Add symbols to a quote group."},
      {{"wlsave"}, "Save current quotes to a named group for later restoration."},
      {{"wlremove", "qrm"}, "Remove symbols from a saved quote group."},
      {{"wllist"}, "Show current quote group names usable by other wl* commands."},
      {{"wldelete"}, "Delete an entire quote group."},
      {{"wlrestore"}, "Restore quotes from a saved group."},
      {{"wlclean"}, "Remove expired/spread quotes from a group."},
      {{"paletteset"}, "Set the color scheme for quotes display."},
      {{"paletteload"}, "Load color scheme from another client."},
  };
  for (const auto& c : cases) {
    // Has to be an ASSERT: at() on the next line throws for a missing word, which would hide which
    // name was absent.
    ASSERT_TRUE(words.contains(c.names[0])) << c.names[0];
    const auto* cls = words.at(c.names[0]);
    EXPECT_EQ(cls->__command_names__, c.names);
    // For wlremove this gives "wlremove, qrm"; a command with a single name is listed alone.
    std::string listed = c.names[0] + (c.names.size() > 1 ? ", " + c.names[1] : "");
    EXPECT_EQ(cls->moduleHelp, "Command: " + listed + "\n\nCategory: Quote Management");
    // The two extra characters are the newline and the blank line after the summary. For wladd the
    // summary has 29 characters, so 31 are compared, and a summary that runs on past the expected
    // text fails.
    EXPECT_EQ(cls->help.substr(0, c.firstLine.size() + 2), c.firstLine + "\n\n") << c.names[0];
    // The help must end in a newline and four blanks, five characters in all. Trimming the text
    // would break this.
    EXPECT_EQ(cls->help.substr(cls->help.size() - 5), "\n    ") << c.names[0];
  }
  // Compares the pointers: the second name leads to the very same command object, not to a second
  // registration with equal texts.
  EXPECT_EQ(words.at("qrm"), words.at("wlremove"));
}

TEST(QuoteGroups, WladdCreatesThenUnitesKeepingWordsAsTyped) {
  ConsoleFixture f;
  // The repeated AAPL shows the difference between the answer and the store: "added" lists it once
  // per typed word, while the stored set holds it once. BAD does not qualify and reaches only
  // "failed".
  auto r = runLogged(f, "wladd tech AAPL MSFT AAPL BAD");
  EXPECT_EQ(r.lines, std::vector<std::string>{kNoGroup});
  EXPECT_EQ(r.result, Value({{"added", {"AAPL", "MSFT", "AAPL"}}, {"failed", {"BAD"}}}));
  EXPECT_TRUE(sameValue(f.cache().get(group("tech")), makeSet({"AAPL", "MSFT"})));

  // An existing group: no line; held words are listed again; case counts.
  r = runLogged(f, "wladd tech NVDA aapl AAPL");
  // The streamed r.lines[0] is evaluated only when the check fails, which means when there is a
  // line to show, so the empty list is not indexed on success.
  EXPECT_TRUE(r.lines.empty()) << r.lines[0];
  EXPECT_EQ(r.result, Value({{"added", {"NVDA", "AAPL"}}, {"failed", {"aapl"}}}));
  EXPECT_TRUE(sameValue(f.cache().get(group("tech")), makeSet({"AAPL", "MSFT", "NVDA"})));

  // Tech is another group.
  r = runLogged(f, "wladd Tech MSFT");
  EXPECT_EQ(r.lines, std::vector<std::string>{"WARNING [Tech] No quote group found. Creating new quote group!"});
  EXPECT_TRUE(sameValue(f.cache().get(group("Tech")), makeSet({"MSFT"})));
  EXPECT_TRUE(sameValue(f.cache().get(group("tech")), makeSet({"AAPL", "MSFT", "NVDA"})));

  // No words: the group keeps its members; a missing one is created empty,
  // and an empty one still counts as missing.
  r = runLogged(f, "wladd tech");
  EXPECT_TRUE(r.lines.empty());
  EXPECT_EQ(r.result, Value({{"added", Value::array()}, {"failed", Value::array()}}));
  EXPECT_TRUE(sameValue(f.cache().get(group("tech")), makeSet({"AAPL", "MSFT", "NVDA"})));
  // The second round finds the empty set stored by the first one and must warn again, so the
  // warning depends on the group having members and not on the entry existing.
  for (int i = 0; i < 2; ++i) {
    r = runLogged(f, "wladd empty");
    EXPECT_EQ(r.lines, std::vector<std::string>{"WARNING [empty] No quote group found. Creating new quote group!"});
    EXPECT_TRUE(sameValue(f.cache().get(group("empty")), makeSet({})));
  }
}

TEST(QuoteGroups, WladdRefusesAGroupThatIsNoSetAndWlsaveReplacesIt) {
  ConsoleFixture f;
  // A list, a snapshot record, a bare text and a mapping without contracts. wladd can unite only
  // with a set, so each of these must be refused instead of converted.
  const std::vector<Value> others = {
      Value({"AAPL", "MSFT"}),
      record({contract(brimo::Stock("AAPL"), 103)}),
      Value("AAPL"),
      Value({{"symbols", {"AAPL"}}}),
  };
  for (const auto& stored : others) {
    // Stored anew in each round because the wlsave at the end of the round before left a plain set
    // under this name.
    f.cache().set(group("client-7"), stored);
    auto r = runLogged(f, "wladd client-7 MSFT");
    ASSERT_TRUE(r.result.contains("error")) << stored.dump();
    EXPECT_EQ(r.lines.size(), 1u) << stored.dump();
    // rfind with position 0 tests for a prefix only. The rest of the line depends on the form
    // found, so it is left open.
    EXPECT_EQ(r.lines[0].rfind("ERROR [client-7] Quote group holds a ", 0), 0u) << r.lines[0];
    EXPECT_EQ(f.cache().get(group("client-7")), std::optional<Value>(stored)) << "unchanged";

    // Unlike wladd, wlsave does not read the old value as members, so the odd form does not stop
    // it. One qualified word is enough to write, and NOSUCH is only reported.
    r = runLogged(f, "wlsave client-7 MSFT NOSUCH");
    EXPECT_EQ(r.result, Value({{"added", {"MSFT"}}, {"failed", {"NOSUCH"}}}));
    EXPECT_EQ(r.lines, std::vector<std::string>{"INFO [client-7] ['MSFT']"});
    EXPECT_TRUE(sameValue(f.cache().get(group("client-7")), makeSet({"MSFT"})));
  }
}

namespace {

// A broker during whose qualification something else happens, as another
// command would run while wladd waits for the answer.
class MeanwhileBroker : public brimo::SimBroker {
 public:
  // Set by a test just before it runs a line, and used up by the first qualification of that line.
  // While it is empty the broker behaves like a plain SimBroker.
  std::function<void()> meanwhile;
  corvane::awaitable<std::vector<std::optional<brimo::Contract>>> qualifyContractsAsync(
      std::vector<brimo::Contract> contracts) override {
    // exchange empties the member before the callback is called, so it runs once even if the line
    // qualifies again. It runs to its end before the simulated broker is asked, so its change is
    // in the cache when wladd gets the answer.
    if (meanwhile) std::exchange(meanwhile, nullptr)();
    co_return co_await SimBroker::qualifyContractsAsync(std::move(contracts));
  }
};

}  // namespace

// wladd waits in the middle of its work, so a group read before the wait may be stale after it.
// Each step changes the group during the wait and checks that the later state is the one united
// with, or refused.
TEST(QuoteGroups, WladdUnitesWithTheGroupAsItStandsAfterTheQualification) {
  corvane::clock::VirtualTime vt;
  stravik::testing::TempDir dir;
  asio::io_context io;
  auto owned = std::make_unique<MeanwhileBroker>();
  // The session takes ownership of the broker below, so this plain pointer is kept to reach it and
  // is valid only as long as the session lives.
  MeanwhileBroker* broker = owned.get();
  stravik::Session s(io, {.dataDir = dir.path, .seed = 1, .clientId = 1}, std::move(owned));
  // Starts the line as a coroutine and drives the io_context until it is done. The handler writes
  // into a local by reference, so the context has to be run inside this lambda, before it returns.
  auto run = [&](const std::string& line) {
    Value out;
    asio::co_spawn(io, s.runLine(line), [&](std::exception_ptr e, Value v) {
      if (e) ADD_FAILURE() << "the line failed: " << line;
      else out = std::move(v);
    });
    // An io_context that has run out of work stays stopped, and a further run would return at
    // once. Without the restart only the first line would be carried out.
    io.restart();
    EXPECT_TRUE(vt.run(io, std::chrono::minutes(1)));
    return out;
  };
  s.cache().set(group("tech"), makeSet({"AAPL"}));

  // Another command adds a member meanwhile: it is kept.
  broker->meanwhile = [&] { s.cache().set(group("tech"), makeSet({"AAPL", "NVDA"})); };
  EXPECT_EQ(run("wladd tech MSFT"), Value({{"added", {"MSFT"}}, {"failed", Value::array()}}));
  // The group was {AAPL} when the line was typed and {AAPL, NVDA} when the answer came. A union
  // with the earlier state would give {AAPL, MSFT} and lose NVDA.
  EXPECT_TRUE(sameValue(s.cache().get(group("tech")), makeSet({"AAPL", "NVDA", "MSFT"})));

  // ... or deletes the group: it comes back with the new words alone.
  broker->meanwhile = [&] { s.cache().del(group("tech")); };
  run("wladd tech AMD");
  // Before the deletion the group held AAPL, NVDA and MSFT. If any of them were back here, wladd
  // would have written a copy it read before the wait.
  EXPECT_TRUE(sameValue(s.cache().get(group("tech")), makeSet({"AMD"})));

  // ... or replaces it by a list: refused, the list stays.
  broker->meanwhile = [&] { s.cache().set(group("tech"), Value({"SPY"})); };
  EXPECT_TRUE(run("wladd tech MSFT").contains("error"));
  EXPECT_EQ(s.cache().get(group("tech")), std::optional<Value>(Value({"SPY"})));
}

TEST(QuoteGroups, WlsaveWithoutSymbolsSavesTheLiveQuotes) {
  ConsoleFixture f;
  // A member that is not live, so the check below can tell an untouched group from one overwritten
  // with an empty set.
  f.cache().set(group("g"), makeSet({"TSLA"}));
  // No live quotes: nothing to save, the group stays.
  auto r = runLogged(f, "wlsave g");
  ASSERT_TRUE(r.result.contains("error"));
  EXPECT_EQ(r.lines, std::vector<std::string>{"ERROR [g] No symbols given and no live quotes to save: group unchanged"});
  EXPECT_TRUE(sameValue(f.cache().get(group("g")), makeSet({"TSLA"})));

  f.run(std::string("add AAPL SPX \"") + kSpreadAapl + "\"");
  ASSERT_EQ(liveKeys(f).size(), 3u);
  r = runLogged(f, "wlsave g");
  // The keys in table order, qualified as typed words are: a spread key
  // names no single contract.
  EXPECT_EQ(r.result["added"], Value({"AAPL", "I:SPX"}));
  EXPECT_EQ(r.result["failed"].size(), 1u);
  EXPECT_EQ(r.lines, std::vector<std::string>{"INFO [g] ['AAPL', 'I:SPX']"});
  EXPECT_TRUE(sameValue(f.cache().get(group("g")), makeSet({"AAPL", "I:SPX"})));
}

TEST(QuoteGroups, WlsaveOfWhichNothingQualifiesLeavesTheGroupAsItWas) {
  ConsoleFixture f;
  // One case for a set, one for a form wladd would refuse, and one for no entry at all. The last
  // shows that a failed save does not create an empty group.
  const std::vector<std::pair<std::string, std::optional<Value>>> before = {
      {"keep", makeSet({"AAPL", "MSFT"})}, {"list", Value({"SPY"})}, {"none", std::nullopt}};
  for (const auto& [name, stored] : before) {
    SCOPED_TRACE(name);
    if (stored) f.cache().set(group(name), *stored);
    auto r = runLogged(f, "wlsave " + name + " NOSUCH ALSONOT");
    EXPECT_EQ(r.result, Value({{"added", Value::array()}, {"failed", {"NOSUCH", "ALSONOT"}}}));
    EXPECT_EQ(r.lines, std::vector<std::string>{"WARNING [" + name +
                                                "] None of the symbols qualified: quote group left as it was"});
    EXPECT_EQ(f.cache().get(group(name)), stored);
  }
}

TEST(QuoteGroups, WlremoveFromSymbolSetsAndLists) {
  struct Case {
    std::string name;
    // Empty optional means no entry at all, which is not the same as a stored empty set: both give
    // the missing-group warning, but the entry must afterwards still be absent or still be there.
    std::optional<Value> stored;  // under "tech"
    std::string line;
    std::vector<std::string> lines;
    std::optional<Value> after;
  };
  const char* const kMissing = "WARNING [tech] No quote group found so using live quote list...";
  const std::vector<Case> cases = {
      {"a pattern drops the option",
       makeSet({"AAPL", "MSFT", "SPY240412C00500000"}),
       "wlremove tech SPY*",
       {"INFO Dropping quote: SPY240412C00500000"},
       makeSet({"AAPL", "MSFT"})},
      {"letter case counts",
       makeSet({"AAPL"}),
       "wlremove tech aapl",
       {"WARNING No matching symbols found?"},
       makeSet({"AAPL"})},
      {"two patterns over one member: two lines, removed once",
       makeSet({"AAPL", "MSFT"}),
       "qrm tech AAPL A*",
       {"INFO Dropping quote: AAPL", "INFO Dropping quote: AAPL"},
       makeSet({"MSFT"})},
      {"no patterns remove nothing",
       makeSet({"AAPL"}),
       "wlremove tech",
       {"WARNING No matching symbols found?"},
       makeSet({"AAPL"})},
      {"a list goes back as a set of its distinct texts",
       Value({"AAPL", "AAPL", "MSFT"}),
       "wlremove tech MSFT",
       {"INFO Dropping quote: MSFT"},
       makeSet({"AAPL"})},
      {"ranges and negated sets",
       makeSet({"A1", "B2", "C3"}),
       "wlremove tech [!A][1-2]",
       {"INFO Dropping quote: B2"},
       makeSet({"A1", "C3"})},
      {"an unclosed bracket is itself",
       makeSet({"[X", "X"}),
       "wlremove tech [*",
       {"INFO Dropping quote: [X"},
       makeSet({"X"})},
      {"an empty set is no group and stays stored",
       makeSet({}),
       "wlremove tech AAPL",
       {kMissing, "WARNING No matching symbols found?"},
       makeSet({})},
      {"no group at all: nothing is stored",
       std::nullopt,
       "wlremove tech AAPL",
       {kMissing, "WARNING No matching symbols found?"},
       std::nullopt},
      {"a mapping without contracts has no members",
       Value({{"symbols", {"AAPL"}}}),
       "wlremove tech AAPL",
       {"WARNING No matching symbols found?"},
       Value({{"symbols", {"AAPL"}}})},
      {"a snapshot with no contracts has no members",
       record({}),
       "wlremove tech AAPL",
       {"WARNING No matching symbols found?"},
       record({})},
  };
  // A fresh fixture for each case keeps the live table empty. So the cases that fall back to the
  // live quotes find nothing there, and end in the "No matching symbols" line.
  for (const auto& c : cases) {
    ConsoleFixture f;
    if (c.stored) f.cache().set(group("tech"), *c.stored);
    auto r = runLogged(f, c.line);
    EXPECT_TRUE(r.result.is_null()) << c.name << ": " << r.result.dump();
    EXPECT_EQ(r.lines, c.lines) << c.name;
    EXPECT_TRUE(sameValue(f.cache().get(group("tech")), c.after)) << c.name;
  }
}

namespace {

// The stored bytes of a key, straight from the cache file ("" when absent).
std::string storedBytes(ConsoleFixture& f, const brimo::CacheKey& key) {
  // Opens a second connection to the cache file. Going through f.cache() would decode the value,
  // while the tests need the bytes as they lie in the file.
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(f.cache().path().c_str(), &db), SQLITE_OK);
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(db, "SELECT value FROM cache WHERE kind = ?1 AND name = ?2", -1, &q, nullptr);
  // SQLite numbers parameters from 1. SQLITE_TRANSIENT makes it take its own copy of the text.
  sqlite3_bind_text(q, 1, key.first.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(q, 2, key.second.c_str(), -1, SQLITE_TRANSIENT);
  std::string out;
  // The length comes from SQLite and not from a terminator, so a zero byte inside the blob would
  // not cut it short. With no row the string stays empty.
  if (sqlite3_step(q) == SQLITE_ROW)
    out.assign(static_cast<const char*>(sqlite3_column_blob(q, 0)), static_cast<std::size_t>(sqlite3_column_bytes(q, 0)));
  // The statement must be finalized first: sqlite3_close refuses to close a connection that still
  // has an open statement.
  sqlite3_finalize(q);
  sqlite3_close(db);
  return out;
}

}  // namespace

TEST(QuoteGroups, AStoredValueThatDoesNotDecodeIsWarnedAboutAndKeptUntilTheNextWrite) {
  ConsoleFixture f;
  f.cache().set(group("g1"), makeSet({"AAPL"}));
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(f.cache().path().c_str(), &db), SQLITE_OK);
    // Writes past the cache object, over a row that set() has just made, so the damage is in the
    // file without the cache having written it.
    ASSERT_EQ(sqlite3_exec(db, "UPDATE cache SET value = x'ff9f' WHERE kind = 'quotes' AND name = 'g1'", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  const std::string damaged = storedBytes(f, group("g1"));
  // An UPDATE that matches no row also reports SQLITE_OK. This check makes sure the bytes were
  // really replaced before the test relies on them.
  ASSERT_EQ(damaged, "\xff\x9f");
  const std::string warning = "WARNING stored value for quotes/g1 could not be read";
  // Summed over all three lines, since any of them may be the one that warns. Together they must
  // warn once, so a per-command warning would give 3.
  std::size_t warned = 0;
  for (const char* line : {"wllist g1", "wllist", "wlrestore g1"}) {
    auto r = runLogged(f, line);
    warned += static_cast<std::size_t>(std::count(r.lines.begin(), r.lines.end(), warning));
    EXPECT_EQ(storedBytes(f, group("g1")), damaged) << line << ": reading leaves the bytes alone";
  }
  EXPECT_EQ(warned, 1u) << "one warning, however often it is read";
  // The next write of the key replaces them; the group reads again.
  auto add = runLogged(f, "wladd g1 MSFT");
  EXPECT_EQ(std::count(add.lines.begin(), add.lines.end(), warning), 0);
  // AAPL is not here: the unreadable value counts as no group, so the new word is the only member.
  EXPECT_TRUE(sameValue(f.cache().get(group("g1")), makeSet({"MSFT"})));
  // Damaged again later: warned about again.
  f.cache().set(group("g1"), makeSet({"AAPL"}));
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(f.cache().path().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "UPDATE cache SET value = x'ff' WHERE kind = 'quotes' AND name = 'g1'", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  auto again = runLogged(f, "wllist g1");
  // The key was warned about earlier in this test, but it has been written since. The warning is
  // therefore once per damaged value, not once per key for the whole session.
  EXPECT_EQ(std::count(again.lines.begin(), again.lines.end(), warning), 1);
}

TEST(QuoteGroups, WlremoveOfADamagedGroupFailsAndChangesNothing) {
  // A set and a list with a member that is no text, a record whose entry is no contract, and a
  // record whose "contracts" is a text. In the first two, AAPL matches A* and stands before the
  // bad member.
  const std::vector<Value> damaged = {
      Value({{"__set__", {"AAPL", 5}}}),
      Value({"AAPL", Value({"MSFT"})}),
      record({Value("junk")}),
      Value({{"contracts", "AAPL"}}),
  };
  for (const auto& stored : damaged) {
    ConsoleFixture f;
    f.cache().set(group("tech"), stored);
    auto r = f.run("wlremove tech A*");
    EXPECT_TRUE(r.result.contains("error")) << stored.dump();
    // No drop may be logged before the bad member is found, so the group has to be checked as a
    // whole before anything is removed from it.
    EXPECT_FALSE(r.logged("Dropping quote")) << stored.dump();
    EXPECT_EQ(f.cache().get(group("tech")), std::optional<Value>(stored));
  }
}

TEST(QuoteGroups, WlremoveFromASnapshotRemovesTheContractsAndTheirLiveQuotes) {
  ConsoleFixture f;
  // client-7 holding SPX 101, SPX 102 and AAPL 103
  const Value aapl = contract(brimo::Stock("AAPL"), 103);
  f.cache().set(group("client-7"),
                record({contract(brimo::Index("SPX"), 101), contract(brimo::Index("SPX"), 102), aapl}));
  // Both index contracts have the symbol SPX, so the pattern matches twice and logs two drops. The
  // ids 101 and 102 then go into one joint remove, and AAPL with id 103 stays.
  auto r = runLogged(f, "wlremove client-7 SPX");
  EXPECT_EQ(r.lines, (std::vector<std::string>{"INFO Dropping quote: SPX", "INFO Dropping quote: SPX",
                                               "INFO Removing quotes: SPX -> 101, SPX -> 102", "INFO rm 101 102"}));
  EXPECT_EQ(f.cache().get(group("client-7")), std::optional<Value>(record({aapl})));

  // Ids of live quotes: `remove` takes those quotes away.
  f.run("add AAPL MSFT NVDA");
  f.cache().set(group("client-7"), liveRecord(f));
  // Read before the removal, because at() would throw once the quote is gone.
  const auto aaplId = f.state().quoteState.at("AAPL").contract.conId;
  r = runLogged(f, "wlremove client-7 AAPL");
  EXPECT_EQ(r.lines[2], "INFO rm " + std::to_string(aaplId));
  EXPECT_EQ(liveKeys(f), (std::vector<std::string>{"MSFT", "NVDA"}));
  auto left = f.cache().get(group("client-7"));
  ASSERT_TRUE(left);
  ASSERT_EQ((*left)["contracts"].size(), 2u);
  EXPECT_EQ(brimo::contractFromValue((*left)["contracts"][0]).symbol, "MSFT");
  // Every contract of a removed id goes, whatever its symbol.
  Value twice = record({contract(brimo::Stock("AAPL"), 5), contract(brimo::Stock("ALIAS"), 5), contract(brimo::Stock("MSFT"), 6)});
  f.cache().set(group("g"), twice);
  f.run("wlremove g AAPL");
  EXPECT_EQ(f.cache().get(group("g")), std::optional<Value>(record({contract(brimo::Stock("MSFT"), 6)})));
}

TEST(QuoteGroups, WlremoveWithoutGroupWorksOnTheLiveQuotes) {
  ConsoleFixture f;
  f.run("add AAPL SPXW260105C06000000 SPXW260106C06000000");
  ASSERT_EQ(liveKeys(f).size(), 3u);
  // Both ids are taken now, since the entries are gone from the table by the time the log lines
  // are compared.
  const auto id1 = f.state().quoteState.at("SPXW260105C06000000").contract.conId;
  const auto id2 = f.state().quoteState.at("SPXW260106C06000000").contract.conId;
  const std::string ids = std::to_string(id1) + " " + std::to_string(id2);

  // No patterns: nothing goes.
  auto r = runLogged(f, "wlremove global");
  EXPECT_EQ(r.lines, (std::vector<std::string>{"WARNING [global] No quote group found so using live quote list...",
                                               "WARNING No matching symbols found?"}));
  EXPECT_EQ(liveKeys(f).size(), 3u);

  r = runLogged(f, "wlremove blahblah SPXW*");
  ASSERT_GE(r.lines.size(), 5u);
  EXPECT_EQ(r.lines[0], "WARNING [blahblah] No quote group found so using live quote list...");
  EXPECT_EQ(r.lines[1], "INFO Dropping quote: SPXW260105C06000000");
  EXPECT_EQ(r.lines[2], "INFO Dropping quote: SPXW260106C06000000");
  EXPECT_EQ(r.lines[3], "INFO Removing quotes: SPXW260105C06000000 -> " + std::to_string(id1) +
                            ", SPXW260106C06000000 -> " + std::to_string(id2));
  EXPECT_EQ(r.lines[4], "INFO rm " + ids);
  EXPECT_EQ(liveKeys(f), std::vector<std::string>{"AAPL"});
  // Working on the live table must not create a group under the name that was typed.
  EXPECT_FALSE(f.cache().get(group("blahblah")).has_value());
  auto snap = f.cache().get({"quotes", "client-1"});
  ASSERT_TRUE(snap);
  EXPECT_EQ((*snap)["contracts"].size(), 1u) << "remove refreshed the snapshot";
}

// Spreads share the id 0, so picking quotes by id alone would take both when one matched. The test
// removes one spread from a snapshot and the other from the live table and checks what remains.
TEST(QuoteGroups, WlremoveTakesOnlyTheSpreadsItMatched) {
  ConsoleFixture f;
  f.run(std::string("add AAPL \"") + kSpreadAapl + "\" \"" + kSpreadMsft + "\"");
  ASSERT_EQ(liveKeys(f).size(), 3u);
  const std::string aaplSpread = liveKeys(f)[1], msftSpread = liveKeys(f)[2];
  ASSERT_EQ(f.state().quoteState.at(aaplSpread).contract.conId, 0) << "a spread has no id of its own";
  const Value snapshot = liveRecord(f);

  // In a snapshot: the matched spread goes, the other one stays.
  f.cache().set(group("client-7"), snapshot);
  // In a snapshot the pattern is held against the contract's symbol, so plain MSFT finds the
  // spread. The remove then names the quote by its key, in quotes because the key holds blanks.
  auto r = runLogged(f, "wlremove client-7 MSFT");
  EXPECT_EQ(r.lines[0], "INFO Dropping quote: MSFT");
  EXPECT_EQ(r.lines[2], "INFO rm \"" + msftSpread + "\"");
  EXPECT_EQ(f.cache().get(group("client-7")), std::optional<Value>(record({snapshot["contracts"][0], snapshot["contracts"][1]})));
  EXPECT_EQ(liveKeys(f), (std::vector<std::string>{"AAPL", aaplSpread}));

  // In the live table: by its key.
  r = runLogged(f, "wlremove nosuch BUY*");
  EXPECT_EQ(r.lines[1], "INFO Dropping quote: " + aaplSpread);
  EXPECT_EQ(liveKeys(f), std::vector<std::string>{"AAPL"});
}

TEST(QuoteGroups, WllistListsGroupsAndSnapshotsWithLiveMembers) {
  ConsoleFixture f;
  f.run("add AAPL MSFT");
  f.cache().set(group("tech"), makeSet({"MSFT", "AAPL", "aapl"}));
  // With blanks removed the local symbols are MSFT (20), AAPL (30) and AAPL (10), which sorts to
  // 30 10 20. With the blanks kept, "A APL" would come before "AAPL" and the order would be 10 30
  // 20.
  const Value snapshot = record({contract(brimo::Stock("MSFT"), 20, "MS FT"), contract(brimo::Stock("AAPL"), 30, "AAPL"),
                                 contract(brimo::Stock("AAPL"), 10, "A APL")});
  f.cache().set(group("client-7"), snapshot);
  // Same name, other kind: it must not add a group or a member to the listing.
  f.cache().set({"colors", "client-7"}, Value({{"colors", {{"toolbar", "dark"}}}}));
  // The add above refreshed this client's own snapshot, which would otherwise be listed as a third
  // group.
  f.cache().del({"quotes", "client-1"});

  auto r = runLogged(f, "wllist");
  EXPECT_EQ(r.lines.at(0), "INFO Groups: ['client-7', 'tech']");
  // The contracts by local symbol, blanks removed ("AAPL" twice keeps its
  // stored order), then the record itself.
  EXPECT_EQ(r.lines.at(1), "INFO [client-7] Members (conIds): 30 10 20");
  EXPECT_EQ(r.lines.at(2).rfind("INFO [client-7] Members: {'contracts': [", 0), 0u) << r.lines.at(2);
  EXPECT_EQ(r.lines.at(3), "INFO [tech] Members: {'AAPL', 'MSFT', 'aapl'}");
  ASSERT_EQ(r.lines.size(), 4u);
  // "symbols" has one entry per contract, so AAPL appears twice for the snapshot. "live" keeps the
  // symbols that have a live quote, and lower-case aapl is not one of them.
  EXPECT_EQ(r.result, Value({{"result",
                              {{"groups",
                                {{"client-7", {{"symbols", {"AAPL", "AAPL", "MSFT"}}, {"live", {"AAPL", "AAPL", "MSFT"}}}},
                                 {"tech", {{"symbols", {"AAPL", "MSFT", "aapl"}}, {"live", {"AAPL", "MSFT"}}}}}}}}}));

  // Named groups: each once, sorted; a missing one has no members.
  f.run("remove MSFT");
  r = runLogged(f, "wllist tech nosuch tech");
  EXPECT_EQ(r.lines.front(), "INFO Groups: ['nosuch', 'tech']");
  EXPECT_EQ(r.lines.at(1), "INFO [nosuch] Members: []");
  EXPECT_EQ(r.result["result"]["groups"]["nosuch"], Value({{"symbols", Value::array()}, {"live", Value::array()}}));
  EXPECT_EQ(r.result["result"]["groups"]["tech"], Value({{"symbols", {"AAPL", "MSFT", "aapl"}}, {"live", {"AAPL"}}}));
}

TEST(QuoteGroups, WllistSortsByCharacterCodeAndReadsEveryForm) {
  ConsoleFixture f;
  f.cache().del({"quotes", "client-1"});
  auto r = runLogged(f, "wllist");
  EXPECT_EQ(r.lines, std::vector<std::string>{"INFO Groups: []"});
  EXPECT_EQ(r.result, Value({{"result", {{"groups", Value::object()}}}}));

  f.cache().set(group("apple"), Value({"b", "a", "a"}));
  f.cache().set(group("Tech"), Value({{"symbols", {"X"}}}));
  f.cache().set(group("client-7"), makeSet({}));
  f.cache().set(group("client-12"), Value("AAPL"));
  r = runLogged(f, "wllist");
  // Capitals sort before small letters, and client-12 comes before client-7 because '1' is less
  // than '7': names are compared as text, not by their number.
  EXPECT_EQ(r.lines.at(0), "INFO Groups: ['Tech', 'apple', 'client-12', 'client-7']");
  EXPECT_EQ(r.lines.at(1), "INFO [Tech] Members: {'symbols': ['X']}");
  EXPECT_EQ(r.lines.at(2), "INFO [apple] Members: ['a', 'a', 'b']");
  EXPECT_EQ(r.lines.at(3), "INFO [client-12] Members: 'AAPL'");
  EXPECT_EQ(r.lines.at(4), "INFO [client-7] Members: set()");
  // The answer expected for a group without usable symbols: an unknown mapping, a bare text and an
  // empty set are still listed by name, but with two empty lists.
  const Value none = Value({{"symbols", Value::array()}, {"live", Value::array()}});
  const Value& groups = r.result["result"]["groups"];
  // Walks the record key by key, so the order in which the groups are returned is checked as well
  // as their contents.
  std::vector<std::string> order;
  for (const auto& [k, v] : groups.items()) order.push_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"Tech", "apple", "client-12", "client-7"}));
  EXPECT_EQ(groups["Tech"], none);
  EXPECT_EQ(groups["apple"], Value({{"symbols", {"a", "a", "b"}}, {"live", Value::array()}}));
  EXPECT_EQ(groups["client-12"], none);
  EXPECT_EQ(groups["client-7"], none);
  // The answer lists a, a, b, while the stored list still reads b, a, a, so the sorting must be
  // done on a copy.
  EXPECT_EQ(f.cache().get(group("apple")), std::optional<Value>(Value({"b", "a", "a"}))) << "listing writes nothing";
}

TEST(QuoteGroups, WldeleteDeletesNamedGroupsInOrder) {
  ConsoleFixture f;
  f.cache().set(group("a"), makeSet({"AAPL"}));
  f.cache().set(group("b"), makeSet({"MSFT"}));
  f.cache().set(group("c"), makeSet({"NVDA"}));
  // The words b a b nosuch are reduced to distinct names and sorted, giving a, b, nosuch. A name
  // that does not exist is logged like the others and is no error.
  auto r = runLogged(f, "wldelete b a b nosuch");
  EXPECT_TRUE(r.result.is_null());
  EXPECT_EQ(r.lines, (std::vector<std::string>{"INFO Deleting quote group: a", "INFO Deleting quote group: b",
                                               "INFO Deleting quote group: nosuch"}));
  EXPECT_FALSE(f.cache().get(group("a")));
  EXPECT_FALSE(f.cache().get(group("b")));
  EXPECT_TRUE(f.cache().get(group("c")));

  // No names must not be taken to mean every group, so c has to survive.
  r = runLogged(f, "wldelete");
  EXPECT_TRUE(r.result.is_null());
  EXPECT_EQ(r.lines, std::vector<std::string>{"ERROR No groups provided!"});
  EXPECT_TRUE(f.cache().get(group("c")));
}

TEST(QuoteGroups, WlrestoreBringsMembersBackAsLiveQuotes) {
  ConsoleFixture f;
  // Missing or empty: the line, false, nothing added.
  for (const auto& stored : {std::optional<Value>(), std::optional<Value>(makeSet({})), std::optional<Value>(Value::array())}) {
    if (stored) f.cache().set(group("g"), *stored);
    auto r = runLogged(f, "wlrestore g");
    EXPECT_EQ(r.result, false);
    EXPECT_EQ(r.lines, std::vector<std::string>{"ERROR No quote group found for name: g"});
    EXPECT_TRUE(liveKeys(f).empty());
  }

  // A spread member holding blanks stays one word.
  f.cache().set(group("g"), makeSet({"MSFT", kSpreadAapl, "NOSUCH"}));
  auto r = f.run("wlrestore g");
  EXPECT_EQ(r.result, true) << "also when some member failed";
  // Three members were asked for and NOSUCH fails, which leaves two. If the spread were split at
  // its blanks it would not come back as one BAG contract.
  ASSERT_EQ(liveKeys(f).size(), 2u);
  EXPECT_EQ(liveKeys(f)[0], "MSFT");
  EXPECT_EQ(f.state().quoteState.at(liveKeys(f)[1]).contract.secType, "BAG");

  // A list, also over quotes already live.
  f.cache().set(group("l"), Value({"NVDA", "MSFT"}));
  EXPECT_EQ(f.run("wlrestore l").result, true);
  // MSFT is live already, so only NVDA is new: 2 + 1 = 3.
  EXPECT_EQ(liveKeys(f).size(), 3u);

  // Not a collection of symbols: a clear error, nothing added.
  f.cache().set(group("t"), Value("AAPL"));
  r = f.run("wlrestore t");
  EXPECT_EQ(r.result, false);
  EXPECT_EQ(r.logs, std::vector<std::string>{"[t] Not a quote group (it holds a text): nothing restored"});
  // AAPL is not live at this point and is a good member next to a bad one. The count staying at 3
  // shows that nothing is added when any member is no text.
  f.cache().set(group("n"), makeSet({"AAPL", 7}));
  EXPECT_TRUE(f.run("wlrestore n").result.contains("error"));
  EXPECT_EQ(liveKeys(f).size(), 3u);
}

TEST(QuoteGroups, WlrestoreOfASnapshotBringsItsContractsBack) {
  ConsoleFixture f;
  f.run(std::string("add AAPL I:SPX \"") + kSpreadMsft + "\"");
  // Taken while the quotes are live. It is stored under client-7 and not read from client-1, since
  // removing the quotes rewrites this client's own snapshot.
  const Value snapshot = liveRecord(f);
  const auto before = liveKeys(f);
  f.run("remove AAPL I:SPX BUY*");
  ASSERT_TRUE(liveKeys(f).empty());
  f.cache().set(group("client-7"), snapshot);

  auto r = f.run("wlrestore client-7");
  EXPECT_EQ(r.result, true);
  EXPECT_EQ(r.logs, std::vector<std::string>{"Restored 3 quotes from snapshot"});
  // Compares the whole list, so the quotes must return under the same keys and in the same order,
  // the spread included.
  EXPECT_EQ(liveKeys(f), before);
  auto own = f.cache().get({"quotes", "client-1"});
  ASSERT_TRUE(own);
  EXPECT_EQ((*own)["contracts"].size(), 3u) << "this client's snapshot follows the table";
  EXPECT_EQ(f.cache().get(group("client-7")), std::optional<Value>(snapshot)) << "the restored record is unchanged";
}

TEST(QuoteGroups, WlcleanCutOffFollowsMarketTime) {
  using corvane::mtime::easternAt;
  using namespace date;
  struct Case {
    corvane::clock::TimePoint at;
    std::vector<std::string> members;
    std::vector<std::string> expired;
  };
  // Expiry dates count as past from 16:15 Eastern on their own day. At 16:14:59 on 16 July 2026
  // the cut-off is 260715, so 260716 stays; one second later it is 260716. In the 18 characters of
  // SPY240412C00500000, the six after the first three are the date.
  const std::vector<Case> cases = {
      {easternAt(2026_y / July / 17, 9, 30), {"AAPL", "SPY240412C00500000", "AAPL260716C00160000"},
       {"SPY240412C00500000", "AAPL260716C00160000"}},
      {easternAt(2026_y / July / 16, 16, 14, 59), {"AAPL260716C00160000", "AAPL260715C00160000"}, {"AAPL260715C00160000"}},
      {easternAt(2026_y / July / 16, 16, 15, 0), {"AAPL260716C00160000", "AAPL260717C00160000"}, {"AAPL260716C00160000"}},
      // the day before 1 January and 1 March (a leap year and another)
      {easternAt(2027_y / January / 1, 10, 0), {"AAPL261231C00100000", "AAPL270101C00100000"}, {"AAPL261231C00100000"}},
      {easternAt(2028_y / March / 1, 10, 0), {"AAPL280229C00100000", "AAPL280301C00100000"}, {"AAPL280229C00100000"}},
      {easternAt(2027_y / March / 1, 10, 0), {"AAPL270228C00100000", "AAPL270301C00100000"}, {"AAPL270228C00100000"}},
      // 15 characters: its first six; 11 to 14: the first (length - 9);
      // 10 or fewer: never looked at
      {easternAt(2026_y / July / 17, 9, 30), {"260716C00160000", "260717C00160000"}, {"260716C00160000"}},
      {easternAt(2026_y / July / 17, 9, 30), {"260716123456", "A60716123456", "2607161234"}, {"260716123456"}},
  };
  for (const auto& c : cases) {
    // The fixture's clock is set to the case's moment, so the result does not depend on the day
    // the tests run.
    ConsoleFixture f(c.at);
    std::vector<Value> members(c.members.begin(), c.members.end());
    f.cache().set(group("tech"), makeSet(members));
    auto r = runLogged(f, "wlclean tech");
    EXPECT_TRUE(r.result.is_null());
    // wlclean first judges all members and logs the expired ones, and then hands them to wlremove
    // in one go, so all "Removing" lines come before the first "Dropping" line.
    std::vector<std::string> want;
    for (const auto& e : c.expired) want.push_back("INFO Removing expired quote: " + e);
    for (const auto& e : c.expired) want.push_back("INFO Dropping quote: " + e);
    ASSERT_EQ(r.lines, want) << c.members[0];
    // The cleaned group loses them; the live quotes are not its business.
    std::vector<Value> left;
    for (const auto& m : c.members)
      if (std::find(c.expired.begin(), c.expired.end(), m) == c.expired.end()) left.push_back(m);
    EXPECT_TRUE(sameValue(f.cache().get(group("tech")), makeSet(left))) << c.members[0];
  }
}

TEST(QuoteGroups, WlcleanRunsWlremoveOnceOnTheCleanedGroup) {
  ConsoleFixture f(corvane::mtime::easternAt(date::year(2026) / date::July / 17, 9, 30));
  // Nothing expired: wlremove still runs, with no member words.
  f.cache().set(group("my group"), makeSet({"AAPL", "MSFT260918C00400000"}));
  auto r = runLogged(f, "wlclean \"my group\"");
  EXPECT_EQ(r.lines, std::vector<std::string>{"WARNING No matching symbols found?"});
  EXPECT_TRUE(sameValue(f.cache().get(group("my group")), makeSet({"AAPL", "MSFT260918C00400000"})));

  // A live quote under an expired member's name stays: the group is what is
  // cleaned.
  f.run("add AAPL");
  // Put into the table by hand, as a copy of the AAPL quote under an expired name, to have a live
  // key equal to the group's expired member.
  f.state().quoteState.insert_or_assign("SPY240412C00500000", f.state().quoteState.at("AAPL"));
  f.cache().set(group("g"), makeSet({"SPY240412C00500000"}));
  f.run("wlclean g");
  // The entry stays as an empty set after its last member goes; it is not deleted.
  EXPECT_TRUE(sameValue(f.cache().get(group("g")), makeSet({})));
  EXPECT_EQ(liveKeys(f), (std::vector<std::string>{"AAPL", "SPY240412C00500000"}));

  // A missing group: the line, no wlremove.
  r = runLogged(f, "wlclean nosuch");
  EXPECT_EQ(r.lines, std::vector<std::string>{"ERROR No quote group found for name: nosuch"});
  EXPECT_TRUE(r.result.is_null());
  // A snapshot: no member is judged, wlremove runs once and keeps it.
  const Value snap = liveRecord(f);
  f.cache().set(group("client-7"), snap);
  r = runLogged(f, "wlclean client-7");
  EXPECT_EQ(r.lines, std::vector<std::string>{"WARNING No matching symbols found?"});
  EXPECT_EQ(f.cache().get(group("client-7")), std::optional<Value>(snap));
  // Members that are no texts: an error, the group as it was.
  f.cache().set(group("n"), makeSet({"AAPL", 5}));
  // The number 5 cannot be judged by its text, so the whole command fails before AAPL or anything
  // else is touched.
  EXPECT_TRUE(f.run("wlclean n").result.contains("error"));
  EXPECT_EQ(f.cache().get(group("n")), std::optional<Value>(makeSet({"AAPL", 5})));
}

TEST(QuoteGroups, GroupsOutliveARestart) {
  ConsoleFixture f;
  f.run("wladd tech AAPL MSFT");
  f.run("wlsave list NVDA");
  // Whatever the session held in memory is gone after this, so the groups read below can come only
  // from the cache file.
  f.restart();
  auto r = f.run("wllist");
  EXPECT_EQ(r.result["result"]["groups"]["tech"]["symbols"], Value({"AAPL", "MSFT"}));
  EXPECT_EQ(r.result["result"]["groups"]["list"]["symbols"], Value({"NVDA"}));
  // wllist shows a list and a set alike, so the form is checked on its own. It matters because
  // wladd refuses a group that is not a set.
  EXPECT_TRUE(corvane::isSet(*f.cache().get(group("tech")))) << "a set comes back as a set";
}
