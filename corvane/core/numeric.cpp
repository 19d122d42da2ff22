#include "corvane/core/numeric.h"

#include "corvane/core/pyfmt.h"

#include <charconv>
#include <cmath>
#include <string>

namespace corvane {
namespace {

// Fixed-point text with `decimals` places and "," between groups of three
// integer digits. std::to_chars rounds the exact binary value half to even.
std::string groupedFixed(double x, int decimals) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, decimals);
  std::string s(buf, r.ptr);
  bool neg = !s.empty() && s[0] == '-';
  if (neg) s.erase(0, 1);
  if (s.find_first_not_of("0.") == std::string::npos) neg = false;  // no "-0.00"
  auto dot = s.find('.');
  std::string intPart = s.substr(0, dot);
  std::string frac = dot == std::string::npos ? "" : s.substr(dot);
  std::string grouped;
  grouped.reserve(intPart.size() + intPart.size() / 3 + frac.size() + 1);
  for (size_t i = 0; i < intPart.size(); ++i) {
    if (i > 0 && (intPart.size() - i) % 3 == 0) grouped += ',';
    grouped += intPart[i];
  }
  return (neg ? "-" : "") + grouped + frac;
}

}  // namespace

std::string fmtPrice(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  double a = std::fabs(x);
  if (a >= 1e15) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific, 5);
    std::string s(buf, r.ptr);
    // Python's "g" layout: trailing zeros of the mantissa dropped, exponent
    // with at least two digits ("1e+15", "1.79769e+308").
    auto e = s.find('e');
    std::string mant = s.substr(0, e), exp = s.substr(e + 1);
    if (mant.find('.') != std::string::npos) {
      while (mant.back() == '0') mant.pop_back();
      if (mant.back() == '.') mant.pop_back();
    }
    char sign = exp[0];
    std::string digits = exp.substr(1);
    while (digits.size() > 2 && digits[0] == '0') digits.erase(0, 1);
    return mant + "e" + sign + digits;
  }
  if (a > 0 && a < 1) {
    std::string s = groupedFixed(x, 4);
    while (s.size() > 1 && s.back() == '0' && s.size() - s.find('.') > 3) s.pop_back();
    return s;
  }
  return groupedFixed(x, 2);
}

std::string fmtPrice(const Value& v) {
  if (v.is_null()) return fmtPrice(std::nan(""));
  if (v.is_boolean()) return fmtPrice(v.get<bool>() ? 1.0 : 0.0);
  if (v.is_number()) return fmtPrice(v.get<double>());
  throw std::invalid_argument("fmtPrice: not a number: " + py::repr(v));
}

double roundnear(std::int64_t step, double price) {
  if (step <= 0) {
    throw std::invalid_argument("roundnear: the step must be a whole number above zero, got " +
                                std::to_string(step));
  }
  if (!std::isfinite(price)) return price;
  double s = static_cast<double>(step);
  // price / s is exact whenever price is an exact half-step, so std::round
  // sees true ties and takes them away from zero.
  return std::round(price / s) * s;
}

}  // namespace corvane
