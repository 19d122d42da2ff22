#pragma once
// Named background jobs on the event loop, and the registry that owns them.
//
// BGSchedule is the shared, mutable record of when and how often a job runs
// and what its runs did. A JobRunner waits until the schedule's `start`, runs
// its routine `runtimes` times with `pause` seconds after each run (the last
// one too) and records in the schedule when each run began and ended. Every
// holder of the schedule (a scheduler, a report) sees that bookkeeping as it
// happens, so the record is handed around as std::shared_ptr<BGSchedule>.
//
// Times are instants (corvane::clock::TimePoint, read through the clock
// facility); `tz` is the zone in which they are shown.
//
// A JobRunner runs as a task of the loop (looptasks.h, an async::Task)
// named after the job.
// It is created from code on the loop's thread and takes its first step on a
// later turn, so the creator can attach callbacks first. The task holds the
// job, so a job lives at least as long as its task runs.
//
// JobRunners is a registry of jobs: a job is in it from `create` until its
// task has ended; the registry lists, reports and stops them.
//
// Threading: everything here runs on the thread of the loop the jobs run on.
#include "corvane/core/clock.h"
#include "corvane/core/tzfile.h"
#include "corvane/core/value.h"
#include "corvane/jobs/looptasks.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane::jobs {

using clock::TimePoint;

// The failure of a job given one awaitable but asked to run more than once.
inline constexpr std::string_view kRepeatNeedsRoutine =
    "For repeating events, you must provide a coroutine _function_ instead of a single coroutine";

struct BGSchedule {
  // The construction arguments, in field order; designated initialisers read
  // like the record: BGSchedule::make({.runtimes = 1000, .pause = 90}).
  struct Args {
    std::optional<TimePoint> start{};
    std::optional<TimePoint> stop{};
    double delay = 0;          // days
    std::int64_t runtimes = 1;
    double pause = 0;          // seconds
    std::vector<TimePoint> started{};
    std::vector<TimePoint> stopped{};
    std::int64_t runcount = 0;
    std::string tz = "UTC";    // an IANA zone name
  };

  // Runs the set-up step: `created` from now(); an unset `start` becomes
  // `created`; a non-zero `delay` moves `start` later by that many days.
  // Throws std::invalid_argument for an unknown zone or a delay or pause that
  // is not a finite number.
  explicit BGSchedule(Args args);
  BGSchedule();
  static std::shared_ptr<BGSchedule> make(Args args);
  static std::shared_ptr<BGSchedule> make();

  // Invariant after construction: `start` is set.
  std::optional<TimePoint> start;
  // When set, a run that begins at or after `stop` is not started and the
  // runs end there.
  std::optional<TimePoint> stop;
  double delay = 0;
  std::int64_t runtimes = 1;
  double pause = 0;
  TimePoint created;
  std::vector<TimePoint> started;  // one per run begun, in run order
  std::vector<TimePoint> stopped;  // one per run whose bookkeeping began
  std::int64_t runcount = 0;
  const corvane::tz::Zone* tz = nullptr;

  // The current time (shown in `tz`).
  TimePoint now() const;

  // "BGSchedule(start=..., stop=None, ..., tz=UTC)".
  std::string repr() const;
  // As repr() when it fits in `width` columns, else one field to a line,
  // aligned under the first.
  std::string pretty(std::size_t width = 80) const;
  // A time of this schedule as text in `tz`: "2026-01-02 09:30:00-05:00".
  std::string timeText(TimePoint t) const;

  bool operator==(const BGSchedule& other) const;
};

// What a job runs: an asynchronous routine, called anew for every run, or a
// single awaitable, which can run once.
class JobCoroutine {
 public:
  using Routine = std::function<awaitable<void>()>;
  JobCoroutine(Routine routine);  // NOLINT: implicit on purpose
  template <class F>
    requires(std::is_invocable_r_v<awaitable<void>, F&> && !std::is_same_v<std::decay_t<F>, Routine> &&
             !std::is_same_v<std::decay_t<F>, JobCoroutine>)
  JobCoroutine(F f) : JobCoroutine(Routine(std::move(f))) {}  // NOLINT
  JobCoroutine(awaitable<void> single);  // NOLINT

  bool isRoutine() const { return std::holds_alternative<Routine>(what_); }
  // "<coroutine function>" or "<coroutine object>".
  std::string repr() const;

 private:
  friend class JobRunner;
  std::variant<Routine, std::optional<awaitable<void>>> what_;
};

class JobRunner;
// A completion callback of a job. Callbacks are told apart by identity: the
// same FinalCallback added twice is kept once.
using FinalCallback = std::shared_ptr<const std::function<void(JobRunner&)>>;
inline FinalCallback makeFinal(std::function<void(JobRunner&)> f) {
  return std::make_shared<const std::function<void(JobRunner&)>>(std::move(f));
}

