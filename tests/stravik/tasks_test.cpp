// Background jobs started from commands: the console's job registry lists
// them, stops them by id and by name, and forgets them when they end.
//
// Two test doubles start the jobs as a command would: `every NAME RUNS PAUSE`
// (a routine function on a schedule, through the schedule overload) and
// `after NAME SECONDS` (a single awaitable, through the plain overload; a
// negative delay makes the job fail). Time is virtual.
#include "support.h"

#include "corvane/core/clock.h"
#include "stravik/cmds/_cmdindex.h"

#include <gtest/gtest.h>

#include <map>

using corvane::Value;
using corvane::awaitable;
using stravik::testing::ConsoleFixture;
using namespace std::chrono_literals;

namespace {

// Runs per job name, across the doubles.
std::map<std::string, int> g_runs;

awaitable<void> bump(std::string name) {
  ++g_runs[name];
  co_return;
}

awaitable<void> later(std::string name, double seconds) {
  if (seconds < 0) throw std::runtime_error("boom");
  co_await corvane::clock::sleep(std::chrono::duration_cast<corvane::clock::Duration>(std::chrono::duration<double>(seconds)));
  ++g_runs[name];
}

struct XeqEvery : stravik::cmds::Xeq {
  std::string name;
  int runs = 1;
  double pause = 0;
  std::vector<corvane::dispatch::DArg> argmap() override {
    return {corvane::dispatch::DArg("name").into(name),
            corvane::dispatch::DArg("runs", [](const Value& w) { return Value(std::stoi(w.get<std::string>())); }).into(runs),
            corvane::dispatch::DArg("pause", [](const Value& w) { return Value(std::stod(w.get<std::string>())); }).into(pause)};
  }
  awaitable<Value> run() override {
    std::string n = name;
    auto schedule = corvane::jobs::BGSchedule::make({.runtimes = runs, .pause = pause});
    auto job = state->task_create(name, [n] { return bump(n); }, schedule, Value{{"by", "every"}});
    co_return Value(job->id);
  }
};

struct XeqAfter : stravik::cmds::Xeq {
  std::string name;
  double seconds = 0;
  std::vector<corvane::dispatch::DArg> argmap() override {
    return {corvane::dispatch::DArg("name").into(name),
            corvane::dispatch::DArg("seconds", [](const Value& w) { return Value(std::stod(w.get<std::string>())); })
                .into(seconds)};
  }
  awaitable<Value> run() override { co_return Value(state->task_create(name, later(name, seconds))); }
};

template <class T>
corvane::dispatch::CommandClass double_(std::string name, std::string word) {
  corvane::dispatch::CommandClass c;
  c.name = std::move(name);
  c.__command_category__ = "tasks";
  c.__command_names__ = {std::move(word)};
  c.create = [] { return std::make_unique<T>(); };
  return c;
}

// A console whose index holds only the two doubles.
struct TaskConsole {
  ConsoleFixture f;
  corvane::dispatch::CommandIndex index;
  std::unique_ptr<corvane::dispatch::Dispatch> router;

  TaskConsole() {
    g_runs.clear();
    static const auto every = double_<XeqEvery>("XeqEvery", "every");
    static const auto after = double_<XeqAfter>("XeqAfter", "after");
    index = stravik::cmds::build_cmd_index({&every, &after});
    router = std::make_unique<corvane::dispatch::Dispatch>(index);
    f.state().setRunner([this](std::string word, std::string args) {
      return router->runop(std::move(word), std::move(args), std::any(&f.state()));
    });
  }
  std::string start(const std::string& line) { return f.await(f.state().buildAndRun(line)).get<std::string>(); }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& t : f.state().tasks()) out.push_back(t.name);
    return out;
  }
};

}  // namespace

