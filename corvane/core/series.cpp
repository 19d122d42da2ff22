/*
 * Reads dates as wall-clock seconds and lines up or summarises plain vectors of doubles in which
 * NaN marks a gap. The date functions work on fixed character positions of the ISO layout:
 * digitsAt reads the digits, parseWall checks the whole text, and offsetStart finds where a zone
 * suffix begins. The alignment functions take keys such as those wallSeconds yields, with keys and
 * values matched by position.
 */
#include "corvane/core/series.h"

#include <date/date.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace corvane::series {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Reads exactly `n` digits starting at `at`. A text that is too short or holds another character
// gives false and leaves `out` untouched.
bool digitsAt(const std::string& s, std::size_t at, std::size_t n, int& out) {
  if (s.size() < at + n) return false;
  int x = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    x = x * 10 + (s[i] - '0');
  }
  out = x;
  return true;
}

// "YYYY-MM-DD" then optionally [T ]HH:MM[:SS[.f...]] and anything after
// (an offset), read on its own wall clock.
std::optional<std::int64_t> parseWall(const std::string& s) {
  int y, mo, d, hh = 0, mm = 0, ss = 0;
  // The size test has to come before s[4] and s[7] are read; the first digitsAt call only proves
  // four characters.
  if (!digitsAt(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !digitsAt(s, 5, 2, mo) || s[7] != '-' ||
      !digitsAt(s, 8, 2, d))
    return std::nullopt;
  if (s.size() > 10) {
    if (s[10] != 'T' && s[10] != ' ') return std::nullopt;
    if (!digitsAt(s, 11, 2, hh) || s.size() < 16 || s[13] != ':' || !digitsAt(s, 14, 2, mm)) return std::nullopt;
    if (s.size() > 16 && s[16] == ':' && !digitsAt(s, 17, 2, ss)) return std::nullopt;
  }
  date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(mo)}, date::day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || hh > 23 || mm > 59 || ss > 60) return std::nullopt;
  auto days = date::sys_days{ymd}.time_since_epoch().count();
  // For example, "1970-01-02 00:01" gives 1 * 86400 + 60 = 86460. A leap second written as 60 is
  // accepted and equals second 0 of the next minute.
  return static_cast<std::int64_t>(days) * 86400 + hh * 3600 + mm * 60 + ss;
}

// Where the offset starts in a date-time text ("+HH:MM", "-HH:MM", "Z"),
// or npos.
std::size_t offsetStart(const std::string& s) {
  // The first 19 characters are "YYYY-MM-DDTHH:MM:SS"; starting the scan after them keeps the
  // dashes of the date from being taken for an offset.
  if (s.size() <= 19) return std::string::npos;
  for (std::size_t i = 19; i < s.size(); ++i)
    if (s[i] == '+' || s[i] == '-' || s[i] == 'Z') return i;
  return std::string::npos;
}

}  // namespace

std::optional<std::int64_t> wallSeconds(const Value& when) {
  if (isDate(when) || isDateTime(when)) return parseWall(members(when).get<std::string>());
  if (when.is_string()) return parseWall(when.get<std::string>());
  return std::nullopt;
}

Value withoutZone(const Value& when) {
  if (!isDateTime(when)) return when;
  auto s = members(when).get<std::string>();
  auto at = offsetStart(s);
  if (at == std::string::npos) return when;
  return makeDateTime(s.substr(0, at));
}

Value floorMinutes(const Value& when, int minutes) {
  if (minutes < 1 || minutes > 60) throw std::invalid_argument("minutes must be 1 to 60");
  if (!isDateTime(when)) throw std::invalid_argument("not a date-time");
  auto s = members(when).get<std::string>();
  int mm;
  // parseWall also accepts a bare date, which has no minutes, so the two digits at position 14 are
  // checked separately.
  if (!parseWall(s) || !digitsAt(s, 14, 2, mm)) throw std::invalid_argument("not a date-time: " + s);
  auto at = offsetStart(s);
  std::string offset = at == std::string::npos ? "" : s.substr(at);
  // With `minutes` 15, minute 44 becomes 44 - 44 % 15 = 30; with 60 it becomes 0.
  int floored = mm - mm % minutes;
  // The first 14 characters run through the colon after the hour, so only minutes and seconds are
  // rewritten.
  std::string out = s.substr(0, 14);
  out += static_cast<char>('0' + floored / 10);
  out += static_cast<char>('0' + floored % 10);
  out += ":00";
  return makeDateTime(out + offset);
}

