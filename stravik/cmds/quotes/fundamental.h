#pragma once
// fundamental: the broker's fundamental report of one stock, its XML text
// handed back unchanged. The command index does not load this module; a
// console loads it on request (brimo --load fundamental).
#include <string>
#include <vector>

namespace stravik::cmds::quotes::fundamental {

// The report types the command accepts, in the order it lists them.
extern const std::vector<std::string> VALID_REPORT_TYPES;

// Registers "fundamental" and "fund" (idempotent).
void load();

}  // namespace stravik::cmds::quotes::fundamental
