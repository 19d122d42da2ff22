/*
 * Parks coroutines on timers that never expire, wakes them by cancelling those timers, and tracks
 * blocking calls handed to worker threads. Event and Lock both wait through WaitQueue, which takes
 * no mutex and so relies on the single loop thread. OffloadHome is shared with the workers, so a
 * mutex guards its set: a call enters before it is posted to the pool and leaves with its result,
 * unless close() emptied the set first.
 */
#include "corvane/core/async.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace corvane::async {

bool isCancellation(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

namespace detail {

awaitable<void> WaitQueue::wait() {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, std::chrono::steady_clock::time_point::max());
  Node node{&timer};
  auto it = nodes_.insert(nodes_.end(), &node);
  struct Unlink {
    std::list<Node*>& nodes;
    std::list<Node*>::iterator it;
    Node& node;
    ~Unlink() {
      // notifyOne() has already popped a woken node, which makes this iterator invalid; only a
      // wait that ends unwoken erases itself.
      if (!node.woken) nodes.erase(it);
    }
  } unlink{nodes_, it, node};
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
  // A notification also ends the timer with operation_aborted, so ec cannot tell the two apart and
  // only woken decides.
  if (!node.woken) throw boost::system::system_error(asio::error::operation_aborted);
}

bool WaitQueue::notifyOne() {
  if (nodes_.empty()) return false;
  Node* n = nodes_.front();
  nodes_.pop_front();
  n->woken = true;
  n->timer->cancel();
  return true;
}

void WaitQueue::notifyAll() {
  // Waking only queues the coroutines, so none can wait again and prolong this loop.
  while (notifyOne()) {
  }
}

}  // namespace detail

void Event::set() {
  set_ = true;
  q_.notifyAll();
}

awaitable<void> Event::wait() {
  if (set_) co_return;
  co_await q_.wait();
}

awaitable<void> Lock::acquire() {
  if (!locked_ && q_.empty()) {
    locked_ = true;
    co_return;
  }
  // release() hands the lock over without clearing locked_
  co_await q_.wait();
}

awaitable<Lock::Guard> Lock::scoped() {
  co_await acquire();
  co_return Guard(this);
}

void Lock::release() {
  if (!locked_) throw std::logic_error("release of a lock that is not held");
  // With A holding and B, C waiting, this wakes B and leaves locked_ true, so a newcomer D queues
  // behind C.
  if (!q_.notifyOne()) locked_ = false;
}

namespace {
std::atomic<bool> workerPoolMade{false};
}  // namespace

asio::thread_pool& workerPool() {
  static asio::thread_pool pool([] {
    workerPoolMade.store(true);
    // hardware_concurrency() may return 0 when unknown; 0 or 2 gives 4 threads, 16 gives 16.
    return std::max(4u, std::thread::hardware_concurrency());
  }());
  return pool;
}

void stopWorkerPool() {
  if (!workerPoolMade.load()) return;
  // stop() abandons calls still queued, so join() waits only for those already running.
  workerPool().stop();
  workerPool().join();
}

namespace detail {
namespace {

// Closes the context's home when the context shuts down. Its destructor
// shuts the services down newest first, so this one (made on the first
// offload) runs while the scheduler and the other services still work.
class OffloadService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit OffloadService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), home(std::make_shared<OffloadHome>()) {}
  void shutdown() override { home->close(); }
  std::shared_ptr<OffloadHome> home;
};

asio::execution_context::id OffloadService::id;

}  // namespace

std::shared_ptr<OffloadHome> OffloadHome::of(asio::execution_context& ctx) {
  return asio::use_service<OffloadService>(ctx).home;
}

bool OffloadHome::enter(std::shared_ptr<OffloadCall> call) {
  std::lock_guard lock(mutex_);
  if (!open_) return false;
  calls_.insert(std::move(call));
  return true;
}

std::size_t OffloadHome::running() const {
  std::lock_guard lock(mutex_);
  return calls_.size();
}

void OffloadHome::close() {
  std::unordered_set<std::shared_ptr<OffloadCall>> calls;
  {
    std::lock_guard lock(mutex_);
    open_ = false;
    // Stop callbacks run inside request_stop(), so the calls are moved out and the mutex is
    // released before any is stopped.
    calls.swap(calls_);
  }
  // Once closed no worker touches these, and the loop still exists.
  for (const auto& c : calls) {
    c->stop.request_stop();
    c->work.reset();
  }
}

}  // namespace detail

std::size_t offloadsRunning(asio::execution_context& ctx) { return detail::OffloadHome::of(ctx)->running(); }

}  // namespace corvane::async