std::string text(const Value& when) {
  if (isDateTime(when)) {
    auto s = members(when).get<std::string>();
    if (s.size() > 10 && s[10] == 'T') s[10] = ' ';
    return s;
  }
  if (isDate(when)) return members(when).get<std::string>();
  if (when.is_string()) return when.get<std::string>();
  return when.dump();
}

std::vector<double> asOfBackward(const std::vector<std::int64_t>& keys, const std::vector<double>& values,
                                 const std::vector<std::int64_t>& targets) {
  if (keys.size() != values.size()) throw std::invalid_argument("keys and values differ in length");
  std::vector<double> out;
  out.reserve(targets.size());
  for (auto t : targets) {
    // upper_bound finds the first key above `t`, so the entry before it is the latest one at or
    // below. With keys 10, 20, 20 and target 20 the value at index 2 is taken.
    auto it = std::upper_bound(keys.begin(), keys.end(), t);
    out.push_back(it == keys.begin() ? kNaN : values[static_cast<std::size_t>(it - keys.begin()) - 1]);
  }
  return out;
}

std::vector<double> reindexExact(const std::vector<std::int64_t>& keys, const std::vector<double>& values,
                                 const std::vector<std::int64_t>& targets) {
  if (keys.size() != values.size()) throw std::invalid_argument("keys and values differ in length");
  std::vector<double> out;
  out.reserve(targets.size());
  for (auto t : targets) {
    // This is a linear scan, so the keys may be in any order.
    auto it = std::find(keys.begin(), keys.end(), t);
    out.push_back(it == keys.end() ? kNaN : values[static_cast<std::size_t>(it - keys.begin())]);
  }
  return out;
}

void fillForwardThenBackward(std::vector<double>& values) {
  // Starting from NaN leaves leading gaps open for the backward pass: {NaN, 3, NaN, 5} becomes
  // {NaN, 3, 3, 5} and then {3, 3, 3, 5}.
  double last = kNaN;
  for (auto& v : values) {
    if (std::isnan(v))
      v = last;
    else
      last = v;
  }
  last = kNaN;
  for (auto it = values.rbegin(); it != values.rend(); ++it) {
    if (std::isnan(*it))
      *it = last;
    else
      last = *it;
  }
}

std::vector<double> finiteOnly(const std::vector<double>& values, std::vector<std::size_t>* keep) {
  std::vector<double> out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!std::isfinite(values[i])) continue;
    out.push_back(values[i]);
    // Positions are appended; whatever `keep` already holds stays in front.
    if (keep) keep->push_back(i);
  }
  return out;
}

double mean(const std::vector<double>& values) {
  double sum = 0;
  std::size_t n = 0;
  for (double v : values)
    if (!std::isnan(v)) sum += v, ++n;
  return n ? sum / static_cast<double>(n) : kNaN;
}

double median(const std::vector<double>& values) {
  std::vector<double> v;
  for (double x : values)
    if (!std::isnan(x)) v.push_back(x);
  if (v.empty()) return kNaN;
  std::sort(v.begin(), v.end());
  auto n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

double sampleStd(const std::vector<double>& values) {
  // With no present value the mean is NaN, but then nothing is summed and the count test below
  // decides the result.
  double m = mean(values);
  double ss = 0;
  std::size_t n = 0;
  for (double v : values)
    if (!std::isnan(v)) ss += (v - m) * (v - m), ++n;
  return n < 2 ? kNaN : std::sqrt(ss / static_cast<double>(n - 1));
}

}  // namespace corvane::series
