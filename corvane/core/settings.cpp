/*
 * Reads an environment variable character by character and hands back either its value or the
 * fallback with a warning. Both readers start from the fallback and return early when the variable
 * is unset, so reaching the end means that the text was refused.
 */
#include "corvane/core/settings.h"

#include "corvane/core/shown.h"

#include <algorithm>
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
    // Characters below '0' wrap to a large unsigned number, so one comparison rejects whatever is
    // not a digit.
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

namespace {

// "10", "0.25": the fewest digits that show a whole number of milliseconds.
std::string secondsText(std::chrono::milliseconds ms) {
  std::string out = std::to_string(ms.count() / 1000);
  if (auto frac = ms.count() % 1000; frac != 0) {
    // Adding 1000 keeps leading zeros: 50 ms gives "1050", then "050", then "05".
    std::string digits = std::to_string(1000 + frac).substr(1);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out;
}

}  // namespace

Seconds seconds(const char* name, std::chrono::milliseconds fallback, std::uint64_t most) {
  Seconds out{fallback, ""};
  const char* text = std::getenv(name);
  if (text == nullptr) return out;
  std::uint64_t whole = 0, thousandths = 0;
  int fractionDigits = -1;  // -1 before the point
  // `digits` records that a digit was seen, so an empty text or a lone "." is refused.
  bool digits = false, ok = true, roundUp = false;
  for (const char* p = text; ok && *p; ++p) {
    if (*p == '.' && fractionDigits < 0) {
      fractionDigits = 0;
      continue;
    }
    const unsigned digit = static_cast<unsigned char>(*p) - '0';
    if (digit > 9) {
      ok = false;
    } else if (fractionDigits < 0) {
      whole = whole * 10 + digit;
      ok = whole <= most;
    } else if (++fractionDigits <= 3) {
      thousandths = thousandths * 10 + digit;
    } else if (fractionDigits == 4) {
      // Only the fourth fraction digit decides the rounding: 0.0005 gives 1 ms, 0.00049 gives 0.
      roundUp = digit >= 5;
    }
    digits = digits || digit <= 9;
  }
  if (ok && digits) {
    // Scales a short fraction to thousandths: ".5" holds 5 and becomes 500.
    for (int i = std::max(fractionDigits, 0); i < 3; ++i) thousandths *= 10;
    const std::uint64_t ms = whole * 1000 + thousandths + (roundUp ? 1 : 0);
    // The fraction can still pass the limit: with `most` 10, "10.001" gives 10001 and is refused.
    if (ms <= most * 1000) {
      out.value = std::chrono::milliseconds(static_cast<std::int64_t>(ms));
      return out;
    }
  }
  out.warning = std::string(name) + "=" + shown(text) + " is not a number of seconds from 0 to " +
                std::to_string(most) + "; using the default " + secondsText(fallback);
  return out;
}

}  // namespace corvane::settings
