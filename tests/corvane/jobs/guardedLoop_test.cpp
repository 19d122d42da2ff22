/*
 * Runs guardedLoop in forked child processes, because the tests send real interrupts and one of
 * them expects the process to end. Two pipes lead back to the test: one carries the child's
 * standard output, the other single bytes that its routines write as they reach certain points. A
 * test first reads the bytes that show the routines have started, then sends SIGINT, reads the
 * bytes that follow in order, and last calls finish() for the printed lines and the exit status.
 * The final test needs no child and calls the shutdown hook directly.
 */
#include "corvane/jobs/guardedLoop.h"

#include "corvane/core/clock.h"
#include "corvane/core/log.h"
#include "corvane/jobs/jobrunner.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

using namespace std::chrono_literals;
using namespace corvane;
using namespace corvane::jobs;

namespace {

// A program run in a child process: its standard output and its events
// (bytes written to `events`) come back to the test.
struct Child {
  pid_t pid = -1;
  int out = -1;     // the child's standard output
  int events = -1;  // bytes the child's routines send

  // Reads one event byte, waiting at most `ms`.
  char event(int ms = 10000) {
    pollfd p{events, POLLIN, 0};
    // A closed pipe also wakes poll, and read then returns 0. A child that has died therefore
    // yields '?' at once instead of using up the timeout.
    if (::poll(&p, 1, ms) != 1) return '?';
    char c = '?';
    return ::read(events, &c, 1) == 1 ? c : '?';
  }
  // The whole output and the exit status, waiting at most `ms`.
  std::pair<std::string, int> finish(int ms = 10000) {
    std::string text;
    char buf[512];
    // The deadline covers the whole output, so a child that keeps printing cannot extend the wait
    // with each read.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{out, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) {
        ::kill(pid, SIGKILL);
        break;
      }
      ssize_t n = ::read(out, buf, sizeof buf);
      // End of file comes when the child exits and its copy of the write end closes.
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(out);
    ::close(events);
    // A normal exit gives its own status. Death by a signal gives 128 plus the signal number, so a
    // child killed at the deadline reports 128 + 9 = 137.
    return {text, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
  }
};

// Runs `program(eventFd)` in a child; its return value is the exit status.
Child spawnChild(std::function<int(int)> program) {
  int out[2], ev[2];
  if (::pipe(out) != 0 || ::pipe(ev) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    ::close(ev[0]);
    ::dup2(out[1], STDOUT_FILENO);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, STDERR_FILENO);
    ::alarm(20);  // a broken test never leaves this process behind for long
    int status = program(ev[1]);
    // _exit does not flush stdio buffers, so text still held there would be lost without this
    // call. _exit itself keeps the child from running the exit handlers it inherited from the test
    // process.
    std::fflush(nullptr);
    ::_exit(status);
  }
  ::close(out[1]);
  ::close(ev[1]);
  // The parent has closed its write ends by now. If it kept them open, finish() would never see
  // end of file and would run into its deadline.
  return {pid, out[0], ev[0]};
}

void send(int fd, char c) { [[maybe_unused]] auto n = ::write(fd, &c, 1); }

// Waits (forever, in real time) and reports its cancellation.
awaitable<void> waiter(int fd) {
  send(fd, 'r');
  try {
    co_await clock::sleep(1h);
  } catch (...) {
    send(fd, 'c');
    // Rethrowing lets the task end as cancelled instead of as a normal return.
    throw;
  }
}

TEST(GuardedLoop, AnInterruptCancelsTheWaitingTasksThenReturns) {
  auto child = spawnChild([](int fd) {
    asio::io_context io;
    std::vector<awaitable<void>> main;
    main.push_back(waiter(fd));
    main.push_back(waiter(fd));
    guardedLoop(io, std::move(main));
    // Reading 'e' after both 'c' bytes shows that guardedLoop returned only once the two waiters
    // had seen their cancellation.
    send(fd, 'e');  // returned normally
    return 0;
  });
  ASSERT_EQ(child.event(), 'r');
  ASSERT_EQ(child.event(), 'r');
  ::kill(child.pid, SIGINT);
  EXPECT_EQ(child.event(), 'c');
  EXPECT_EQ(child.event(), 'c');
  EXPECT_EQ(child.event(), 'e');
  auto [out, status] = child.finish();
  EXPECT_EQ(out, "Caught exit request. Canceling tasks...\nNot done...\nDone!\n");
  EXPECT_EQ(status, 0);
}

TEST(GuardedLoop, WithNoTaskLeftOnlyTheFirstAndLastLines) {
  auto child = spawnChild([](int fd) {
    asio::io_context io;
    guardedLoop(io, [](int fd) -> awaitable<void> {
      send(fd, 'r');
      co_return;
    }(fd));
    return 0;
  });
  ASSERT_EQ(child.event(), 'r');
  ::usleep(100000);  // the routine has ended; the loop keeps running
  ::kill(child.pid, SIGINT);
  auto [out, status] = child.finish();
  // "Not done..." is missing here because no task was pending when the interrupt came.
  EXPECT_EQ(out, "Caught exit request. Canceling tasks...\nDone!\n");
  EXPECT_EQ(status, 0);
}

