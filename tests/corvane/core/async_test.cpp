/*
 * Exercises gathering, timeouts, tasks, a lock, an event and offloaded calls by spawning
 * coroutines on an asio loop and checking what they recorded once it has run. Spawning only queues
 * a coroutine: nothing happens until the loop is run, so a test can cancel or add tasks at a
 * chosen moment. Cases built on Loop use a virtual clock, where hours of sleep cost no real time
 * and elapsed() can be compared exactly. The others use a plain io_context with real time and real
 * threads. Coroutines write to locals of the test by reference, so those locals must outlive the
 * run.
 */
#include "corvane/core/async.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
namespace clk = corvane::clock;
namespace as = corvane::async;
using corvane::awaitable;

namespace {

// Sleeps `d` of clock time, then returns `v` or throws `err` when given.
awaitable<std::string> after(clk::Duration d, std::string v, std::string err = {}) {
  // All parameters are taken by value because the body starts only when it is awaited, when
  // temporaries passed by the caller may be gone.
  co_await clk::sleep(d);
  if (!err.empty()) throw std::runtime_error(err);
  co_return v;
}

// The pointer must hold an exception, since rethrowing a null exception_ptr is undefined. An
// exception not derived from std::exception passes through to the test.
std::string textOf(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  }
}

// Declaration order matters: vt is built first because start reads it, and it is destroyed last,
// after the loop that may still hold sleeping coroutines.
struct Loop {
  clk::VirtualTime vt;
  asio::io_context io;
  clk::TimePoint start = vt.now();
  clk::Duration elapsed() const { return vt.now() - start; }
  bool run() { return vt.run(io); }
};

}  // namespace

TEST(Gather, ResultsComeInOrderWhileTheAwaitablesRunConcurrently) {
  Loop l;
  std::vector<std::string> got;
  as::spawn(l.io.get_executor(), "caller", [&]() -> awaitable<void> {
    std::vector<awaitable<std::string>> aws;
    // They finish in the order b, c, a, yet the results must follow the order of the arguments.
    // Three seconds in total, not six, shows that they overlapped.
    aws.push_back(after(3s, "a"));
    aws.push_back(after(1s, "b"));
    aws.push_back(after(2s, "c"));
    got = co_await as::gather(std::move(aws));
  });
  EXPECT_TRUE(l.run());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(l.elapsed(), 3s);
}

TEST(Gather, FirstErrorReachesTheCallerAtOnceWhileTheOthersRunOn) {
  Loop l;
  std::string caught;
  clk::Duration caughtAt{};
  bool slowFinished = false;
  // A coroutine lambda keeps its captures in the closure, not in the coroutine frame. The closure
  // is therefore a named local that lives until the loop has finished.
  auto slower = [&]() -> awaitable<std::string> {
    co_await clk::sleep(20s);
    slowFinished = true;
    co_return "slower";
  };
  as::spawn(l.io.get_executor(), "caller", [&]() -> awaitable<void> {
    std::vector<awaitable<std::string>> aws;
    aws.push_back(after(10s, "slow"));
    // The error listed first comes second in time. Which one is thrown depends on time, so the
    // caller sees "first boom" at 1s and this one reaches nobody.
    aws.push_back(after(2s, "", "late boom"));
    aws.push_back(after(1s, "", "first boom"));
    aws.push_back(slower());
    try {
      co_await as::gather(std::move(aws));
    } catch (const std::runtime_error& e) {
      caught = e.what();
      caughtAt = l.elapsed();
    }
  });
  EXPECT_TRUE(l.run());
  EXPECT_EQ(caught, "first boom");
  EXPECT_EQ(caughtAt, 1s);
  EXPECT_TRUE(slowFinished) << "the other awaitables must not be cancelled";
  // The caller was resumed at 1s, but the loop stays busy until the slowest awaitable ends at 20s.
  EXPECT_EQ(l.elapsed(), 20s);
}

