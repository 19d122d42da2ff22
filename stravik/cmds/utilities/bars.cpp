/*
 * Turns price bars into a table of indicators, derives price levels from that table's last rows,
 * and replaces files on disk. historyTable() lays out the raw bars and adds averages, bands,
 * z-score, range and ATR; levelsFromHistory() then picks columns by name prefix, so renaming a
 * column changes which levels come out. Both rely on bars running from oldest to newest, since
 * rolling windows look back and the last row is taken as the current one. The helpers for bar
 * lengths and file names work without the table. Nothing here keeps state that changes between
 * calls.
 */
#include "stravik/cmds/utilities/bars.h"

#include "corvane/core/filereplace.h"
#include "corvane/core/pyfmt.h"
#include "corvane/core/series.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <stdexcept>

namespace stravik::cmds::utilities::bars {

using corvane::Column;
using corvane::ColumnType;
using corvane::Table;
using corvane::Value;

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const char* const kPlusMinus = "\xc2\xb1";  // U+00B1
}  // namespace

// A list of pairs and not a map, so the entries stay in order of length. A month counts as 30
// days.
const std::vector<std::pair<std::string, std::int64_t>>& duration_map() {
  static const std::vector<std::pair<std::string, std::int64_t>> table = {
      {"1 secs", 1},        {"5 secs", 5},        {"10 secs", 10},      {"15 secs", 15},   {"30 secs", 30},
      {"1 min", 60},        {"2 mins", 120},      {"3 mins", 180},      {"5 mins", 300},   {"10 mins", 600},
      {"15 mins", 900},     {"20 mins", 1200},    {"30 mins", 1800},    {"1 hour", 3600},  {"2 hours", 7200},
      {"3 hours", 10800},   {"4 hours", 14400},   {"8 hours", 28800},   {"1 day", 86400},  {"1 week", 604800},
      {"1 month", 2592000},
  };
  return table;
}

// The match is exact: "1 min" gives 60, while "1 mins" gives nullopt.
std::optional<std::int64_t> barSeconds(const std::string& word) {
  for (const auto& [w, s] : duration_map())
    if (w == word) return s;
  return std::nullopt;
}

std::string durationText(long long back) {
  if (back <= 365) return std::to_string(back) + " D";
  // Years are rounded up so that the span is never shorter than asked: 365 stays "365 D", 366
  // gives "2 Y" and 731 gives "3 Y".
  return std::to_string((back + 364) / 365) + " Y";
}

std::string barFileName(const std::string& displayName, std::int64_t seconds) {
  std::string base = displayName;
  for (char& c : base)
    if (c == ' ') c = '_';
  // A slash would be read as a directory separator. "/ES" with 60 seconds becomes
  // ",ES.60.table.json".
  for (char& c : base)
    if (c == '/') c = ',';
  return base + "." + std::to_string(seconds) + ".table.json";
}

Column atr(const Table& df, std::size_t n) {
  const Column &high = df.col("high"), &low = df.col("low"), &close = df.col("close");
  std::vector<double> tr(df.rows(), kNaN);
  for (std::size_t i = 0; i < df.rows(); ++i) {
    double h = high.number(i), l = low.number(i);
    double range = h - l;
    if (i > 0) {
      // The previous close brings in gaps between bars: high 12, low 10 and previous close 8 give
      // max(2, 4, 2) = 4, not 2.
      double pc = close.number(i - 1);
      // A term with a missing previous close is left out, as for the first bar.
      if (!std::isnan(pc)) range = std::max({range, std::abs(h - pc), std::abs(l - pc)});
    }
    tr[i] = range;
  }
  return corvane::wwma(Column::doubles(std::move(tr)), n);
}

namespace {

// Mean and population deviation of each window; the deviation of a window
// whose values are all equal is exactly 0 (a sum of equal values need not
// divide back to the value, which would leave a tiny spread).
std::pair<std::vector<double>, std::vector<double>> windowStats(const Column& series, std::size_t length) {
  Column mean = corvane::rolling(series, length, corvane::AggFn::Mean);
  Column dev = corvane::rollingStd(series, length, 0);
  // The window's minimum and maximum serve only to detect that all its values are equal.
  Column lo = corvane::rolling(series, length, corvane::AggFn::Min);
  Column hi = corvane::rolling(series, length, corvane::AggFn::Max);
  std::vector<double> m(series.size()), d(series.size());
  for (std::size_t i = 0; i < series.size(); ++i) {
    m[i] = mean.number(i);
    // A window whose minimum is NaN cannot be shown to be flat, so it keeps the deviation as
    // computed.
    d[i] = (!std::isnan(lo.number(i)) && lo.number(i) == hi.number(i)) ? 0.0 : dev.number(i);
  }
  return {std::move(m), std::move(d)};
}

}  // namespace

