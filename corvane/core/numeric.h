#pragma once
// Price display and price rounding shared by the commands.
#include "corvane/core/value.h"

#include <cstdint>
#include <stdexcept>
#include <string>

namespace corvane {

// The display text of a price. The rule, in order:
//   missing (NaN)          -> "nan"
//   +infinity / -infinity  -> "inf" / "-inf"
//   |x| >= 1e15            -> six significant digits in exponent form,
//                             "1.79769e+308" (the broker's "unset" price
//                             would otherwise print as 300 digits)
//   0 < |x| < 1            -> up to four decimals, at least two, trailing
//                             zeros beyond the second dropped: 0.0065 ->
//                             "0.0065", 0.5 -> "0.50", 0.123456 -> "0.1235"
//   otherwise              -> two decimals with thousands separators:
//                             1234.5 -> "1,234.50", -3 -> "-3.00"
// Decimals are rounded half to even on the exact binary value (as Python's
// format does), and a value that rounds to zero prints without a minus sign
// ("0.00", never "-0.00").
std::string fmtPrice(double x);

// The same for a table cell or record value: a number (integer, float or
// bool) as above, null as missing. Any other value (text, list ...) throws
// std::invalid_argument naming it.
std::string fmtPrice(const Value& v);

// `price` rounded to the nearest multiple of `step`, a whole number greater
// than zero; an exact half goes away from zero (step 5: 2.5 -> 5, -2.5 -> -5,
// 7.5 -> 10). A missing or infinite price is returned unchanged. A step of
// zero or below throws std::invalid_argument.
double roundnear(std::int64_t step, double price);

}  // namespace corvane