TEST(Gather, OutcomesFormReturnsEachValueOrError) {
  Loop l;
  std::vector<as::Outcome<std::string>> got;
  as::spawn(l.io.get_executor(), "caller", [&]() -> awaitable<void> {
    std::vector<awaitable<std::string>> aws;
    aws.push_back(after(2s, "a"));
    aws.push_back(after(1s, "", "boom"));
    aws.push_back(after(3s, "c"));
    got = co_await as::gatherOutcomes(std::move(aws));
  });
  EXPECT_TRUE(l.run());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[0].ok());
  EXPECT_EQ(got[0].value(), "a");
  EXPECT_FALSE(got[1].ok());
  EXPECT_EQ(textOf(got[1].error()), "boom");
  // Asking a failed outcome for its value throws the stored error.
  EXPECT_THROW(got[1].value(), std::runtime_error);
  EXPECT_EQ(got[2].value(), "c");
  EXPECT_EQ(l.elapsed(), 3s) << "waits for every awaitable";
}

TEST(Gather, VoidAndEmptyForms) {
  Loop l;
  int ran = 0;
  // The start value cannot come from an empty gather, so a final 0 proves that the coroutine
  // reached its last line.
  std::size_t outcomes = 99;
  auto tick = [&]() -> awaitable<void> {
    co_await clk::sleep(1s);
    ++ran;
  };
  as::spawn(l.io.get_executor(), "caller", [&]() -> awaitable<void> {
    // With nothing to wait for, gather has to return at once. Waiting for a last completion would
    // hang here.
    co_await as::gather(std::vector<awaitable<void>>{});
    std::vector<awaitable<void>> aws;
    for (int i = 0; i < 3; ++i) aws.push_back(tick());
    co_await as::gather(std::move(aws));
    auto none = co_await as::gatherOutcomes(std::vector<awaitable<void>>{});
    outcomes = none.size();
  });
  EXPECT_TRUE(l.run());
  EXPECT_EQ(ran, 3);
  EXPECT_EQ(outcomes, 0u);
}

TEST(Gather, CancellingTheCallerCancelsTheAwaitables) {
  Loop l;
  int aborted = 0;
  auto sleeper = [&]() -> awaitable<std::string> {
    try {
      co_await clk::sleep(1h);
    } catch (const boost::system::system_error&) {
      ++aborted;
      // The abort is counted and passed on. Swallowing it would turn the cancelled sleep into an
      // ordinary result.
      throw;
    }
    co_return "x";
  };
  auto caller = as::spawn(l.io.get_executor(), "caller", [&]() -> awaitable<void> {
    std::vector<awaitable<std::string>> aws;
    aws.push_back(sleeper());
    aws.push_back(sleeper());
    co_await as::gatherOutcomes(std::move(aws));
  });
  // Both sleepers must be inside their sleep before the cancel. A task cancelled before its first
  // turn never runs its body, and aborted would stay 0.
  l.vt.runFor(l.io, 5s);
  EXPECT_EQ(l.vt.sleepers(), 2u);
  caller.cancel();
  EXPECT_TRUE(l.run());
  // gatherOutcomes collects errors from its awaitables, but a cancel of the caller itself is not
  // collected: the caller ends as cancelled.
  EXPECT_TRUE(caller.cancelled());
  EXPECT_EQ(aborted, 2);
  EXPECT_EQ(l.vt.sleepers(), 0u);
  // Time stands still after the cancel; a sleep left behind would have pushed the clock to one
  // hour.
  EXPECT_EQ(l.elapsed(), 5s);
}

TEST(Timeout, LimitsRunOnVirtualTime) {
  struct Case {
    const char* name;
    clk::Duration work, limit;
    std::string err;  // the work's own error
    std::string want;  // value, "timeout" or the error text
  };
  // Whichever comes first decides. An error due at 300s is never seen under a limit of 180s, while
  // one at 30s reaches the caller unchanged.
  const std::vector<Case> cases = {
      {"work longer than the limit", 200s, 180s, "", "timeout"},
      {"work within the limit", 100s, 180s, "", "value"},
      {"error within the limit", 30s, 180s, "refused", "refused"},
      {"error after the limit", 300s, 180s, "refused", "timeout"},
  };
  for (const auto& c : cases) {
    Loop l;
    std::string got;
    clk::Duration at{};
    as::spawn(l.io.get_executor(), "caller", [&]() -> awaitable<void> {
      try {
        got = co_await as::withTimeout(after(c.work, "value", c.err), c.limit);
      } catch (const as::TimeoutError&) {
        got = "timeout";
      } catch (const std::runtime_error& e) {
        got = e.what();
      }
      // Taken when the caller resumes. The clock is read again after the run, because work or a
      // timer left sleeping would move it further: 200s of work under a 180s limit must give 180s
      // in both readings.
      at = l.elapsed();
    });
    EXPECT_TRUE(l.run()) << c.name;
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(at, std::min(c.work, c.limit)) << c.name;
    EXPECT_EQ(l.vt.sleepers(), 0u) << c.name << ": the losing sleep must be gone";
    EXPECT_EQ(l.elapsed(), std::min(c.work, c.limit)) << c.name << ": the expired work must be cancelled";
  }
}

