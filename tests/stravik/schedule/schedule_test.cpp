// Scheduled command lines: the market-time conversion, the refusals, the
// run of the line with its own removal, cancelling and listing. Time is
// virtual; the console's runner is wrapped so a line can take a while.
#include "stravik/support.h"

#include "corvane/core/markettime.h"

#include <gtest/gtest.h>

using corvane::Value;
using corvane::awaitable;
using stravik::testing::ConsoleFixture;
using stravik::testing::Ran;
using namespace std::chrono_literals;

namespace {

corvane::clock::TimePoint at(int y, unsigned m, unsigned d, int hh, int mm) {
  return corvane::mtime::easternAt(date::year(y) / date::month(m) / date::day(d), hh, mm);
}

// Lines that start with `fragment`, in order, from every log line.
std::vector<std::string> starting(const std::vector<std::string>& logs, const std::string& fragment) {
  std::vector<std::string> out;
  for (const auto& l : logs)
    if (l.rfind(fragment, 0) == 0) out.push_back(l);
  return out;
}

// "slow N" waits N seconds, "boom" fails; every other line goes to the
// console's router.
void wrapRunner(ConsoleFixture& f) {
  f.state().setRunner([&f](std::string word, std::string args) -> awaitable<Value> {
    if (word == "slow") {
      co_await corvane::clock::sleep(std::chrono::seconds(std::stoi(args)));
      co_return true;
    }
    if (word == "boom") throw std::runtime_error("boom");
    co_return co_await f.session().dispatch().runop(std::move(word), std::move(args), std::any(&f.state()));
  });
}

std::string easternText(corvane::clock::TimePoint t) {
  return corvane::mtime::isoWithOffset(corvane::mtime::toEastern(t));
}

struct Watch {
  corvane::logger::ScopedCapture capture;
  std::vector<std::string> lines() const { return capture.texts(); }
};

}  // namespace

TEST(ScheduleAdd, WallTimesAreEasternUnderTheCompatibleRule) {
  ConsoleFixture f(at(2025, 1, 2, 9, 30));
  const std::pair<std::string, std::string> cases[] = {
      {"2025-03-09 02:30", "2025-03-09 03:30:00-04:00"},  // skipped by the spring change: later by the gap
      {"2025-11-02 01:30", "2025-11-02 01:30:00-04:00"},  // repeated in autumn: the first of the two
      {"2025-04-15 16:00", "2025-04-15 16:00:00-04:00"},
      {"01/05/2025 4pm", "2025-01-05 16:00:00-05:00"},    // month first
  };
  int n = 0;
  for (const auto& [word, shown] : cases) {
    // Appended, not "e" + std::to_string(n): g++ 12 at -O3 reports that
    // inlined insert as an overlapping memcpy, a false -Wrestrict (GCC bug 105329).
    std::string name = "e";
    name += std::to_string(n++);
    Ran r = f.run("cron-add " + name + " \"" + word + "\" quote");
    ASSERT_FALSE(r.logs.empty()) << word;
    EXPECT_EQ(r.logs[0].rfind("[" + name + " :: " + shown + " :: ", 0), 0u) << r.logs[0];
  }
  for (const char* word : {"2025-04-15 16:00+00:00", "2025-04-15 16:00 UTC", "someday"}) {
    Ran r = f.run(std::string("cron-add z \"") + word + "\" quote");
    EXPECT_TRUE(r.result.contains("error")) << word;
  }
  EXPECT_EQ(f.state().scheduler().size(), 4u);
}

