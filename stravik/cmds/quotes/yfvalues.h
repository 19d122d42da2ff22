#pragma once
// What the Yahoo Finance research commands (consensus, preview, earnings)
// share: the missing-value rule and the number conversions of table cells,
// the symbol rule, the guarded section of a fetch and the worker-thread
// fetch.
//
// Missing: a cell that is null or a floating-point NaN of either sign. An
// integer, any text ("nan" too) and an infinity are values.
//
// Conversions throw one of two errors, so a caller can tell "no number of
// any kind here" (TypeError: null, a date, a list, a map) from "a number
// that does not fit" (ValueError: text that does not read as one; for an
// integer also NaN, an infinity or a value outside the 64-bit range, which
// are never converted).
#include "corvane/core/asio.h"
#include "corvane/core/log.h"
#include "corvane/core/table.h"
#include "corvane/core/value.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace stravik::cmds::quotes::yf {

using corvane::Value;

struct ConversionError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};
struct TypeError : ConversionError {
  using ConversionError::ConversionError;
};
struct ValueError : ConversionError {
  using ConversionError::ConversionError;
};

bool isMissing(const Value& v);
// A number as a double (an integer widens, a bool is 1.0 / 0.0, NaN and
// infinities pass); text in decimal notation with surrounding blanks, a sign
// and an exponent ("nan" and "inf" too). Anything else throws.
double toDouble(const Value& v);
// An integer stays; a float is truncated toward zero; text must be a whole
// number; a bool is 1 / 0. Anything else throws.
std::int64_t toInt(const Value& v);

// The text form of a row or column label (a text unchanged, a date
// "2025-01-30", a date-time "2024-09-30 00:00:00").
std::string labelText(const Value& label);
// The text before the first blank, or all of it.
std::string beforeBlank(const std::string& text);
std::string lower(std::string text);
// Upper-cased, then stripped of white space at both ends.
std::string normaliseSymbol(const std::string& typed);
// The map's value under `key`, null when absent. Throws TypeError when `map`
// is neither a map nor null.
Value get(const Value& map, const std::string& key);
// A table the service gave with nothing in it.
inline bool emptyTable(const corvane::Table& t) { return t.noRowsOrColumns(); }

// The local date at clock::now(), "%Y-%m-%d".
std::string localDateText();

// Runs one section of a fetch; any failure is logged as
// "[<word>] yfinance <name> failed: <error>" and the fetch goes on.
void section(const char* word, const char* name, const std::function<void()>& body);

// A calendar estimate: "<label> Average", "<label> Low", "<label> High" as
// numbers, a low or high the calendar lacks taking the average; nullopt
// without an average. Throws as toDouble does for a cell that is no number.
struct Estimate {
  double avg, low, high;
};
std::optional<Estimate> calendarEstimate(const Value& cal, const std::string& label);

// The beat-rate record of an earnings history: {"eps_beat_count",
// "eps_miss_count", "eps_total", "eps_beat_pct"}, null for an empty list.
// `surprise` reads one entry's surprise; nullopt (or NaN, or 0) counts as
// neither a beat nor a miss, the entry staying in the total.
Value beatRate(const Value& history, const std::function<std::optional<double>(const Value& entry)>& surprise);

// Runs a blocking fetch on a worker thread and hands its record back.
corvane::awaitable<Value> offloadFetch(std::function<Value()> fetch);

}  // namespace stravik::cmds::quotes::yf
