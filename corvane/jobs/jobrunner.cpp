/*
 * Starts coroutines at a planned time, repeats them with pauses and records when each run began
 * and ended. Creating a job spawns one task that works through the job's schedule and writes times
 * and counts back into it; when that task ends, the job's final callbacks run. A group registers
 * such a callback on each job it creates, which calls the group's own hook and drops the job from
 * its list. The schedule object is shared rather than copied, so its other holders see what a
 * running job changes in it.
 */
#include "corvane/jobs/jobrunner.h"

#include "corvane/core/log.h"
#include "corvane/core/pyfmt.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

namespace corvane::jobs {
namespace {

using namespace std::chrono;

// The longest sleep a schedule asks for: a pause or wait beyond it (or not a
// number) would overflow the clock's nanosecond count.
constexpr double kMaxSleepSeconds = 1e9;
// 36500 days of 86400 seconds are about 3.15e18 nanoseconds, which a signed 64-bit count (up to
// about 9.22e18) can hold.
constexpr double kMaxDelayDays = 36500;

clock::Duration secondsToDuration(double s) {
  // Written as a negated comparison so that NaN, which compares false with everything, gives zero
  // just as a negative number does.
  if (!(s > 0)) return clock::Duration::zero();
  s = std::min(s, kMaxSleepSeconds);
  return duration_cast<clock::Duration>(duration<double>(s));
}

// A number the way the record was given it: 0 and 90, or 0.5.
std::string numberText(double x) {
  // Below 1e15 a whole double converts to long long exactly, so 90.0 prints as "90"; 0.5, huge
  // values and non-finite ones take the float form.
  if (std::isfinite(x) && x == std::floor(x) && std::fabs(x) < 1e15) {
    return std::to_string(static_cast<long long>(x));
  }
  return py::floatRepr(x);
}

// Eight hex digits, the upper half of a 64-bit random number. Each thread has its own generator,
// so no lock is needed.
std::string randomId() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(gen()));
  return std::string(buf, 8);
}

std::string failureText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

template <class T, class F>
std::string listText(const std::vector<T>& items, F&& text) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += text(items[i]);
  }
  return out + "]";
}

}  // namespace

// ---- BGSchedule ----

BGSchedule::BGSchedule(Args args)
    : start(args.start),
      stop(args.stop),
      delay(args.delay),
      runtimes(args.runtimes),
      pause(args.pause),
      started(std::move(args.started)),
      stopped(std::move(args.stopped)),
      runcount(args.runcount) {
  try {
    tz = corvane::tz::locate_zone(args.tz);
  } catch (const std::exception&) {
    throw std::invalid_argument("BGSchedule: unknown time zone '" + args.tz + "'");
  }
  // The finite test comes first because NaN would pass the range comparison, and a delay that
  // large would overflow the conversion below.
  if (!std::isfinite(delay) || std::fabs(delay) > kMaxDelayDays) {
    throw std::invalid_argument("BGSchedule: delay must be a number of days between -36500 and 36500");
  }
  if (!std::isfinite(pause)) throw std::invalid_argument("BGSchedule: pause must be a finite number of seconds");
  created = now();
  if (!start) start = created;
  // The delay shifts an explicit start as well as the default one, but not the stop time. A delay
  // of 0.5 adds 43200 seconds, and a negative one moves the start back.
  if (delay != 0) *start += duration_cast<clock::Duration>(duration<double>(delay * 86400.0));
}

BGSchedule::BGSchedule() : BGSchedule(Args{}) {}

std::shared_ptr<BGSchedule> BGSchedule::make(Args args) { return std::make_shared<BGSchedule>(std::move(args)); }
std::shared_ptr<BGSchedule> BGSchedule::make() { return std::make_shared<BGSchedule>(); }

TimePoint BGSchedule::now() const { return clock::now(); }

std::string BGSchedule::timeText(TimePoint t) const {
  // floor rounds towards the past, so times before 1970 keep a time of day that is not negative.
  // The zone is asked for its offset at this very instant, which makes daylight saving come out
  // right for each time printed.
  auto us = floor<microseconds>(t);
  auto info = (tz ? tz : corvane::tz::locate_zone("UTC"))->get_info(floor<seconds>(us));
  auto local = date::local_time<microseconds>(us.time_since_epoch() + info.offset);
  auto day = floor<date::days>(local);
  date::year_month_day ymd{day};
  date::hh_mm_ss<microseconds> tod{local - day};
  auto off = duration_cast<minutes>(info.offset).count();
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                        static_cast<int>(tod.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  if (auto sub = tod.subseconds().count()) {
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(sub));
    out += buf;
  }
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", sign, static_cast<long long>(off / 60),
                static_cast<long long>(off % 60));
  return out + buf;
}

