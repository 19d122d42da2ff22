#pragma once
// Whole-number and seconds settings read from environment variables.
//
// A setting the user got wrong must not pass for one they never set: the
// value is either a plain whole number within its range or the default,
// with one line saying which variable was ignored and what is used instead.
#include <chrono>
#include <cstdint>
#include <string>

namespace corvane::settings {

struct WholeNumber {
  std::uint64_t value = 0;
  // Empty when the variable is unset or holds a good number; otherwise the
  // one line to show ("STRAVIK_X='2M' is not a whole number of 1 or more;
  // using the default 1048576").
  std::string warning;
};

// The variable `name`: decimal digits only (no sign, blank, unit or
// exponent), at least `least`, at most 2^64 - 1. Unset: `fallback`, no
// warning. Set to anything else, the empty text included: `fallback` and
// the warning.
WholeNumber wholeNumber(const char* name, std::uint64_t fallback, std::uint64_t least);

struct Seconds {
  std::chrono::milliseconds value{0};
  std::string warning;  // as for WholeNumber
};

// The variable `name` as seconds: decimal digits with at most one point
// ("10", "0.25", ".5"; no sign, blank, unit or exponent), from 0 to `most`,
// kept to the millisecond. Read digit by digit, so the locale's decimal
// point plays no part. Unset: `fallback`, no warning; anything else:
// `fallback` and the warning.
Seconds seconds(const char* name, std::chrono::milliseconds fallback, std::uint64_t most);

}  // namespace corvane::settings
