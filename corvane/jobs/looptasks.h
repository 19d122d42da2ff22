#pragma once
// Tasks of an event loop: coroutines started with `createTask`, which the loop
// keeps track of so they can be listed, cancelled, awaited and watched.
//
// A task takes its first step on a later turn of the loop, never inside
// `createTask`, so the creator can attach callbacks before anything runs. A
// cancellation requested before that first step ends the task without running
// any of it. Cancelling a task emits Asio's terminal cancellation on it: the
// wait it is in (a sleep, a socket, another task) ends with
// asio::error::operation_aborted, and so does every later co_await until the
// coroutine resets its cancellation state.
//
// Each loop (asio::execution_context) has an error hook, the place where
// failures that nobody awaits are reported: a task failing with nobody
// waiting for it, a done-callback that throws. The default hook logs at error
// level. A cancellation ends a task quietly.
//
// Threading: everything here is used from the thread that runs the loop,
// except `pendingTasks`, which may be called from any thread.
#include "corvane/core/asio.h"

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvane::jobs {

class Task;

// What a loop's error hook is handed.
struct ErrorContext {
  std::string message;
  std::exception_ptr exception;  // may be null
  std::shared_ptr<Task> task;    // may be null
};

using ErrorHook = std::function<void(asio::execution_context&, const ErrorContext&)>;

// True for the failure a cancellation surfaces as (operation_aborted).
bool isCancellation(const std::exception_ptr& e);
// The failure a cancelled task ends with.
std::exception_ptr cancellationError();

class Task : public std::enable_shared_from_this<Task> {
 public:
  struct Private;
  Task(Private, asio::any_io_executor ex, std::string name, bool reportFailure);
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  const std::string& name() const { return name_; }
  const asio::any_io_executor& executor() const { return ex_; }
  // True once the coroutine has ended, however it ended, and its outcome is set.
  bool done() const { return done_; }
  // Ended by cancellation (requested here or raised by the coroutine).
  bool cancelled() const;
  // The failure the task ended with: null after a normal end.
  std::exception_ptr failure() const { return failure_; }

  // Requests cancellation: true when the task has not ended (then the request
  // is made, again if one was made before); false once it has ended.
  bool cancel();

  // Called once, in the order added, when the task has ended; a callback added
  // after that is never called. A callback that throws skips the rest and goes
  // to the loop's error hook.
  void addDoneCallback(std::function<void(Task&)> cb);

  // Waits until the task has ended and gives its outcome: returns after a
  // normal end, rethrows its failure, throws operation_aborted when it was
  // cancelled. Cancelling the waiter ends the wait, not the task.
  awaitable<void> wait();

 private:
  friend std::shared_ptr<Task> createTask(asio::any_io_executor, awaitable<void>, std::string, bool,
                                          std::function<void(Task&)>);
  void finish(std::exception_ptr e, const std::function<void(Task&)>& onDone);

  asio::any_io_executor ex_;
  std::string name_;
  bool reportFailure_;
  bool done_ = false;
  std::exception_ptr failure_;
  asio::cancellation_signal signal_;
  std::vector<std::function<void(Task&)>> callbacks_;
  std::vector<asio::steady_timer*> waiters_;
};

// Starts `body` as a task named `name` on `ex`. With `reportFailure`, a
// failure other than cancellation that ends the task while nobody waits for it
// goes to the loop's error hook. `onDone` is called before the other
// callbacks when the task has ended; it is held by the running coroutine, not
// by the task, so it may hold the task's owner without making a cycle.
std::shared_ptr<Task> createTask(asio::any_io_executor ex, awaitable<void> body, std::string name = {},
                                 bool reportFailure = true, std::function<void(Task&)> onDone = {});

// The tasks of `ctx` that have not ended, in creation order.
std::vector<std::shared_ptr<Task>> pendingTasks(asio::execution_context& ctx);

// Replaces the error hook of `ctx` (an empty hook restores the default).
void setErrorHook(asio::execution_context& ctx, ErrorHook hook);
// Hands `context` to the error hook of `ctx`.
void reportError(asio::execution_context& ctx, const ErrorContext& context);
// The default reporting: an error-level log line with the message, the task's
// name and the failure's text.
void defaultErrorReport(asio::execution_context& ctx, const ErrorContext& context);

}  // namespace corvane::jobs