TEST(Timeout, VoidWorkAndCancellationOfTheCaller) {
  Loop l;
  bool timedOut = false;
  as::spawn(l.io.get_executor(), "void", [&]() -> awaitable<void> {
    try {
      co_await as::withTimeout(clk::sleep(1h), 180s);
    } catch (const as::TimeoutError&) {
      timedOut = true;
    }
  });
  auto outer = as::spawn(l.io.get_executor(), "outer", [&]() -> awaitable<void> {
    // The work and its limit are both still sleeping when the cancel arrives at 10s, and both have
    // to go. If either stayed, the clock would end at one or two hours and not at 180s.
    co_await as::withTimeout(clk::sleep(1h), 2h);
  });
  l.vt.runFor(l.io, 10s);
  outer.cancel();
  EXPECT_TRUE(l.run());
  EXPECT_TRUE(timedOut);
  // A cancel from outside is not reported as a timeout: the task counts as cancelled.
  EXPECT_TRUE(outer.cancelled());
  EXPECT_EQ(l.vt.sleepers(), 0u);
  EXPECT_EQ(l.elapsed(), 180s);
}

TEST(Task, CancelMidSleepEndsTheTaskAndItsWaiters) {
  Loop l;
  auto ex = l.io.get_executor();
  bool cleanedUp = false, reachedEnd = false;
  auto job = as::spawn(ex, "fetch", [&]() -> awaitable<int> {
    // The flag is set by a destructor, so it shows that the cancelled body was unwound properly
    // and not just abandoned in mid-sleep.
    struct Cleanup {
      bool& flag;
      ~Cleanup() { flag = true; }
    } cleanup{cleanedUp};
    co_await clk::sleep(1h);
    reachedEnd = true;
    co_return 1;
  });
  std::vector<std::string> callbacks;
  // The callback receives the finished task. A single entry in the list shows that it ran once and
  // already saw the cancelled state.
  job.addDoneCallback([&](as::Task<int> t) { callbacks.push_back(t.name() + (t.cancelled() ? " cancelled" : "")); });
  bool waiterSawCancel = false;
  as::spawn(ex, "waiter", [&]() -> awaitable<void> {
    try {
      // Waiters get CancelledError, a different type from the system_error that the cancelled
      // sleep throws inside the body.
      co_await job.wait();
    } catch (const as::CancelledError&) {
      waiterSawCancel = true;
    }
  });
  as::spawn(ex, "canceller", [&]() -> awaitable<void> {
    co_await clk::sleep(10s);
    // The job is still asleep at 10s, so the request is accepted; the same call on the finished
    // job below returns false.
    EXPECT_TRUE(job.cancel());
  });
  EXPECT_TRUE(l.run());
  EXPECT_TRUE(job.done());
  EXPECT_TRUE(job.cancelled());
  EXPECT_TRUE(cleanedUp);
  EXPECT_FALSE(reachedEnd);
  EXPECT_TRUE(waiterSawCancel);
  EXPECT_EQ(callbacks, (std::vector<std::string>{"fetch cancelled"}));
  EXPECT_EQ(l.elapsed(), 10s);
  EXPECT_EQ(l.vt.sleepers(), 0u);
  EXPECT_FALSE(job.cancel()) << "a done task cannot be cancelled again";
  // A cancelled task has no value, so reading its result throws.
  EXPECT_THROW(job.result(), as::CancelledError);
}

