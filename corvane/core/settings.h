#pragma once
// Whole-number settings read from environment variables.
//
// A setting the user got wrong must not pass for one they never set: the
// value is either a plain whole number within its range or the default,
// with one line saying which variable was ignored and what is used instead.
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

}  // namespace corvane::settings
