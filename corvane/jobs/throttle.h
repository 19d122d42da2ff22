#pragma once
// Throttle: an async sliding-window rate limiter.
//
// At most `rate` events happen in any sliding window of `bucket_seconds`
// seconds. Callers await guard() right before each limited action; it returns
// at once while the window has room, and otherwise suspends the caller until
// at least one prior event expires from the window (exactly the time left
// until the oldest admission is `bucket_seconds` old), then checks again. The
// behaviour is deterministic relative to the monotonic clock
// (corvane::clock::monotonic, virtual in tests).
//
// Invariant: right after an admission at time now, the window holds only
// admission times t with now - t < bucket_seconds, at most `rate` of them,
// oldest first, the newest being now. So any rate + 1 consecutive admissions
// span at least bucket_seconds, however many tasks call guard(). Sleeping
// callers hold nothing: among callers woken for the same expiring admission
// the first to check is admitted and the others wait for the next one.
//
// Use from the tasks of one event loop. The window is guarded by a lock that
// is never held across a suspension, so it never blocks the loop.
#include "corvane/core/asio.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace corvane::jobs {

class Throttle {
 public:
  // `rate` must be at least 1 (std::invalid_argument otherwise); a
  // `bucket_seconds` of 0 or below admits every call at once. `updated`
  // defaults to the clock's reading now and is kept as given.
  explicit Throttle(std::int64_t rate = 120, std::int64_t bucket_seconds = 60,
                    std::optional<double> updated = std::nullopt);
  Throttle(const Throttle&) = delete;
  Throttle& operator=(const Throttle&) = delete;

  // Completes once the caller is admitted, recording exactly one admission.
  // Answers true when the caller slept (for a positive time) before being
  // admitted. A caller cancelled while it sleeps records nothing.
  awaitable<bool> guard();

  std::int64_t rate() const { return rate_; }
  std::int64_t bucket_seconds() const { return bucket_; }
  double updated() const { return updated_; }
  // Admissions currently counted in the window (expired ones leave lazily).
  std::size_t pending() const;

 private:
  // A ring of admission times, oldest first; it grows on demand up to `rate`.
  void push(double t);
  double front() const { return ring_[head_]; }
  void pop() {
    head_ = (head_ + 1) % ring_.size();
    --count_;
  }

  const std::int64_t rate_;
  const std::int64_t bucket_;
  const double updated_;
  mutable std::mutex mu_;
  std::vector<double> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

}  // namespace corvane::jobs