TEST(Task, CancelBeforeStartNeverRunsTheBody) {
  Loop l;
  bool ran = false;
  auto t = as::spawn(l.io.get_executor(), "early", [&]() -> awaitable<void> {
    ran = true;
    co_return;
  });
  // The loop has not run yet, so the body has not been entered and must not be entered later.
  t.cancel();
  EXPECT_TRUE(l.run());
  EXPECT_FALSE(ran);
  EXPECT_TRUE(t.cancelled());
}

TEST(Task, OutcomesOfValueErrorAndSwallowedCancellation) {
  Loop l;
  auto ex = l.io.get_executor();
  auto ok = as::spawn(ex, "ok", after(5s, "five"));
  auto bad = as::spawn(ex, "bad", after(1s, "", "broken"));
  // This body catches the abort and returns normally. Cancelling is a request, and the body's own
  // ending decides the task's final state.
  auto stubborn = as::spawn(ex, "stubborn", []() -> awaitable<std::string> {
    try {
      co_await clk::sleep(1h);
    } catch (const boost::system::system_error&) {
      co_return "kept going";
    }
    co_return "slept";
  });
  std::vector<std::string> seen;
  as::spawn(ex, "reader", [&]() -> awaitable<void> {
    // This wait lasts until 5s. By then "bad" has been finished for four seconds, so its error
    // must be kept until someone asks for it.
    seen.push_back(co_await ok.wait());
    try {
      co_await bad.wait();
    } catch (const std::runtime_error& e) {
      seen.push_back(e.what());
    }
    stubborn.cancel();
    seen.push_back(co_await stubborn.wait());
    // waiting on a task that is already done returns at once
    seen.push_back(co_await ok.wait());
  });
  EXPECT_TRUE(l.run());
  EXPECT_EQ(seen, (std::vector<std::string>{"five", "broken", "kept going", "five"}));
  EXPECT_FALSE(stubborn.cancelled()) << "a body that swallows the cancel ends as a success";
  EXPECT_EQ(textOf(bad.error()), "broken");
  EXPECT_EQ(ok.name(), "ok");
  EXPECT_EQ(l.elapsed(), 5s);

  // a callback added after the end still runs, posted to the loop
  int late = 0;
  ok.addDoneCallback([&](as::Task<std::string> t) { late += t.done(); });
  // The callback must not run inside addDoneCallback(); it waits for the next turn of the loop, as
  // the following run shows.
  EXPECT_EQ(late, 0);
  l.run();
  EXPECT_EQ(late, 1);
}

TEST(Task, CancellingAWaiterEndsOnlyTheWait) {
  Loop l;
  auto ex = l.io.get_executor();
  auto job = as::spawn(ex, "job", after(1h, "done"));
  // The waiter only borrows the job through wait(), so cancelling it must not reach the job.
  auto waiter = as::spawn(ex, "waiter", [&]() -> awaitable<std::string> { co_return co_await job.wait(); });
  l.vt.runFor(l.io, 1s);
  waiter.cancel();
  // The job sleeps out its full hour after the waiter is gone and still delivers its value.
  EXPECT_TRUE(l.run());
  EXPECT_TRUE(waiter.cancelled());
  EXPECT_FALSE(job.cancelled());
  EXPECT_EQ(job.result(), "done");
}

TEST(Lock, WaitersGetTheLockInArrivalOrderAndNeverTogether) {
  Loop l;
  auto ex = l.io.get_executor();
  as::Lock lock;
  std::vector<std::string> order;
  int inside = 0, maxInside = 0;
  auto worker = [&](std::string name, clk::Duration arrive) -> awaitable<void> {
    co_await clk::sleep(arrive);
    // The guard is held across the sleep and releases the lock when the coroutine ends. The
    // ten-second sleep gives the others every chance to enter, so maxInside would exceed 1 if the
    // lock let two in.
    auto g = co_await lock.scoped();
    ++inside;
    maxInside = std::max(maxInside, inside);
    order.push_back(name);
    co_await clk::sleep(10s);
    --inside;
  };
  as::spawn(ex, "holder", worker("first", 0s));
  // The spawn order c, a, b differs from the arrival times 3s, 1s, 2s. The queue has to follow
  // arrival, which gives a, b, c.
  as::spawn(ex, "c", worker("c", 3s));
  as::spawn(ex, "a", worker("a", 1s));
  as::spawn(ex, "b", worker("b", 2s));
  // A late-comer waking in the same instant, right after "first" releases and
  // before "a" resumes, must not overtake "a" (nor anyone queued).
  l.vt.runFor(l.io, 500ms);
  // 500ms have passed and 9500ms more make exactly 10s, the instant at which "first" lets go.
  as::spawn(ex, "late", worker("late", 9500ms));
  EXPECT_TRUE(l.run());
  EXPECT_EQ(order, (std::vector<std::string>{"first", "a", "b", "c", "late"}));
  EXPECT_EQ(maxInside, 1);
  EXPECT_FALSE(lock.locked());
  // Five workers hold the lock for 10s each, one after another and without gaps.
  EXPECT_EQ(l.elapsed(), 50s);
}

