#pragma once
// The console's table printer (see docs/table-printing.md for the layout).
//
// `formatFrame` lays a Table out as aligned text: the title line (when
// given), the header line(s), then one line per row with the row label
// first. `printFrame` writes that text to the console output (output.h).
#include "corvane/core/table.h"

#include <string>
#include <string_view>

namespace corvane {

std::string formatFrame(const Table& table, std::string_view title = "");
void printFrame(const Table& table, std::string_view title = "");

// The text of one cell or label as the printer shows it (outside a Double
// column, whose cells share a column-wide number of decimals): text as is,
// True/False, integers in decimal, floats as Python prints them, dates and
// date-times as ISO text with a blank between date and time, tuples and
// lists as Python shows them; a missing value as "".
std::string cellText(const Value& v);

}  // namespace corvane
