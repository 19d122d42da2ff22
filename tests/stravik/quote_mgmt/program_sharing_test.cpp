// End to end: several brimo programs at once on one data directory, as the
// trader's console and scheduled scripts share one. Changes to one quote
// group end as if the programs had taken turns; first writes on a fresh
// directory, expired cache entries and another process's lock never fail a
// line at once; a lock held past the wait, or a full disk, costs a line that
// says so, and a quote that was added is reported as added.
#include "brimo/cache.h"
#include "brimo/support_held_lock.h"
#include "corvane/core/value.h"
#include "stravik/support.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;
using stravik::testing::BrimoRun;
using stravik::testing::runBrimo;
using Members = std::optional<std::set<std::string>>;  // nullopt: no group

// Runs each console's lines as one brimo program, all at once.
std::vector<BrimoRun> atOnce(const std::vector<std::vector<std::string>>& consoles, const std::filesystem::path& data,
                             const std::map<std::string, std::string>& env = {}) {
  // A future for each console, in the order given, so that the result at index i belongs to
  // consoles[i] although the programs finish in any order.
  std::vector<std::future<BrimoRun>> running;
  // The launch policy forces a real thread for each program; a deferred task would run only at
  // get(), one after another, and nothing would race. env and data may be captured by reference
  // because every future is collected before the function returns.
  for (const auto& lines : consoles)
    running.push_back(std::async(std::launch::async, [&, lines] { return runBrimo(lines, env, data); }));
  std::vector<BrimoRun> out;
  for (auto& r : running) out.push_back(r.get());
  return out;
}

// Reads the stored group straight from the cache, not through a console line. A missing group
// gives nullopt while an empty one gives an empty set, and using a set makes the order of
// insertion irrelevant to comparisons.
Members groupMembers(const std::filesystem::path& data, const std::string& group) {
  brimo::Cache cache(data);
  auto v = cache.get({"quotes", group});
  if (!v) return std::nullopt;
  std::set<std::string> out;
  for (const auto& m : corvane::members(*v)) out.insert(m.get<std::string>());
  return out;
}

std::string shown(const Members& m) {
  if (!m) return "(no group)";
  std::string out = "{";
  // The string starts as "{", so a size above 1 means a name is already there and needs a space:
  // AAPL and SPY give "{AAPL SPY}", an empty set gives "{}".
  for (const auto& s : *m) out += (out.size() > 1 ? " " : "") + s;
  return out + "}";
}

// Every line of the run gave a result, and none is an error record.
void expectNoFailedLine(const BrimoRun& run, std::size_t lines) {
  EXPECT_EQ(run.results.size(), lines) << run.err;
  for (const auto& r : run.results) EXPECT_FALSE(r.is_object() && r.contains("error")) << r.dump() << "\n" << run.err;
  // Error output is searched as well, because a line can succeed and still warn there that a save
  // met a lock.
  EXPECT_EQ(run.err.find("locked"), std::string::npos) << run.err;
}

}  // namespace

