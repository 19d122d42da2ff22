#include "corvane/core/numeric.h"

#include "corvane/core/pyfmt.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

namespace corvane {
namespace {

// Fixed-point text with `decimals` places and "," between groups of three
// integer digits. std::to_chars rounds the exact binary value half to even.
std::string groupedFixed(double x, int decimals) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, decimals);
  const char* p = buf;
  const char* end = r.ptr;
  bool neg = p < end && *p == '-';
  if (neg) ++p;
  if (std::all_of(p, end, [](char ch) { return ch == '0' || ch == '.'; })) neg = false;  // no "-0.00"
  const char* dot = std::find(p, end, '.');
  auto intLen = static_cast<size_t>(dot - p);
  std::string grouped;
  grouped.reserve(1 + intLen + intLen / 3 + static_cast<size_t>(end - dot));
  if (neg) grouped += '-';
  for (size_t i = 0; i < intLen; ++i) {
    if (i > 0 && (intLen - i) % 3 == 0) grouped += ',';
    grouped += p[i];
  }
  grouped.append(dot, end);
  return grouped;
}

// The same text as groupedFixed(x, 2) for 1 <= |x| < 2^45, without the
// general formatter: the product x * 100 and its exact rounding error (one
// fused multiply-add) decide the rounding of the exact binary value, half to
// even. Below 2^52 the product's fraction is a multiple of its ulp, so the
// error only matters where that fraction is exactly one half.
std::string groupedCents(double x) {
  double a = std::fabs(x);
  double p = a * 100.0;
  double e = std::fma(a, 100.0, -p);  // a * 100 == p + e exactly
  double q = std::floor(p);
  double f = p - q;
  auto cents = static_cast<std::uint64_t>(q);
  if (f > 0.5 || (f == 0.5 && (e > 0 || (e == 0 && (cents & 1) == 1)))) ++cents;
  std::uint64_t whole = cents / 100;
  unsigned frac = static_cast<unsigned>(cents % 100);
  char digits[24];
  int nd = 0;
  do {
    digits[nd++] = static_cast<char>('0' + whole % 10);
    whole /= 10;
  } while (whole != 0);
  char out[48];
  int n = 0;
  if (x < 0) out[n++] = '-';  // |x| >= 1: never "-0.00"
  for (int i = nd - 1; i >= 0; --i) {
    out[n++] = digits[i];
    if (i > 0 && i % 3 == 0) out[n++] = ',';
  }
  out[n++] = '.';
  out[n++] = static_cast<char>('0' + frac / 10);
  out[n++] = static_cast<char>('0' + frac % 10);
  return std::string(out, static_cast<size_t>(n));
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
  if (a >= 1 && a < 0x1p45) return groupedCents(x);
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
