/*
 * Tests scheduled background jobs on a virtual clock, so waits of days take no real time and
 * moments can be compared exactly. A BGSchedule holds the start, delay, pause and number of runs,
 * and also records what happened: start times, stop times and a run count. A JobRunner turns a
 * routine and a schedule into a task on the io_context, which waits for the start, runs, pauses
 * and finally calls its final callbacks. JobRunners keeps such jobs until their tasks end. Nothing
 * moves until a test drives the loop, so each test creates jobs, advances time, then checks the
 * record.
 */
#include "corvane/jobs/jobrunner.h"

#include "corvane/core/log.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using namespace corvane;
using namespace corvane::jobs;
namespace clk = corvane::clock;

namespace {

struct JobFixture : ::testing::Test {
  clk::VirtualTime vt;
  asio::io_context io;
  logger::ScopedCapture log;
  // Members are initialised in declaration order, so the virtual clock is already in place when
  // this reads it.
  clk::TimePoint t0 = vt.now();

  // A routine that counts its calls and takes `work` of virtual time.
  JobCoroutine counting(int& calls, clk::Duration work = 0s) {
    // This lambda is itself a coroutine, so its captures are read from the lambda object while it
    // runs; the JobCoroutine holding it must outlive the run. The counter is held by reference and
    // must outlive the job too. It rises before the sleep, so a run in progress is already
    // counted.
    return [&calls, work]() -> awaitable<void> {
      ++calls;
      if (work > 0s) co_await clk::sleep(work);
    };
  }
  // Runs the loop until the job's task has ended, for at most a virtual year.
  void finish(const std::shared_ptr<JobRunner>& job) {
    // The loop goes on in steps of up to a day, and the bound keeps a job that never ends from
    // hanging the test. Callers read vt.now() afterwards as the moment the job ended, so they rely
    // on the clock stopping at the last event and not at the end of the step.
    for (int day = 0; day < 400 && !job->done(); ++day) vt.run(io, 24h);
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_TRUE(job->done());
  }
  std::exception_ptr outcome(const std::shared_ptr<JobRunner>& job) { return job->task().error(); }
  std::vector<std::string> errors() {
    std::vector<std::string> out;
    for (auto& l : log.sink().lines()) {
      if (l.level == logger::Level::error || l.level == logger::Level::exception) out.push_back(l.text);
    }
    return out;
  }
};

std::string messageOf(const std::exception_ptr& e) {
  try {
    // rethrow_exception needs a non-null pointer, so this helper is for jobs that ended with an
    // error.
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  }
  return {};
}

TEST_F(JobFixture, DefaultScheduleRunsOnceRightAwayThenCallsFinal) {
  int calls = 0, finals = 0;
  auto job = JobRunner::create(io.get_executor(),
                               {.name = "once", .coroutine = counting(calls),
                                .final = {makeFinal([&](JobRunner&) { ++finals; })}});
  // Creating a job only queues its task; the first step happens when the loop runs. That gap is
  // what lets a later test stop a job before it has done anything.
  EXPECT_EQ(calls, 0) << "nothing runs inside create";
  finish(job);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(job->schedule->runcount, 1);
  ASSERT_EQ(job->started().size(), 1u);
  EXPECT_EQ(job->stopped().size(), 1u);
  EXPECT_EQ(job->started()[0], t0);
  EXPECT_EQ(finals, 1);
  EXPECT_EQ(outcome(job), nullptr);
  EXPECT_EQ(job->id.size(), 8u);
  EXPECT_EQ(job->id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_FALSE(job->stop()) << "an ended job cannot be stopped";
}

// The delay is counted in days and added to the start, so a start in 1 h with delay 1 gives 1 + 24
// = 25 h. A start that has already passed gives no wait at all, not a negative one.
TEST_F(JobFixture, StartWaitFollowsDelayInDaysAndIgnoresPastStarts) {
  struct Case {
    const char* what;
    std::optional<clk::Duration> startIn;  // relative to the schedule's creation
    double delay;
    clk::Duration firstRunAfter;
  };
  std::vector<Case> cases{
      {"delay 2 means two days", {}, 2, 48h},
      {"delay 0.5 means twelve hours", {}, 0.5, 12h},
      {"a start an hour ago means no wait", -1h, 0, 0s},
      {"a start in ten minutes", 10min, 0, 10min},
      {"a delay moves a given start", 1h, 1, 25h},
  };
  for (auto& c : cases) {
    int calls = 0;
    // The clock runs on from case to case, so each one measures from its own beginning.
    auto begin = vt.now();
    BGSchedule::Args args{.delay = c.delay};
    // Left unset, the start falls back to the moment the schedule is created.
    if (c.startIn) args.start = begin + *c.startIn;
    auto sched = BGSchedule::make(args);
    auto job = JobRunner::create(io.get_executor(), {.name = "j", .coroutine = counting(calls), .schedule = sched});
    finish(job);
    ASSERT_EQ(sched->started.size(), 1u) << c.what;
    EXPECT_EQ(sched->started[0] - begin, c.firstRunAfter) << c.what;
    EXPECT_EQ(calls, 1) << c.what;
  }
}

TEST_F(JobFixture, RepeatedRunsPauseAfterEveryRunTheLastOneToo) {
  int calls = 0;
  // Unlike the delay, the pause is in seconds. Each round takes 2 s of work and 10 s of pause, so
  // runs start at 0, 12 and 24 s and the job ends at 3 * 12 = 36 s.
  auto sched = BGSchedule::make({.runtimes = 3, .pause = 10});
  auto job = JobRunner::create(io.get_executor(), {.name = "rep", .coroutine = counting(calls, 2s), .schedule = sched});
  finish(job);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(sched->runcount, 3);
  EXPECT_EQ(sched->started, (std::vector<clk::TimePoint>{t0, t0 + 12s, t0 + 24s}));
  EXPECT_EQ(sched->stopped, (std::vector<clk::TimePoint>{t0 + 2s, t0 + 14s, t0 + 26s}));
  EXPECT_EQ(vt.now() - t0, 36s) << "the job ends a pause after its last run";
}

TEST_F(JobFixture, SingleAwaitableRunsAtMostOnce) {
  bool ran = false;
  // Calling this lambda yields an awaitable, which can be awaited just once, whereas the other
  // tests pass a function that makes a fresh one for each run. Asio starts an awaitable lazily, so
  // one that is dropped unawaited never executes its body and `ran` stays false.
  auto single = [&]() -> awaitable<void> {
    ran = true;
    co_return;
  };
  {
    auto job = JobRunner::create(io.get_executor(),
                                 {.name = "zero", .coroutine = single(), .schedule = BGSchedule::make({.runtimes = 0})});
    finish(job);
    EXPECT_FALSE(ran) << "with no run the awaitable is discarded unstarted";
    EXPECT_EQ(outcome(job), nullptr);
  }
  {
    auto job = JobRunner::create(io.get_executor(), {.name = "one", .coroutine = single()});
    finish(job);
    EXPECT_TRUE(ran);
    EXPECT_EQ(job->schedule->runcount, 1);
  }
}

TEST_F(JobFixture, SingleAwaitableAskedToRepeatFailsTheKindCheck) {
  int finals = 0;
  auto single = []() -> awaitable<void> { co_return; };
  // The start lies an hour ahead so that the test can tell when the check happens: the clock still
  // reads t0 when the job has failed.
  auto sched = BGSchedule::make({.start = t0 + 1h, .runtimes = 2});
  auto job = JobRunner::create(io.get_executor(), {.name = "bad", .coroutine = single(), .schedule = sched,
                                                   .final = {makeFinal([&](JobRunner&) { ++finals; })}});
  finish(job);
  EXPECT_EQ(messageOf(outcome(job)),
            "For repeating events, you must provide a coroutine _function_ instead of a single coroutine");
  EXPECT_EQ(vt.now(), t0) << "the check comes before the start wait";
  EXPECT_TRUE(sched->started.empty());
  EXPECT_EQ(sched->runcount, 0);
  // The error is kept in the task and not logged, unlike an exception thrown by a run. The final
  // callback is still called.
  EXPECT_TRUE(log.texts().empty());
  EXPECT_EQ(finals, 1);
}

TEST_F(JobFixture, FailedRunLogsOnceZeroesPauseAndEndsTheJob) {
  int calls = 0;
  auto sched = BGSchedule::make({.runtimes = 3, .pause = 5});
  auto job = JobRunner::create(io.get_executor(), {.name = "boom-job", .coroutine = [&]() -> awaitable<void> {
                                                     ++calls;
                                                     co_await clk::sleep(1s);
                                                     throw std::runtime_error("boom");
                                                   },
                                                   .schedule = sched});
  std::string awaited;
  // This waiter is queued before the job ends and must get the run's own exception out of wait(),
  // in addition to the line in the log.
  asio::co_spawn(io, [&]() -> awaitable<void> {
    try {
      co_await job->wait();
    } catch (const std::runtime_error& e) {
      awaited = e.what();
    }
  }, asio::detached);
  finish(job);
  // finish() returns as soon as the job is done, which may be before the waiter has resumed; this
  // lets it run.
  vt.run(io);
  EXPECT_EQ(errors(), (std::vector<std::string>{"[boom-job] Exception: boom"}));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(sched->runcount, 1);
  EXPECT_EQ(sched->started.size(), 1u);
  EXPECT_EQ(sched->stopped.size(), 1u);
  // The failure overwrites the pause in the schedule itself, so the job ends at 1 s and not at 1 +
  // 5 = 6 s, and the remaining two runs are dropped.
  EXPECT_EQ(sched->pause, 0);
  EXPECT_EQ(vt.now() - t0, 1s) << "no pause after a failed run";
  EXPECT_EQ(awaited, "boom");
}

TEST_F(JobFixture, StopInTheStartWaitEndsCancelledWithoutRuns) {
  int calls = 0;
  auto sched = BGSchedule::make({.delay = 1});
  auto job = JobRunner::create(io.get_executor(), {.name = "early", .coroutine = counting(calls), .schedule = sched});
  // One hour into a wait of 24, so the stop has to interrupt the sleep; the clock must still read
  // 1 h when the job ends.
  vt.runFor(io, 1h);
  EXPECT_TRUE(job->stop());
  finish(job);
  EXPECT_TRUE(job->task().cancelled());
  EXPECT_TRUE(sched->started.empty());
  EXPECT_EQ(sched->runcount, 0);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(vt.now() - t0, 1h);
  EXPECT_FALSE(job->stop());
}

TEST_F(JobFixture, StopBeforeTheFirstStepRunsNothing) {
  int calls = 0;
  auto job = JobRunner::create(io.get_executor(), {.name = "never", .coroutine = counting(calls)});
  EXPECT_TRUE(job->stop());
  finish(job);
  EXPECT_TRUE(job->task().cancelled());
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(job->started().empty());
}

// Run 1 takes 0 to 10 s and its pause lasts until 40 s. The stop at 45 s cuts run 2 short, but
// that run is still recorded and its 30 s pause still follows, up to 75 s. The job is therefore
// unfinished at 65 s and done at 76 s, and the other three runs never start.
TEST_F(JobFixture, StopDuringARunStillWaitsOutThePauseUnlessStoppedAgain) {
  int calls = 0;
  auto sched = BGSchedule::make({.runtimes = 5, .pause = 30});
  auto job = JobRunner::create(io.get_executor(), {.name = "long", .coroutine = counting(calls, 10s), .schedule = sched});
  vt.runFor(io, 45s);  // run 2 began at 40 s
  ASSERT_EQ(calls, 2);
  EXPECT_TRUE(job->stop());
  vt.runFor(io, 20s);
  EXPECT_EQ(sched->runcount, 2);
  EXPECT_EQ(sched->stopped.size(), 2u);
  EXPECT_FALSE(job->done()) << "the stopped run's pause is still running";
  vt.runFor(io, 11s);
  EXPECT_TRUE(job->done()) << "ended 30 s after the stopped run";
  EXPECT_TRUE(job->task().cancelled());
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(job->stop());

  // The same, stopped a second time during that pause: ends at once.
  int calls2 = 0;
  auto sched2 = BGSchedule::make({.runtimes = 5, .pause = 30});
  auto job2 = JobRunner::create(io.get_executor(), {.name = "long2", .coroutine = counting(calls2, 10s), .schedule = sched2});
  auto begin = vt.now();
  vt.runFor(io, 45s);
  EXPECT_TRUE(job2->stop());
  vt.runFor(io, 10s);
  // stop() keeps returning true until the task has really ended. This second call reaches the task
  // in its pause and breaks that off, so the job ends at 55 s and not at 75 s.
  EXPECT_TRUE(job2->stop()) << "still ending";
  // poll runs the handlers the cancellation has made ready, and runFor with 0 s lets the task
  // finish without moving the clock.
  io.poll();
  vt.runFor(io, 0s);
  EXPECT_TRUE(job2->done());
  EXPECT_EQ(vt.now() - begin, 55s);
  EXPECT_EQ(sched2->runcount, 2);
}

// The run ends at 1 s and the pause would last until 61 s. A stop at 30 s ends the job there and
// then, since no run is in progress whose pause would still have to follow.
TEST_F(JobFixture, StopDuringThePauseEndsAtOnceKeepingTheBookkeeping) {
  int calls = 0;
  auto sched = BGSchedule::make({.runtimes = 4, .pause = 60});
  auto job = JobRunner::create(io.get_executor(), {.name = "p", .coroutine = counting(calls, 1s), .schedule = sched});
  vt.runFor(io, 30s);
  EXPECT_TRUE(job->stop());
  io.poll();
  vt.runFor(io, 0s);
  EXPECT_TRUE(job->done());
  EXPECT_EQ(vt.now() - t0, 30s);
  EXPECT_EQ(sched->runcount, 1);
  EXPECT_EQ(sched->stopped, (std::vector<clk::TimePoint>{t0 + 1s}));
  EXPECT_EQ(calls, 1);
}

TEST_F(JobFixture, StopTimeEndsTheRunsWithoutStartingTheRoutine) {
  int calls = 0;
  // The stop time is checked at the start of a run and not during the pause. The round at 30 s is
  // past 25 s, so it is entered in the record and counted, but the routine is not called. Its
  // pause then runs to 40 s, and the job ends normally with six of its ten rounds unused.
  auto sched = BGSchedule::make({.stop = t0 + 25s, .runtimes = 10, .pause = 10});
  auto job = JobRunner::create(io.get_executor(), {.name = "s", .coroutine = counting(calls), .schedule = sched});
  finish(job);
  EXPECT_EQ(calls, 3) << "runs at 0, 10 and 20 s; the one at 30 s meets the stop time";
  EXPECT_EQ(sched->runcount, 4);
  EXPECT_EQ(sched->started.size(), 4u);
  EXPECT_EQ(vt.now() - t0, 40s) << "the stopped run's pause is taken too";
  EXPECT_EQ(outcome(job), nullptr);
}

TEST_F(JobFixture, DoneCallbacksAreKeptOnceAndNeverCalledAfterTheEnd) {
  int a = 0, late = 0;
  int calls = 0;
  // The same callback object is given at creation and added again below, yet must be called once.
  auto cb = makeFinal([&](JobRunner&) { ++a; });
  auto job = JobRunner::create(io.get_executor(), {.name = "cb", .coroutine = counting(calls), .final = {cb}});
  job->add_done_callback(cb);
  finish(job);
  EXPECT_EQ(a, 1);
  // A callback added to an ended job is dropped, not called late, so code that needs the result
  // must register before the end.
  job->add_done_callback(makeFinal([&](JobRunner&) { ++late; }));
  vt.run(io);
  EXPECT_EQ(late, 0);
}

TEST_F(JobFixture, ReportShowsTheFourLinesWithAndWithoutMeta) {
  auto sched = BGSchedule::make({.runtimes = 2, .pause = 1});
  auto job = JobRunner::create(io.get_executor(),
                               {.name = "echo", .coroutine = [&]() -> awaitable<void> { co_await clk::sleep(3s); },
                                .schedule = sched, .meta = "echo hi"});
  finish(job);
  // Clears lines logged while the job ran, so the comparison below sees the report alone.
  log.sink().clear();
  job->report();
  const std::string id = std::to_string(job->identity());
  const std::string c = "2026-01-02 14:30:00+00:00";
  // Each entry is one log call. The second contains line breaks because the schedule prints one
  // field per line. Runs of 3 s with a 1 s pause start at :00 and :04 and stop at :03 and :07.
  std::vector<std::string> want{
      "[" + c + " :: echo :: [echo hi]  :: " + id + "] <coroutine function>",
      "[" + c + " :: echo :: [echo hi] ] Schedule: BGSchedule(start=" + c + ",\n"
      "           stop=None,\n"
      "           delay=0,\n"
      "           runtimes=2,\n"
      "           pause=1,\n"
      "           created=" + c + ",\n"
      "           started=[" + c + ", 2026-01-02 14:30:04+00:00],\n"
      "           stopped=[2026-01-02 14:30:03+00:00, 2026-01-02 14:30:07+00:00],\n"
      "           runcount=2,\n"
      "           tz=UTC)",
      "[" + c + " :: echo :: [echo hi] ] Started: [" + c + ", 2026-01-02 14:30:04+00:00] Stopped: "
      "[2026-01-02 14:30:03+00:00, 2026-01-02 14:30:07+00:00]",
      "[" + c + " :: echo :: [echo hi] ] Durations: [0:00:03, 0:00:03]",
  };
  EXPECT_EQ(log.texts(), want);

  auto plain = JobRunner::create(io.get_executor(), {.name = "plain", .coroutine = [&]() -> awaitable<void> {
                                                       co_await clk::sleep(1500ms);
                                                     }});
  // The first job ended at :08, after its last pause, so this one starts there. At 1 s its 1.5 s
  // run is still going: it has a start time but no stop time yet.
  vt.runFor(io, 1s);
  log.sink().clear();
  plain->report();
  auto lines = log.texts();
  ASSERT_EQ(lines.size(), 4u);
  // Compares the beginning of the line and leaves the description of the routine after the bracket
  // open.
  EXPECT_EQ(lines[0].rfind("[2026-01-02 14:30:08+00:00 :: plain :: " + std::to_string(plain->identity()) + "] ", 0), 0u);
  EXPECT_EQ(lines[2], "[2026-01-02 14:30:08+00:00 :: plain] Started: [2026-01-02 14:30:08+00:00] Stopped: []");
  EXPECT_EQ(lines[3], "[2026-01-02 14:30:08+00:00 :: plain] Durations: []") << "a run in progress has no duration";
  finish(plain);
}

TEST(BGScheduleRecord, ShowsTimesInItsZoneAndRefusesBadArguments) {
  clk::VirtualTime vt;
  BGSchedule s({.tz = "US/Eastern"});
  // The clock starts at 14:30 UTC, which is 09:30 at the zone's January offset of -05:00.
  // Fractions of a second show up, with six digits, when they are not zero.
  EXPECT_EQ(s.timeText(s.created), "2026-01-02 09:30:00-05:00");
  EXPECT_EQ(s.start, s.created);
  EXPECT_EQ(s.repr().rfind("BGSchedule(start=2026-01-02 09:30:00-05:00, stop=None, delay=0, runtimes=1, pause=0,", 0), 0u);
  EXPECT_EQ(s.timeText(s.created + 1500ms), "2026-01-02 09:30:01.500000-05:00");
  // Equality includes the creation time. Two schedules made one after the other match because the
  // virtual clock does not move between them.
  EXPECT_EQ(BGSchedule(), BGSchedule()) << "all ten fields equal";
  BGSchedule other;
  other.runcount = 1;
  EXPECT_FALSE(BGSchedule() == other);
  EXPECT_THROW(BGSchedule({.tz = "Mars/Olympus"}), std::invalid_argument);
  EXPECT_THROW(BGSchedule({.delay = std::numeric_limits<double>::quiet_NaN()}), std::invalid_argument);
  EXPECT_THROW(BGSchedule({.delay = 1e12}), std::invalid_argument);
  EXPECT_THROW(BGSchedule({.pause = std::numeric_limits<double>::infinity()}), std::invalid_argument);
  EXPECT_EQ(durationText(3s), "0:00:03");
  // 90061 s is 86400 + 3600 + 60 + 1, one of each unit. A negative duration borrows a whole day,
  // so -1 s reads as -1 day plus 23:59:59.
  EXPECT_EQ(durationText(90061s + 250ms), "1 day, 1:01:01.250000");
  EXPECT_EQ(durationText(-1s), "-1 day, 23:59:59");
}

// ---- the registry ----

struct RegistryFixture : JobFixture {
  int ended = 0;
  // The hook is called once for each job that ends, not once for the registry, so `ended` counts
  // finished jobs.
  JobRunners reg{io.get_executor(), "console", [this] { ++ended; }};
  JobCoroutine forever() {
    return []() -> awaitable<void> { co_await clk::sleep(24h * 365); };
  }
};

TEST_F(RegistryFixture, ListsJobsByScheduleCreationAndForgetsEndedOnes) {
  // Made a second before job a but used for the job registered last. That job must be listed
  // first, which shows that the order follows the schedule's creation and not the registration.
  auto early = BGSchedule::make();
  vt.advance(1s);
  auto a = reg.create({.name = "a", .coroutine = forever()});
  vt.advance(1s);
  auto b = reg.create({.name = "b", .coroutine = forever()});
  auto c = reg.create({.name = "c", .coroutine = forever(), .schedule = early});
  std::vector<std::string> names;
  for (auto& j : reg.jobs()) names.push_back(j->name);
  EXPECT_EQ(names, (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(reg.size(), 3u);

  log.sink().clear();
  reg.report();
  auto lines = log.texts();
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_NE(lines[0].find(":: c :: "), std::string::npos);
  EXPECT_NE(lines[8].find(":: b :: "), std::string::npos);

  int calls = 0;
  auto quick = reg.create({.name = "quick", .coroutine = counting(calls)});
  vt.runFor(io, 1s);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(ended, 1) << "final is called once for the job that ended";
  EXPECT_EQ(reg.size(), 3u);
  EXPECT_FALSE(reg.stop(quick)) << "an ended job";
  EXPECT_EQ(reg.size(), 3u);
}

// The stop at 0.5 s ends the first run, and its 30 s pause keeps the task alive until 30.5 s.
// During that time the job stays registered and its id still matches. After a further minute it
// has left the registry and the same id finds nothing.
TEST_F(RegistryFixture, StopIdMatchesTextIdsAndIntegerIdentitiesOnly) {
  auto sched = BGSchedule::make({.runtimes = 2, .pause = 30});
  int calls = 0;
  auto job = reg.create({.name = "ider", .coroutine = counting(calls, 1s), .id = "1234abcd", .schedule = sched});
  auto other = reg.create({.name = "other", .coroutine = forever()});
  vt.runFor(io, 500ms);
  EXPECT_FALSE(reg.stopId("00000000"));
  EXPECT_FALSE(reg.stopId(std::to_string(other->identity()))) << "digits as text are not an identity";
  EXPECT_TRUE(reg.stopId("1234abcd"));
  vt.runFor(io, 1s);
  EXPECT_TRUE(reg.stopId("1234abcd")) << "true again while the task is ending";
  vt.run(io, 1min);
  EXPECT_FALSE(reg.stopId("1234abcd")) << "ended and cleaned up";
  EXPECT_EQ(reg.size(), 1u);
  // Passed as an integer this identity matches, while the same digits as text did not above.
  EXPECT_TRUE(reg.stopId(other->identity()));
  vt.run(io);
  EXPECT_EQ(reg.size(), 0u);
  EXPECT_EQ(ended, 2);
}

TEST_F(RegistryFixture, CancelStopsEveryJobOfTheNameAndTheyLeaveWhenEnded) {
  // The pause is what separates the twins. Both are stopped at 1 s; b has no pause and leaves at
  // once, while a stays registered until 1 + 10 = 11 s.
  auto s1 = BGSchedule::make({.runtimes = 3, .pause = 10});
  int calls = 0;
  auto a = reg.create({.name = "twin", .coroutine = counting(calls, 5s), .schedule = s1});
  auto b = reg.create({.name = "twin", .coroutine = forever()});
  auto c = reg.create({.name = "single", .coroutine = forever()});
  vt.runFor(io, 1s);
  EXPECT_TRUE(reg.cancel("nobody").empty());
  auto stopped = reg.cancel("twin");
  EXPECT_EQ(stopped.size(), 2u);
  EXPECT_EQ(reg.size(), 3u) << "still registered until their tasks end";
  vt.runFor(io, 1s);
  EXPECT_EQ(reg.size(), 2u) << "b ended at once; a waits out its pause";
  vt.runFor(io, 10s);
  EXPECT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg.jobs()[0], c);
  EXPECT_TRUE(a->task().cancelled());
  EXPECT_TRUE(b->task().cancelled());
  // Ends the remaining job inside the test, so it is not left waiting when the fixture is torn
  // down.
  reg.stop(c);
  vt.run(io);
}

TEST_F(RegistryFixture, FailingFinalHookKeepsTheJobAndIsReported) {
  // The job leaves the registry only if the hook returns. When it throws, the error is logged and
  // the job stays listed although its task has ended.
  JobRunners bad{io.get_executor(), "bad", [] { throw std::runtime_error("hook failed"); }};
  int calls = 0;
  auto job = bad.create({.name = "j", .coroutine = counting(calls)});
  finish(job);
  EXPECT_EQ(bad.size(), 1u);
  EXPECT_TRUE(log.contains("hook failed"));
}

TEST_F(RegistryFixture, JobsOutliveARegistryThatIsGone) {
  int calls = 0;
  // Declared outside the block so that the job can be followed after its registry is destroyed.
  // The end of the task must then cope without the registry and log no error.
  std::shared_ptr<JobRunner> job;
  {
    JobRunners local{io.get_executor(), "local"};
    job = local.create({.name = "j", .coroutine = counting(calls, 5s)});
  }
  finish(job);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(errors().empty());
}

}  // namespace
