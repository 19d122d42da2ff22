/*
 * Turns Values into text and back; encoding walks the whole value first, because dump() writes a
 * non-finite number as null without reporting it.
 */
#include "corvane/store/jsontext.h"

#include <cmath>
#include <stdexcept>

namespace corvane::store {

namespace {

void requireFinite(const Value& v) {
  if (v.is_number_float() && !std::isfinite(v.get<double>())) {
    throw std::invalid_argument(std::string("cannot store a non-finite float (") +
                                (std::isnan(v.get<double>()) ? "nan" : "inf") + ")");
  }
  if (v.is_structured()) {
    for (const auto& member : v) requireFinite(member);
  }
}

}  // namespace

std::string jsonText(const Value& v) {
  requireFinite(v);
  try {
    // With its default strict handler dump() throws on invalid UTF-8, which becomes
    // std::invalid_argument below.
    return v.dump();
  } catch (const nlohmann::json::exception& e) {
    throw std::invalid_argument(std::string("cannot encode value: ") + e.what());
  }
}

Value fromJsonText(std::string_view text) { return Value::parse(text); }

}  // namespace corvane::store
