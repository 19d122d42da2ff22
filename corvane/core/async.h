#pragma once
// Async runtime helpers over Asio coroutines: named tasks, gather, time-outs,
// a lock and an event for coroutines, and offloading blocking calls.
//
// Loop discipline: Task, Lock, Event and gather belong to one single-threaded
// io_context; use them only from the thread that runs it. offload() is the
// one bridge to other threads.
//
// Cancellation is Asio's per-operation cancellation: the awaited operation
// ends with asio::error::operation_aborted (a boost::system::system_error).
// CancelledError is such an error, so one `catch` for operation_aborted
// covers both. Every wait here that is cancelled unhooks itself at once: no
// handler outlives its coroutine.
//
// Two g++ 12 coroutine faults to keep clear of, in any coroutine:
// - a lambda temporary whose captures have destructors, written inside a
//   co_await expression (`co_await offload([s = std::string()] {...})`), is
//   destroyed twice: name the lambda first and pass it with std::move;
// - `co_await f(c ? x : y)` with class-type arms evaluates both arms:
//   compute the argument first.
#include "corvane/core/asio.h"
#include "corvane/core/clock.h"
#include "corvane/core/stopping.h"

#include <cstddef>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

namespace corvane::async {

// Raised by Task::wait() for a task that ended by cancellation.
class CancelledError : public boost::system::system_error {
 public:
  CancelledError() : boost::system::system_error(asio::error::operation_aborted, "cancelled") {}
};

// Raised by withTimeout() when its limit passes first.
class TimeoutError : public std::runtime_error {
 public:
  TimeoutError() : std::runtime_error("timed out") {}
};

// True for CancelledError and any operation_aborted system_error.
bool isCancellation(const std::exception_ptr& e);

namespace detail {

// Coroutines parked until notified. Each waiter owns a never-expiring timer
// that notify cancels after marking the waiter woken, which tells a wake-up
// apart from the cancellation of the wait itself. Invariant: a node is on the
// list exactly while its coroutine is suspended in wait() and not yet woken.
class WaitQueue {
 public:
  WaitQueue() = default;
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;
  // Suspends until notified; a cancelled wait throws operation_aborted and
  // leaves the queue.
  awaitable<void> wait();
  // Wakes the longest waiter; false when nobody waits.
  bool notifyOne();
  void notifyAll();
  bool empty() const { return nodes_.empty(); }
  std::size_t size() const { return nodes_.size(); }

 private:
  struct Node {
    asio::steady_timer* timer;
    bool woken = false;
  };
  std::list<Node*> nodes_;
};

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

}  // namespace detail

// A one-shot or resettable flag coroutines can wait for (asyncio.Event).
class Event {
 public:
  // Wakes every waiter; waits begun while set return at once.
  void set();
  void clear() { set_ = false; }
  bool isSet() const { return set_; }
  // Returns once the event is set (a waiter woken by set() returns even if
  // the event is cleared before it resumes).
  awaitable<void> wait();
  std::size_t waiters() const { return q_.size(); }

 private:
  bool set_ = false;
  detail::WaitQueue q_;
};

// A mutex for coroutines, granted first come first served: release() hands
// the lock straight to the longest waiter, so a late-comer never overtakes.
// The lock must outlive every coroutine waiting on it.
class Lock {
 public:
  class Guard {
   public:
    explicit Guard(Lock* l) : l_(l) {}
    Guard(Guard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (l_) l_->release();
    }

   private:
    Lock* l_;
  };

  // Waits for the lock; a cancelled wait throws operation_aborted and does
  // not take it.
  awaitable<void> acquire();
  // acquire() with a guard that releases at scope end.
  awaitable<Guard> scoped();
  // Precondition: held (throws std::logic_error otherwise).
  void release();
  bool locked() const { return locked_; }
  std::size_t waiters() const { return q_.size(); }