TEST(ProgramSharedData, ConcurrentGroupChangesEndAsOneOfTheSequentialOrders) {
  ASSERT_TRUE(std::filesystem::exists(stravik::testing::brimoProgram()));
  using S = std::set<std::string>;
  struct Race {
    const char* name;
    std::vector<std::string> setup;
    std::vector<std::vector<std::string>> consoles;
    // Where order matters both ends are listed: with wldelete g beside wladd g QQQ, deleting last
    // leaves no group and adding last leaves {QQQ}. Where the changes commute there is a single
    // outcome.
    std::vector<Members> outcomes;  // of the sequential orders
  };
  // In the first race one symbol from the setup and eight from the two consoles must all survive,
  // nine in total. A program that wrote back a group it had read before the other's change would
  // lose some of them.
  const Race races[] = {
      {"wladd beside wladd",
       {"wladd g AAPL"},
       {{"wladd g SPY", "wladd g QQQ", "wladd g TSLA", "wladd g NVDA"},
        {"wladd g AMZN", "wladd g META", "wladd g IWM", "wladd g AMD"}},
       {S{"AAPL", "SPY", "QQQ", "TSLA", "NVDA", "AMZN", "META", "IWM", "AMD"}}},
      {"three wladd", {"wladd g AAPL"}, {{"wladd g SPY"}, {"wladd g QQQ"}, {"wladd g TSLA"}}, {S{"AAPL", "SPY", "QQQ", "TSLA"}}},
      {"wlremove beside wlremove", {"wlsave g AAPL MSFT TSLA"}, {{"wlremove g AAPL"}, {"wlremove g MSFT"}}, {S{"TSLA"}}},
      {"wlremove beside wladd", {"wlsave g AAPL MSFT TSLA"}, {{"wlremove g AAPL"}, {"wladd g SPY"}}, {S{"MSFT", "TSLA", "SPY"}}},
      {"wldelete beside wladd", {"wlsave g AAPL MSFT"}, {{"wldelete g"}, {"wladd g QQQ"}}, {std::nullopt, S{"QQQ"}}},
      {"wlsave beside wladd", {"wlsave g AAPL MSFT"}, {{"wlsave g TSLA"}, {"wladd g NVDA"}}, {S{"TSLA"}, S{"TSLA", "NVDA"}}},
  };
  // Overlap depends on timing, so each race is repeated, every round in a fresh directory.
  constexpr int kRounds = 3;
  for (const auto& race : races) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(std::string(race.name) + ", round " + std::to_string(round));
      stravik::testing::TempDir data;
      // The setup runs to its end before the race starts, so every console begins from the same
      // group.
      ASSERT_EQ(runBrimo(race.setup, {}, data.path).results.size(), race.setup.size());
      auto runs = atOnce(race.consoles, data.path);
      for (std::size_t i = 0; i < runs.size(); ++i) expectNoFailedLine(runs[i], race.consoles[i].size());
      const Members got = groupMembers(data.path, "g");
      bool sequential = false;
      // Comparing optionals makes nullopt equal only to nullopt, so a vanished group passes only
      // in the race that lists it.
      for (const auto& o : race.outcomes) sequential = sequential || o == got;
      EXPECT_TRUE(sequential) << "group after the race: " << shown(got);
    }
  }
}

TEST(ProgramSharedData, FirstWritesOfSeveralConsolesOnAFreshDirectoryAllStand) {
  ASSERT_TRUE(std::filesystem::exists(stravik::testing::brimoProgram()));
  constexpr int kConsoles = 4, kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    stravik::testing::TempDir data;
    std::vector<std::vector<std::string>> consoles;
    // There is no setup run here, so the consoles meet on a directory none has used yet. Each
    // writes its own group, g0 to g3, so all four must be present afterwards whatever the order.
    for (int k = 0; k < kConsoles; ++k) consoles.push_back({"wlsave g" + std::to_string(k) + " AAPL"});
    auto runs = atOnce(consoles, data.path);
    for (int k = 0; k < kConsoles; ++k) {
      EXPECT_EQ(runs[k].status, 0) << runs[k].err;
      expectNoFailedLine(runs[k], 1);
      EXPECT_EQ(groupMembers(data.path, "g" + std::to_string(k)), (Members{{"AAPL"}}));
    }
  }
}

