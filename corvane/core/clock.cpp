#include "corvane/core/clock.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace corvane::clock {
namespace {

using namespace std::chrono;

// One sleeper of virtual time. A coroutine sleeper owns an Asio timer set to
// never expire; it is woken by cancelling that timer after `fired` is set,
// which tells the wake-up apart from a cancellation of the sleep itself.
struct Waiter {
  TimePoint deadline;
  std::uint64_t seq = 0;
  asio::steady_timer* timer = nullptr;  // null for a blocked thread
  bool fired = false;
};

struct VirtualState {
  mutable std::mutex mu;
  std::condition_variable cv;
  TimePoint now;
  std::uint64_t seq = 0;
  std::list<std::shared_ptr<Waiter>> waiters;

  // Fires every waiter due at or before `now`, deadline order. Lock held.
  std::vector<std::shared_ptr<Waiter>> takeDue() {
    std::vector<std::shared_ptr<Waiter>> due;
    for (auto it = waiters.begin(); it != waiters.end();) {
      if ((*it)->deadline <= now) {
        due.push_back(*it);
        it = waiters.erase(it);
      } else {
        ++it;
      }
    }
    std::sort(due.begin(), due.end(), [](auto& a, auto& b) {
      return a->deadline != b->deadline ? a->deadline < b->deadline : a->seq < b->seq;
    });
    for (auto& w : due) w->fired = true;
    return due;
  }
};

std::mutex gActiveMu;
VirtualState* gActive = nullptr;

VirtualState* active() {
  std::lock_guard lk(gActiveMu);
  return gActive;
}

void wake(const std::vector<std::shared_ptr<Waiter>>& due, VirtualState& vs) {
  for (auto& w : due) {
    if (w->timer) w->timer->cancel();
  }
  vs.cv.notify_all();
}

struct WaiterGuard {
  VirtualState* vs;
  std::shared_ptr<Waiter> w;
  ~WaiterGuard() {
    std::lock_guard lk(vs->mu);
    w->timer = nullptr;
    vs->waiters.remove(w);
  }
};

VirtualState& stateOf(const VirtualTime*) {
  auto* vs = active();
  if (!vs) throw std::logic_error("VirtualTime is not active");
  return *vs;
}

}  // namespace

TimePoint now() {
  if (auto* vs = active()) {
    std::lock_guard lk(vs->mu);
    return vs->now;
  }
  return SystemClock::now();
}

double epochSeconds() {
  return duration<double>(now().time_since_epoch()).count();
}