TEST(Lock, CancelledWaiterLeavesTheQueueWithoutTheLock) {
  Loop l;
  auto ex = l.io.get_executor();
  as::Lock lock;
  std::vector<std::string> got;
  auto holder = as::spawn(ex, "holder", [&]() -> awaitable<void> {
    co_await lock.acquire();
    co_await clk::sleep(10s);
    lock.release();
  });
  auto quitter = as::spawn(ex, "quitter", [&]() -> awaitable<void> {
    // Arriving at 1s puts the quitter ahead of "patient", which arrives at 2s. Its cancel
    // therefore removes the head of the queue, the waiter that would have been next.
    co_await clk::sleep(1s);
    co_await lock.acquire();
    got.push_back("quitter");
    lock.release();
  });
  as::spawn(ex, "patient", [&]() -> awaitable<void> {
    co_await clk::sleep(2s);
    auto g = co_await lock.scoped();
    got.push_back("patient");
  });
  l.vt.runFor(l.io, 5s);
  EXPECT_EQ(lock.waiters(), 2u);
  quitter.cancel();
  // The release at 10s has to pass over the cancelled waiter. Handing the lock to it would leave
  // "patient" waiting for good.
  EXPECT_TRUE(l.run());
  EXPECT_TRUE(quitter.cancelled());
  EXPECT_EQ(got, (std::vector<std::string>{"patient"}));
  EXPECT_FALSE(lock.locked());
  EXPECT_EQ(lock.waiters(), 0u);
  // Nobody holds the lock any more, so an unmatched release is an error and not silently ignored.
  EXPECT_THROW(lock.release(), std::logic_error);
}

TEST(Event, SetWakesEveryWaiterAndClearRearms) {
  Loop l;
  auto ex = l.io.get_executor();
  as::Event ev;
  std::vector<std::string> woke;
  for (std::string n : {"a", "b"}) {
    // The name is copied into the closure because the loop variable is gone before the body first
    // runs.
    as::spawn(ex, n, [&, n]() -> awaitable<void> {
      co_await ev.wait();
      woke.push_back(n);
    });
  }
  auto quitter = as::spawn(ex, "quitter", [&]() -> awaitable<void> { co_await ev.wait(); });
  l.vt.runFor(l.io, 1s);
  EXPECT_EQ(ev.waiters(), 3u);
  quitter.cancel();
  l.vt.runFor(l.io, 1s);
  // A cancelled wait leaves the list right away, so set() has only live waiters to wake.
  EXPECT_EQ(ev.waiters(), 2u);
  // No loop turn happens between set() and clear(). A waiter that checked the flag again on waking
  // would find it cleared and go back to sleep.
  ev.set();
  ev.clear();  // waiters woken by set() still return
  EXPECT_TRUE(l.run());
  EXPECT_EQ(woke, (std::vector<std::string>{"a", "b"}));

  bool passed = false;
  ev.set();
  as::spawn(ex, "c", [&]() -> awaitable<void> {
    co_await ev.wait();
    passed = true;
  });
  EXPECT_TRUE(l.run());
  EXPECT_TRUE(passed) << "a set event lets waits through at once";
  EXPECT_TRUE(ev.isSet());
}