TEST(ProgramSharedData, AnExpiredChainReadBySeveralConsolesAtOnceIsFetchedAgain) {
  ASSERT_TRUE(std::filesystem::exists(stravik::testing::brimoProgram()));
  stravik::testing::TempDir data;
  auto first = runBrimo({"chain AAPL"}, {}, data.path);
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(first.results.size(), 1u) << first.err;
  // Kept as the reference for all rounds: a chain fetched again must equal this one.
  const Json chain = first.results[0];
  ASSERT_TRUE(chain.contains("AAPL") && !chain["AAPL"].empty()) << chain.dump();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    {
      // The cached chain made old, as ten days would.
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open((data.path / "cache.sqlite3").c_str(), &db), SQLITE_OK);
      // The timeout is in milliseconds, so the update waits up to 60 seconds for a lock instead of
      // failing at once.
      sqlite3_busy_timeout(db, 60000);
      EXPECT_EQ(sqlite3_exec(db, "UPDATE cache SET expires = 1 WHERE kind = 'chains'", nullptr, nullptr, nullptr),
                SQLITE_OK);
      // Exactly one row must have been aged; zero would mean the consoles below read a chain that
      // had not expired.
      EXPECT_EQ(sqlite3_changes(db), 1);
      // Closed before the consoles start, so the test's own connection takes no part in the race.
      sqlite3_close(db);
    }
    auto runs = atOnce({{"chain AAPL"}, {"chain AAPL"}, {"chain AAPL"}}, data.path);
    int fetched = 0;
    for (const auto& r : runs) {
      EXPECT_EQ(r.status, 0) << r.err;
      expectNoFailedLine(r, 1);
      if (!r.results.empty()) {
        EXPECT_EQ(r.results[0], chain);
      }
      // A console that starts after another one stored the fresh chain
      // reads that one instead.
      if (r.err.find("Fetching strikes") != std::string::npos) ++fetched;
    }
    EXPECT_GE(fetched, 1) << "the old chain is asked for again";
  }
}

TEST(ProgramSharedData, AWriteWaitsOutAnotherProcessesShortTransaction) {
  ASSERT_TRUE(std::filesystem::exists(stravik::testing::brimoProgram()));
  stravik::testing::TempDir data;
  ASSERT_EQ(runBrimo({"wlsave g MSFT"}, {}, data.path).status, 0);
  // Taken only after the setup run has ended, since that run has to write too.
  HeldLock held(data.path / "cache.sqlite3");
  // The program may wait 60 seconds and the lock is held for about 1.5, so running out of patience
  // cannot explain a failed line.
  auto run = std::async(std::launch::async,
                        [&] { return runBrimo({"wladd g AAPL", "add TSLA"}, {{"STRAVIK_CACHE_BUSY_SECONDS", "60"}}, data.path); });
  // Let go while the program is starting or already waiting; it must wait
  // either way, never fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  held.release();
  auto r = run.get();
  EXPECT_EQ(r.status, 0) << r.err;
  expectNoFailedLine(r, 2);
  EXPECT_EQ(groupMembers(data.path, "g"), (Members{{"MSFT", "AAPL"}}));
  // A new program on the same directory shows what was saved: TSLA alone, because the wladd line
  // changed the group g and not the live quotes.
  auto after = runBrimo({"quote"}, {}, data.path);
  ASSERT_EQ(after.results.size(), 1u) << after.err;
  ASSERT_EQ(after.results[0].size(), 1u) << after.results[0].dump();
  EXPECT_EQ(after.results[0][0]["key"], "TSLA") << "the snapshot was saved and restored";
}

