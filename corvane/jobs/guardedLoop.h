#pragma once
// A program's main loop: runs routines on an event loop until the user
// interrupts the program, then cancels every task still on the loop and
// keeps the loop turning until all of them have ended.
//
//   int main() {
//     asio::io_context io;
//     corvane::jobs::guardedLoop(io, {serve(), watch()});   // until Ctrl-C
//   }
//
// Writes three fixed lines on standard output: "Caught exit request.
// Canceling tasks..." when the interrupt (SIGINT) comes, "Not done..." before
// each turn of waiting for the cancelled tasks, and "Done!" when the runner
// ends, however it ends. A second interrupt while the tasks are being
// cancelled ends the wait with ExitRequest(1): it unwinds through the runner
// ("Done!" is still written) to the caller, and a program that does not catch
// it ends with exit status 1.
//
// The tasks known to the loop are those made with createTask (looptasks.h),
// which includes every JobRunner; the runner's routines become such tasks.
// A routine that fails ends its own task only (the loop's error hook reports
// it); the loop keeps running after every routine has ended, until a routine
// stops it (io.stop(): the runner returns) or the interrupt. A failure that
// escapes the loop's run goes to the caller after "Done!".
//
// Blocks the calling thread, which should be the main thread.
#include "corvane/core/asio.h"
#include "corvane/jobs/exitrequest.h"
#include "corvane/jobs/looptasks.h"

#include <vector>

namespace corvane::jobs {

// Schedules each routine as a task on `loop`, in order, and runs the loop as
// described above. The loop is stopped when this returns.
void guardedLoop(asio::io_context& loop, std::vector<awaitable<void>> main);
void guardedLoop(asio::io_context& loop, awaitable<void> main);

// Cancels every task of `loop` that has not ended and runs the loop until
// they all have; installs shutdown_exception_handler as the loop's error
// hook (it stays). Throws ExitRequest(1) on a second interrupt.
void shutdown(asio::io_context& loop);

// The error hook while tasks are cancelled: drops reports whose failure is a
// cancellation, hands every other one to the default reporting.
void shutdown_exception_handler(asio::execution_context& loop, const ErrorContext& context);

}  // namespace corvane::jobs
