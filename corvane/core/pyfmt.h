#pragma once
// Python-compatible text: the messages of the system are written as Python
// format templates ("[{}] Added {:,} quotes at {:,.2f}"), and results are shown
// the way Python shows them (repr). This module is the single place that
// knows those rules.
//
// Rules kept exactly:
//  - str.format: "{}" auto-numbered, "{0}" explicit, "{{" and "}}" literal,
//    a format spec after ":" (fill, align <>^=, sign, "#", "0", width, "," or
//    "_" grouping, ".precision", types s d n f F e E g G % x X o b c).
//  - A float prints as Python's repr: shortest text that reads back, with
//    ".0" for integral values (20.0), "nan", "inf", "-inf" (never "-nan").
//  - repr: True/False/None, strings in single quotes (double when the text
//    holds a single quote and no double), [a, b], {'a': 1}, (1,) / (1, 2),
//    {1, 2} for sets and set() when empty.
//  - round(x, n): ties to even on the exact binary value (2.675 -> 2.67,
//    0.125 -> 0.12), as Python's round.
// Every error (bad template, spec not valid for the value) throws FormatError
// with a message; nothing here is undefined on bad input.
#include "corvane/core/value.h"

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::py {

struct FormatError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// str.format(tmpl, *args).
std::string format(std::string_view tmpl, const std::vector<Value>& args);

template <class... A>
std::string fmt(std::string_view tmpl, A&&... args) {
  return format(tmpl, std::vector<Value>{Value(std::forward<A>(args))...});
}

// format(value, spec), the built-in.
std::string formatValue(const Value& v, std::string_view spec);

// str(value) and repr(value).
std::string str(const Value& v);
std::string repr(const Value& v);

// repr of a float: shortest round-trip digits, Python's layout.
std::string floatRepr(double x);

// round(x, ndigits) with ties to even on the exact binary value.
double round(double x, int ndigits);

}  // namespace corvane::py
