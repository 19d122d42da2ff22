/*
 * Both kinds of draw use one lazily built engine behind one mutex, so a seed fixes the results for
 * calls made in the same order.
 */
#include "corvane/core/random.h"

#include <mutex>
#include <random>
#include <stdexcept>

namespace corvane::random {

namespace {
std::mutex mu;
std::mt19937_64& engine() {
  static std::mt19937_64 e{std::random_device{}()};
  return e;
}
}  // namespace

void seed(std::uint64_t value) {
  std::lock_guard lk(mu);
  engine().seed(value);
}

std::int64_t uniformInt(std::int64_t lo, std::int64_t hi) {
  if (lo > hi) throw std::invalid_argument("uniformInt: empty range");
  std::lock_guard lk(mu);
  return std::uniform_int_distribution<std::int64_t>(lo, hi)(engine());
}

double normal(double mean, double stddev) {
  std::lock_guard lk(mu);
  // The distribution is rebuilt per call, so no spare draw outlives a reseed.
  return std::normal_distribution<double>(mean, stddev)(engine());
}

}  // namespace corvane::random