namespace {
std::vector<std::string> scheduleFields(const BGSchedule& s) {
  auto opt = [&](const std::optional<TimePoint>& t) { return t ? s.timeText(*t) : std::string("None"); };
  auto times = [&](const std::vector<TimePoint>& v) {
    return listText(v, [&](TimePoint t) { return s.timeText(t); });
  };
  return {
      "start=" + opt(s.start),
      "stop=" + opt(s.stop),
      "delay=" + numberText(s.delay),
      "runtimes=" + std::to_string(s.runtimes),
      "pause=" + numberText(s.pause),
      "created=" + s.timeText(s.created),
      "started=" + times(s.started),
      "stopped=" + times(s.stopped),
      "runcount=" + std::to_string(s.runcount),
      "tz=" + std::string(s.tz ? s.tz->name() : "UTC"),
  };
}

// The pretty form stays on one line while that fits the width; otherwise each field gets its own
// line, indented to stand under the first one, 11 blanks for "BGSchedule(". Without pretty the
// width is ignored.
std::string joinFields(std::string_view type, const std::vector<std::string>& fields, bool pretty,
                       std::size_t width) {
  std::string flat = std::string(type) + "(";
  for (std::size_t i = 0; i < fields.size(); ++i) flat += (i ? ", " : "") + fields[i];
  flat += ")";
  if (!pretty || flat.size() <= width) return flat;
  std::string indent(type.size() + 1, ' ');
  std::string out = std::string(type) + "(";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ",\n" + indent;
    out += fields[i];
  }
  return out + ")";
}
}  // namespace

std::string BGSchedule::repr() const { return joinFields("BGSchedule", scheduleFields(*this), false, 0); }

std::string BGSchedule::pretty(std::size_t width) const {
  return joinFields("BGSchedule", scheduleFields(*this), true, width);
}

// The creation time takes part, so two schedules built from the same arguments at different
// moments are not equal.
bool BGSchedule::operator==(const BGSchedule& o) const {
  return start == o.start && stop == o.stop && delay == o.delay && runtimes == o.runtimes && pause == o.pause &&
         created == o.created && started == o.started && stopped == o.stopped && runcount == o.runcount &&
         tz == o.tz;
}

std::string durationText(clock::Duration d) {
  auto us = duration_cast<microseconds>(d).count();
  // Python's timedelta: a negative span shows as days below zero plus a
  // positive time of day.
  long long day = 86400LL * 1000000LL;
  // Rounds the day count down for negative spans, so the rest is never below zero: minus one
  // second gives -1 day and 86399 seconds, printed as "-1 day, 23:59:59".
  long long days = us >= 0 ? us / day : -((-us + day - 1) / day);
  long long rest = us - days * day;
  long long secs = rest / 1000000, micro = rest % 1000000;
  char buf[64];
  std::string out;
  if (days != 0) out = std::to_string(days) + (days == 1 || days == -1 ? " day, " : " days, ");
  std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", secs / 3600, secs / 60 % 60, secs % 60);
  out += buf;
  if (micro) {
    std::snprintf(buf, sizeof buf, ".%06lld", micro);
    out += buf;
  }
  return out;
}

// ---- JobCoroutine ----

JobCoroutine::JobCoroutine(Routine routine) : what_(std::move(routine)) {
  if (!std::get<Routine>(what_)) throw std::invalid_argument("JobRunner: the coroutine function is empty");
}

// The optional lets the starter take the awaitable out and leave an empty place behind, since a
// single awaitable can be run only once.
JobCoroutine::JobCoroutine(awaitable<void> single) : what_(std::optional<awaitable<void>>(std::move(single))) {}

std::string JobCoroutine::repr() const { return isRoutine() ? "<coroutine function>" : "<coroutine object>"; }

// ---- JobRunner ----

struct JobRunner::Private {};

JobRunner::JobRunner(Private, Args args)
    : name(std::move(args.name)),
      id(args.id.empty() ? randomId() : std::move(args.id)),
      schedule(args.schedule ? std::move(args.schedule) : BGSchedule::make()),
      meta(std::move(args.meta)),
      coroutineRepr_(args.coroutine.repr()),
      coroutine_(std::move(args.coroutine)) {
  // Going through add_done_callback drops empty and repeated entries of the argument list too.
  for (auto& cb : args.final) add_done_callback(std::move(cb));
}

