#pragma once
// BackgroundProcessPool: a scoped pool of worker processes that all run one
// target routine on argument lists handed to them through one shared queue.
//
//   BackgroundProcessPool pool(index, 1.0, std::nullopt, "index");
//   pool.run([](auto& submit) {
//     for (auto& path : paths) submit(Value::array({path, 3}));
//   });  // returns once every task has been processed and the workers ended
//
// Entering forks the workers (fork(2), so each starts with a copy of the
// parent, the target included) and gives a submit operation; leaving queues
// one stop signal per worker behind every task, waits until the queue's
// unfinished count is zero, joins the workers and releases the queue. It is
// fire-and-forget: results are discarded, and a failing task is logged by the
// worker, which goes on with the next task.
//
// The queue is an AF_UNIX SOCK_SEQPACKET socket pair (one message per item,
// format in docs/procpool.md) with a feeder thread in the parent, so submit
// never blocks, and an unfinished count in memory shared with the workers.
// Each task is taken by exactly one worker, idle workers first come first
// served.
//
// Bounds: a second entry is refused; an item that is not a list of
// arguments, or whose encoding exceeds kMaxItemBytes, is refused by submit;
// leaving stops waiting for the queue once no worker is alive (a dead worker
// is reported with its exit status or signal); a worker still alive
// `join_timeout` after the stop signals is terminated, then killed.
//
// Accounting: a task is lost when it was never taken or when the worker that
// took it died before finishing it (a task that failed with an exception is
// finished). Leaving logs "shut down successfully" when nothing was lost,
// else the error "shut down after losing N task(s)"; lostTasks() gives N.
//
// Workers: each gets the parent-death signal SIGKILL (it never outlives the
// thread that entered the pool), the process name "pool:<target>" and the
// command line "corvane pool <target> worker <k>". SIGINT ends a worker after
// its current task. A task may end its worker by throwing ExitRequest.
//
// Threading: enter, exit and the scope run on one thread of the parent, which
// must outlive the scope; submit may be called from any thread of the parent
// while the pool is entered. Fork safety: the parent should not be logging
// from other threads while entering.
#include "corvane/core/value.h"
#include "corvane/jobs/exitrequest.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane::jobs {

// Called in a worker with the task's positional arguments (a list).
using PoolTarget = std::function<void(const Value& args)>;

class BackgroundProcessPool {
 public:
  static constexpr std::size_t kMaxItemBytes = 64 * 1024;

  // Submits one task: a list of positional arguments (a Value array, or a
  // tuple). Thread-safe; never blocks. Throws std::invalid_argument for
  // anything else or an item too large, std::logic_error outside the scope.
  class Submit {
   public:
    void operator()(const Value& args) const;
    bool noop() const { return !queue_; }

   private:
    friend class BackgroundProcessPool;
    struct Queue;
    std::shared_ptr<Queue> queue_;
  };

  // `target_name` shows in log lines ("unknown_function" when empty). A null
  // target makes the pool a no-op. `max_workers`, when given, overrides
  // `cpu_multiple`. Throws std::invalid_argument for a `cpu_multiple` that is
  // not a finite number. Starts nothing.
  explicit BackgroundProcessPool(PoolTarget target_function, double cpu_multiple = 1.0,
                                 std::optional<std::int64_t> max_workers = std::nullopt,
                                 std::string target_name = "");
  ~BackgroundProcessPool();
  BackgroundProcessPool(const BackgroundProcessPool&) = delete;
  BackgroundProcessPool& operator=(const BackgroundProcessPool&) = delete;

  // Starts the queue and the workers and answers the submit operation.
  // Throws std::logic_error when already entered; on a failed fork the
  // workers already started are ended and the error is thrown.
  Submit enter();
  // Drains the queue, joins the workers, releases everything. Only logs the
  // no-op line when not entered.
  void exit();

  // Scoped use: enter, body(submit), exit; exit runs however the body ends
  // and the body's exception goes on afterwards.
  template <class F>
  void run(F&& body) {
    Submit submit = enter();
    try {
      body(submit);
    } catch (...) {
      exit();
      throw;
    }
    exit();
  }

  // The worker count for a machine with `processors` logical processors:
  // max_workers when given, else processors x cpu_multiple rounded half to
  // even; at least 1.
  static std::int64_t workerCount(std::int64_t processors, double cpu_multiple,
                                  std::optional<std::int64_t> max_workers);

  const std::string& targetName() const { return targetName_; }
  bool entered() const { return !workers_.empty(); }
  // Tasks lost by the last exit() (0 before any, and while entered).
  std::int64_t lostTasks() const { return lostTasks_; }
  // The process ids of the current entry's workers, in start order.
  std::vector<pid_t> workerPids() const;

  // How long leaving waits for each worker after the stop signals.
  std::chrono::milliseconds join_timeout{5000};

 private:
  struct Worker {
    std::string name;
    pid_t pid = -1;
    int pidfd = -1;
    bool reaped = false;
    int status = 0;
  };
  bool reap(Worker& w, int timeoutMs);
  bool anyAlive();
  void abandon();

  PoolTarget target_;
  double cpuMultiple_;
  std::optional<std::int64_t> maxWorkers_;
  std::string targetName_;
  std::shared_ptr<Submit::Queue> queue_;
  std::vector<Worker> workers_;
  std::int64_t lostTasks_ = 0;
};

}  // namespace corvane::jobs
