#pragma once
// Small text rules shared by the live-quote commands.
#include "corvane/core/value.h"

#include <string>
#include <string_view>

namespace stravik::cmds::quotes {

// ASCII upper case.
std::string upper(std::string s);

// The OCC option name of one strike: the root unpadded, the eight-digit
// expiration without its first two digits, "P" or "C", the strike x 1000
// rounded to the nearest whole number (ties to even) with at least eight
// digits, then "-" and the trading class when one is given.
// (root "ABC", "20250117", "P", 12.5, "XYZ") -> "ABC250117P00012500-XYZ".
std::string optionName(std::string_view root, std::string_view expiration, std::string_view right, double strike,
                       std::string_view tradingClass = "");

// A number as an argument text for another command: an integer as its
// digits, a float in the shortest form that reads back, always with a
// decimal point (10, 7.5, 20.0). Text is returned unchanged.
std::string plainText(const corvane::Value& v);

// A flag word: "0", "false", "no", "off" (any case) and the empty word are
// false; every other word is true.
bool flagWord(std::string_view word);

}  // namespace stravik::cmds::quotes
