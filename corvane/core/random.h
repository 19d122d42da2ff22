#pragma once
// The process-wide random source: uniform whole numbers and normal draws
// from one engine, seeded from the system's entropy at first use. Tests seed
// it to make a run repeatable. Thread-safe.
#include <cstdint>

namespace corvane::random {

void seed(std::uint64_t value);
// A whole number from lo to hi, both ends included (lo <= hi).
std::int64_t uniformInt(std::int64_t lo, std::int64_t hi);
// A draw from the normal distribution with this mean and standard deviation.
double normal(double mean, double stddev);

}  // namespace corvane::random
