#pragma once
// Small operations on dated numeric series, beside the column table: the
// pieces research computations need to line quarterly figures up with
// trading days and to summarise a daily series.
//
// Dates and times are Values as the tables carry them (value.h): a tagged
// date, a tagged date-time with or without an offset, or a text
// "YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS" / "YYYY-MM-DDTHH:MM:SS" (statement
// column names). `wallSeconds` reads any of these as seconds on its own wall
// clock: an offset is dropped, never applied, so "09:30-05:00" and
// "09:30+02:00" both read as 09:30 of their day.
//
// Missing numbers are NaN throughout. Nothing here logs or keeps state.
#include "corvane/core/value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::series {

// Seconds since 1970-01-01 00:00 of the value's own wall clock; nullopt
// when the value is no date or date-time of the forms above (or names an
// impossible day).
std::optional<std::int64_t> wallSeconds(const Value& when);

// A tagged date-time with its offset removed, the wall clock kept
// ("2025-03-07T09:30:00-05:00" -> "2025-03-07T09:30:00"); any other value
// comes back unchanged.
Value withoutZone(const Value& when);

// A tagged date-time floored to a multiple of `minutes` on its own clock
// (minutes of the hour; seconds and fractions dropped), the offset kept.
// Throws std::invalid_argument for a value that is no tagged date-time, or
// for `minutes` outside 1..60.
Value floorMinutes(const Value& when, int minutes);

// The text form Python prints for a date-time: "2025-03-07 09:30:00-05:00"
// (a "T" becomes a blank); a date as "YYYY-MM-DD"; other values as dumped.
std::string text(const Value& when);

// For each target, the value of the latest key on or before it, taken as
// it is (a NaN stays NaN: an older key is not consulted); NaN when no key
// is that early. `keys` must be ascending.
std::vector<double> asOfBackward(const std::vector<std::int64_t>& keys, const std::vector<double>& values,
                                 const std::vector<std::int64_t>& targets);

// For each target, the value under exactly that key (the first such key),
// NaN when there is none.
std::vector<double> reindexExact(const std::vector<std::int64_t>& keys, const std::vector<double>& values,
                                 const std::vector<std::int64_t>& targets);

// Missing values take the nearest earlier present value, then those still
// missing the nearest later one. All missing: unchanged.
void fillForwardThenBackward(std::vector<double>& values);

// The values that are finite: infinities count as missing, missing ones
// are dropped. `keep`, when given, receives the kept positions.
std::vector<double> finiteOnly(const std::vector<double>& values, std::vector<std::size_t>* keep = nullptr);

// Statistics of present values (NaN skipped). Empty: NaN.
double mean(const std::vector<double>& values);
double median(const std::vector<double>& values);
// Sample standard deviation (divisor count - 1); fewer than two values: NaN.
double sampleStd(const std::vector<double>& values);

}  // namespace corvane::series
