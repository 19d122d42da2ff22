#pragma once
// What the SEC commands share in reading client tables: the tolerant cell
// conversions of filing, form-four and investors, the strict integer
// conversion they build on, Python's truth value of a member, and the word,
// cell and period-column readings of sec, kpi-summary and ledger-lines.
//
// Tolerant conversions never return null. A null cell gives "", 0 or 0.0;
// so does a cell that cannot be read as the target kind (a text that is no
// number, a NaN to an integer) or a kind without such a conversion (a date
// to a number). Every other failure goes up to the caller: an infinite or
// out-of-range float to an integer throws std::overflow_error, so a table
// with such a cell fails instead of converting to an undefined value.
#include "corvane/core/value.h"

#include "corvane/core/table.h"

#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace stravik::cmds::quotes::secvalues {

using corvane::Value;

// A value that cannot be read as the kind asked for (Python's ValueError or
// TypeError of int() / float()).
struct Unreadable : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// int(): an integer stays, a bool is 1 / 0, a float is truncated toward zero,
// a text must be a whole number (sign, digits, surrounding blanks). NaN,
// other texts and other kinds throw Unreadable; an infinity or a value
// outside 64 bits throws std::overflow_error.
std::int64_t toInt(const Value& v);

// Text: null "", a text unchanged, a number as Python prints it (5, 15.0,
// nan, inf), true "True", a date "2024-03-05".
std::string _safe_str(const Value& val);
// toInt, with Unreadable (and null) giving 0.
std::int64_t _safe_int(const Value& val);
// float(): a number (bool 1.0 / 0.0), a decimal text (exponent, "nan",
// "inf" in any case, surrounding blanks); null and anything else 0.0.
double _safe_float(const Value& val);

enum class Kind { Text, Integer, Float };
// The conversion to `to_type`, as a Value of that kind.
Value _safe(const Value& val, Kind to_type);

// Python's truth value: null, false, 0, 0.0, "", [] and {} are false; NaN and
// every other value are true.
bool truthy(const Value& v);

// Surrounding white space removed; upper-cased.
std::string strip(const std::string& text);
std::string upper(std::string text);

// The record's member `key`, or `fallback` when the record lacks it.
Value member(const Value& record, const char* key, const Value& fallback);

// A typed base-10 whole number: white space around it, an optional sign,
// then digits only. nullopt for anything else; `readInt` also for a number
// outside 64 bits, which `readCount` saturates at the bound of its sign
// instead (a count that large means "every one").
std::optional<std::int64_t> readInt(std::string_view text);
std::optional<std::int64_t> readCount(std::string_view text);

// Python's str() of a cell: a text unchanged, null "None", NaN "nan".
std::string text(const Value& cell);
std::string lower(std::string text);
inline bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// A statement line's label as the keyword tests read it: lower-cased, every
// line feed a blank, every comma removed.
std::string keywordLabel(const Value& cell);
// A line is per share when "per share", "eps", "earnings per share" or
// "earningspershare" occurs in its keyword label or its lower-cased concept.
bool perShare(std::string_view label, std::string_view conceptText);

// A statement cell as a number: a number (a bool 1.0 / 0.0), or a text in
// decimal notation with white space around it ("inf" too). nullopt for null,
// NaN, other texts ("1,234") and other kinds.
std::optional<double> cellNumber(const Value& cell);

// The metadata columns of the client's statement tables, the columns that
// are no period column: of an XBRL statement (16 names) and of a
// company-facts statement (6 names).
const std::set<std::string>& xbrlMetadataColumns();
const std::set<std::string>& factsMetadataColumns();

// The table's columns whose names are not in `metadata`, in table order.
std::vector<std::string> periodColumns(const corvane::Table& table, const std::set<std::string>& metadata);

// The leading part of `cols` that a period count keeps: all of them for
// nullopt or 0, the first n for n > 0, all but the last -n for n < 0.
std::vector<std::string> leadingPeriods(const std::vector<std::string>& cols, std::optional<std::int64_t> n);

}  // namespace stravik::cmds::quotes::secvalues
