/*
 * Keeps, for each event loop, a register of the tasks running on it and the hook that receives
 * failures nobody else reports. createTask wraps the body in runBody, spawns it and stores a
 * handle in the loop's TaskService; when the body ends, runBody takes the handle out, reports the
 * failure if asked to, calls `onDone` and rethrows for the waiters. Both sides share a Finisher,
 * whose `key` is filled in after the spawn and read at the end of the body.
 */
#include "corvane/jobs/looptasks.h"

#include "corvane/core/log.h"

#include <map>
#include <memory>
#include <mutex>

namespace corvane::jobs {
namespace {

// Per-loop bookkeeping: the running tasks by creation number, and the hook.
class TaskService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit TaskService(asio::execution_context& ctx) : service(ctx) {}

  // Numbers start at 1 and only grow, so walking the ordered map gives creation order.
  std::uint64_t add(LoopTask t) {
    std::lock_guard lk(mu_);
    tasks_.emplace(++seq_, std::move(t));
    return seq_;
  }
  void remove(std::uint64_t key) {
    std::lock_guard lk(mu_);
    tasks_.erase(key);
  }
  // Answers copies, so the caller can cancel tasks after `mu_` is released; a task that ends takes
  // the same lock in remove.
  std::vector<LoopTask> pending() {
    std::lock_guard lk(mu_);
    std::vector<LoopTask> out;
    for (auto& [k, t] : tasks_) {
      if (!t.done()) out.push_back(t);
    }
    return out;
  }
  void setHook(ErrorHook h) {
    std::lock_guard lk(mu_);
    hook_ = std::move(h);
  }
  // Copied out so that reportError calls the hook without holding `mu_`; a hook may then call
  // setHook without deadlock.
  ErrorHook hook() {
    std::lock_guard lk(mu_);
    return hook_;
  }

 private:
  void shutdown() override {
    std::lock_guard lk(mu_);
    tasks_.clear();
  }

  std::mutex mu_;
  std::uint64_t seq_ = 0;
  std::map<std::uint64_t, LoopTask> tasks_;
  ErrorHook hook_;
};

asio::execution_context::id TaskService::id;

TaskService& serviceOf(asio::execution_context& ctx) { return asio::use_service<TaskService>(ctx); }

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

struct Finisher {
  asio::execution_context* ctx;
  std::string name;
  bool reportFailure;
  std::function<void(std::exception_ptr)> onDone;
  std::uint64_t key = 0;
};

awaitable<void> runBody(awaitable<void> body, std::shared_ptr<Finisher> fin) {
  // Without this turn of delay a body that ends at once would remove key 0 and leave its handle
  // registered for good.
  co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
  std::exception_ptr failure;
  try {
    co_await std::move(body);
  } catch (...) {
    failure = std::current_exception();
  }
  // Removed before the hook and `onDone` run, so neither finds this task among the pending ones.
  serviceOf(*fin->ctx).remove(fin->key);
  if (failure && fin->reportFailure && !isCancellation(failure)) {
    reportError(*fin->ctx, {"Task exception was never retrieved", failure, fin->name});
  }
  if (fin->onDone) {
    try {
      fin->onDone(failure);
    } catch (...) {
      reportError(*fin->ctx, {"Exception in done callback", std::current_exception(), fin->name});
    }
  }
  // Waiters of the task get the failure from here, whether or not it was reported above.
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

LoopTask createTask(asio::any_io_executor ex, awaitable<void> body, std::string name, bool reportFailure,
                    std::function<void(std::exception_ptr)> onDone) {
  auto& ctx = asio::query(ex, asio::execution::context);
  auto fin = std::make_shared<Finisher>(Finisher{&ctx, name, reportFailure, std::move(onDone)});
  auto task = async::spawn(ex, std::move(name), runBody(std::move(body), fin));
  // The body's first step is posted, so it cannot have ended yet.
  fin->key = serviceOf(ctx).add(task);
  return task;
}

std::vector<LoopTask> pendingTasks(asio::execution_context& ctx) { return serviceOf(ctx).pending(); }

void setErrorHook(asio::execution_context& ctx, ErrorHook hook) { serviceOf(ctx).setHook(std::move(hook)); }

void reportError(asio::execution_context& ctx, const ErrorContext& context) {
  if (auto hook = serviceOf(ctx).hook()) {
    hook(ctx, context);
  } else {
    defaultErrorReport(ctx, context);
  }
}

void defaultErrorReport(asio::execution_context&, const ErrorContext& context) {
  std::string where = context.task.empty() ? std::string() : " (task " + context.task + ")";
  logger::error("{}{}: {}", context.message, where, failureText(context.exception));
}

}  // namespace corvane::jobs