TEST(ConsoleTasks, JobFromCommandIsListedRunsOnItsScheduleAndLeavesWhenDone) {
  TaskConsole c;
  std::string id = c.start("every ticker 3 10");
  EXPECT_EQ(id.size(), 8u);
  auto listed = c.f.state().tasks();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, id);
  EXPECT_EQ(listed[0].name, "ticker");

  c.f.advance(15s);
  EXPECT_EQ(g_runs["ticker"], 2);
  EXPECT_EQ(c.names(), std::vector<std::string>{"ticker"}) << "still in its pauses";
  {
    corvane::logger::ScopedCapture cap;
    c.f.state().jobs().report();
    EXPECT_TRUE(cap.contains(":: ticker :: [{'by': 'every'}] "));
  }

  c.f.advance(20s);
  EXPECT_EQ(g_runs["ticker"], 3);
  EXPECT_TRUE(c.f.state().tasks().empty()) << "an ended job removes itself";
  EXPECT_FALSE(c.f.state().task_stop_id(id)) << "an ended job cannot be stopped";
}

TEST(ConsoleTasks, StopById) {
  TaskConsole c;
  std::string a = c.start("every a 1000 1");
  std::string b = c.start("every b 1000 1");
  c.f.advance(3s);
  int ranA = g_runs["a"];
  EXPECT_GE(ranA, 3);

  struct Case { std::string id; bool stops; };
  const Case cases[] = {{"nosuch", false}, {"", false}, {a.substr(0, 4), false}, {a + " ", false}, {a, true}};
  for (const auto& k : cases) EXPECT_EQ(c.f.state().task_stop_id(k.id), k.stops) << "'" << k.id << "'";

  // The stop takes effect in the pause it interrupts; the job then ends.
  c.f.advance(5s);
  EXPECT_EQ(c.names(), std::vector<std::string>{"b"});
  EXPECT_LE(g_runs["a"], ranA + 1);
  EXPECT_GT(g_runs["b"], ranA + 3) << "the other job goes on";
  EXPECT_TRUE(c.f.state().task_stop_id(b));
  c.f.advance(5s);
  EXPECT_TRUE(c.f.state().tasks().empty());
}

TEST(ConsoleTasks, CancelByNameStopsEveryJobOfThatName) {
  TaskConsole c;
  c.start("every dup 1000 1");
  c.start("every keep 1000 1");
  c.start("every dup 1000 1");
  c.f.advance(2s);
  EXPECT_EQ(c.names(), (std::vector<std::string>{"dup", "keep", "dup"})) << "two jobs of one name coexist";

  EXPECT_TRUE(c.f.state().task_cancel("nosuch").empty());
  auto stopped = c.f.state().task_cancel("dup");
  ASSERT_EQ(stopped.size(), 2u);
  for (const auto& j : stopped) EXPECT_EQ(j->name, "dup");
  c.f.advance(3s);
  EXPECT_EQ(c.names(), std::vector<std::string>{"keep"});
}

TEST(ConsoleTasks, SingleAwaitableRunsOnceAndAFailureIsLoggedAndForgotten) {
  TaskConsole c;
  std::string id = c.start("after slow 60");
  {
    corvane::logger::ScopedCapture cap;
    c.start("after bad -1");
    c.f.advance(1s);
    EXPECT_TRUE(cap.contains("[bad] Exception: boom"));
  }
  ASSERT_EQ(c.f.state().tasks().size(), 1u);
  EXPECT_EQ(c.f.state().tasks()[0].id, id);
  c.f.advance(60s);
  EXPECT_EQ(g_runs["slow"], 1);
  EXPECT_TRUE(c.f.state().tasks().empty());
}

TEST(ConsoleTasks, ConsoleStopsWithJobsStillRunning) {
  TaskConsole c;
  c.start("every forever 1000000 1");
  c.start("after slow 86400");
  c.f.advance(2s);
  // The console goes away with two jobs mid-pause; nothing of them may run
  // against the old state (ASan watches this).
  c.f.restart();
  EXPECT_TRUE(c.f.state().tasks().empty());
  c.f.advance(5s);
  EXPECT_EQ(g_runs["slow"], 0);
}
