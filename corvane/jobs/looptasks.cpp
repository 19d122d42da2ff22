#include "corvane/jobs/looptasks.h"

#include "corvane/core/log.h"

#include <algorithm>
#include <chrono>
#include <mutex>

namespace corvane::jobs {
namespace {

// Per-loop bookkeeping: the tasks created on the loop (held weakly, so an
// ended task is freed as soon as nobody else holds it) and the error hook.
class TaskService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit TaskService(asio::execution_context& ctx) : service(ctx) {}

  void add(const std::shared_ptr<Task>& t) {
    std::lock_guard lk(mu_);
    if (tasks_.size() >= 2 * lastLive_ + 16) prune();
    tasks_.push_back(t);
  }

  std::vector<std::shared_ptr<Task>> pending() {
    std::lock_guard lk(mu_);
    prune();
    std::vector<std::shared_ptr<Task>> out;
    for (auto& w : tasks_) {
      if (auto t = w.lock(); t && !t->done()) out.push_back(std::move(t));
    }
    return out;
  }

  void setHook(ErrorHook h) {
    std::lock_guard lk(mu_);
    hook_ = std::move(h);
  }
  ErrorHook hook() {
    std::lock_guard lk(mu_);
    return hook_;
  }

 private:
  void shutdown() override {}

  // Lock held.
  void prune() {
    std::erase_if(tasks_, [](const std::weak_ptr<Task>& w) {
      auto t = w.lock();
      return !t || t->done();
    });
    lastLive_ = tasks_.size();
  }

  std::mutex mu_;
  std::vector<std::weak_ptr<Task>> tasks_;
  std::size_t lastLive_ = 0;
  ErrorHook hook_;
};

asio::execution_context::id TaskService::id;

TaskService& serviceOf(asio::execution_context& ctx) { return asio::use_service<TaskService>(ctx); }

asio::execution_context& contextOf(const asio::any_io_executor& ex) {
  return asio::query(ex, asio::execution::context);
}

// The task's first step waits for a later turn of the loop, so nothing of the
// body runs inside createTask; a cancellation requested meanwhile makes the
// co_await of the body throw before it starts.
awaitable<void> runBody(awaitable<void> body) {
  co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
  co_await std::move(body);
}

std::string failureText(const std::exception_ptr& e) {
  if (!e) return "None";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

struct Task::Private {};

bool isCancellation(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& x) {
    return x.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

std::exception_ptr cancellationError() {
  return std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
}

Task::Task(Private, asio::any_io_executor ex, std::string name, bool reportFailure)
    : ex_(std::move(ex)), name_(std::move(name)), reportFailure_(reportFailure) {}

bool Task::cancelled() const { return done_ && isCancellation(failure_); }

bool Task::cancel() {
  if (done_) return false;
  signal_.emit(asio::cancellation_type::terminal);
  return true;
}

void Task::addDoneCallback(std::function<void(Task&)> cb) {
  if (done_ || !cb) return;
  callbacks_.push_back(std::move(cb));
}

awaitable<void> Task::wait() {
  auto self = shared_from_this();
  if (!done_) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
    waiters_.push_back(&timer);
    boost::system::error_code ec;
    try {
      co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
    } catch (...) {
      std::erase(waiters_, &timer);
      throw;
    }
    if (!done_) {
      std::erase(waiters_, &timer);
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
  if (failure_) std::rethrow_exception(failure_);
}

void Task::finish(std::exception_ptr e, const std::function<void(Task&)>& onDone) {
  auto self = shared_from_this();
  done_ = true;
  failure_ = std::move(e);
  bool awaited = !waiters_.empty();
  for (auto* w : waiters_) w->cancel();
  waiters_.clear();
  auto& ctx = contextOf(ex_);
  if (reportFailure_ && failure_ && !awaited && !isCancellation(failure_)) {
    reportError(ctx, {"Task exception was never retrieved", failure_, self});
  }
  auto callbacks = std::move(callbacks_);
  callbacks_.clear();
  if (onDone) callbacks.insert(callbacks.begin(), onDone);
  for (auto& cb : callbacks) {
    try {
      cb(*this);
    } catch (...) {
      reportError(ctx, {"Exception in done callback", std::current_exception(), self});
      break;
    }
  }
}

std::shared_ptr<Task> createTask(asio::any_io_executor ex, awaitable<void> body, std::string name,
                                 bool reportFailure, std::function<void(Task&)> onDone) {
  auto task = std::make_shared<Task>(Task::Private{}, ex, std::move(name), reportFailure);
  serviceOf(contextOf(ex)).add(task);
  asio::co_spawn(ex, runBody(std::move(body)),
                 asio::bind_cancellation_slot(task->signal_.slot(),
                                              [task, onDone = std::move(onDone)](std::exception_ptr e) {
                                                task->finish(std::move(e), onDone);
                                              }));
  return task;
}

std::vector<std::shared_ptr<Task>> pendingTasks(asio::execution_context& ctx) {
  return serviceOf(ctx).pending();
}

void setErrorHook(asio::execution_context& ctx, ErrorHook hook) { serviceOf(ctx).setHook(std::move(hook)); }

void reportError(asio::execution_context& ctx, const ErrorContext& context) {
  if (auto hook = serviceOf(ctx).hook()) {
    hook(ctx, context);
  } else {
    defaultErrorReport(ctx, context);
  }
}

void defaultErrorReport(asio::execution_context&, const ErrorContext& context) {
  std::string where = context.task ? " (task " + context.task->name() + ")" : std::string();
  logger::error("{}{}: {}", context.message, where, failureText(context.exception));
}

}  // namespace corvane::jobs
