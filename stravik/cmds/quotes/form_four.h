#pragma once
// form-four: a company's recent insider transactions from its SEC Form 4
// filings.
#include "corvane/core/table.h"
#include "corvane/core/value.h"
#include "stravik/cmds/quotes/secfilings.h"
#include "stravik/cmds/quotes/secvalues.h"

#include <cstdint>
#include <string>

namespace stravik::cmds::quotes::form_four {

using corvane::Table;
using corvane::Value;
using secvalues::_safe;

// A count word of decimal digits alone, at most 200 (any length); anything
// else 20.
std::int64_t _parse_count(const std::string& raw);

// The "date" of a trade: "" for a null or NaN cell, else "%Y-%m-%d" of a
// date, a date-time or a text read as one. Throws for a cell that is no
// point in time.
std::string _date_text(const Value& cell);

// One row of a Form 4 transaction table: {"transaction_type", "code",
// "shares", "price", "value", "date", "insider", "position",
// "remaining_shares"}. Throws for a bad "Date" or an infinite share count.
Value _trade(const Table& table, std::size_t row);

// What `form-four` does on a client, from handing it `identity` on: the
// trades record {"symbol", "count", "trades"} or an error record. The
// client's set_identity, and a selection failing to give its next filing,
// throw.
Value _run(secfilings::Client& client, const std::string& identity, const std::string& symbol,
           const std::string& count_str);

// Registers "form-four" and its alias "insider" (idempotent).
void load();

}  // namespace stravik::cmds::quotes::form_four
