#pragma once
// What the SEC filing and ownership commands (filing, form-four, investors)
// share in reading client tables: the tolerant cell conversions, the strict
// integer conversion they build on and Python's truth value of a member.
//
// Tolerant conversions never return null. A null cell gives "", 0 or 0.0;
// so does a cell that cannot be read as the target kind (a text that is no
// number, a NaN to an integer) or a kind without such a conversion (a date
// to a number). Every other failure goes up to the caller: an infinite or
// out-of-range float to an integer throws std::overflow_error, so a table
// with such a cell fails instead of converting to an undefined value.
#include "corvane/core/value.h"

#include <cstdint>
#include <stdexcept>
#include <string>

namespace stravik::cmds::quotes::secvalues {

using corvane::Value;

// A value that cannot be read as the kind asked for (Python's ValueError or
// TypeError of int() / float()).
struct Unreadable : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// int(): an integer stays, a bool is 1 / 0, a float is truncated toward zero,
// a text must be a whole number (sign, digits, surrounding blanks). NaN,
// other texts and other kinds throw Unreadable; an infinity or a value
// outside 64 bits throws std::overflow_error.
std::int64_t toInt(const Value& v);

// Text: null "", a text unchanged, a number as Python prints it (5, 15.0,
// nan, inf), true "True", a date "2024-03-05".
std::string _safe_str(const Value& val);
// toInt, with Unreadable (and null) giving 0.
std::int64_t _safe_int(const Value& val);
// float(): a number (bool 1.0 / 0.0), a decimal text (exponent, "nan",
// "inf" in any case, surrounding blanks); null and anything else 0.0.
double _safe_float(const Value& val);

enum class Kind { Text, Integer, Float };
// The conversion to `to_type`, as a Value of that kind.
Value _safe(const Value& val, Kind to_type);

// Python's truth value: null, false, 0, 0.0, "", [] and {} are false; NaN and
// every other value are true.
bool truthy(const Value& v);

// Surrounding white space removed; upper-cased.
std::string strip(const std::string& text);
std::string upper(std::string text);

// The record's member `key`, or `fallback` when the record lacks it.
Value member(const Value& record, const char* key, const Value& fallback);

}  // namespace stravik::cmds::quotes::secvalues
