/*
 * Builds and reads option symbols made of a root, a yymmdd date, P or C, the strike in thousandths
 * and an optional "-class" suffix. formatOcc checks each field and throws OccError on a bad one,
 * while parseOcc and isOcc share tryParse, which reports failure as nullopt. Both directions use
 * the same root and date checks.
 */
#include "corvane/core/occ.h"

#include <cmath>
#include <cstdint>
#include <optional>

namespace corvane {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Does no checking of its own: callers pass only digits, four at most.
int num(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

bool validDate(int year, int month, int day) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int last = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  return day <= last;
}

bool validRoot(std::string_view root) {
  if (root.empty()) return false;
  for (char c : root) {
    if (isBlank(c)) return false;
  }
  return true;
}

std::optional<OccSymbol> tryParse(std::string_view s) {
  // The right sits after the root and six digits and before eight or more
  // digits; try its possible places from the left (shortest root first).
  for (size_t r = 7; r < s.size(); ++r) {
    // A P or C inside the root is no obstacle: each failed check moves on to the next candidate.
    // In "SPY260417C00500000" the C at index 9 leaves root SPY and date 260417.
    if (s[r] != 'P' && s[r] != 'C') continue;
    std::string_view root = s.substr(0, r - 6), ymd = s.substr(r - 6, 6);
    bool digits = true;
    for (char c : ymd) digits = digits && isDigit(c);
    if (!digits || !validRoot(root)) continue;
    size_t e = r + 1;
    while (e < s.size() && isDigit(s[e])) ++e;
    size_t strikeLen = e - (r + 1);
    // Eighteen digits is the most that surely fits the 64-bit `milli`.
    if (strikeLen < 8 || strikeLen > 18) continue;
    std::string_view cls;
    if (e < s.size()) {
      // After the strike only a "-" with at least one character behind it may follow; the class
      // then runs to the end and may hold no blanks.
      if (s[e] != '-' || e + 1 == s.size()) continue;
      cls = s.substr(e + 1);
      bool ok = true;
      for (char c : cls) ok = ok && !isBlank(c);
      if (!ok) continue;
    }
    int yy = num(ymd.substr(0, 2)), mm = num(ymd.substr(2, 2)), dd = num(ymd.substr(4, 2));
    if (!validDate(2000 + yy, mm, dd)) continue;
    std::int64_t milli = 0;
    for (char c : s.substr(r + 1, strikeLen)) milli = milli * 10 + (c - '0');
    OccSymbol out;
    out.root = std::string(root);
    out.expiration = "20" + std::string(ymd);
    out.right = s[r];
    // The digits count thousandths: 00500000 is 500.0.
    out.strike = static_cast<double>(milli) / 1000.0;
    out.tradingClass = std::string(cls);
    return out;
  }
  return std::nullopt;
}

}  // namespace

std::string formatOcc(std::string_view root, std::string_view expiration, char right,
                      double strike, std::string_view tradingClass) {
  if (!validRoot(root)) throw OccError("OCC symbol: bad root '" + std::string(root) + "'");
  // Length and digits are settled first, because the substr and num calls below rely on eight
  // digits.
  bool digits = expiration.size() == 8;
  for (char c : expiration) digits = digits && isDigit(c);
  if (!digits || !validDate(num(expiration.substr(0, 4)), num(expiration.substr(4, 2)),
                            num(expiration.substr(6, 2)))) {
    throw OccError("OCC symbol: expiration must be a date YYYYMMDD, got '" +
                   std::string(expiration) + "'");
  }
  if (right != 'P' && right != 'C') {
    throw OccError(std::string("OCC symbol: right must be P or C, got '") + right + "'");
  }
  if (!std::isfinite(strike) || strike < 0 || strike >= 1e15) {
    throw OccError("OCC symbol: bad strike " + std::to_string(strike));
  }
  for (char c : tradingClass) {
    if (isBlank(c)) throw OccError("OCC symbol: bad trading class '" + std::string(tradingClass) + "'");
  }
  // Rounds, since the product can land just below the whole number and a cast would lose a
  // thousandth. 7.5 becomes 7500 and is padded to "00007500"; the 1e15 limit keeps the text within
  // the 18 digits tryParse accepts.
  auto milli = static_cast<std::int64_t>(std::nearbyint(strike * 1000.0));
  std::string digitsText = std::to_string(milli);
  if (digitsText.size() < 8) digitsText.insert(0, 8 - digitsText.size(), '0');
  std::string out;
  out.reserve(root.size() + 16 + tradingClass.size());
  out.append(root).append(expiration.substr(2)).append(1, right).append(digitsText);
  if (!tradingClass.empty()) out.append("-").append(tradingClass);
  return out;
}

std::string formatOcc(const OccSymbol& s) {
  return formatOcc(s.root, s.expiration, s.right, s.strike, s.tradingClass);
}

OccSymbol parseOcc(std::string_view symbol) {
  auto r = tryParse(symbol);
  if (!r) throw OccError("not an OCC option symbol: '" + std::string(symbol) + "'");
  return *r;
}

bool isOcc(std::string_view symbol) { return tryParse(symbol).has_value(); }

}  // namespace corvane