 private:
  bool locked_ = false;
  detail::WaitQueue q_;
};

template <class T = void>
class Task;

namespace detail {

template <class T>
struct TaskState {
  std::string name;
  asio::any_io_executor ex;
  asio::cancellation_signal signal;
  bool done = false;
  bool cancelRequested = false;
  bool cancelled = false;
  std::optional<Stored<T>> value;
  std::exception_ptr error;
  WaitQueue waiters;
  std::vector<std::function<void(Task<T>)>> callbacks;  // posted when done
  std::vector<std::function<void()>> hooks;             // run at once when done
};

}  // namespace detail

// A named coroutine running on its own on an executor, which others can
// cancel and await (asyncio.Task). Task is a cheap shared handle; the task
// runs on whether or not any handle is kept. A default-made Task is empty
// (valid() false) and only assignable.
template <class T>
class Task {
 public:
  using State = detail::TaskState<T>;
  Task() = default;
  explicit Task(std::shared_ptr<State> s) : s_(std::move(s)) {}

  bool valid() const { return s_ != nullptr; }
  const std::string& name() const { return s_->name; }
  bool done() const { return s_->done; }
  bool cancelled() const { return s_->cancelled; }
  // The error it ended with (null: success or cancellation). Needs done().
  std::exception_ptr error() const { return s_->error; }

  // Asks the task to stop: the operation it awaits ends with
  // operation_aborted (a task not yet started never runs its body). A body
  // that catches that and returns normally ends as a success. Returns false
  // when the task is already done.
  //
  // Called from a handler of the task's loop, the signal goes out before
  // cancel() returns; called while the loop is not running it (a program
  // stopping its tasks between runs), it goes out on the loop's next turn,
  // from a handler that holds the task's state. Asio 1.81 forwards a
  // cancellation to an operation started by co_spawn inside the task (the
  // halves of withTimeout) by posting a bare pointer into that operation
  // whenever the emit does not come from its loop; the operation may end
  // before the post runs, which left that pointer dangling.
  bool cancel() {
    if (s_->done) return false;
    s_->cancelRequested = true;
    asio::dispatch(s_->ex, [s = s_] {
      if (!s->done) s->signal.emit(asio::cancellation_type::all);
    });
    return true;
  }

  // Waits for the end and returns the result, rethrows the task's error, or
  // throws CancelledError. Cancelling the waiter ends only the wait
  // (operation_aborted), not the task.
  awaitable<T> wait() const { return waitOn(*this); }

  // The outcome of a done task, as wait() gives it; std::logic_error when the
  // task is still running.
  T result() const {
    if (!s_->done) throw std::logic_error("task " + s_->name + " is not done");
    if (s_->cancelled) throw CancelledError();
    if (s_->error) std::rethrow_exception(s_->error);
    if constexpr (!std::is_void_v<T>) return *s_->value;
  }

  // Runs `cb(task)` on the task's executor once it is done (at once, posted,
  // when it is done already). Callbacks run in the order they were added.
  void addDoneCallback(std::function<void(Task<T>)> cb) {
    if (s_->done) {
      asio::post(s_->ex, [cb = std::move(cb), t = *this] { cb(t); });
    } else {
      s_->callbacks.push_back(std::move(cb));
    }
  }

  // For the helpers of this header: runs `f` synchronously at completion.
  void onDone(std::function<void()> f) {
    if (s_->done) f();
    else s_->hooks.push_back(std::move(f));
  }

 private:
  // A copy of the handle lives in the frame, so wait() on a temporary is safe.
  static awaitable<T> waitOn(Task t) {
    while (!t.s_->done) co_await t.s_->waiters.wait();
    co_return t.result();
  }

