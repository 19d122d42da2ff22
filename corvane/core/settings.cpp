#include "corvane/core/settings.h"

#include "corvane/core/shown.h"

#include <cstdlib>
#include <limits>

namespace corvane::settings {

WholeNumber wholeNumber(const char* name, std::uint64_t fallback, std::uint64_t least) {
  WholeNumber out{fallback, ""};
  const char* text = std::getenv(name);
  if (text == nullptr) return out;
  std::uint64_t v = 0;
  bool ok = *text != '\0';
  for (const char* p = text; ok && *p; ++p) {
    const unsigned digit = static_cast<unsigned char>(*p) - '0';
    if (digit > 9 || v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) ok = false;
    else v = v * 10 + digit;
  }
  if (ok && v >= least) {
    out.value = v;
    return out;
  }
  out.warning = std::string(name) + "=" + shown(text) + " is not a whole number of " + std::to_string(least) +
                " or more; using the default " + std::to_string(fallback);
  return out;
}

}  // namespace corvane::settings
