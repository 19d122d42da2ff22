#pragma once
// operating: quarterly operating figures of one company (revenue, margins,
// EPS, returns on equity and assets, revenue growth) from its Yahoo Finance
// quarterly income statement and balance sheet.
#include "corvane/core/table.h"
#include "corvane/core/value.h"

#include <optional>
#include <string>
#include <vector>

namespace stravik::cmds::quotes::operating {

// The quarter count of a word: "p" and a whole number, clamped to 1..20
// (any case, blanks around it); every other word, and "", gives 4.
int _parse_periods(const std::string& raw);

// The first candidate that is a row label of `df`, or nullopt.
std::optional<std::string> _locate_row(const corvane::Table& df, const std::vector<std::string>& candidates);

// The quarter records of the latest `n_periods` quarters of the statements,
// earliest first: {"periods", "kpis", "currency", "is_quarterly"}, or
// {"error": "No quarterly financial data available"} when the income
// statement has no cells. Throws for an income-statement cell that is no
// number.
corvane::Value computeKpis(const corvane::Table& income, const corvane::Table& balance, int n_periods);

// The blocking fetch and computation for one normalised symbol (worker
// thread).
corvane::Value _fetch_and_compute(const std::string& symbol, int n_periods);

// Registers "operating" and "ops" (idempotent).
void load();

}  // namespace stravik::cmds::quotes::operating
