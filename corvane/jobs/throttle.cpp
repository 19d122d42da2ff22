/*
 * Admits callers at a bounded rate by remembering when recent admissions happened. guard() drops
 * expired times from the front of the ring, then either pushes the current time and returns, or
 * works out how long the oldest one has left and sleeps outside the lock. After waking it starts
 * over, since another caller may have taken the freed place.
 */
#include "corvane/jobs/throttle.h"

#include "corvane/core/clock.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace corvane::jobs {

Throttle::Throttle(std::int64_t rate, std::int64_t bucket_seconds, std::optional<double> updated)
    : rate_(rate), bucket_(bucket_seconds), updated_(updated ? *updated : clock::monotonic()) {
  // A window that may hold no admission would have nothing to wait for.
  if (rate < 1) throw std::invalid_argument("Throttle: rate must be at least 1, got " + std::to_string(rate));
}

std::size_t Throttle::pending() const {
  std::lock_guard lk(mu_);
  return count_;
}

void Throttle::push(double t) {
  // An empty ring counts as full, so the first push allocates before the modulo below could divide
  // by zero. With rate 120 the sizes go 16, 32, 64, 120.
  if (count_ == ring_.size()) {
    // Grow (never beyond rate), laying the entries out oldest first.
    std::size_t cap = std::min<std::uint64_t>(static_cast<std::uint64_t>(rate_), std::max<std::size_t>(16, ring_.size() * 2));
    std::vector<double> grown(cap);
    for (std::size_t i = 0; i < count_; ++i) grown[i] = ring_[(head_ + i) % ring_.size()];
    ring_ = std::move(grown);
    head_ = 0;
  }
  ring_[(head_ + count_) % ring_.size()] = t;
  ++count_;
}

awaitable<bool> Throttle::guard() {
  bool waited = false;
  const double bucket = static_cast<double>(bucket_);
  for (;;) {
    double sleepFor = 0.0;
    {
      std::lock_guard lk(mu_);
      const double now = clock::monotonic();
      while (count_ > 0 && now - front() >= bucket) pop();
      if (count_ < static_cast<std::uint64_t>(rate_)) {
        push(now);
        co_return waited;
      }
      // With rate 2, bucket 10 and admissions at 0 and 4, a call at 7 sleeps 10 - (7 - 0) = 3
      // seconds.
      sleepFor = bucket - (now - front());
      if (!(sleepFor > 0.0)) sleepFor = 0.0;
    }
    if (sleepFor > 0.0) {
      waited = true;
      co_await clock::sleepSeconds(sleepFor);
    } else {
      co_await clock::sleep(clock::Duration::zero());
    }
  }
}

}  // namespace corvane::jobs
