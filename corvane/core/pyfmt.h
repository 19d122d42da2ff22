#pragma once
// Python-compatible text: the messages of the system are written as Python
// format templates ("[{}] Added {:,} quotes at {:,.2f}"), and results are shown
// the way Python shows them (repr). This module is the single place that
// knows those rules; docs/python-text.md lists them with examples.
//
// Rules kept exactly:
//  - str.format: "{}" auto-numbered, "{0}" explicit (mixing the two is an
//    error), "{{" and "}}" literal, "!r" / "!s" / "!a" conversions, "[i]" and
//    ".name" lookups, one level of nested fields in a spec ("{:,.{}f}").
//  - The format-spec mini-language in full for numbers and text:
//    [[fill]align][sign][z][#][0][width][,|_][.precision][type] with the
//    types s d n f F e E g G % x X o b c and no type. 'n' behaves as in the
//    C locale (no grouping).
//  - Integers format as integers, floats as floats; a float type on an
//    integer converts it to float first; an integer type on a float is an
//    error. A bool takes integer specs ("{:d}" -> 1) and prints True/False
//    with an empty spec.
//  - A float prints as Python's repr: shortest text that reads back, with
//    ".0" for integral values (20.0), exponent form below 1e-4 and from 1e16
//    (1e-05, 1e+16), "nan", "inf", "-inf" (never "-nan"), "-0.0".
//  - "f"/"e"/"g" digits are correctly rounded from the exact binary value
//    (format(2.675, '.2f') == '2.67'); exact ties go to even.
//  - repr: True/False/None, strings in single quotes (double when the text
//    holds a single quote and no double) with \\ \n \t \r \xhh escapes,
//    [a, b], {'a': 1}, (1,) / (1, 2) / (), {1, 2} for sets and set() when
//    empty, datetime.date(2026, 4, 17), broker objects Kind(field=repr, ...).
//  - round(x, n): ties to even on the exact binary value (2.675 -> 2.67,
//    0.125 -> 0.12), as Python's round.
// Every error (bad template, spec not valid for the value, value out of
// range) throws FormatError with Python's wording where it has one; nothing
// here is undefined on bad input. All functions are pure and thread-safe.
#include "corvane/core/value.h"

#include <optional>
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
// The same, appended to `out` (no temporary string on the hot path).
void formatValueTo(std::string& out, const Value& v, std::string_view spec);

// str(value) and repr(value). str of a string is the string itself; str of a
// container shows its members by repr, as Python does.
std::string str(const Value& v);
std::string repr(const Value& v);

// repr of a float: shortest round-trip digits, Python's layout.
std::string floatRepr(double x);
// The shortest form that reads back as the same value, always with a
// decimal point (10.0, 7.5): the same text as floatRepr.
inline std::string shortestFloat(double x) { return floatRepr(x); }

// round(x, ndigits) with ties to even on the exact binary value; a negative
// ndigits rounds to tens, hundreds ... NaN and infinities come back
// unchanged, as does any x when ndigits exceeds what a double can hold.
// Throws FormatError("rounded value too large to represent") when the
// rounded value overflows.
double round(double x, int ndigits);

// round(x) without digits: the nearest integer, ties to even. Throws
// FormatError for NaN, infinities and values outside the 64-bit range.
long long roundInt(double x);

// float(text) and int(text): surrounding white space, a sign, "_" between
// digits; float also takes "1e3", ".5", "5.", "nan", "inf", "infinity" in
// any case (an exponent past the double range gives inf or 0.0, as Python
// does). nullopt for anything else, or an int outside the 64-bit range.
std::optional<double> parseFloat(std::string_view text);
std::optional<long long> parseInt(std::string_view text);

}  // namespace corvane::py
