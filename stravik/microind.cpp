#include "stravik/microind.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace stravik::microind {

namespace detail {

void refuseLength() { throw std::invalid_argument(""); }

void refuseCloseDiff() { throw std::invalid_argument("close_diff must be 0 or more"); }

}  // namespace detail

BoundedQueue::BoundedQueue(std::int64_t capacity) {
  if (capacity < 0) throw std::invalid_argument("a bounded queue needs a capacity of 0 or more");
  cap_ = static_cast<std::size_t>(capacity);
  data_.reserve(std::min<std::size_t>(cap_, 4096));
}

std::pair<double, double> BoundedQueue::highLow() const {
  const double oldest = (*this)[0];
  // Only the oldest value can make the result NaN (nothing compares above or
  // below it); past it, NaN is skipped, so the storage can be scanned in any
  // order and any value seen twice: blocks of eight in vector lanes, the last
  // block overlapping the one before it.
  if (std::isnan(oldest)) return {oldest, oldest};
  const double* p = data_.data();
  const std::size_t n = data_.size();
  double hi = oldest, lo = oldest;
  if (n < 8) {
    for (std::size_t i = 0; i < n; ++i) {
      hi = p[i] > hi ? p[i] : hi;
      lo = p[i] < lo ? p[i] : lo;
    }
    return {hi, lo};
  }
  using v2d = double __attribute__((vector_size(16)));
  v2d h[4], l[4];
  for (int k = 0; k < 4; ++k) h[k] = l[k] = v2d{oldest, oldest};
  auto block = [&](const double* q) {
    for (int k = 0; k < 4; ++k) {
      v2d x;
      std::memcpy(&x, q + 2 * k, sizeof x);
      h[k] = x > h[k] ? x : h[k];
      l[k] = x < l[k] ? x : l[k];
    }
  };
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) block(p + i);
  if (i < n) block(p + n - 8);
  for (int k = 0; k < 4; ++k) {
    for (int j = 0; j < 2; ++j) {
      hi = h[k][j] > hi ? h[k][j] : hi;
      lo = l[k][j] < lo ? l[k][j] : lo;
    }
  }
  return {hi, lo};
}

void BarAggregator::badStart(double timestamp) const {
  if (period_seconds == 0) throw std::domain_error("float division by zero");
  if (!std::isfinite(timestamp)) throw std::domain_error("bar start of a timestamp that is not finite");
  throw std::domain_error("bar start does not fit 64 bits");
}

corvane::Value NineTurn::current() const {
  corvane::Value v = corvane::Value::object();
  v["buy_count"] = buy_count;
  v["sell_count"] = sell_count;
  v["buy_signal"] = buy_signal;
  v["sell_signal"] = sell_signal;
  return v;
}

}  // namespace stravik::microind