TEST(Offload, ResultAndErrorComeBackOnTheLoopThread) {
  // A plain io_context on real time: the thread that calls run() below is the loop thread, which
  // the recorded ids are compared with.
  asio::io_context io;
  auto loopThread = std::this_thread::get_id();
  std::thread::id worker, resumedOn;
  int value = 0;
  std::string err;
  as::spawn(io.get_executor(), "caller", [&]() -> awaitable<void> {
    // The callable runs on another thread while the coroutine is suspended. The write to worker is
    // finished before the coroutine resumes, so the test can read it without a lock.
    value = co_await as::offload([&] {
      worker = std::this_thread::get_id();
      return 42;
    });
    resumedOn = std::this_thread::get_id();
    try {
      // An exception thrown on the worker is carried over and thrown again at the co_await, with
      // its type kept.
      co_await as::offload([]() -> int { throw std::domain_error("disk on fire"); });
    } catch (const std::domain_error& e) {
      err = e.what();
    }
    co_await as::offload([] {});
  });
  io.run();
  EXPECT_EQ(value, 42);
  EXPECT_NE(worker, loopThread);
  EXPECT_EQ(resumedOn, loopThread);
  EXPECT_EQ(err, "disk on fire");
}

TEST(Offload, TimeoutAbandonsTheBlockingCall) {
  Loop l;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> finishedP;
  auto finished = finishedP.get_future();
  bool timedOut = false;
  as::spawn(l.io.get_executor(), "caller", [&]() -> awaitable<void> {
    // The call outlives the wait for it, so it owns a copy of the shared future. finishedP is only
    // referenced and has to live until the call has ended.
    auto blocking = [released, &finishedP] {
      released.wait();
      finishedP.set_value();
      return 1;
    };
    try {
      co_await as::withTimeout(as::offload(std::move(blocking)), 180s);
    } catch (const as::TimeoutError&) {
      timedOut = true;
    }
  });
  // The clock passes 180s while the worker is still blocked. The timeout ends only the wait, since
  // a blocked thread cannot be interrupted from outside.
  l.vt.runFor(l.io, 200s);
  EXPECT_TRUE(timedOut);
  EXPECT_EQ(l.elapsed(), 200s);
  // Without this the abandoned call would block for ever.
  release.set_value();
  EXPECT_TRUE(l.run());
  // A zero wait succeeds only if the call has already finished, so run() must have stayed until
  // the abandoned call was over.
  EXPECT_EQ(finished.wait_for(0s), std::future_status::ready);
}

namespace {

// Tells when it is destroyed: the result of an offloaded call goes when the
// call's state goes, which is after the call has handed its result on.
struct Gone {
  // There must be exactly one of these per promise: a second set_value() throws, and an exception
  // leaving a destructor ends the program. The test therefore builds it with make_shared and
  // passes only the pointer around.
  explicit Gone(std::promise<void>& p) : p(p) {}
  ~Gone() { p.set_value(); }
  std::promise<void>& p;
};

}  // namespace