TEST(GuardedLoop, ASecondInterruptEndsTheProcessWithStatusOne) {
  auto child = spawnChild([](int fd) {
    asio::io_context io;
    // As in a program whose main does not catch the exit request (the test
    // framework would catch it here).
    auto uncaught = [&](awaitable<void> main) noexcept { guardedLoop(io, std::move(main)); };
    // A task that ignores its cancellation and never ends.
    uncaught([](int fd) -> awaitable<void> {
      send(fd, 'r');
      for (;;) {
        try {
          co_await clock::sleep(1h);
        } catch (...) {
          send(fd, 'c');
        }
        // Asio keeps a cancelled coroutine in that state, and its next co_await would throw
        // straight away. The reset makes the next sleep wait again. It stands after the handler
        // because co_await is not allowed inside a catch block.
        co_await asio::this_coro::reset_cancellation_state();
      }
    }(fd));
    return 0;  // not reached: the exit request is not caught here
  });
  ASSERT_EQ(child.event(), 'r');
  ::kill(child.pid, SIGINT);
  // Waiting for 'c' shows the first interrupt was handled before the second is sent. Two pending
  // signals of the same number could otherwise merge into one.
  ASSERT_EQ(child.event(), 'c');
  ::kill(child.pid, SIGINT);
  auto [out, status] = child.finish();
  EXPECT_EQ(out, "Caught exit request. Canceling tasks...\nNot done...\nDone!\n");
  EXPECT_EQ(status, 1);
}

TEST(GuardedLoop, ATaskFinishingLateAfterItsCancellationIsWaitedFor) {
  auto child = spawnChild([](int fd) {
    asio::io_context io;
    guardedLoop(io, [](int fd) -> awaitable<void> {
      send(fd, 'r');
      try {
        co_await clock::sleep(1h);
      } catch (...) {
      }
      // Without the reset the cleanup sleep would throw at once and 'f' would not be sent.
      co_await asio::this_coro::reset_cancellation_state();
      co_await clock::sleep(200ms);  // cleaning up
      send(fd, 'f');
    }(fd));
    return 0;
  });
  ASSERT_EQ(child.event(), 'r');
  ::kill(child.pid, SIGINT);
  EXPECT_EQ(child.event(), 'f');
  auto [out, status] = child.finish();
  EXPECT_EQ(out, "Caught exit request. Canceling tasks...\nNot done...\nDone!\n");
  EXPECT_EQ(status, 0);
}

TEST(GuardedLoop, RoutinesStartInOrderAFailureEndsOnlyItsTaskAndStopReturns) {
  auto child = spawnChild([](int fd) {
    asio::io_context io;
    std::vector<awaitable<void>> main;
    for (char c : {'a', 'b', 'c'}) {
      // The descriptor and the letter are parameters, not captures. Parameters are copied into the
      // coroutine frame, while captures would live in a temporary lambda that is gone before the
      // loop starts the routine.
      main.push_back([](int fd, char c) -> awaitable<void> {
        send(fd, c);
        if (c == 'b') throw std::runtime_error("b failed");
        co_return;
      }(fd, c));
    }
    main.push_back([](asio::io_context& io) -> awaitable<void> {
      co_await clock::sleep(50ms);
      // Stopping the context is the second way out of guardedLoop. No interrupt is involved, so
      // "Done!" is the sole line printed.
      io.stop();
    }(io));
    guardedLoop(io, std::move(main));
    send(fd, 'e');
    return 0;
  });
  EXPECT_EQ(child.event(), 'a');
  EXPECT_EQ(child.event(), 'b');
  EXPECT_EQ(child.event(), 'c');
  EXPECT_EQ(child.event(), 'e');
  auto [out, status] = child.finish();
  EXPECT_EQ(out, "Done!\n");
  EXPECT_EQ(status, 0);
}

TEST(GuardedLoop, JobsOfTheLoopAreCancelledToo) {
  auto child = spawnChild([](int fd) {
    asio::io_context io;
    JobRunners jobs(io.get_executor(), "jobs");
    jobs.create({.name = "tick", .coroutine = [fd]() -> awaitable<void> { return waiter(fd); },
                 .schedule = BGSchedule::make({.runtimes = 100, .pause = 1})});
    // The main routine ends immediately, so the job is the one task left to cancel. It was created
    // on the loop's executor and never passed to guardedLoop.
    guardedLoop(io, [](int) -> awaitable<void> { co_return; }(fd));
    send(fd, jobs.size() == 0 ? 'e' : 'x');
    return 0;
  });
  ASSERT_EQ(child.event(), 'r');
  ::kill(child.pid, SIGINT);
  EXPECT_EQ(child.event(), 'c');
  EXPECT_EQ(child.event(), 'e') << "the job ended and left its registry";
  auto [out, status] = child.finish();
  EXPECT_EQ(out, "Caught exit request. Canceling tasks...\nNot done...\nDone!\n");
}

TEST(GuardedLoop, TheShutdownHookDropsOnlyCancellations) {
  logger::ScopedCapture log;
  asio::io_context io;
  // A cancellation is the expected end of a task during shutdown and must leave no log line, while
  // the runtime error below must be logged with its task name.
  shutdown_exception_handler(io, {"Task exception was never retrieved", async::isCancellation(nullptr)
                                      ? nullptr : std::make_exception_ptr(async::CancelledError()), "t"});
  EXPECT_TRUE(log.texts().empty());
  shutdown_exception_handler(io, {"Task exception was never retrieved",
                                  std::make_exception_ptr(std::runtime_error("real failure")), "t"});
  EXPECT_EQ(log.texts(), std::vector<std::string>{"Task exception was never retrieved (task t): real failure"});
}

}  // namespace
