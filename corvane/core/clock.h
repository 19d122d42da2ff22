#pragma once
// The clock facility: every read of the time and every sleep in the project
// goes through here, so tests can run on virtual time.
//
// Real mode (the default): now() is the system clock, sleep() an Asio timer.
// Virtual mode (a live VirtualTime): now() is the virtual instant, which moves
// only when the test moves it; sleepers wake when it reaches their deadline,
// in deadline order, equal deadlines in the order they began to sleep. A
// 180 s time-out or a two-day delay thus runs instantly and the same way every
// time. VirtualTime::run drives a loop to completion, jumping the clock to the
// next deadline whenever nothing else is ready.
//
// Threading: now() and sleepBlocking() may be called from any thread. The
// awaitable sleeps and VirtualTime's advance/run must be used from the thread
// that runs the sleepers' loop.
#include "corvane/core/asio.h"

#include <chrono>
#include <cstddef>
#include <optional>

namespace corvane::clock {

using SystemClock = std::chrono::system_clock;
using TimePoint = SystemClock::time_point;
using Duration = SystemClock::duration;

TimePoint now();
// Seconds since the Unix epoch, as a float (Python's time.time()).
double epochSeconds();
// A monotonic reading in seconds (virtual time in virtual mode).
double monotonic();

// Suspends the calling coroutine for `d` (zero or negative: yields once; a
// length past the clock's range: until cancelled).
// Cancellation (Asio's per-operation cancellation) ends the sleep with
// asio::error::operation_aborted.
awaitable<void> sleep(Duration d);
awaitable<void> sleepUntil(TimePoint t);
template <class Rep, class Period>
awaitable<void> sleepFor(std::chrono::duration<Rep, Period> d) {
  return sleep(std::chrono::duration_cast<Duration>(d));
}
// Seconds as a float, the common form in the commands. Infinity and lengths
// of 1e9 s or more sleep until cancelled; NaN throws std::invalid_argument.
awaitable<void> sleepSeconds(double seconds);

// Blocks the calling thread (for worker threads, never on the loop).
void sleepBlocking(Duration d);

bool isVirtual();

// Switches the process to virtual time for its lifetime. Only one at a time.
class VirtualTime {
 public:
  explicit VirtualTime(TimePoint start);
  // Starts at 2026-01-02 14:30:00 UTC (09:30 US/Eastern, a Friday).
  VirtualTime();
  ~VirtualTime();
  VirtualTime(const VirtualTime&) = delete;
  VirtualTime& operator=(const VirtualTime&) = delete;

  TimePoint now() const;
  // Moves time forward by `d` and wakes every sleeper whose deadline passed.
  void advance(Duration d);
  // Sets the instant (forward or back) without waking anyone before it.
  void set(TimePoint t);
  std::optional<TimePoint> nextDeadline() const;
  std::size_t sleepers() const;

  // Runs `io` until it has no work left, stepping virtual time from deadline
  // to deadline while the loop is idle, for at most `limit` of virtual time.
  // Work that is no virtual sleep (a socket, another thread) gets real time
  // while no sleeper is due. Returns false when the limit was reached with
  // work still pending, or when such work let the loop sit idle for more than
  // `realIdleLimit` of real time (a hang, not a wait).
  bool run(asio::io_context& io, Duration limit = std::chrono::hours(24 * 366),
           Duration realIdleLimit = std::chrono::seconds(30));
  // Runs `io` for exactly `d` of virtual time (sleepers due by then wake),
  // then returns; work still pending stays pending.
  void runFor(asio::io_context& io, Duration d);
};

}  // namespace corvane::clock