  std::shared_ptr<State> s_;
};

namespace detail {

template <class T>
void finish(const std::shared_ptr<TaskState<T>>& s) {
  s->done = true;
  auto hooks = std::move(s->hooks);
  for (auto& h : hooks) h();
  for (auto& cb : s->callbacks) {
    asio::post(s->ex, [cb = std::move(cb), t = Task<T>(s)] { cb(t); });
  }
  s->callbacks.clear();
  s->waiters.notifyAll();
}

template <class T, class F>
awaitable<void> runTask(std::shared_ptr<TaskState<T>> s, F body) {
  try {
    if (s->cancelRequested) throw CancelledError();
    if constexpr (std::is_void_v<T>) {
      co_await body();
      s->value.emplace();
    } else {
      s->value.emplace(co_await body());
    }
  } catch (...) {
    auto e = std::current_exception();
    if (s->cancelRequested && isCancellation(e)) s->cancelled = true;
    else s->error = e;
  }
  finish(s);
}

template <class A>
struct AwaitableValue;
template <class T>
struct AwaitableValue<awaitable<T>> {
  using type = T;
};

}  // namespace detail

// Starts `body` (a callable returning awaitable<T>, kept alive for the run,
// so a lambda's captures are safe) as a task on `ex`.
template <class F>
  requires std::is_invocable_v<F&>
auto spawn(asio::any_io_executor ex, std::string name, F body) {
  using T = typename detail::AwaitableValue<std::invoke_result_t<F&>>::type;
  auto s = std::make_shared<detail::TaskState<T>>();
  s->name = std::move(name);
  s->ex = ex;
  asio::co_spawn(ex, detail::runTask<T>(s, std::move(body)),
                 asio::bind_cancellation_slot(s->signal.slot(), [s](std::exception_ptr) {}));
  return Task<T>(s);
}

// Starts an awaitable already made. Its arguments must outlive the run.
template <class T>
Task<T> spawn(asio::any_io_executor ex, std::string name, awaitable<T> body) {
  auto holder = std::make_shared<awaitable<T>>(std::move(body));
  return spawn(ex, std::move(name), [holder]() mutable { return std::move(*holder); });
}

// The outcome of one awaitable in gatherOutcomes: its value or its error.
template <class T>
class Outcome {
 public:
  static Outcome success(detail::Stored<T> v) {
    Outcome o;
    o.v_ = std::move(v);
    return o;
  }
  static Outcome failure(std::exception_ptr e) {
    Outcome o;
    o.e_ = std::move(e);
    return o;
  }
  bool ok() const { return !e_; }
  const std::exception_ptr& error() const { return e_; }
  // The value, or the error rethrown.
  decltype(auto) value() const {
    if (e_) std::rethrow_exception(e_);
    if constexpr (!std::is_void_v<T>) return (*v_);
  }