class JobRunner : public std::enable_shared_from_this<JobRunner> {
 public:
  struct Args {
    std::string name{};
    JobCoroutine coroutine;
    std::string id{};                        // empty: 8 random hexadecimal digits
    std::shared_ptr<BGSchedule> schedule{};  // null: a new default schedule
    std::vector<FinalCallback> final{};
    Value meta = nullptr;
  };

  // Runs the set-up step: creates the job's task on `ex`. Call from the loop's
  // thread; nothing of the job runs before this returns.
  static std::shared_ptr<JobRunner> create(asio::any_io_executor ex, Args args);

  struct Private;
  JobRunner(Private, Args args);
  JobRunner(const JobRunner&) = delete;
  JobRunner& operator=(const JobRunner&) = delete;

  const std::string name;
  const std::string id;
  const std::shared_ptr<BGSchedule> schedule;
  const Value meta;
  const std::string& coroutineRepr() const { return coroutineRepr_; }

  TimePoint created() const { return schedule->created; }
  // The schedule's own lists, not copies.
  const std::vector<TimePoint>& started() const { return schedule->started; }
  const std::vector<TimePoint>& stopped() const { return schedule->stopped; }

  // The identity number: the job's address; `report` shows it and
  // JobRunners::stopId accepts it.
  std::uint64_t identity() const { return reinterpret_cast<std::uintptr_t>(this); }

  const LoopTask& task() const { return task_; }
  bool done() const { return !task_.valid() || task_.done(); }

  // Requests cancellation of the job's task: true when the task has not ended
  // (also when a cancellation was requested before), false once it has. The
  // cancellation takes effect at the wait the job is in (start wait, run or
  // pause); a job stopped during a run still waits out its pause, unless it
  // is stopped again.
  bool stop();

  // Adds `cb` unless the same callback is present. The callbacks are called
  // once, with the job, when its task has ended; one added after that is
  // never called.
  void add_done_callback(FinalCallback cb);

  // Waits until the task has ended: returns after a normal end, rethrows the
  // failure of a failed run (or of the kind check), throws operation_aborted
  // after a stop.
  awaitable<void> wait();

  // Logs the job's four report lines at info level.
  void report() const;

  // The job's printable form: name, coroutine, id, schedule and meta.
  std::string repr() const;

 private:
  friend class JobRunners;
  void task_done();
  static awaitable<void> starter(std::shared_ptr<JobRunner> self);

  std::string coroutineRepr_;
  JobCoroutine coroutine_;
  std::vector<FinalCallback> final_;
  LoopTask task_;
};

// "[a, b]" of times and "[0:00:03, ...]" of durations, as the reports show them.
std::string durationText(clock::Duration d);

// A registry of jobs, owned by its user (a console owns one).
//
// Invariant: a job is registered from `create` until its task has ended and
// `cleanup` has run for it; `final` is called once per ended job, before it
// is removed. Iteration is by the creation time of each job's schedule.
// The registry can be destroyed while its jobs still run: they go on, and
// their end no longer reaches it.
class JobRunners {
 public:
  JobRunners(asio::any_io_executor ex, std::string name, std::function<void()> final = {});
  JobRunners(const JobRunners&) = delete;
  JobRunners& operator=(const JobRunners&) = delete;

  const std::string& name() const { return state_->name; }

  // Creates the job on the registry's loop, registers it and attaches
  // `cleanup`, all before the job's first step.
  std::shared_ptr<JobRunner> create(JobRunner::Args args);

  // That job's own stop.
  bool stop(const std::shared_ptr<JobRunner>& job);
  // Stops the first job, in iteration order, whose 8-character id (text) or
  // identity number (integer) matches; false when none does. A text made of
  // digits matches no identity number.
  bool stopId(std::string_view taskId);
  bool stopId(std::uint64_t identity);
  // Stops every registered job named `name` and answers them (empty when none).
  std::vector<std::shared_ptr<JobRunner>> cancel(std::string_view name);

  // The completion callback `create` attaches: calls `final`, then removes
  // the job. Throws std::logic_error for a job that is not registered.
  void cleanup(JobRunner& job);

  // Each job's report, in iteration order.
  void report() const;
  std::size_t size() const { return state_->tasks.size(); }
  // A snapshot of the registered jobs, earliest schedule creation first.
  std::vector<std::shared_ptr<JobRunner>> jobs() const;

 private:
  struct State {
    std::string name;
    std::vector<std::shared_ptr<JobRunner>> tasks;  // creation order
    std::function<void()> final;
  };
  static void cleanupIn(State& state, JobRunner& job);

  asio::any_io_executor ex_;
  std::shared_ptr<State> state_;
};

// For each task-request name, the routine that serves it, so requests saved
// with serialised arguments can be mapped back to code after a restart (a
// running computation cannot be saved). Data only.
struct JobRunnersAvailable {
  std::map<std::string, std::function<awaitable<void>(const Value& args)>> requestTarget;
};

}  // namespace corvane::jobs
