#pragma once
// Value: the one dynamic type for records, command results and cache values.
//
// It is nlohmann::ordered_json, so maps keep insertion order and integers stay
// distinct from floating point (0 and 0.0 are different results). A NaN is a
// float holding NaN, never null. Kinds JSON lacks are carried as a one-key
// object whose key is a tag below; `repr` (pyfmt.h) prints them the Python way
// and the persistent cache stores them as they are, so they come back with
// their kind:
//   {"__set__": [..]}        a set, members kept in first-insertion order
//   {"__tuple__": [..]}      a tuple
//   {"__date__": "2026-04-17"}                      a calendar date
//   {"__datetime__": "2026-04-17T09:30:00-04:00"}   an instant with offset
//   {"__object__": "Option", "fields": {...}}       a broker object by kind
//
// Plain JSON text of a Value (`dump`) is what `--json` prints; a NaN or an
// infinity prints there as null, JSON having neither.
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

using Value = nlohmann::ordered_json;

inline constexpr std::string_view kSetTag = "__set__";
inline constexpr std::string_view kTupleTag = "__tuple__";
inline constexpr std::string_view kDateTag = "__date__";
inline constexpr std::string_view kDateTimeTag = "__datetime__";
inline constexpr std::string_view kObjectTag = "__object__";

// The tag of a tagged value, or "" for plain JSON.
inline std::string_view valueTag(const Value& v) {
  if (!v.is_object() || v.empty()) return {};
  const auto& first = v.begin().key();
  if (first == kSetTag || first == kTupleTag || first == kDateTag || first == kDateTimeTag ||
      first == kObjectTag) {
    if (first == kObjectTag ? v.size() == 2 : v.size() == 1) return first;
  }
  return {};
}

// A set of the given members; a member equal to an earlier one is dropped.
inline Value makeSet(const std::vector<Value>& members) {
  Value list = Value::array();
  for (const auto& m : members) {
    bool seen = false;
    for (const auto& have : list) {
      if (have == m) { seen = true; break; }
    }
    if (!seen) list.push_back(m);
  }
  Value out = Value::object();
  out[std::string(kSetTag)] = std::move(list);
  return out;
}

inline Value makeTuple(std::vector<Value> members) {
  Value out = Value::object();
  out[std::string(kTupleTag)] = Value(std::move(members));
  return out;
}

inline Value makeDate(std::string isoDate) {
  Value out = Value::object();
  out[std::string(kDateTag)] = std::move(isoDate);
  return out;
}

inline Value makeDateTime(std::string isoInstant) {
  Value out = Value::object();
  out[std::string(kDateTimeTag)] = std::move(isoInstant);
  return out;
}

// A broker object (contract, order ...) as its kind and its fields.
inline Value makeObject(std::string kind, Value fields) {
  Value out = Value::object();
  out[std::string(kObjectTag)] = std::move(kind);
  out["fields"] = std::move(fields);
  return out;
}

inline bool isSet(const Value& v) { return valueTag(v) == kSetTag; }
inline bool isTuple(const Value& v) { return valueTag(v) == kTupleTag; }
inline bool isObjectOf(const Value& v, std::string_view kind) {
  return valueTag(v) == kObjectTag && v.begin()->get_ref<const std::string&>() == kind;
}

// The members of a set or tuple (the list itself), for iteration.
inline const Value& members(const Value& v) { return v.begin().value(); }

inline bool isDate(const Value& v) { return valueTag(v) == kDateTag; }
inline bool isDateTime(const Value& v) { return valueTag(v) == kDateTimeTag; }
// A broker object of any kind; objectKind gives the kind ("Option" ...).
inline bool isBrokerObject(const Value& v) { return valueTag(v) == kObjectTag; }
inline std::string_view objectKind(const Value& v) {
  if (!isBrokerObject(v) || !v.begin()->is_string()) return {};
  return v.begin()->get_ref<const std::string&>();
}

// A number in Python's sense of int or float: a bool is not one here, so a
// flag never passes for a quantity.
inline bool isNumber(const Value& v) { return v.is_number(); }
inline bool isInteger(const Value& v) { return v.is_number_integer(); }  // signed or unsigned
inline bool isFloat(const Value& v) { return v.is_number_float(); }

