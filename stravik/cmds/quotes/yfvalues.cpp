/*
 * Turns loosely typed cells into numbers, text and small records, and supplies the wrappers that
 * research fetches run in. The two number conversions accept what fits and throw one of two error
 * types otherwise; the calendar estimate builds on them and on the null-tolerant map lookup. One
 * wrapper confines a failure to its own section, the other moves a blocking fetch off the calling
 * coroutine's thread.
 */
#include "stravik/cmds/quotes/yfvalues.h"

#include "corvane/core/async.h"
#include "corvane/core/markettime.h"
#include "corvane/core/pyfmt.h"

#include <openssl/crypto.h>

#include <cctype>
#include <cmath>
#include <limits>

namespace stravik::cmds::quotes::yf {

namespace {

// The kind of a value, in the words of the error texts.
std::string kindName(const Value& v) {
  // Dates are tested before maps because a tagged value can itself be an object and would then be
  // called a dict. Numbers and bools fall through to "object".
  if (v.is_null()) return "NoneType";
  if (corvane::isDate(v)) return "date";
  if (corvane::isDateTime(v)) return "Timestamp";
  if (v.is_array()) return "list";
  if (v.is_object()) return "dict";
  if (v.is_string()) return "str";
  return "object";
}

}  // namespace

// The float test guards the read, since get<double> would throw on text.
bool isMissing(const Value& v) { return v.is_null() || (v.is_number_float() && std::isnan(v.get<double>())); }

double toDouble(const Value& v) {
  if (v.is_number() || v.is_boolean()) return corvane::asDouble(v);
  if (v.is_string()) {
    // The condition tests whether a number was parsed, not its value, so "0" returns 0.0 and
    // doesn't fall through to the throw.
    if (auto d = corvane::py::parseFloat(v.get_ref<const std::string&>())) return *d;
    throw ValueError("could not convert string to float: " + corvane::py::repr(v));
  }
  throw TypeError("float() argument must be a string or a real number, not '" + kindName(v) + "'");
}

std::int64_t toInt(const Value& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  // Unsigned values also count as integers, so they are excluded here; 9223372036854775808 read as
  // signed would turn negative instead of being refused below.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      throw ValueError("integer out of range: " + std::to_string(u));
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // NaN compares false with both bounds, so the range test further down would let it reach the
    // cast, which is undefined for it.
    if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(d)) throw ValueError("cannot convert float infinity to integer");
    // Truncation gives 2 for 2.9 and -3 for -3.7. Text gets no such treatment: "2.9" is refused
    // below.
    double t = std::trunc(d);
    // 2^63 is the first double outside the range; -2^63 is inside.
    if (t >= 9223372036854775808.0 || t < -9223372036854775808.0)
      throw ValueError("integer out of range: " + corvane::py::floatRepr(d));
    return static_cast<std::int64_t>(t);
  }
  if (v.is_string()) {
    if (auto i = corvane::py::parseInt(v.get_ref<const std::string&>())) return *i;
    throw ValueError("invalid literal for int() with base 10: " + corvane::py::repr(v));
  }
  throw TypeError("int() argument must be a string, a bytes-like object or a real number, not '" + kindName(v) + "'");
}

std::string labelText(const Value& label) { return corvane::py::str(label); }

std::string beforeBlank(const std::string& text) {
  // Only the space character counts, so "2024-09-30 00:00:00" gives "2024-09-30" and text that
  // starts with a space gives "".
  auto at = text.find(' ');
  return at == std::string::npos ? text : text.substr(0, at);
}

std::string lower(std::string text) {
  // The cast matters because tolower is undefined for a negative char, which bytes above 127 can
  // be.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string normaliseSymbol(const std::string& typed) {
  std::string s = typed;
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const char* blanks = " \t\n\r\f\v";
  auto first = s.find_first_not_of(blanks);
  // Text of blanks alone ends here; past this point both positions exist, and " abc\n" gives
  // "ABC".
  if (first == std::string::npos) return "";
  auto last = s.find_last_not_of(blanks);
  return s.substr(first, last - first + 1);
}

Value get(const Value& map, const std::string& key) {
  // Passing null through lets lookups be chained without a check at each level.
  if (map.is_null()) return nullptr;
  if (!map.is_object()) throw TypeError("'" + kindName(map) + "' object has no attribute 'get'");
  auto it = map.find(key);
  return it == map.end() ? Value() : *it;
}

std::string localDateText() { return corvane::mtime::format("%Y-%m-%d", corvane::mtime::todayLocal()); }

void section(const char* word, const char* name, const std::function<void()>& body) {
  // Unlike a guard that returns a failure value, this keeps whatever `body` had already stored in
  // its captured variables before it threw. `word` and `name` join the format text, so they must
  // hold no braces.
  try {
    body();
  } catch (const std::exception& e) {
    corvane::logger::warning(std::string("[") + word + "] yfinance " + name + " failed: {}", e.what());
  }
}

std::optional<Estimate> calendarEstimate(const Value& cal, const std::string& label) {
  Value avg = get(cal, label + " Average");
  // A null calendar also leaves here, so the lookups below see only a map.
  if (avg.is_null()) return std::nullopt;
  auto orAverage = [&](const char* which) {
    std::string key = label + " " + which;
    return cal.contains(key) ? cal[key] : avg;
  };
  Estimate e{};
  e.avg = toDouble(avg);
  e.low = toDouble(orAverage("Low"));
  e.high = toDouble(orAverage("High"));
  return e;
}

Value beatRate(const Value& history, const std::function<std::optional<double>(const Value& entry)>& surprise) {
  // Leaving on an empty list also keeps the division below from being 0 / 0.
  if (!history.is_array() || history.empty()) return nullptr;
  std::int64_t beats = 0, misses = 0;
  const auto total = static_cast<std::int64_t>(history.size());
  for (const auto& entry : history) {
    std::optional<double> v = surprise(entry);
    if (!v) continue;
    if (*v > 0) ++beats;
    else if (*v < 0) ++misses;
  }
  Value out = Value::object();
  out["eps_beat_count"] = beats;
  out["eps_miss_count"] = misses;
  out["eps_total"] = total;
  // The share is of all entries, not of beats plus misses: three beats and one entry without a
  // surprise give 75.0, not 100.
  out["eps_beat_pct"] = corvane::py::round(static_cast<double>(beats) / static_cast<double>(total) * 100, 1);
  return out;
}

corvane::awaitable<Value> offloadFetch(std::function<Value()> fetch) {
  // A named job: g++ 12 destroys a lambda temporary inside co_await twice.
  std::function<Value()> job = [fetch = std::move(fetch)] {
    // The destructor runs on the worker after fetch() has produced its result, and also when it
    // throws.
    struct ThreadStop {
      // The worker's TLS state goes with the call, not with process exit.
      ~ThreadStop() { OPENSSL_thread_stop(); }
    } stop;
    return fetch();
  };
  Value record = co_await corvane::async::offload(std::move(job));
  co_return record;
}

}  // namespace stravik::cmds::quotes::yf
