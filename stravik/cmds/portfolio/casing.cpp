/*
 * Decodes UTF-8 one code point at a time, passes each through a wide-character case mapping and
 * encodes the result again. The two public functions differ only in the mapping they hand to
 * mapText, and both use one locale object, made on first use and kept from then on. The result can
 * differ in byte length from the input, since a mapped code point may need more or fewer bytes.
 */
#include "stravik/cmds/portfolio/casing.h"

#include <cwctype>
#include <locale.h>

namespace stravik::cmds::portfolio {

namespace {

// The UTF-8 character classes, whatever the process's own locale is.
locale_t utf8Locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    // Where C.UTF-8 is not installed the plain C locale stands in, so ASCII letters are still
    // mapped.
    return l ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
  }();
  return loc;
}

void encode(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

template <class Map>
std::string mapText(std::string_view s, Map&& map) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    char32_t c = 0;
    bool ok = n != 0 && i + n <= s.size();
    if (ok) {
      // For C3 89 the lead leaves 0x03, and (0x03 << 6) | 0x09 gives 0xC9; lowerText maps that to
      // 0xE9, written as C3 A9.
      c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
      for (std::size_t k = 1; k < n && ok; ++k) {
        auto cb = static_cast<unsigned char>(s[i + k]);
        ok = (cb & 0xC0) == 0x80;
        c = (c << 6) | (cb & 0x3F);
      }
      // overlong forms, surrogates and values past Unicode are not text
      static const char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = ok && c >= kMin[n] && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
    }
    if (!ok) {
      // Only this one byte is passed over, so in C3 41 the C3 is copied and the 41 is still mapped
      // as a letter.
      out += s[i];
      ++i;
      continue;
    }
    encode(out, static_cast<char32_t>(map(static_cast<wint_t>(c))));
    i += n;
  }
  return out;
}

}  // namespace

std::string upperText(std::string_view text) {
  return mapText(text, [](wint_t c) { return towupper_l(c, utf8Locale()); });
}

std::string lowerText(std::string_view text) {
  return mapText(text, [](wint_t c) { return towlower_l(c, utf8Locale()); });
}

}  // namespace stravik::cmds::portfolio