double monotonic() {
  if (isVirtual()) return epochSeconds();
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

bool isVirtual() { return active() != nullptr; }

awaitable<void> sleepUntil(TimePoint t) {
  auto ex = co_await asio::this_coro::executor;
  VirtualState* vs = active();
  if (!vs) {
    asio::system_timer timer(ex, t);
    co_await timer.async_wait(use_awaitable);
    co_return;
  }
  asio::steady_timer timer(ex, steady_clock::time_point::max());
  auto w = std::make_shared<Waiter>();
  {
    std::lock_guard lk(vs->mu);
    if (t <= vs->now) {
      w.reset();
    } else {
      w->deadline = t;
      w->seq = ++vs->seq;
      w->timer = &timer;
      vs->waiters.push_back(w);
    }
  }
  if (!w) {
    co_await asio::post(ex, use_awaitable);
    co_return;
  }
  WaiterGuard guard{vs, w};
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
  bool fired;
  {
    std::lock_guard lk(vs->mu);
    fired = w->fired;
  }
  if (!fired) throw boost::system::system_error(ec ? ec : asio::error::operation_aborted);
}

awaitable<void> sleep(Duration d) {
  if (d <= Duration::zero()) {
    co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
    co_return;
  }
  // A deadline past the clock's range means "never". Computed apart from
  // the co_await: g++ 12 evaluates both arms of a conditional inside one.
  const TimePoint t = now();
  TimePoint deadline = TimePoint::max();
  if (d < TimePoint::max() - t) deadline = t + d;
  co_await sleepUntil(deadline);
}

awaitable<void> sleepSeconds(double seconds) {
  if (std::isnan(seconds)) throw std::invalid_argument("sleep length is NaN");
  if (seconds <= 0) return sleep(Duration::zero());
  constexpr double kLongest = 1e9;  // about 31 years: beyond that it is "never"
  if (seconds >= kLongest) return sleepUntil(TimePoint::max());
  return sleep(duration_cast<Duration>(duration<double>(seconds)));
}

void sleepBlocking(Duration d) {
  VirtualState* vs = active();
  if (!vs) {
    if (d > Duration::zero()) std::this_thread::sleep_for(d);
    return;
  }
  std::unique_lock lk(vs->mu);
  if (d <= Duration::zero()) return;
  auto w = std::make_shared<Waiter>();
  w->deadline = d >= TimePoint::max() - vs->now ? TimePoint::max() : vs->now + d;
  w->seq = ++vs->seq;
  vs->waiters.push_back(w);
  vs->cv.wait(lk, [&] { return w->fired || active() != vs; });
  vs->waiters.remove(w);
}

VirtualTime::VirtualTime(TimePoint start) {
  std::lock_guard lk(gActiveMu);
  if (gActive) throw std::logic_error("a VirtualTime is already active");
  gActive = new VirtualState();
  gActive->now = start;
}

VirtualTime::VirtualTime() : VirtualTime(TimePoint(seconds(1767364200))) {}

VirtualTime::~VirtualTime() {
  VirtualState* vs;
  {
    std::lock_guard lk(gActiveMu);
    vs = gActive;
    gActive = nullptr;
  }
  vs->cv.notify_all();
  bool idle;
  {
    std::lock_guard lk(vs->mu);
    idle = vs->waiters.empty();
  }
  // Sleepers still registered belong to loops that were never finished and
  // would touch the state when their frames go; keep it for them then.
  if (idle) delete vs;
}

TimePoint VirtualTime::now() const {
  auto& vs = stateOf(this);
  std::lock_guard lk(vs.mu);
  return vs.now;
}

void VirtualTime::advance(Duration d) {
  auto& vs = stateOf(this);
  std::vector<std::shared_ptr<Waiter>> due;
  {
    std::lock_guard lk(vs.mu);
    vs.now += d;
    due = vs.takeDue();
  }
  wake(due, vs);
}

void VirtualTime::set(TimePoint t) {
  auto& vs = stateOf(this);
  std::vector<std::shared_ptr<Waiter>> due;
  {
    std::lock_guard lk(vs.mu);
    vs.now = t;
    due = vs.takeDue();
  }
  wake(due, vs);
}

std::optional<TimePoint> VirtualTime::nextDeadline() const {
  auto& vs = stateOf(this);
  std::lock_guard lk(vs.mu);
  std::optional<TimePoint> best;
  for (auto& w : vs.waiters) {
    if (!best || w->deadline < *best) best = w->deadline;
  }
  return best;
}

std::size_t VirtualTime::sleepers() const {
  auto& vs = stateOf(this);
  std::lock_guard lk(vs.mu);
  return vs.waiters.size();
}

namespace {
// Runs every ready handler; true when the loop ran out of work entirely.
bool drain(asio::io_context& io) {
  for (;;) {
    if (io.stopped()) io.restart();
    std::size_t n = io.poll();
    if (io.stopped()) {
      // poll() stops the loop when no work is left at all
      return true;
    }
    if (n == 0) return false;
  }
}
}  // namespace

bool VirtualTime::run(asio::io_context& io, Duration limit, Duration realIdleLimit) {
  const TimePoint end = limit >= TimePoint::max() - now() ? TimePoint::max() : now() + limit;
  auto idleSince = steady_clock::now();
  for (;;) {
    bool finished = drain(io);
    auto next = nextDeadline();
    if (!next) {
      if (finished) return true;
      // Work that is not a virtual sleep (a socket, a thread): give it real
      // time, but not forever.
      if (io.stopped()) io.restart();
      if (io.run_one_for(milliseconds(20)) > 0) {
        idleSince = steady_clock::now();
      } else if (steady_clock::now() - idleSince > realIdleLimit) {
        return false;
      }
      if (io.stopped()) return true;
      continue;
    }
    idleSince = steady_clock::now();
    if (*next > end) {
      set(end);
      drain(io);
      return false;
    }
    set(std::max(*next, now()));
  }
}

void VirtualTime::runFor(asio::io_context& io, Duration d) {
  const TimePoint end = now() + d;
  for (;;) {
    drain(io);
    auto next = nextDeadline();
    if (!next || *next > end) break;
    set(std::max(*next, now()));
  }
  set(end);
  drain(io);
}

}  // namespace corvane::clock
