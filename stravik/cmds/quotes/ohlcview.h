#pragma once
// The word rules of ohlcview, apart from the broker, for tests.
#include "corvane/core/markettime.h"
#include "corvane/core/table.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace stravik::cmds::quotes::ohlcview {

const std::vector<std::pair<std::string, std::string>>& PERIOD_MAP();
const std::set<std::string>& ADJUST_KEYWORDS();
const std::map<std::string, std::int64_t>& BAR_SECONDS();

bool _is_date(const std::string& s);
bool _is_period(const std::string& s);
// Throws std::invalid_argument naming the word for a shape-valid impossible
// date ("2025-02-30").
corvane::mtime::Date _parse_date(const std::string& s);
// Days as a whole number, possibly far beyond 64 bits for absurd counts.
std::string _calc_duration(__int128 back_days);
// The date column's zone-aware date-times as their wall clock, zone removed.
corvane::Table& _strip_tz(corvane::Table& df);

// What the latest-N words select.
struct LatestN {
  std::string period = "day";
  std::int64_t count = 100;
  std::string adjust = "none";
  std::string what, ib_period;
  std::int64_t bar_sec = 86400;
  __int128 back_days = 0;
  std::string duration;
};
LatestN readLatestN(const std::vector<std::string>& rest);

// What the date-range words select; `refused` when start >= end.
struct DateRange {
  corvane::mtime::Date start, end;
  std::string period = "day";
  std::string adjust = "none";
  std::string what, ib_period;
  __int128 back_days = 0;
  std::string duration;
  bool refused = false;
};
DateRange readDateRange(const std::vector<std::string>& rest);

}  // namespace stravik::cmds::quotes::ohlcview
