/*
 * Reads loosely typed table cells as text, integers, doubles and truth values by Python's rules,
 * and sorts a statement's columns into metadata and periods. toInt is the strict integer
 * conversion that _safe_int softens, and _safe picks one of the three tolerant conversions by
 * kind. readInt and readCount share one parser and part ways only on numbers outside 64 bits.
 * Apart from two constant sets of column names, nothing is kept between calls.
 */
#include "stravik/cmds/quotes/secvalues.h"

#include "corvane/core/pyfmt.h"

#include <charconv>
#include <cctype>
#include <cmath>
#include <algorithm>
#include <limits>

namespace stravik::cmds::quotes::secvalues {

std::int64_t toInt(const Value& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  // Unsigned values are handled before the general integer case, so that one above 2^63-1 is
  // refused and does not wrap to a negative number.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      throw std::overflow_error("integer out of range: " + std::to_string(u));
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // NaN and infinity fail with different types on purpose: _safe_int turns Unreadable into 0 but
    // lets the overflow_error through.
    if (std::isnan(d)) throw Unreadable("cannot convert float NaN to integer");
    if (std::isinf(d)) throw std::overflow_error("cannot convert float infinity to integer");
    double t = std::trunc(d);
    // 2^63 is the first double outside the range; -2^63 is inside.
    if (t >= 9223372036854775808.0 || t < -9223372036854775808.0)
      throw std::overflow_error("integer out of range: " + corvane::py::floatRepr(d));
    return static_cast<std::int64_t>(t);
  }
  if (v.is_string()) {
    // Text follows a stricter rule than numbers: the number 15.7 truncates to 15, while the text
    // "15.7" is no whole number and throws.
    if (auto i = corvane::py::parseInt(v.get_ref<const std::string&>())) return *i;
    throw Unreadable("invalid literal for int() with base 10: " + corvane::py::repr(v));
  }
  throw Unreadable("int() argument must be a string or a real number, not " + corvane::py::repr(v));
}

std::string _safe_str(const Value& val) {
  // Null needs its own case, since py::str would print it as "None".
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

// NaN and infinities in a numeric cell pass through unchanged; only cells that cannot be read
// become 0.0.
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
  // Reached only if `to_type` holds a value outside the three enumerators.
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
  // The cast keeps bytes above 127 from reaching toupper as negative values, which would be
  // undefined behaviour.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A key that is present with a null value gives null, not `fallback`; a record that is no object
// gives `fallback`.
Value member(const Value& record, const char* key, const Value& fallback) {
  if (!record.is_object()) return fallback;
  auto it = record.find(key);
  return it == record.end() ? fallback : *it;
}

namespace {

// What readWhole does with a well-formed number outside 64 bits: give nullopt, or clamp it.
enum class Range { Refuse, Saturate };

std::optional<std::int64_t> readWhole(std::string_view text, Range range) {
  const char* blanks = " \t\n\r\f\v";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(blanks) - first + 1);
  bool negative = false;
  // The sign is taken off by hand because std::from_chars accepts a leading '-' but no '+'. One
  // sign at most is removed, so "+-5" fails the digit test below, as does a lone "-".
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  // Digits only from here, so the one failure left is the range. The sign is
  // put back as text so that -9223372036854775808 still reads.
  std::string digits(negative ? 1 : 0, '-');
  digits.append(text);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  (void)end;
  // For "99999999999999999999" readInt gives nullopt and readCount gives 2^63-1; with a minus sign
  // readCount gives -2^63.
  if (ec == std::errc::result_out_of_range) {
    if (range == Range::Refuse) return std::nullopt;
    return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return n;
}

}  // namespace

std::optional<std::int64_t> readInt(std::string_view text) { return readWhole(text, Range::Refuse); }
std::optional<std::int64_t> readCount(std::string_view text) { return readWhole(text, Range::Saturate); }

std::string text(const Value& cell) {
  if (cell.is_string()) return cell.get<std::string>();
  return corvane::py::str(cell);
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// "Earnings,\nPer Share" becomes "earnings per share", so a label broken over two lines still
// matches the keywords.
std::string keywordLabel(const Value& cell) {
  std::string out;
  for (char c : lower(text(cell))) {
    if (c == ',') continue;
    out += c == '\n' ? ' ' : c;
  }
  return out;
}

// The search is case-sensitive, so both arguments must already be lower-cased. The unspaced
// keyword is there for concepts such as "earningspersharediluted".
bool perShare(std::string_view label, std::string_view conceptText) {
  for (const char* k : {"per share", "eps", "earnings per share", "earningspershare"})
    if (contains(label, k) || contains(conceptText, k)) return true;
  return false;
}

// Unlike _safe_float, this keeps an unreadable cell apart from a real 0, so callers can skip it.
std::optional<double> cellNumber(const Value& cell) {
  double d = 0;
  if (cell.is_boolean()) {
    d = cell.get<bool>() ? 1.0 : 0.0;
  } else if (cell.is_number()) {
    d = corvane::asDouble(cell);
  } else if (cell.is_string()) {
    auto parsed = corvane::py::parseFloat(cell.get_ref<const std::string&>());
    if (!parsed) return std::nullopt;
    d = *parsed;
  } else {
    return std::nullopt;
  }
  if (std::isnan(d)) return std::nullopt;
  return d;
}

const std::set<std::string>& xbrlMetadataColumns() {
  static const std::set<std::string> names = {
      "label",        "concept",         "standard_concept",       "level",         "abstract",
      "dimension",    "is_breakdown",    "dimension_axis",         "dimension_member",
      "dimension_member_label",          "dimension_label",        "balance",       "weight",
      "preferred_sign", "parent_concept", "parent_abstract_concept"};
  return names;
}

const std::set<std::string>& factsMetadataColumns() {
  static const std::set<std::string> names = {"label", "depth", "is_abstract", "is_total", "section", "confidence"};
  return names;
}

std::vector<std::string> periodColumns(const corvane::Table& table, const std::set<std::string>& metadata) {
  std::vector<std::string> out;
  for (const auto& name : table.columnNames())
    if (!metadata.contains(name.text())) out.push_back(name.text());
  return out;
}

std::vector<std::string> leadingPeriods(const std::vector<std::string>& cols, std::optional<std::int64_t> n) {
  if (!n || *n == 0) return cols;
  auto size = static_cast<std::int64_t>(cols.size());
  // Compared before any negation, so the 64-bit bounds need no care.
  std::int64_t keep = *n > 0 ? std::min(*n, size) : (*n < -size ? 0 : size + *n);
  return std::vector<std::string>(cols.begin(), cols.begin() + keep);
}

}  // namespace stravik::cmds::quotes::secvalues