Table bollinger_bands(const Column& series, std::size_t length, const std::vector<int>& num_stds,
                      const std::string& prefix) {
  auto [mean, dev] = windowStats(series, length);
  std::vector<std::pair<corvane::ColumnName, Column>> cols;
  for (int k : num_stds) {
    std::vector<double> band(series.size(), kNaN);
    // A negative k gives a band below the mean and 0 the mean itself. Mean 100 and deviation 2 put
    // the -2 band at 96.
    for (std::size_t i = 0; i < series.size(); ++i) band[i] = mean[i] + k * dev[i];
    cols.emplace_back(prefix + std::to_string(k), Column::doubles(std::move(band)));
  }
  return Table::fromColumns(std::move(cols));
}

Column bollinger_zscore(const Column& series, std::size_t length) {
  auto [mean, dev] = windowStats(series, length);
  std::vector<double> z(series.size(), kNaN);
  for (std::size_t i = 0; i < series.size(); ++i) {
    double v = (series.number(i) - mean[i]) / dev[i];
    // A flat window divides by 0; the infinity or NaN that results is left as NaN. Otherwise a
    // value of 103 with mean 100 and deviation 2 gives 1.5.
    if (std::isfinite(v)) z[i] = v;
  }
  return Column::doubles(std::move(z));
}

Table historyTable(const std::vector<brimo::BarData>& bars, int digits) {
  std::vector<Value> records;
  records.reserve(bars.size());
  for (const auto& b : bars) {
    records.push_back(Value{{"date", b.date},   {"open", b.open},     {"high", b.high},
                            {"low", b.low},     {"close", b.close},   {"volume", b.volume},
                            {"average", b.average}, {"barCount", b.barCount}});
  }
  Table df = Table::fromRecords(records).narrowed();
  // Without bars there is nothing to compute from, so the indicator columns are not added either.
  if (df.empty()) return df;

  // A copy, because addColumn() changes df while the closes are still being read.
  const Column close = df.col("close");
  df.addColumn("diff", corvane::diff(close));
  for (std::size_t n : kSmaPeriods) {
    Column sma = corvane::rounded(corvane::rolling(close, n, corvane::AggFn::Mean), digits);
    std::vector<std::string> word(df.rows());
    for (std::size_t i = 0; i < df.rows(); ++i) {
      double c = close.number(i), m = sma.number(i);
      // The close is compared with the already rounded average. When the average is NaN both
      // comparisons are false and the mark is '='.
      word[i].push_back(c > m ? '+' : c < m ? '-' : '=');
    }
    df.addColumn("sma_" + std::to_string(n), std::move(sma));
    df.addColumn(std::to_string(n) + kPlusMinus, Column::texts(std::move(word)));
  }
  Table bands = bollinger_bands(close, 20, kBandStds, "bb_");
  for (const auto& name : bands.columnNames()) df.addColumn(name, bands.col(name));
  df.addColumn("bb_zscore", bollinger_zscore(close, 20));
  std::vector<double> range(df.rows());
  for (std::size_t i = 0; i < df.rows(); ++i) range[i] = df.col("high").number(i) - df.col("low").number(i);
  df.addColumn("range", Column::doubles(std::move(range)));
  df.addColumn("atr", atr(df, 6));

  // Rounding waits until here so that the bands, z-score and ATR are computed from full-precision
  // prices.
  df = df.roundedNumbers(digits);
  // Taken after df was reassigned, since a reference into the earlier table would not be valid for
  // the new one.
  Column& date = df.col("date");
  for (std::size_t i = 0; i < df.rows(); ++i) {
    Value v = date.get(i);
    // Values that are not date-times are left as they are.
    if (corvane::isDateTime(v)) date.set(i, corvane::series::withoutZone(v));
  }
  return df;
}

