#pragma once
// The tasks of an event loop, kept so they can be listed and cancelled all
// at once (a program's main loop does so on an interrupt), and the loop's
// error hook.
//
// createTask starts an async::Task (corvane/core/async.h) whose body takes
// its first step on a later turn of the loop, never inside createTask, so
// the creator can attach what it needs before anything runs; a cancellation
// requested meanwhile ends the task without running any of the body.
//
// Each loop (asio::execution_context) has an error hook, the place where
// failures nobody else reports go: a task created with `reportFailure` that
// fails, a completion callback that throws. The default hook logs at error
// level. A cancellation ends a task quietly.
//
// Threading: use from the thread that runs the loop; pendingTasks may be
// called from any thread.
#include "corvane/core/async.h"

#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace corvane::jobs {

using LoopTask = async::Task<void>;

// What a loop's error hook is handed.
struct ErrorContext {
  std::string message;
  std::exception_ptr exception;  // may be null
  std::string task;              // the task's name, may be empty
};

using ErrorHook = std::function<void(asio::execution_context&, const ErrorContext&)>;

using async::isCancellation;

// Starts `body` as a task named `name` on `ex` and registers it with its
// loop until it ends. `onDone` is called with the body's outcome (null after
// a normal end) as the body ends, before waiters of the task wake; it is held
// by the running coroutine, so it may hold the task's owner without a cycle.
// A throwing `onDone` goes to the error hook.
LoopTask createTask(asio::any_io_executor ex, awaitable<void> body, std::string name = {},
                    bool reportFailure = true, std::function<void(std::exception_ptr)> onDone = {});

// The registered tasks of `ctx` that have not ended, in creation order.
std::vector<LoopTask> pendingTasks(asio::execution_context& ctx);

// Replaces the error hook of `ctx` (an empty hook restores the default).
void setErrorHook(asio::execution_context& ctx, ErrorHook hook);
// Hands `context` to the error hook of `ctx`.
void reportError(asio::execution_context& ctx, const ErrorContext& context);
// The default reporting: an error-level line with the message, the task's
// name and the failure's text.
void defaultErrorReport(asio::execution_context& ctx, const ErrorContext& context);

}  // namespace corvane::jobs