std::shared_ptr<JobRunner> JobRunner::create(asio::any_io_executor ex, Args args) {
  auto job = std::make_shared<JobRunner>(Private{}, std::move(args));
  // The task is made after construction because the starter needs a shared pointer to the job. Its
  // coroutine frame holds that pointer, so the job lives on while it runs even if the caller drops
  // the result.
  job->task_ = createTask(ex, starter(job), job->name, /*reportFailure=*/false,
                          [job](std::exception_ptr) { job->task_done(); });
  return job;
}

bool JobRunner::stop() {
  if (!task_.valid() || task_.done()) return false;
  return task_.cancel();
}

void JobRunner::add_done_callback(FinalCallback cb) {
  if (!cb) return;
  // An equal callback is kept once, so registering it again does not make it run twice. The
  // callbacks run in the order they were added.
  if (std::find(final_.begin(), final_.end(), cb) != final_.end()) return;
  final_.push_back(std::move(cb));
}

void JobRunner::task_done() {
  // A copy: a callback may add callbacks, which are not called this time.
  auto callbacks = final_;
  for (auto& cb : callbacks) (*cb)(*this);
}

awaitable<void> JobRunner::wait() {
  // Keeps the job alive while its end is awaited. The body starts only when the returned awaitable
  // is awaited, so the job must still exist at that point.
  auto self = shared_from_this();
  co_await task_.wait();
}

awaitable<void> JobRunner::starter(std::shared_ptr<JobRunner> self) {
  BGSchedule& s = *self->schedule;
  auto& what = self->coroutine_.what_;
  const bool routine = self->coroutine_.isRoutine();
  // The awaitable of the current run; a single awaitable that never ran is
  // destroyed unstarted when the job ends.
  std::optional<awaitable<void>> current;
  if (!routine) {
    // Thrown inside the task, not from create: the job fails before its first run, and its final
    // callbacks still follow.
    if (s.runtimes > 1) throw std::invalid_argument(std::string(kRepeatNeedsRoutine));
    current = std::move(std::get<1>(what));
    std::get<1>(what).reset();
  }

  // A start that has already passed gives a negative difference, and the first run begins without
  // a sleep.
  if (auto wait = *s.start - s.now(); wait > clock::Duration::zero()) co_await clock::sleep(wait);

  // Read once, so changing runtimes while the job is running has no effect on it. Zero or less
  // means no run at all.
  const std::int64_t runs = s.runtimes;
  for (std::int64_t i = 0; i < runs; ++i) {
    std::exception_ptr failure;
    bool cancelled = false;
    bool stopped = false;
    try {
      TimePoint t = s.now();
      // Recorded before the stop time is checked, so a run refused for being too late still adds
      // one entry to started and stopped and one to runcount, though the coroutine is not called.
      s.started.push_back(t);
      if (s.stop && t >= *s.stop) {
        stopped = true;
      } else {
        // An awaitable can be awaited only once, so a routine is called again for each run. A
        // throw from the call itself is handled like a failure of the run.
        if (routine) current = std::get<0>(what)();
        if (current) {
          // Moved into a local so that the finished run's frame is gone at the end of this block
          // instead of staying through the pause.
          awaitable<void> run = std::move(*current);
          current.reset();
          co_await std::move(run);
        }
      }
    } catch (...) {
      // co_await is not allowed inside a catch handler, so the outcome is only noted here and
      // acted on after the bookkeeping and the pause.
      auto e = std::current_exception();
      if (isCancellation(e)) {
        cancelled = true;
      } else {
        failure = e;
      }
    }
    if (failure) {
      // A failed run ends the job without its pause. The zero is written to the shared schedule,
      // so it remains visible there afterwards.
      s.pause = 0;
      logger::error("[{}] Exception: {}", self->name, failureText(failure));
    }
    // A stopped run still does its bookkeeping and waits out its pause; a
    // second stop ends that pause.
    if (cancelled) co_await asio::this_coro::reset_cancellation_state();
    s.stopped.push_back(s.now());
    ++s.runcount;
    // The pause follows the last run too: with runtimes 1 and pause 5 the job ends, and its
    // callbacks run, about five seconds after the coroutine has finished.
    if (s.pause != 0) co_await clock::sleep(secondsToDuration(s.pause));
    // Both throws drop the runs that are left and end the task with that outcome, while passing
    // the stop time ends the job normally.
    if (failure) std::rethrow_exception(failure);
    if (cancelled) throw async::CancelledError();
    if (stopped) break;
  }
}