namespace {

const std::vector<std::string>& levelSources() {
  static const std::vector<std::string> s = {"open", "high", "low", "close", "average", "sma", "bb_2", "bb_0", "bb_-2"};
  return s;
}

// A string shorter than the prefix simply compares unequal; nothing is thrown.
bool startsWith(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

void buildLevelsFromRow(const Table& df, std::size_t row, const std::string& desc, bool populateSMA, bool isToday,
                        std::int64_t barDiffSec, std::vector<brimo::LevelLevels>& out) {
  for (const auto& name : df.columnNames()) {
    const std::string& col = name.first;
    Value v = df.at(row, name);
    if (corvane::isMissing(v) || !v.is_number()) continue;
    for (const auto& source : levelSources()) {
      if (!startsWith(col, source)) continue;
      std::int64_t span = barDiffSec;
      std::string spanText = brimo::convert_time(barDiffSec);
      // The number after the underscore replaces the bar length: "sma_20" gives span 20 and
      // "bb_-2" gives -2. "bb_zscore" matches no source, so stoll() is not handed that word.
      if (auto us = col.find('_'); us != std::string::npos) {
        spanText = col.substr(us + 1, col.find('_', us + 1) - us - 1);
        span = std::stoll(spanText);
      }
      double price = v.get<double>();
      // Averages are emitted only when asked for, which levelsFromHistory() does for the last row
      // alone. For bars of 1800 seconds or more dated today, high, low, close and average are left
      // out, while the open and the bands stay.
      if (source == "sma") {
        if (populateSMA) out.emplace_back("sma", span, spanText, price);
      } else if (!(barDiffSec >= 1800 && isToday && source != "open" && !startsWith(source, "bb"))) {
        out.emplace_back(source + " " + desc, span, spanText, price);
      }
    }
  }
}

// A value that gives no wall time counts as before midnight, and so as not today. Midnight itself
// is included.
bool startsOnOrAfter(const Value& when, corvane::mtime::LocalSeconds midnight) {
  auto secs = corvane::series::wallSeconds(when);
  return secs && *secs >= midnight.time_since_epoch().count();
}

}  // namespace

std::vector<brimo::LevelLevels> levelsFromHistory(const Table& df, std::int64_t barDiffSec,
                                                  corvane::mtime::LocalSeconds midnight) {
  std::vector<brimo::LevelLevels> out;
  if (df.empty()) return out;
  const std::size_t last = df.rows() - 1;
  // A table without a date column yields an empty Value, which startsOnOrAfter() then receives.
  auto dateOf = [&](std::size_t row) { return df.has("date") ? df.at(row, "date") : Value(); };
  // The row count is tested because last - 1 would wrap around for a single row. Bars under 300
  // seconds get no "previous" levels.
  if (barDiffSec >= 300 && df.rows() >= 2)
    buildLevelsFromRow(df, last - 1, "previous", false, startsOnOrAfter(dateOf(last - 1), midnight), barDiffSec, out);
  buildLevelsFromRow(df, last, "today", true, startsOnOrAfter(dateOf(last), midnight), barDiffSec, out);
  return out;
}

namespace {

// Writes before this module named its temporary files by their writer's pid
// called them ".<name>.XXXXXX" (six letters and digits); one a kill left
// behind is removed once it is old enough that no write can still own it.
// Its age is read on the file system's own clock, against the file just
// written, so a server whose clock differs from ours changes nothing.
constexpr auto kLegacyTmpAge = std::chrono::minutes(10);

void removeLegacyTemporaries(const std::filesystem::path& path) {
  std::error_code ec;
  const auto now = std::filesystem::last_write_time(path, ec);
  // Without a reference time no age can be judged, so nothing is removed.
  if (ec) return;
  // Appended in steps: g++ 12 at -O3 misreports `"." + string` as an
  // overlapping copy.
  std::string prefix = ".";
  prefix += path.filename().string();
  prefix += '.';
  // Errors are collected in ec and end the sweep quietly; the new file is already in place by
  // then.
  for (std::filesystem::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // For a target "a.json" the prefix is ".a.json.", 8 characters, so only names of exactly 14
    // characters go on to the next test.
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (!std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }))
      continue;
    std::error_code st;
    if (!it->is_regular_file(st)) continue;
    const auto written = it->last_write_time(st);
    // A file whose time cannot be read is kept.
    if (st || now - written < kLegacyTmpAge) continue;
    std::filesystem::remove(it->path(), st);
  }
}

}  // namespace

void writeFileReplacing(const std::filesystem::path& path, const std::string& text) {
  // Must come before the sweep, which takes the time of the file just written as the present.
  corvane::replaceFile(path, text);
  removeLegacyTemporaries(path);
}

}  // namespace stravik::cmds::utilities::bars
