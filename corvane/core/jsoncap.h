#pragma once
// The one parser for JSON text that comes from outside the process (peers,
// pipes, clients): it refuses nesting deeper than a cap, so no later walk of
// the value (a copy, a dump, a comparison, most of them recursive) can run
// the stack out on a hostile message.
#include "corvane/core/value.h"

#include <stdexcept>
#include <string_view>

namespace corvane {

// Levels of arrays and objects a value from outside may nest.
inline constexpr int kDefaultMaxJsonDepth = 512;

// The text nests deeper than the cap. An invalid_argument, as the framed
// links have always raised it.
class JsonTooDeep : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The value of `text`; throws JsonTooDeep past `maxDepth` levels and the
// parser's own error (nlohmann::json::parse_error) for text that is not JSON.
Value parseJsonCapped(std::string_view text, int maxDepth = kDefaultMaxJsonDepth);

}  // namespace corvane
