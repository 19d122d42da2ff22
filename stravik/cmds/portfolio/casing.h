#pragma once
// Case mapping of typed words for the portfolio commands: every letter
// mapped, not only the ASCII ones ("straße" -> "STRASSE" is not done: one
// code point maps to one code point). Text that is not valid UTF-8 keeps its
// bytes outside the ASCII range unchanged.
#include <string>
#include <string_view>

namespace stravik::cmds::portfolio {

std::string upperText(std::string_view text);
std::string lowerText(std::string_view text);

}  // namespace stravik::cmds::portfolio
