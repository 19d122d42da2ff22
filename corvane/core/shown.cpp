#include "corvane/core/shown.h"

#include "corvane/core/pyfmt.h"

#include <algorithm>

namespace corvane {

std::string shown(std::string_view text) { return py::repr(Value(std::string(text))); }

// repr adds a backslash before each backslash, and before each quote of the
// kind it quotes with when the text holds both kinds; any other backslash in
// its output is an escape of a character that cannot be shown as it is.
bool showsAsIs(std::string_view text) {
  const auto count = [](std::string_view s, char c) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), c)); };
  const std::size_t singles = count(text, '\'');
  const bool both = singles != 0 && count(text, '"') != 0;
  const std::size_t expected = 2 * count(text, '\\') + (both ? singles : 0);
  return count(shown(text), '\\') == expected;
}

}  // namespace corvane