 private:
  std::optional<detail::Stored<T>> v_;
  std::exception_ptr e_;
};

namespace detail {

template <class T>
struct GatherProgress {
  std::size_t remaining = 0;
  std::exception_ptr firstError;
  WaitQueue q;
};

// Waits until every task is done, or (stopOnError) one failed. A cancelled
// waiter cancels the tasks still running.
template <class T>
awaitable<std::exception_ptr> awaitTasks(std::vector<Task<T>>& tasks, bool stopOnError) {
  auto p = std::make_shared<GatherProgress<T>>();
  p->remaining = tasks.size();
  for (auto& t : tasks) {
    t.onDone([p, t]() mutable {
      --p->remaining;
      if (!p->firstError && (t.cancelled() || t.error())) {
        p->firstError = t.cancelled() ? std::make_exception_ptr(CancelledError()) : t.error();
      }
      p->q.notifyAll();
    });
  }
  try {
    while (p->remaining > 0 && !(stopOnError && p->firstError)) co_await p->q.wait();
  } catch (...) {
    for (auto& t : tasks) t.cancel();
    throw;
  }
  co_return p->firstError;
}

template <class T>
std::vector<Task<T>> spawnAll(asio::any_io_executor ex, std::vector<awaitable<T>>& aws) {
  std::vector<Task<T>> tasks;
  tasks.reserve(aws.size());
  std::size_t i = 0;
  for (auto& a : aws) tasks.push_back(spawn(ex, "gather-" + std::to_string(i++), std::move(a)));
  return tasks;
}

}  // namespace detail

// Runs the awaitables concurrently and returns their results in order. The
// first error (in time) reaches the caller at once; the others run on to
// their own end, their results dropped. Cancelling the caller cancels them.
template <class T>
awaitable<std::conditional_t<std::is_void_v<T>, void, std::vector<detail::Stored<T>>>> gather(
    std::vector<awaitable<T>> aws) {
  auto ex = co_await asio::this_coro::executor;
  auto tasks = detail::spawnAll<T>(ex, aws);
  if (auto err = co_await detail::awaitTasks(tasks, true)) std::rethrow_exception(err);
  if constexpr (std::is_void_v<T>) {
    co_return;
  } else {
    std::vector<T> out;
    out.reserve(tasks.size());
    for (auto& t : tasks) out.push_back(t.result());
    co_return out;
  }
}

// Runs the awaitables concurrently to their ends and returns, in order, each
// one's value or error (a cancelled one's error is CancelledError).
// Cancelling the caller cancels them.
template <class T>
awaitable<std::vector<Outcome<T>>> gatherOutcomes(std::vector<awaitable<T>> aws) {
  auto ex = co_await asio::this_coro::executor;
  auto tasks = detail::spawnAll<T>(ex, aws);
  co_await detail::awaitTasks(tasks, false);
  std::vector<Outcome<T>> out;
  out.reserve(tasks.size());
  for (auto& t : tasks) {
    try {
      if constexpr (std::is_void_v<T>) {
        t.result();
        out.push_back(Outcome<T>::success({}));
      } else {
        out.push_back(Outcome<T>::success(t.result()));
      }
    } catch (...) {
      out.push_back(Outcome<T>::failure(std::current_exception()));
    }
  }
  co_return out;
}

// Awaits `op` for at most `limit` of clock time (virtual time in tests). On
// expiry `op` is cancelled, its end awaited, and TimeoutError thrown; an
// error of `op` before then propagates unchanged at once. Cancelling the
// caller cancels both and ends with operation_aborted. T must be default
// constructible (as for asio::co_spawn).
template <class T>
awaitable<T> withTimeout(awaitable<T> op, clock::Duration limit) {
  auto ex = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                      asio::co_spawn(ex, clock::sleep(limit), asio::deferred));
  if constexpr (std::is_void_v<T>) {
    auto [order, opError, sleepError] =
        co_await std::move(group).async_wait(asio::experimental::wait_for_one(), use_awaitable);
    if (order[0] == 1) {
      if (sleepError) std::rethrow_exception(sleepError);  // the caller was cancelled
      throw TimeoutError();
    }
    if (opError) std::rethrow_exception(opError);
  } else {
    auto [order, opError, value, sleepError] =
        co_await std::move(group).async_wait(asio::experimental::wait_for_one(), use_awaitable);
    if (order[0] == 1) {
      if (sleepError) std::rethrow_exception(sleepError);  // the caller was cancelled
      throw TimeoutError();
    }
    if (opError) std::rethrow_exception(opError);
    co_return std::move(value);
  }
}

// The process-wide worker pool for blocking calls: max(4, hardware threads).
// Its threads start on first use.
asio::thread_pool& workerPool();
// Stops the worker pool and waits for its threads, if it was ever started
// (a run that offloaded nothing starts no threads just to end them).
void stopWorkerPool();

