#pragma once
// Small pieces shared by the order-entry commands that build on live quotes
// (`fast`, `straddle`).
#include "brimo/contract.h"
#include "corvane/core/value.h"

#include <string>
#include <string_view>

namespace stravik::cmds::orders {

std::string upper(std::string s);

// The symbol a quote row stands for, as the order commands use it for option
// roots and messages: the contract's local symbol without blanks ("SPX",
// "AAPL", "ESH6"), or the row's quote key when the contract has none.
std::string rowSymbol(const std::string& key, const brimo::Contract& contract);

// A typed word read as a floating-point number, the way Python's float()
// reads it ("5000", "0.03", "1e3", "nan"). Throws std::invalid_argument
// ("not a number") for anything else, so the router refuses the word.
double readFloat(const corvane::Value& word);
double readFloat(std::string_view text);

// True when the text holds a blank (space, tab, line break ...).
bool hasBlank(std::string_view text);

// True when the text has at least one character and all of them are ASCII
// letters.
bool lettersOnly(std::string_view text);

}  // namespace stravik::cmds::orders
