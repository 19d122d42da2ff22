#pragma once
// financial: one Yahoo Finance report of one symbol (see YFinanceData). The
// command index does not load this module; a console loads it on request
// (brimo --load financial).
#include <string>
#include <vector>

namespace stravik::cmds::quotes::financial {

// The report types, in the order the command lists them.
const std::vector<std::string>& REPORT_TYPES();

// Registers "financial", "fin" and "yf" (idempotent).
void load();

}  // namespace stravik::cmds::quotes::financial