namespace detail {

// What an offloaded call holds of its caller's loop: the executor its result
// goes to and the work that keeps the loop from running dry meanwhile. Both
// must be let go while the loop still exists.
struct OffloadCall {
  std::optional<asio::executor_work_guard<asio::any_io_executor>> work;
  std::stop_source stop;  // stopped when the caller gives up on the call
  virtual ~OffloadCall() = default;
};

// The offloaded calls of one execution context that have not yet handed back
// their result. It outlives the context (the calls share it), so a call
// ending after the context is gone finds it closed instead of posting into
// freed memory. The context's shut-down (its destructor) closes it: the
// calls still running are stopped, their hold on the loop released at once.
class OffloadHome {
 public:
  // The home of `ctx`, made on first use; call it on the loop's thread.
  static std::shared_ptr<OffloadHome> of(asio::execution_context& ctx);

  // Takes `call` in; false when the context has shut down already.
  bool enter(std::shared_ptr<OffloadCall> call);
  // Ends `call`: while the context is open, `post(executor, work)` runs under
  // the home's lock, so the context cannot shut down during the post. When it
  // has shut down, nothing is posted and false is returned.
  template <class P>
  bool leave(const std::shared_ptr<OffloadCall>& call, P&& post) {
    std::lock_guard lock(mutex_);
    if (!open_ || calls_.erase(call) == 0) return false;
    auto work = std::move(*call->work);
    call->work.reset();
    post(std::move(work));
    return true;
  }
  std::size_t running() const;
  void close();

 private:
  mutable std::mutex mutex_;
  bool open_ = true;
  std::unordered_set<std::shared_ptr<OffloadCall>> calls_;
};

template <class R>
struct OffloadState : OffloadCall {
  std::optional<Stored<R>> value;
  std::exception_ptr error;
  bool done = false;
  WaitQueue q;
};

}  // namespace detail

// Offloaded calls of `ctx` whose result is not yet handed back to the loop.
// A program ending a loop it drives by hand waits for zero, so no call of its
// outlives the loop's owner.
std::size_t offloadsRunning(asio::execution_context& ctx);

// Runs the blocking `fn` on the worker pool and returns its result (or
// rethrows its exception) on the caller's executor. Cancelling the caller
// abandons the call: the wait ends with operation_aborted at once, the call's
// stop token (corvane::stopping::current() inside `fn`) is stopped, the call
// finishes on its worker and its result is dropped. Until it hands back its
// result the call keeps the caller's loop from running out of work. A call
// whose loop has shut down meanwhile (the io_context destroyed) is stopped,
// and its result is dropped on the worker: nothing is posted to that loop.
template <class F>
auto offload(F fn) -> awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto ex = co_await asio::this_coro::executor;
  auto home = detail::OffloadHome::of(asio::query(ex, asio::execution::context_as<asio::execution_context&>));
  auto st = std::make_shared<detail::OffloadState<R>>();
  st->work.emplace(asio::make_work_guard(ex));
  if (!home->enter(st)) throw boost::system::system_error(asio::error::operation_aborted);
  asio::post(workerPool(), [st, home, fn = std::optional<F>(std::move(fn))]() mutable {
    try {
      stopping::Scope scope(st->stop.get_token());
      if constexpr (std::is_void_v<R>) {
        (*fn)();
        st->value.emplace();
      } else {
        st->value.emplace((*fn)());
      }
    } catch (...) {
      st->error = std::current_exception();
    }
    // Once the result is posted the loop may finish and be destroyed at any
    // moment, so nothing of the loop's may be left here to release: the call's
    // captures go first, and the work guard travels with the completion.
    fn.reset();
    std::shared_ptr<detail::OffloadCall> call = st;
    home->leave(call, [&](asio::executor_work_guard<asio::any_io_executor> work) {
      auto to = work.get_executor();
      asio::post(to, [st = std::move(st), work = std::move(work)] {
        st->done = true;
        st->q.notifyAll();
      });
    });
  });
  try {
    while (!st->done) co_await st->q.wait();
  } catch (...) {
    st->stop.request_stop();
    throw;
  }
  if (st->error) std::rethrow_exception(st->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*st->value);
}

}  // namespace corvane::async
