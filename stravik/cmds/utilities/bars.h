#pragma once
// Bar history with indicator columns, and the price levels of its last bars:
// the pieces of `barsaver` that work without the console, so they can be
// checked on a table of known bars. The file layout is in docs/bardb.md.
#include "brimo/broker.h"
#include "brimo/levels.h"
#include "corvane/core/markettime.h"
#include "corvane/core/table.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace stravik::cmds::utilities::bars {

// The broker's bar-size words and their lengths in seconds, in table order.
const std::vector<std::pair<std::string, std::int64_t>>& duration_map();
// The length of a bar-size word as typed ("5 mins" -> 300); nullopt for a
// word the table lacks.
std::optional<std::int64_t> barSeconds(const std::string& word);

// The history request's duration: "N D" up to 365 days, else whole years
// rounded up ("2 Y" for 366 to 730).
std::string durationText(long long back);

// The file name of a display name's bars: spaces become "_", then "/"
// becomes ",", then "." + seconds + ".table.json"
// ("ES/NQ SPREAD", 300 -> "ES,NQ_SPREAD.300.table.json").
std::string barFileName(const std::string& displayName, std::int64_t seconds);

// The moving-average periods and the Bollinger multipliers, in column order.
inline const std::vector<std::size_t> kSmaPeriods = {5, 10, 20, 30, 60, 220, 325};
inline const std::vector<int> kBandStds = {2, 0, -2};

// Average true range over `n` bars: Wilder's average (corvane::wwma) of the
// true ranges, the first bar's being its high - low. Reads "high", "low" and
// "close"; the table is not changed.
corvane::Column atr(const corvane::Table& df, std::size_t n = 14);
// Bollinger bands over `length` bars with the population deviation: one
// column per multiplier k, mean + k x deviation, named prefix + k.
corvane::Table bollinger_bands(const corvane::Column& series, std::size_t length = 20,
                               const std::vector<int>& num_stds = kBandStds, const std::string& prefix = "");
// (value - mean) / deviation over `length` bars; missing where the window
// has no spread (identical values) or too few rows.
corvane::Column bollinger_zscore(const corvane::Column& series, std::size_t length = 20);

// The history table of `bars` (oldest first) with its indicator columns,
// every number column rounded to `digits` decimals (ties to even) and
// date-times shown on their own wall clock without a zone. Empty when there
// are no bars.
corvane::Table historyTable(const std::vector<brimo::BarData>& bars, int digits);

// The levels of the last row ("today") and, for bars of 300 seconds or
// more, of the row before it ("previous"), previous first. A bar starts
// today when its date (a plain date counts as its midnight) is at or after
// `midnight` on the same wall clock; bars of 1800 seconds or more that
// start today give no high, low, close or average levels. A one-row table
// gives the "today" levels of its row only.
std::vector<brimo::LevelLevels> levelsFromHistory(const corvane::Table& df, std::int64_t barDiffSec,
                                                  corvane::mtime::LocalSeconds midnight);

// Writes `text` to `path` through a temporary file in the same directory
// and a rename, so the file is either the old one whole or the new one
// whole (corvane::replaceFile: mode 0666 less the umask, temporary files of
// earlier writers of this path that were killed are removed). Throws
// std::runtime_error naming the path on failure (the temporary file is
// removed).
void writeFileReplacing(const std::filesystem::path& path, const std::string& text);

}  // namespace stravik::cmds::utilities::bars
