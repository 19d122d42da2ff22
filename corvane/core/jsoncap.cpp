#include "corvane/core/jsoncap.h"

namespace corvane {

Value parseJsonCapped(std::string_view text, int maxDepth) {
  // The parser itself is iterative; the cap bounds what comes after it. A
  // container starts at the depth of the containers around it (0 at the top).
  Value::parser_callback_t depthCap = [maxDepth](int depth, Value::parse_event_t event, Value&) {
    bool opens = event == Value::parse_event_t::object_start || event == Value::parse_event_t::array_start;
    if (opens && depth >= maxDepth) throw JsonTooDeep("JSON nested too deeply");
    return true;
  };
  return Value::parse(text.begin(), text.end(), depthCap);
}

}  // namespace corvane
