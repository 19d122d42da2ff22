/*
 * Runs the loop in stretches: SIGINT stops it, a flag tells that stop apart from others, and the
 * loop is then restarted so that cancelled tasks can finish. Anything thrown on the way is held
 * back until the signal set is gone, the loop is stopped and the last line is written, and only
 * then reaches the caller.
 */
#include "corvane/jobs/guardedLoop.h"

#include "corvane/core/fdio.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>

namespace corvane::jobs {
namespace {

// Flushing stdio first puts text already buffered ahead of this line, which goes straight to the
// descriptor.
void writeLine(std::string_view text) {
  std::fflush(stdout);
  std::string line(text);
  line += '\n';
  writeAll(STDOUT_FILENO, line);
}

// An ExitRequest that nobody catches ends the process with its status, as
// an exit request should, instead of aborting.
std::terminate_handler gPreviousTerminate = nullptr;

[[noreturn]] void onTerminate() {
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const ExitRequest& x) {
      std::fflush(nullptr);
      std::_Exit(x.status);
    } catch (...) {
    }
  }
  if (gPreviousTerminate) gPreviousTerminate();
  std::abort();
}

void installExitOnTerminate() {
  static std::once_flag once;
  // Installing twice would make onTerminate its own predecessor, and it would then call itself
  // without end.
  std::call_once(once, [] { gPreviousTerminate = std::set_terminate(onTerminate); });
}

// Shared with the handlers, which may run after the call that armed them.
struct Flag {
  bool raised = false;
};

void armInterrupt(asio::signal_set& set, asio::io_context& loop, const std::shared_ptr<Flag>& flag) {
  set.async_wait([&loop, flag](const boost::system::error_code& ec, int) {
    // Destroying the set with the wait still pending delivers an error here, possibly after the
    // arming call has returned, so loop is not touched then.
    if (ec) return;
    flag->raised = true;
    loop.stop();
  });
}

}  // namespace

void shutdown_exception_handler(asio::execution_context& loop, const ErrorContext& context) {
  if (context.exception && isCancellation(context.exception)) return;
  defaultErrorReport(loop, context);
}

void shutdown(asio::io_context& loop) {
  writeLine("Caught exit request. Canceling tasks...");
  setErrorHook(loop, shutdown_exception_handler);
  auto tasks = pendingTasks(loop);
  auto allDone = std::make_shared<Flag>();
  if (tasks.empty()) {
    allDone->raised = true;
  } else {
    // The combined wait: every task's outcome is taken as its result, and the
    // end of the last one stops the loop.
    asio::co_spawn(loop, [tasks, allDone, &loop]() -> awaitable<void> {
      for (auto& t : tasks) {
        try {
          co_await t.wait();
        } catch (...) {
        }
      }
      allDone->raised = true;
      loop.stop();
    }, asio::detached);
    for (auto& t : tasks) t.cancel();
  }
  asio::signal_set again(loop, SIGINT);
  auto second = std::make_shared<Flag>();
  armInterrupt(again, loop, second);
  while (!allDone->raised) {
    writeLine("Not done...");
    // A stopped loop returns from run at once, so each turn has to clear the stop that ended the
    // previous one.
    loop.restart();
    loop.run();
    if (second->raised) throw ExitRequest(1);
  }
}

void guardedLoop(asio::io_context& loop, std::vector<awaitable<void>> main) {
  installExitOnTerminate();
  for (auto& routine : main) createTask(loop.get_executor(), std::move(routine), "main", true);
  std::exception_ptr failure;
  {
    asio::signal_set interrupt(loop, SIGINT);
    auto interrupted = std::make_shared<Flag>();
    // The pending signal wait counts as work of the loop, so run goes on after the last routine
    // has ended.
    armInterrupt(interrupt, loop, interrupted);
    try {
      loop.restart();
      loop.run();
      // A stop made by a routine leaves the flag down, and the remaining tasks are then not
      // cancelled.
      if (interrupted->raised) shutdown(loop);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  loop.stop();
  writeLine("Done!");
  if (failure) std::rethrow_exception(failure);
}

void guardedLoop(asio::io_context& loop, awaitable<void> main) {
  std::vector<awaitable<void>> one;
  one.push_back(std::move(main));
  guardedLoop(loop, std::move(one));
}

}  // namespace corvane::jobs