TEST(Offload, ALoopDestroyedWhileTheCallRunsIsNeverTouchedByIt) {
  // On the heap, so that any post into it after it is gone is a
  // use-after-free the sanitizer reports.
  auto io = std::make_unique<asio::io_context>();
  std::promise<void> startedP, releaseP, goneP;
  auto started = startedP.get_future();
  auto release = releaseP.get_future().share();
  auto gone = goneP.get_future();
  // Written on the worker thread and read on the test thread, hence atomic.
  std::atomic<bool> stopSeen{false};
  bool resumed = false;
  as::spawn(io->get_executor(), "caller", [&]() -> awaitable<void> {
    auto blocking = [&startedP, &goneP, &stopSeen, release] {
      startedP.set_value();
      release.wait();
      // Asked only after the release, which comes after the loop is destroyed. Asked any earlier,
      // it could miss the stop request.
      stopSeen = corvane::stopping::current().stop_requested();
      return std::make_shared<Gone>(goneP);
    };
    co_await as::offload(std::move(blocking));
    resumed = true;
  });
  while (started.wait_for(0s) != std::future_status::ready) io->run_one_for(10ms);
  // The worker has signalled that it started and is now blocked, so exactly one call is counted
  // for this loop.
  EXPECT_EQ(as::offloadsRunning(*io), 1u);
  io.reset();  // returns at once: the call still blocks on its worker
  releaseP.set_value();
  // The limit turns a hang into a failed test. Once this is ready the call has stored stopSeen and
  // let go of its result, so the checks below read final values.
  ASSERT_EQ(gone.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(stopSeen) << "a call whose loop is gone is asked to stop";
  EXPECT_FALSE(resumed);
}

TEST(Offload, ALoopStoppedWhileTheCallRunsGetsTheResultWhenItRunsAgain) {
  asio::io_context io;
  std::promise<void> startedP, releaseP;
  auto started = startedP.get_future();
  auto release = releaseP.get_future().share();
  int value = 0;
  as::spawn(io.get_executor(), "caller", [&]() -> awaitable<void> {
    auto blocking = [&startedP, release] {
      startedP.set_value();
      release.wait();
      return 7;
    };
    value = co_await as::offload(std::move(blocking));
  });
  while (started.wait_for(0s) != std::future_status::ready) io.run_one_for(10ms);
  // The loop is stopped before the call is released, so the result arrives while nobody is running
  // it.
  io.stop();
  releaseP.set_value();
  while (as::offloadsRunning(io) > 0) std::this_thread::sleep_for(1ms);
  // The call has ended, but its result is only queued: the coroutine resumes when the loop turns
  // again.
  EXPECT_EQ(value, 0);
  // A stopped io_context returns from run() at once until restart() is called.
  io.restart();
  io.run();
  EXPECT_EQ(value, 7);
}

namespace {

// A connection attempt to a port nobody listens on: refused at once.
awaitable<void> refusedConnect() {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket s(ex);
  co_await s.async_connect({asio::ip::make_address("127.0.0.1"), 9}, corvane::use_awaitable);
}

// Work that ends within a turn or two of the loop, in several ways.
awaitable<void> endingSoon(int kind) {
  auto ex = co_await asio::this_coro::executor;
  try {
    // The four kinds end through a failing socket operation, a timer that is due at once, a bare
    // post and a worker thread, so a cancel meets completions from different sources.
    switch (kind % 4) {
      case 0: co_await as::withTimeout(refusedConnect(), 1s); break;
      case 1: co_await as::withTimeout(clk::sleep(0s), 1s); break;
      case 2: co_await asio::post(ex, corvane::use_awaitable); break;
      default: co_await as::offload([] { return 1; }); break;
    }
  } catch (const boost::system::system_error& e) {
    // A refused connection counts as a normal end, but an abort is passed on so that the task is
    // recorded as cancelled.
    if (e.code() == asio::error::operation_aborted) throw;
  }
}

}  // namespace

TEST(Task, TasksCancelledAsTheyFinishLeaveNothingBehind) {
  // On real time: the tasks end on their own while the cancellations are
  // on their way. Cancelled from outside the running loop (a program
  // stopping its jobs before the last turns at shut-down), at every point
  // of their last steps, with the handles dropped at once.
  for (int round = 0; round < 300; ++round) {
    asio::io_context io;
    std::vector<as::Task<void>> tasks;
    // The lambda is no coroutine itself: it copies i and passes it as a parameter, so the
    // coroutine depends on no closure.
    for (int i = 0; i < 8; ++i) tasks.push_back(as::spawn(io.get_executor(), "job", [i]() { return endingSoon(i); }));
    // Running between 0 and 39 handlers first moves the cancel through the tasks' life: in round 0
    // none has started, in later rounds some have finished.
    for (int step = 0; step < round % 40; ++step) io.poll_one();
    // Every third round gives workers and sockets time to complete, so their results are already
    // waiting when the cancel arrives.
    if (round % 3 == 0) std::this_thread::sleep_for(200us);
    int asked = 0;
    for (auto& t : tasks) asked += t.cancel();
    std::vector<as::Task<void>> kept;
    if (round % 2) kept = tasks;  // half the rounds keep a handle, half drop all
    // In even rounds this drops the last handles while tasks may still be ending, so a running
    // task has to keep its own state alive.
    tasks.clear();
    io.poll();
    // run() returns only when no work is left, so a task that lost its completion would hang the
    // test here.
    io.run();
    for (auto& t : kept) EXPECT_TRUE(t.done());
    EXPECT_LE(asked, 8);
  }
}