// A time alone is New York's time on New York's date. At these instants
// the local date of most zones is another: at 20:30 New York time UTC's and
// every zone's east of it is the next day, at 00:30 the zones far west of
// New York are still on the day before.
TEST(ScheduleAdd, ATimeAloneIsOnNewYorksDate) {
  struct Case {
    corvane::clock::TimePoint now;
    std::string word;
    std::string logged;  // the first line
  };
  const std::string past = "You requested to schedule something in the past? Not scheduling.";
  const std::vector<Case> cases = {
      {at(2026, 12, 28, 20, 30), "21:00",
       "[j :: 2026-12-28 21:00:00-05:00 :: {'hours': 0, 'minutes': 30, 'seconds': 0}] Scheduling: quote"},
      {at(2026, 12, 28, 20, 30), "20:00", past},
      {at(2026, 12, 28, 0, 30), "00:45",
       "[j :: 2026-12-28 00:45:00-05:00 :: {'hours': 0, 'minutes': 15, 'seconds': 0}] Scheduling: quote"},
      {at(2026, 12, 28, 0, 30), "00:15", past},
      {at(2026, 7, 1, 23, 50), "11:55pm",
       "[j :: 2026-07-01 23:55:00-04:00 :: {'hours': 0, 'minutes': 5, 'seconds': 0}] Scheduling: quote"},
      {at(2026, 7, 1, 23, 50), "Jul 2 00:05",
       "[j :: 2026-07-02 00:05:00-04:00 :: {'hours': 0, 'minutes': 15, 'seconds': 0}] Scheduling: quote"},
  };
  for (const auto& c : cases) {
    ConsoleFixture f(c.now);
    Ran r = f.run("cron-add j \"" + c.word + "\" quote");
    ASSERT_FALSE(r.logs.empty()) << c.word;
    EXPECT_EQ(r.logs[0], c.logged) << easternText(c.now) << " " << c.word;
    EXPECT_EQ(f.state().scheduler().size(), c.logged == past ? 0u : 1u) << c.word;
  }
}

TEST(ScheduleAdd, DelayLinesAndThePastLimit) {
  ConsoleFixture f(at(2026, 1, 2, 9, 30));
  Ran r = f.run("cron-add later \"2026-01-02 11:00\" \"quote AAPL\"");
  EXPECT_TRUE(r.result.is_null());
  ASSERT_EQ(r.logs.size(), 3u);
  EXPECT_EQ(r.logs[0],
            "[later :: 2026-01-02 11:00:00-05:00 :: {'hours': 1, 'minutes': 30, 'seconds': 0}] Scheduling: quote AAPL");
  EXPECT_EQ(r.logs[1], "[later :: quote AAPL] command is scheduled to run in 5,400.00 seconds (90.00 minutes)!");
  EXPECT_EQ(r.logs[2].rfind("[later :: quote AAPL] Scheduled via: JobRunner(name='later'", 0), 0u) << r.logs[2];

  Ran past = f.run("cron-add old \"2026-01-02 09:29:58.500\" quote");
  EXPECT_EQ(past.result, Value(false));
  EXPECT_EQ(past.logs, std::vector<std::string>{"You requested to schedule something in the past? Not scheduling."});
  Ran edge = f.run("cron-add edge \"2026-01-02 09:29:59\" quote");
  EXPECT_TRUE(edge.result.is_null());
  EXPECT_NE(edge.logs[1].find("run in -1.00 seconds (-0.02 minutes)!"), std::string::npos) << edge.logs[1];

  Ran dup = f.run("cron-add later \"2026-01-02 12:00\" quote");
  EXPECT_EQ(dup.result, Value(false));
  EXPECT_EQ(dup.logs, std::vector<std::string>{"[later :: quote] Can't schedule because name already scheduled!"});
}