TEST(ProgramSharedData, ALockHeldPastTheWaitNamesTheOtherProcessAndAnAddedQuoteStands) {
  ASSERT_TRUE(std::filesystem::exists(stravik::testing::brimoProgram()));
  stravik::testing::TempDir data;
  ASSERT_EQ(runBrimo({"wlsave g AAPL MSFT"}, {}, data.path).status, 0);
  HeldLock held(data.path / "cache.sqlite3");
  // These six lines must each fail. They come first so that results 0 to 5 match them by index;
  // add, quote and wllist follow at 6, 7 and 8.
  const std::vector<std::string> writes = {"wladd g TSLA", "wlsave g TSLA", "wldelete g", "wlremove g AAPL",
                                           "paletteset dark", "wlsnap"};
  std::vector<std::string> lines = writes;
  lines.push_back("add MSFT");
  lines.push_back("quote");
  lines.push_back("wllist g");
  // The wait is cut to 0.3 seconds and the lock stays held for the whole run, so each write
  // exhausts its wait. The status is 1 because lines failed, yet the later lines still run.
  auto r = runBrimo(lines, {{"STRAVIK_CACHE_BUSY_SECONDS", "0.3"}}, data.path);
  EXPECT_EQ(r.status, 1) << r.err;
  ASSERT_EQ(r.results.size(), lines.size()) << r.err;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    SCOPED_TRACE(writes[i]);
    ASSERT_TRUE(r.results[i].is_object() && r.results[i].contains("error")) << r.results[i].dump();
    EXPECT_NE(r.results[i]["error"].get<std::string>().find("database is locked by another process using the data directory"),
              std::string::npos)
        << r.results[i].dump();
  }
  const Json& added = r.results[writes.size()];
  // Unlike the six writes, add reports success: the quote is live in the running program and only
  // saving the snapshot failed, which goes to the error output as a warning.
  EXPECT_EQ(added, Json({{"added", {"MSFT"}}, {"failed", Json::array()}})) << r.err;
  EXPECT_NE(r.err.find("[add] MSFT added; the start-up snapshot could not be saved: cache: database is locked by another "
                       "process"),
            std::string::npos)
      << r.err;
  const Json& live = r.results[writes.size() + 1];
  ASSERT_EQ(live.size(), 1u) << live.dump();
  EXPECT_EQ(live[0]["key"], "MSFT");
  EXPECT_EQ(r.results[writes.size() + 2]["result"]["groups"]["g"]["symbols"], Json({"AAPL", "MSFT"}))
      << "reads go on while another process writes";
  held.release();
  EXPECT_EQ(groupMembers(data.path, "g"), (Members{{"AAPL", "MSFT"}})) << "no write went through";
}

// A file size limit stands in for a full disk (the shell ignores SIGXFSZ
// for the program, as a console that meets the limit must).
TEST(ProgramSharedData, AFullDiskFailsWritesClearlyAndReadsStillWork) {
  ASSERT_TRUE(std::filesystem::exists(stravik::testing::brimoProgram()));
  stravik::testing::TempDir data;
  ASSERT_EQ(runBrimo({"wlsave g AAPL MSFT"}, {}, data.path).status, 0);
  // Rounds the current size up to whole 1024-byte blocks: 20480 bytes give 20 and 20481 give 21.
  const auto blocks = (std::filesystem::file_size(data.path / "cache.sqlite3") + 1023) / 1024;
  const auto limited = [&](const std::string& lines) {
    // An ignored signal stays ignored in the program the shell starts, so a write past the limit
    // comes back as an error instead of ending the process. The limit applies to this shell and
    // its children, not to the test. Error output is merged in, so one string holds both results
    // and messages.
    const std::string cmd = "trap '' XFSZ; ulimit -f " + std::to_string(blocks) + "; STRAVIK_DATA_DIR='" +
                            data.path.string() + "' timeout 120 '" + stravik::testing::brimoProgram().string() +
                            "' --json " + lines + " 2>&1";
    std::string out;
    // If the shell cannot be started the text stays empty, and the searches below for expected
    // text fail.
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[4096];
      while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
      pclose(p);
    }
    return out;
  };
  // The second start opens the directory after a failed write, showing that the failure left it
  // usable and the group readable.
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    const std::string out = limited("-c 'wllist g' -c 'wladd g TSLA'");
    // The "live" list is empty because saving a group does not add its symbols to the live quotes.
    EXPECT_NE(out.find(R"({"result":{"groups":{"g":{"symbols":["AAPL","MSFT"],"live":[]}}}})"), std::string::npos)
        << out;
    EXPECT_NE(out.find("cache: the disk is full: cannot write " + (data.path / "cache.sqlite3").string()),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("Could not reload"), std::string::npos) << out;
  }
  EXPECT_EQ(groupMembers(data.path, "g"), (Members{{"AAPL", "MSFT"}}));
  // This run goes without the size limit and on the same directory, so the refused symbol can now
  // join the two that were kept.
  auto later = runBrimo({"wladd g TSLA"}, {}, data.path);
  EXPECT_EQ(later.status, 0) << later.err;
  EXPECT_EQ(groupMembers(data.path, "g"), (Members{{"AAPL", "MSFT", "TSLA"}})) << "with room again, writes work";
}
