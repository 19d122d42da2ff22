/*
 * Builds the text forms the quote commands exchange; optionName rejects strikes it cannot encode,
 * and flagWord ignores case by comparing through upper.
 */
#include "stravik/cmds/quotes/common.h"

#include "corvane/core/pyfmt.h"

#include <cctype>
#include <cmath>
#include <stdexcept>

namespace stravik::cmds::quotes {

std::string upper(std::string s) {
  // toupper is undefined for negative values, so each char passes through unsigned char first.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string optionName(std::string_view root, std::string_view expiration, std::string_view right, double strike,
                       std::string_view tradingClass) {
  // Below 1e15 the strike times 1000 stays under 1e18 and fits a signed 64-bit integer; NaN and
  // infinity have no such form.
  if (!std::isfinite(strike) || strike < 0 || strike >= 1e15)
    throw std::invalid_argument(corvane::py::fmt("Strike out of range: {}", strike));
  std::string out(root);
  out += expiration.size() > 2 ? expiration.substr(2) : std::string_view();
  out += right;
  out += corvane::py::fmt("{:08d}", corvane::py::roundInt(strike * 1000.0));
  if (!tradingClass.empty()) {
    out += '-';
    out += tradingClass;
  }
  return out;
}

std::string plainText(const corvane::Value& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_float()) return corvane::py::floatRepr(v.get<double>());
  return corvane::py::str(v);
}

bool flagWord(std::string_view word) {
  std::string w = upper(std::string(word));
  return !(w.empty() || w == "0" || w == "FALSE" || w == "NO" || w == "OFF");
}

}  // namespace stravik::cmds::quotes
