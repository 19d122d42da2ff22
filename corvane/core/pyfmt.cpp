// Interim: replaced by the complete formatter.
#include "corvane/core/pyfmt.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace corvane::py {

std::string floatRepr(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, x);
  std::string s(buf, r.ptr);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string str(const Value& v) {
  if (v.is_string()) return v.get<std::string>();
  return repr(v);
}

std::string repr(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "None";
    case Value::value_t::boolean: return v.get<bool>() ? "True" : "False";
    case Value::value_t::number_float: return floatRepr(v.get<double>());
    case Value::value_t::string: return "'" + v.get<std::string>() + "'";
    case Value::value_t::array: {
      std::string s = "[";
      for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + repr(v[i]);
      return s + "]";
    }
    case Value::value_t::object: {
      std::string s = "{";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        s += (first ? "" : ", ") + repr(Value(it.key())) + ": " + repr(it.value());
        first = false;
      }
      return s + "}";
    }
    default: return v.dump();
  }
}

std::string formatValue(const Value& v, std::string_view spec) {
  if (spec.empty()) return str(v);
  if (v.is_number()) {
    char buf[128];
    std::string f = "%" + std::string(spec);
    if (f.back() == 'd') {
      std::snprintf(buf, sizeof buf, f.substr(0, f.size() - 1).append("lld").c_str(), v.get<long long>());
    } else {
      std::snprintf(buf, sizeof buf, f.c_str(), v.get<double>());
    }
    return buf;
  }
  return str(v);
}

std::string format(std::string_view tmpl, const std::vector<Value>& args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < tmpl.size(); ++i) {
    char c = tmpl[i];
    if (c == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '{') { out += '{'; ++i; continue; }
    if (c == '}' && i + 1 < tmpl.size() && tmpl[i + 1] == '}') { out += '}'; ++i; continue; }
    if (c == '{') {
      auto end = tmpl.find('}', i);
      if (end == std::string_view::npos) throw FormatError("Single '{' encountered in format string");
      auto field = tmpl.substr(i + 1, end - i - 1);
      auto colon = field.find(':');
      auto spec = colon == std::string_view::npos ? std::string_view{} : field.substr(colon + 1);
      if (next >= args.size()) throw FormatError("Replacement index out of range");
      out += formatValue(args[next++], spec);
      i = end;
      continue;
    }
    out += c;
  }
  return out;
}

double round(double x, int ndigits) {
  double p = std::pow(10.0, ndigits);
  return std::nearbyint(x * p) / p;
}

}  // namespace corvane::py
