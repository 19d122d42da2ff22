#pragma once
// Timer: measures how long a block of code takes and logs it.
//
//   Timer timer("Completed!");
//   { Timer::Scope scope(timer); work(); }      // [Completed!] Duration: 3.0000
//
//   Timer timer("Event Processor", 5);
//   { Timer::Scope scope(timer);
//     for (auto& item : items) { timer.step(); process(item); } }
//   // every 5 steps: [Event Processor] Duration (5): 12.0000, the time since
//   // the previous line; at the end the last segment, then the total.
//
// Lines go to the process-wide logger at info level:
//   "{}Duration{}: {:,.4f}"  name prefix, " (extra)" or "", segment seconds
//   "{}Duration: {:,.4f}"    name prefix, total seconds of the scoped use
// The clock is corvane::clock::monotonic (virtual in tests).
//
// `count` is never reset: a timer entered again keeps counting steps, while
// both start readings restart at the new entry. Not thread-safe.
#include "corvane/core/value.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace corvane::jobs {

class Timer {
 public:
  // `every` is the step period of the progress lines; the default means no
  // step ever writes one. Throws std::invalid_argument for an `every` of 0.
  explicit Timer(std::string name = "", std::int64_t every = std::numeric_limits<std::int64_t>::max());

  // Starts the clock: `start` and `start_global` take the same reading.
  void enter();
  // Writes the last segment (when steps were counted), then the total line.
  // Throws std::logic_error when the timer was never entered.
  void exit();
  // Counts a step; every `every` steps writes the segment line with the count.
  void step();
  // Writes the segment line with `extra` beside "Duration" (nothing when
  // null, zero or empty; an integer with thousands commas, a float with four
  // decimals, other values as text) and starts a new segment. Writes nothing
  // while `count` is 0. Throws std::logic_error before the first entry.
  void log(const Value& extra = nullptr);

  // Scoped use: enters on construction, exits on destruction, also when the
  // block ends by an exception (which goes on). A failure of the exit itself
  // is logged there instead of thrown, since it happens in a destructor.
  class Scope {
   public:
    explicit Scope(Timer& t) : t_(t) { t_.enter(); }
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Timer& t_;
  };

  std::string name;  // "[given] " or ""
  std::int64_t every;
  std::int64_t count = 0;
  std::optional<double> start, start_global, end, interval;
};

}  // namespace corvane::jobs
