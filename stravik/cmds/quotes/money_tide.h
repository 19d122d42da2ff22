#pragma once
// The money-flow reduction of money-tide, apart from the network, for tests.
#include "corvane/core/table.h"
#include "corvane/core/value.h"

#include <string>
#include <tuple>
#include <vector>

namespace stravik::cmds::quotes::money_tide {

struct PeriodEntry {
  std::string key, period, interval, label;
};
const std::vector<PeriodEntry>& PERIOD_CONFIG();

// The (Yahoo period, bar interval, label) the typed word selects.
std::tuple<std::string, std::string, std::string> _pick_config(const std::string& raw);

// The flow record of a bar table (labels: bar date-times; columns High,
// Low, Close, Volume). Throws corvane::TableError when a column is missing.
corvane::Value flowRecord(const corvane::Table& hist, const std::string& interval);

// The 30-minute buckets of the bars, in key order.
corvane::Value _aggregate_buckets(const corvane::Table& hist, const std::vector<double>& close,
                                  const std::vector<double>& high, const std::vector<double>& low,
                                  const std::vector<double>& volume, const std::vector<int>& direction,
                                  const std::vector<double>& signed_flow);

}  // namespace stravik::cmds::quotes::money_tide