std::string JobRunner::repr() const {
  return joinFields("JobRunner",
                    {"name=" + py::repr(Value(name)), "coroutine=" + coroutineRepr_, "id=" + py::repr(Value(id)),
                     "schedule=" + schedule->repr(), "meta=" + py::repr(meta)},
                    false, 0);
}

void JobRunner::report() const {
  const std::string m = truthy(meta) ? " :: [" + py::str(meta) + "] " : std::string();
  const std::string c = schedule->timeText(created());
  auto times = [&](const std::vector<TimePoint>& v) {
    return listText(v, [&](TimePoint t) { return schedule->timeText(t); });
  };
  std::vector<clock::Duration> durations;
  const auto& st = started();
  const auto& sp = stopped();
  // A run in progress has a start but no stop yet, so only complete pairs give a duration: three
  // starts and two stops print two durations.
  for (std::size_t i = 0; i < std::min(st.size(), sp.size()); ++i) durations.push_back(sp[i] - st[i]);
  logger::info("[{} :: {}{} :: {}] {}", c, name, m, identity(), coroutineRepr_);
  logger::info("[{} :: {}{}] Schedule: {}", c, name, m, schedule->pretty());
  logger::info("[{} :: {}{}] Started: {} Stopped: {}", c, name, m, times(st), times(sp));
  logger::info("[{} :: {}{}] Durations: {}", c, name, m, listText(durations, durationText));
}

// ---- JobRunners ----

JobRunners::JobRunners(asio::any_io_executor ex, std::string name, std::function<void()> final)
    : ex_(std::move(ex)), state_(std::make_shared<State>(State{std::move(name), {}, std::move(final)})) {}

std::shared_ptr<JobRunner> JobRunners::create(JobRunner::Args args) {
  auto job = JobRunner::create(ex_, std::move(args));
  state_->tasks.push_back(job);
  // The state holds the job and the job holds this callback, so a strong pointer here would close
  // a cycle. Once the group's state is gone, the callback does nothing. It is added after the
  // callbacks given in args, which therefore still find the job registered.
  std::weak_ptr<State> weak = state_;
  job->add_done_callback(makeFinal([weak](JobRunner& j) {
    if (auto s = weak.lock()) cleanupIn(*s, j);
  }));
  return job;
}

bool JobRunners::stop(const std::shared_ptr<JobRunner>& job) { return job && job->stop(); }

bool JobRunners::stopId(std::string_view taskId) {
  // Goes through the jobs from the oldest creation time on and stops only the first match, even if
  // several share the id.
  for (auto& j : jobs()) {
    if (j->id == taskId) return j->stop();
  }
  return false;
}

bool JobRunners::stopId(std::uint64_t identity) {
  for (auto& j : jobs()) {
    if (j->identity() == identity) return j->stop();
  }
  return false;
}

std::vector<std::shared_ptr<JobRunner>> JobRunners::cancel(std::string_view name) {
  std::vector<std::shared_ptr<JobRunner>> out;
  // Works on a copy, so the loop stays valid if the list changes while jobs are being stopped. The
  // result holds every job of that name, including those for which stop returned false.
  auto copy = state_->tasks;
  for (auto& j : copy) {
    if (j->name == name) {
      out.push_back(j);
      j->stop();
    }
  }
  return out;
}

void JobRunners::cleanup(JobRunner& job) { cleanupIn(*state_, job); }

void JobRunners::cleanupIn(State& state, JobRunner& job) {
  // The hook runs once for each finished job, not once when the group is empty, and before the job
  // leaves the list. It also runs ahead of the lookup, so an unregistered job triggers it before
  // the throw.
  if (state.final) state.final();
  auto it = std::find_if(state.tasks.begin(), state.tasks.end(), [&](auto& j) { return j.get() == &job; });
  if (it == state.tasks.end()) throw std::logic_error("JobRunners: job " + job.id + " is not registered");
  // This may drop the group's last reference, so the caller must keep the job alive across the
  // call, as the task's completion callback in JobRunner::create does.
  state.tasks.erase(it);
}

void JobRunners::report() const {
  for (auto& j : jobs()) j->report();
}

std::vector<std::shared_ptr<JobRunner>> JobRunners::jobs() const {
  auto snap = state_->tasks;
  // The snapshot shares ownership, so its jobs outlive their removal from the group. Equal
  // creation times keep the order of registration.
  std::stable_sort(snap.begin(), snap.end(),
                   [](auto& a, auto& b) { return a->schedule->created < b->schedule->created; });
  return snap;
}

}  // namespace corvane::jobs
