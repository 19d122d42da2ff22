#pragma once
// fundamental: the broker's fundamental report of one stock, its XML text
// handed back unchanged. The command index does not load this module; a
// console loads it on request (brimo --load fundamental).
#include "brimo/broker.h"
#include "corvane/core/asio.h"
#include "corvane/core/value.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace stravik::cmds::quotes::fundamental {

// The report types the command accepts, in the order it lists them.
const std::vector<std::string>& VALID_REPORT_TYPES();

// How the command qualifies its contract (the console state's `qualify`).
using Qualify =
    std::function<corvane::awaitable<std::vector<std::optional<brimo::Contract>>>(std::vector<brimo::Contract>)>;

// The command's run: checks the symbol and the report type, qualifies the
// contract for the symbol as typed, asks `ib` for the report and answers
// with the command's record. Only the broker's request is guarded; errors
// of qualification and cancellation pass through.
corvane::awaitable<corvane::Value> fetchReport(std::string symbol, std::string report_type, Qualify qualify,
                                               brimo::Broker& ib);

// Registers "fundamental" and "fund" (idempotent).
void load();

}  // namespace stravik::cmds::quotes::fundamental
