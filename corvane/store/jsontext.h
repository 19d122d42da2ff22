#pragma once
// The stored text of a Value: compact JSON (nlohmann's dump) in UTF-8. The
// kinds JSON lacks travel as the tagged objects of value.h ({"__set__": ...}),
// so they come back with their kind. A value JSON cannot carry faithfully is
// refused rather than stored altered: a NaN or an infinity (it would come back
// as null) and text that is not valid UTF-8 both throw std::invalid_argument.
#include "corvane/core/value.h"

#include <string>
#include <string_view>

namespace corvane::store {

std::string jsonText(const Value& v);
// Parses stored text; malformed text throws nlohmann::json::parse_error.
Value fromJsonText(std::string_view text);

}  // namespace corvane::store
