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

#include <initializer_list>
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
