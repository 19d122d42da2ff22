#include "stravik/cmds/quotes/secvalues.h"

#include "corvane/core/pyfmt.h"

#include <cctype>
#include <cmath>
#include <limits>

namespace stravik::cmds::quotes::secvalues {

std::int64_t toInt(const Value& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      throw std::overflow_error("integer out of range: " + std::to_string(u));
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isnan(d)) throw Unreadable("cannot convert float NaN to integer");
    if (std::isinf(d)) throw std::overflow_error("cannot convert float infinity to integer");
    double t = std::trunc(d);
    // 2^63 is the first double outside the range; -2^63 is inside.
    if (t >= 9223372036854775808.0 || t < -9223372036854775808.0)
      throw std::overflow_error("integer out of range: " + corvane::py::floatRepr(d));
    return static_cast<std::int64_t>(t);
  }
  if (v.is_string()) {
    if (auto i = corvane::py::parseInt(v.get_ref<const std::string&>())) return *i;
    throw Unreadable("invalid literal for int() with base 10: " + corvane::py::repr(v));
  }
  throw Unreadable("int() argument must be a string or a real number, not " + corvane::py::repr(v));
}

std::string _safe_str(const Value& val) {
  if (val.is_null()) return "";
  if (val.is_string()) return val.get<std::string>();
  return corvane::py::str(val);
}

std::int64_t _safe_int(const Value& val) {
  if (val.is_null()) return 0;
  try {
    return toInt(val);
  } catch (const Unreadable&) {
    return 0;
  }
}

double _safe_float(const Value& val) {
  if (val.is_boolean()) return val.get<bool>() ? 1.0 : 0.0;
  if (val.is_number()) return corvane::asDouble(val);
  if (val.is_string())
    if (auto d = corvane::py::parseFloat(val.get_ref<const std::string&>())) return *d;
  return 0.0;
}

Value _safe(const Value& val, Kind to_type) {
  switch (to_type) {
    case Kind::Text: return _safe_str(val);
    case Kind::Integer: return _safe_int(val);
    case Kind::Float: return _safe_float(val);
  }
  return nullptr;
}

bool truthy(const Value& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_float()) return v.get<double>() != 0.0;  // NaN compares unequal: true
  if (v.is_number()) return corvane::asDouble(v) != 0.0;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return true;
}

std::string strip(const std::string& text) {
  const char* blanks = " \t\n\r\f\v";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

Value member(const Value& record, const char* key, const Value& fallback) {
  if (!record.is_object()) return fallback;
  auto it = record.find(key);
  return it == record.end() ? fallback : *it;
}

}  // namespace stravik::cmds::quotes::secvalues