// The value as a double: numbers convert (a large integer to the nearest
// double), a bool gives 1.0 or 0.0, null and every other kind give NaN, so a
// missing figure reads as the missing-number marker of the tables.
inline double asDouble(const Value& v) {
  switch (v.type()) {
    case Value::value_t::number_float: return v.get<double>();
    case Value::value_t::number_integer: return static_cast<double>(v.get<std::int64_t>());
    case Value::value_t::number_unsigned: return static_cast<double>(v.get<std::uint64_t>());
    case Value::value_t::boolean: return v.get<bool>() ? 1.0 : 0.0;
    default: return std::numeric_limits<double>::quiet_NaN();
  }
}

namespace detail {
// Exact comparison of an integer with a double, as Python compares int and
// float (2**53 + 1 != 2.0**53).
inline bool intEqualsDouble(bool neg, std::uint64_t mag, double d) {
  if (std::isnan(d) || std::isinf(d) || d != std::floor(d)) return false;
  if ((d < 0) != neg && !(d == 0 && mag == 0)) return false;
  double a = std::fabs(d);
  if (a >= 18446744073709551616.0) return false;
  return static_cast<std::uint64_t>(a) == mag;
}
inline bool numberParts(const Value& v, bool& neg, std::uint64_t& mag) {
  switch (v.type()) {
    case Value::value_t::boolean: neg = false; mag = v.get<bool>(); return true;
    case Value::value_t::number_unsigned: neg = false; mag = v.get<std::uint64_t>(); return true;
    case Value::value_t::number_integer: {
      auto i = v.get<std::int64_t>();
      neg = i < 0;
      mag = neg ? std::uint64_t(0) - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
      return true;
    }
    default: return false;
  }
}
}  // namespace detail

// Python's ==: 1 == 1.0 == True, NaN equals nothing (itself included), maps
// and sets compare without regard to order, lists and tuples element by
// element (a list never equals a tuple), dates and instants by their text.
// (nlohmann's own == compares maps in order and a bool never equals 1.)
inline bool pyEqual(const Value& a, const Value& b) {
  bool an, bn;
  std::uint64_t am, bm;
  bool aInt = detail::numberParts(a, an, am), bInt = detail::numberParts(b, bn, bm);
  if (aInt && bInt) return an == bn && am == bm;
  if (aInt && b.is_number_float()) return detail::intEqualsDouble(an, am, b.get<double>());
  if (bInt && a.is_number_float()) return detail::intEqualsDouble(bn, bm, a.get<double>());
  if (a.is_number_float() && b.is_number_float()) return a.get<double>() == b.get<double>();
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!pyEqual(a[i], b[i])) return false;
    return true;
  }
  if (!a.is_object()) return a == b;
  auto tag = valueTag(a);
  if (tag != valueTag(b)) return false;
  if (tag == kSetTag) {
    const Value& am2 = members(a);
    const Value& bm2 = members(b);
    if (!am2.is_array() || !bm2.is_array() || am2.size() != bm2.size()) return false;
    for (const auto& x : am2) {
      bool found = false;
      for (const auto& y : bm2)
        if (pyEqual(x, y)) { found = true; break; }
      if (!found) return false;
    }
    return true;
  }
  if (tag == kTupleTag) return pyEqual(members(a), members(b));
  // plain maps, and the tagged kinds whose parts are compared as a map
  if (a.size() != b.size()) return false;
  for (auto it = a.begin(); it != a.end(); ++it) {
    auto other = b.find(it.key());
    if (other == b.end() || !pyEqual(it.value(), *other)) return false;
  }
  return true;
}

// Python truthiness: null, false, 0, 0.0, "", empty list/map/set/tuple are false.
// NaN is true, as in Python.
inline bool truthy(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return false;
    case Value::value_t::boolean: return v.get<bool>();
    case Value::value_t::number_integer: return v.get<std::int64_t>() != 0;
    case Value::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
    case Value::value_t::number_float: return v.get<double>() != 0.0;
    case Value::value_t::string: return !v.get_ref<const std::string&>().empty();
    case Value::value_t::array: return !v.empty();
    case Value::value_t::object: {
      auto tag = valueTag(v);
      if (tag == kSetTag || tag == kTupleTag) return !members(v).empty();
      return tag.empty() ? !v.empty() : true;
    }
    default: return true;
  }
}

}  // namespace corvane
