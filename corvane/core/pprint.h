#pragma once
// Pretty-printed structures: Python's pprint.pformat layout for Values.
//
// A value whose one-line form fits the room left on its line is written on
// that line. Otherwise a map, list, tuple or set is opened and its members
// are written one per line, each laid out by the same rule with the room
// that is left after the indentation; a text too long for its line is cut
// after blanks into several quoted pieces (in parentheses at the top level);
// every other value (numbers, dates, instants, broker objects, bytes) is
// always written whole. The rules, with examples, are in docs/pformat.md.
//
// As pprint does by default, map keys are written in sorted order (by code
// point), also inside one-line forms; set members are written sorted too
// (numbers by value before texts by code point, other kinds after them by
// their repr). Widths count code points, as Python's len() does.
//
// Pure and thread-safe; throws py::FormatError past 900 levels of nesting.
#include "corvane/core/pyfmt.h"

#include <cstddef>
#include <map>
#include <string>

namespace corvane::py {

// pprint.pformat(value, indent=indent, width=width). `indent` is the extra
// indentation of each nesting level (1 by default, as in pprint).
std::string pformat(const Value& value, std::size_t width = 80, std::size_t indent = 1);

// A map with integer keys, as pprint shows a dict such as {1: ..., 2: ...}:
// the keys unquoted, in ascending order.
std::string pformat(const std::map<int, Value>& value, std::size_t width = 80, std::size_t indent = 1);

// The one-line form pformat starts from: repr with sorted map keys and
// sorted set members.
std::string safeRepr(const Value& value);

}  // namespace corvane::py