TEST(ScheduleAdd, TheLineRunsAtItsTimeAndTheEntryRemovesItself) {
  ConsoleFixture f(at(2026, 1, 2, 9, 30));
  wrapRunner(f);
  f.run("cron-add ok \"2026-01-02 09:31\" \"slow 5\"");
  f.run("cron-add bad \"2026-01-02 09:31\" boom");
  Watch w;
  f.advance(59s);
  EXPECT_TRUE(starting(w.lines(), "[ok").empty());
  f.advance(10s);
  EXPECT_EQ(starting(w.lines(), "[ok"), (std::vector<std::string>{"[ok :: slow 5] RUNNING UR CMD!",
                                                                   "[ok :: slow 5] Completed UR CMD!",
                                                                   "[ok] Removed scheduled event!"}));
  auto bad = starting(w.lines(), "[bad");
  ASSERT_EQ(bad.size(), 3u);
  EXPECT_EQ(bad[1].rfind("[bad :: boom] Scheduled event failed?", 0), 0u);
  EXPECT_NE(bad[1].find("boom"), std::string::npos);
  EXPECT_EQ(bad[2], "[bad] Removed scheduled event!");
  EXPECT_EQ(f.run("cron-list").result, (Value{{"events", Value::array()}, {"count", 0}}));
  Ran after = f.run("cron-cancel ok");
  EXPECT_EQ(after.result, Value(false));
  EXPECT_EQ(after.logs, std::vector<std::string>{"[ok] Scheduled event not found?"});
}

TEST(ScheduleCancel, BeforeAndWhileTheLineRuns) {
  ConsoleFixture f(at(2026, 1, 2, 9, 30));
  wrapRunner(f);
  f.run("cron-add x \"2026-01-02 10:00\" \"slow 600\"");
  f.run("cron-add y \"2026-01-02 09:31\" \"slow 600\"");
  EXPECT_EQ(f.run("slist").result, (Value{{"events", {"x", "y"}}, {"count", 2}}));

  Ran once = f.run("cron-cancel x");
  EXPECT_TRUE(once.result.is_null());
  ASSERT_EQ(once.logs.size(), 2u);
  EXPECT_EQ(once.logs[0], "[x :: ['slow 600']] Command(s) deleted!");
  EXPECT_EQ(once.logs[1].rfind("[x :: [JobRunner(name='x'", 0), 0u) << once.logs[1];
  Ran twice = f.run("scancel x");
  EXPECT_EQ(twice.result, Value(false));
  EXPECT_EQ(twice.logs, std::vector<std::string>{"[x] Scheduled event not found?"});

  Watch w;
  f.advance(120s);  // y is running its line now
  EXPECT_EQ(starting(w.lines(), "[y"), std::vector<std::string>{"[y :: slow 600] RUNNING UR CMD!"});
  Ran cancel = f.run("cron-cancel y");
  EXPECT_TRUE(cancel.result.is_null());
  f.advance(1s);
  // the command's two lines, then the routine's own, before the console
  // takes the next line
  auto y = starting(cancel.logs, "[y");
  ASSERT_EQ(y.size(), 4u);
  EXPECT_EQ(y[0], "[y :: ['slow 600']] Command(s) deleted!");
  EXPECT_EQ(y[1].rfind("[y :: [JobRunner(name='y'", 0), 0u);
  EXPECT_EQ(y[2], "[y :: slow 600] Future Scheduled Task Canceled!");
  EXPECT_EQ(y[3], "[y] Removed scheduled event!");
  EXPECT_EQ(starting(w.lines(), "[y"), std::vector<std::string>{"[y :: slow 600] RUNNING UR CMD!"});
  f.advance(1h);  // the cancelled x never runs
  EXPECT_TRUE(starting(w.lines(), "[x").empty());
  Ran list = f.run("cron-list");
  EXPECT_EQ(list.logs, std::vector<std::string>{"Listing 0 scheduled events by name..."});
  EXPECT_EQ(list.result, (Value{{"events", Value::array()}, {"count", 0}}));
}

TEST(ScheduleAdd, ALineThatSchedulesItsOwnNameIsRefusedWhileItRuns) {
  ConsoleFixture f(at(2026, 1, 2, 9, 30));
  f.run("cron-add me \"2026-01-02 09:31\" \"cron-add me 09:40 quote\"");
  Watch w;
  f.advance(2min);
  EXPECT_TRUE(w.capture.contains("Can't schedule because name already scheduled!"));
  EXPECT_EQ(f.state().scheduler().size(), 0u);
}
