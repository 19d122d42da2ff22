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

namespace corvane {
namespace {

// The length of the valid UTF-8 sequence at `s[i]` (lead byte 0xC2 or
// above), or 0 when the bytes there are not one: truncated, overlong, a
// surrogate or beyond U+10FFFF.
std::size_t utf8Length(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const auto cont = [&](std::size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  const unsigned char c = b(0);
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

void appendHex(std::string& out, unsigned value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "\\x";
  out += kDigits[(value >> 4) & 0xF];
  out += kDigits[value & 0xF];
}

}  // namespace

std::string shownLines(std::string_view text, std::string_view indent) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == '\n') {
        out += '\n';
        out += indent;
      } else if (c == '\t' || (c >= 0x20 && c != 0x7F)) {
        out += static_cast<char>(c);
      } else {
        appendHex(out, c);
      }
      ++i;
      continue;
    }
    const std::size_t n = utf8Length(text, i);
    if (n == 0) {
      appendHex(out, c);
      ++i;
    } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      appendHex(out, static_cast<unsigned char>(text[i + 1]));  // C1 control, by its code point
      i += 2;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace corvane
