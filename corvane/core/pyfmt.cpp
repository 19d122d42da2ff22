/*
 * Formats, rounds and parses values by Python's rules. format gives a template to a Renderer,
 * which copies literal text, looks up the argument of each replacement field and passes it with
 * its spec to formatValueTo. That chooses a formatter by the value's type; integers and floats
 * both end in emitNumber, which pads and groups. str and repr share appendRepr, which walks nested
 * values. Most helpers append to a caller's string, so text written before a throw stays in it.
 * Errors are thrown as FormatError, while parseFloat and parseInt return nullopt for text they do
 * not accept.
 */
#include "corvane/core/pyfmt.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>

namespace corvane::py {
namespace {

// Widths and precisions beyond this are refused rather than allocated: a
// template typo like "{:999999999}" must not ask for a gigabyte.
constexpr long kMaxDigits = 1'000'000;
// Nesting beyond this in repr is refused instead of exhausting the stack.
constexpr int kMaxReprDepth = 900;

// Being noreturn lets functions such as attribute and item end in a call to fail without returning
// a value.
[[noreturn]] void fail(std::string msg) { throw FormatError(std::move(msg)); }

// A message from pieces (spares GCC's string-concatenation false alarms).
[[noreturn]] void fail(std::initializer_list<std::string_view> pieces) {
  std::string msg;
  for (auto piece : pieces) msg.append(piece.data(), piece.size());
  throw FormatError(std::move(msg));
}

// ---------------------------------------------------------------- UTF-8

std::size_t seqLen(unsigned char lead) {
  // The high bits of the lead byte give the length: 0xE2 & 0xF0 is 0xE0, so three bytes. The bytes
  // after it are not looked at, so a caller must keep the result within the text that is left.
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;  // a stray continuation or invalid byte counts as one
}

// Code points in `s` (bytes that start a character; invalid bytes count one each).
std::size_t codePoints(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Decodes one code point at s[i]; returns -1 for an invalid sequence (then
// `len` is 1). Overlong forms and surrogates are invalid.
long decodeAt(std::string_view s, std::size_t i, std::size_t& len) {
  auto b0 = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b0 < 0x80) return b0;
  std::size_t n = seqLen(b0);
  // Here n is 1 only for a byte that cannot start a sequence, since ASCII has already returned. A
  // sequence cut off by the end of the text is refused as well.
  if (n == 1 || i + n > s.size()) return -1;
  // The mask keeps the payload bits of the lead: five for n = 2, four for 3, three for 4. For C3
  // A9 that is 3, and the loop makes it 3 * 64 + 0x29 = 233, U+00E9.
  long cp = b0 & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (b & 0x3F);
  }
  // The smallest code point that needs n bytes. Anything below it is an overlong form: C0 80
  // decodes to 0, which is under 0x80 and refused.
  static constexpr long kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  // Set only on success, so after an invalid byte the caller moves on by one and tries the
  // following bytes afresh.
  len = n;
  return cp;
}

// Expects a code point up to 0x10FFFF that is no surrogate; formatInt sees to both before it
// calls.
void appendUtf8(std::string& out, long cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Characters repr escapes: controls, separators and format characters
// other than the plain space, private use and non-characters. (Python
// consults the full Unicode database; this covers what text in results holds.)
bool printable(long cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0xA0) || cp == 0xAD) return false;
  if (cp < 0x300) return true;
  if (cp == 0x61C || cp == 0x1680 || cp == 0x180E) return false;
  if (cp >= 0x2000 && cp <= 0x200F) return false;
  if (cp >= 0x2028 && cp <= 0x202F) return false;
  if (cp >= 0x205F && cp <= 0x206F) return false;
  if (cp == 0x3000 || cp == 0xFEFF) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  // True for the last two code points of every plane, such as U+FFFE and U+1FFFF.
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  if (cp >= 0xF0000) return false;
  return true;
}

void appendHex(std::string& out, unsigned long v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Writes exactly `digits` digits, highest first and zero-filled: 0xA with two digits is "0a".
  // Higher bits of v are dropped.
  for (int k = digits - 1; k >= 0; --k) out += kHex[(v >> (4 * k)) & 0xF];
}

// Python's string repr; with `ascii` every non-ASCII character is escaped
// too (ascii()). Bytes that are not valid UTF-8 show as \xhh.
void appendStringRepr(std::string& out, std::string_view s, bool ascii) {
  bool hasSingle = s.find('\'') != std::string_view::npos;
  bool hasDouble = s.find('"') != std::string_view::npos;
  // Double quotes are chosen only when they spare an escape: it's becomes "it's". A text holding
  // both kinds keeps single quotes and has its own single quotes escaped.
  char quote = hasSingle && !hasDouble ? '"' : '\'';
  out += quote;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    long cp = decodeAt(s, i, len);
    if (cp < 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
    } else if (cp == quote || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (printable(cp) && !(ascii && cp >= 0x80)) {
      out.append(s.data() + i, len);
    } else if (cp < 0x100) {
      out += "\\x";
      appendHex(out, static_cast<unsigned long>(cp), 2);
    } else if (cp < 0x10000) {
      out += "\\u";
      appendHex(out, static_cast<unsigned long>(cp), 4);
    } else {
      out += "\\U";
      appendHex(out, static_cast<unsigned long>(cp), 8);
    }
    i += len;
  }
  out += quote;
}

// ---------------------------------------------------------------- spec

struct Spec {
  // A view into the spec text or a literal, so a Spec must not outlive the text it was parsed
  // from.
  std::string_view fill = " ";  // one code point
  char align = 0;                // 0: the type's default
  char sign = 0;
  bool z = false;
  bool alt = false;
  // -1 means not given, which matters for precision: an explicit 0 is a real request there, while
  // -1 selects the type's default.
  long width = -1;
  char group = 0;
  long precision = -1;
  char type = 0;
};

std::string typeMessage(std::string_view what, char code, std::string_view tname) {
  std::string m(what);
  m += " '";
  m += code;
  m += "' for object of type '";
  m.append(tname);
  m += '\'';
  return m;
}

[[noreturn]] void unknownCode(char code, std::string_view tname) {
  // A code outside printable ASCII, such as the first byte of a UTF-8 letter, is shown in hex
  // instead of being put raw into the message.
  if (static_cast<unsigned char>(code) >= 0x20 && static_cast<unsigned char>(code) < 0x7F)
    fail(typeMessage("Unknown format code", code, tname));
  std::string m = "Unknown format code '\\x";
  appendHex(m, static_cast<unsigned char>(code), 2);
  m += "' for object of type '";
  m.append(tname);
  fail(m + '\'');
}

long parseCount(std::string_view spec, std::size_t& pos) {
  long v = 0;
  while (pos < spec.size() && spec[pos] >= '0' && spec[pos] <= '9') {
    v = v * 10 + (spec[pos] - '0');
    // Tested after each digit, so v never exceeds about ten million and cannot overflow, however
    // many digits follow.
    if (v > kMaxDigits) fail("Too many decimal digits in format string");
    ++pos;
  }
  return v;
}

bool isAlign(char c) { return c == '<' || c == '>' || c == '^' || c == '='; }

// Parses [[fill]align][sign][z][#][0][width][,|_][.precision][type].
// `defType` is the type the value's kind assumes when none is given (it
// decides which grouping is allowed); `defAlign` decides what "0" means.
Spec parseSpec(std::string_view spec, char defType, char defAlign, std::string_view tname) {
  Spec s;
  std::size_t pos = 0, n = spec.size();
  bool fillGiven = false, alignGiven = false;
  // The fill may be any single character, so the alignment is looked for after the first code
  // point: in "é>5" fl is 2 and spec[2] is '>'. The min keeps fl within a truncated spec.
  std::size_t fl = n ? std::min(seqLen(static_cast<unsigned char>(spec[0])), n) : 0;
  // Tried before a bare alignment, so "<<5" means fill '<' and align left. In "<5" the second
  // character is no alignment, and '<' itself becomes it.
  if (n > fl && isAlign(spec[fl])) {
    s.fill = spec.substr(0, fl);
    s.align = spec[fl];
    fillGiven = alignGiven = true;
    pos = fl + 1;
  } else if (n && isAlign(spec[0])) {
    s.align = spec[0];
    alignGiven = true;
    pos = 1;
  }
  if (pos < n && (spec[pos] == '+' || spec[pos] == '-' || spec[pos] == ' ')) s.sign = spec[pos++];
  if (pos < n && spec[pos] == 'z') { s.z = true; ++pos; }
  if (pos < n && spec[pos] == '#') { s.alt = true; ++pos; }
  // With an explicit fill the 0 is left for the width: "*>05" pads with '*' to width 5.
  if (pos < n && spec[pos] == '0' && !fillGiven) {
    s.fill = "0";
    // Numbers get their zeros between sign and digits: -5 with "04" gives "-005". Strings have the
    // default '<', so "ab" with "05" becomes "ab000".
    if (!alignGiven && defAlign == '>') s.align = '=';
    ++pos;
  }
  std::size_t w0 = pos;
  long w = parseCount(spec, pos);
  // A moved position tells a width that was given, even as 0, from one that was not.
  if (pos > w0) s.width = w;
  if (pos < n && spec[pos] == ',') { s.group = ','; ++pos; }
  if (pos < n && spec[pos] == '_') {
    if (s.group) fail("Cannot specify both ',' and '_'.");
    s.group = '_';
    ++pos;
  }
  // Catches "_,"; the order ",_" was refused just above.
  if (pos < n && spec[pos] == ',' && s.group == '_') fail("Cannot specify both ',' and '_'.");
  if (pos < n && spec[pos] == '.') {
    ++pos;
    std::size_t p0 = pos;
    long p = parseCount(spec, pos);
    if (pos == p0) fail("Format specifier missing precision");
    s.precision = p;
  }
  // By now only the type may be left, and it is a single character. pos never passes n, so the
  // unsigned subtraction cannot wrap.
  if (n - pos > 1) {
    std::string m = "Invalid format specifier '";
    m.append(spec);
    m += "' for object of type '";
    m.append(tname);
    fail(m + '\'');
  }
  if (pos < n) s.type = spec[pos];
  // A comma goes only with the decimal types, "_" also with b, o, x and X. A type not given counts
  // as defType, which is how a string's 's' gets refused here.
  if (s.group) {
    char t = s.type ? s.type : defType;
    switch (t) {
      case 'd': case 'e': case 'f': case 'g': case 'E': case 'G': case '%': case 'F': case '\0':
        break;
      case 'b': case 'o': case 'x': case 'X':
        if (s.group == '_') break;
        [[fallthrough]];
      default: {
        std::string m = "Cannot specify '";
        m += s.group;
        m += "' with '";
        if (static_cast<unsigned char>(t) >= 0x20 && static_cast<unsigned char>(t) < 0x7F) {
          m += t;
        } else {
          m += "\\x";
          appendHex(m, static_cast<unsigned char>(t), 2);
        }
        fail(m + "'.");
      }
    }
  }
  return s;
}

void appendFill(std::string& out, std::string_view fill, long count) {
  // The count must not be negative, as the cast would make it huge. A fill of several bytes is
  // still one column, so it is repeated as a whole.
  if (fill.size() == 1) {
    out.append(static_cast<std::size_t>(count), fill[0]);
  } else {
    for (long k = 0; k < count; ++k) out.append(fill);
  }
}

// Lays out sign, prefix, integer digits (grouped), the rest (fraction,
// exponent, "nan" ...) and a suffix ("%") in the field. With zero padding
// ("0" fill, "=" align) and grouping, the padding zeros are grouped too, as
// Python does ("{:010,}" of 1234 is "00,001,234").
void emitNumber(std::string& out, const Spec& s, std::string_view sign, std::string_view prefix,
                std::string_view digits, std::string_view rest, std::string_view suffix, int groupLen) {
  std::size_t nd = digits.size();
  std::size_t k = nd;  // digits written, counting padding zeros turned into digits
  // Only `rest` can hold non-ASCII text, the character of type 'c', so it is the one part measured
  // in code points.
  long fixedLen = static_cast<long>(sign.size() + prefix.size() + codePoints(rest) + suffix.size());
  char align = s.align ? s.align : '>';
  // nd is 0 for nan, inf and characters. There is nothing to group then, and d - 1 below would
  // wrap around.
  if (s.group && nd) {
    if (align == '=' && s.fill == "0" && s.width > 0) {
      long need = s.width - fixedLen;
      // d digits take (d - 1) / groupLen separators. For 1234 in width 10, k grows from 4 to 8, as
      // 8 + 2 fills the field. In width 8 six digits make 7 columns and seven make 9, so the
      // result is one column wider than asked instead of starting with a comma.
      auto grouped = [&](std::size_t d) { return static_cast<long>(d + (d - 1) / groupLen); };
      while (grouped(k) < need) ++k;
    }
  }
  long bodyLen = static_cast<long>(s.group && k ? k + (k - 1) / groupLen : k);
  long pad = s.width > fixedLen + bodyLen ? s.width - fixedLen - bodyLen : 0;
  long left = 0, right = 0, mid = 0;
  switch (align) {
    case '<': right = pad; break;
    // An odd column goes to the right: a pad of 3 is split into 1 and 2.
    case '^': left = pad / 2; right = pad - left; break;
    case '=': mid = pad; break;
    default: left = pad; break;
  }
  appendFill(out, s.fill, left);
  out.append(sign);
  out.append(prefix);
  // Padding for '=' comes after the sign and prefix: 255 with "#08x" gives "0x0000ff".
  appendFill(out, s.fill, mid);
  if (!s.group) {
    out.append(digits);
  } else {
    std::size_t zeros = k - nd;
    for (std::size_t j = 0; j < k; ++j) {
      // Groups are counted from the right end. With k = 7 a separator goes before positions 1 and
      // 4, as in 1,234,567.
      if (j && (k - j) % groupLen == 0) out += s.group;
      out += j < zeros ? '0' : digits[j - zeros];
    }
  }
  out.append(rest);
  out.append(suffix);
  appendFill(out, s.fill, right);
}

// A character buffer on the stack for the common sizes, on the heap beyond.
class Scratch {
 public:
  // A Scratch must stay where it was made: for small needs data_ points into the object itself.
  explicit Scratch(std::size_t need) {
    if (need > sizeof inline_) {
      heap_ = std::make_unique<char[]>(need);
      data_ = heap_.get();
    }
    // At least the whole inline array counts as usable, even when less was asked for.
    size_ = need > sizeof inline_ ? need : sizeof inline_;
  }
  char* data() { return data_; }
  char* end() { return data_ + size_; }

 private:
  char inline_[512];
  std::unique_ptr<char[]> heap_;
  char* data_ = inline_;
  std::size_t size_ = 0;
};

// Splits to_chars' scientific output "d.ddde+XX" into its digits and exponent.
int splitScientific(const char* b, const char* e, char* digits, std::size_t& nd) {
  // `digits` must have room for every mantissa digit. "1.25e+02" gives the digits 125, nd 3 and
  // the result 2.
  nd = 0;
  const char* p = b;
  for (; p < e && *p != 'e'; ++p) {
    if (*p != '.') digits[nd++] = *p;
  }
  int exp = 0;
  // from_chars accepts a minus sign but no plus, so a plus is stepped over first.
  if (p < e) std::from_chars(p + 1 + (p[1] == '+'), e, exp);
  return exp;
}

void appendExponent(std::string& out, int exp, char e) {
  out += e;
  out += exp < 0 ? '-' : '+';
  unsigned v = static_cast<unsigned>(exp < 0 ? -exp : exp);
  // Python writes at least two exponent digits: 5 gives e+05, 100 gives e+100.
  if (v < 10) out += '0';
  char b[8];
  auto r = std::to_chars(b, b + sizeof b, v);
  out.append(b, r.ptr);
}

// The text of a finite non-negative double in Python's float layouts.
// mode 'r': repr (shortest); 'g': general with `prec` significant digits.
void layoutGeneral(std::string& body, double a, char mode, long prec, bool alt, bool addDot0,
                   bool upper) {
  Scratch buf(static_cast<std::size_t>(prec) + 16);
  char digits[32];
  std::unique_ptr<char[]> bigDigits;
  char* d = digits;
  std::size_t nd;
  int exp;
  long p = 0;
  {
    std::to_chars_result r;
    if (mode == 'r') {
      r = std::to_chars(buf.data(), buf.end(), a, std::chars_format::scientific);
    } else {
      // Precision 0 counts as 1. to_chars counts the digits after the point, so p significant
      // digits are p - 1 there.
      p = prec == 0 ? 1 : prec;
      r = std::to_chars(buf.data(), buf.end(), a, std::chars_format::scientific,
                        static_cast<int>(p - 1));
    }
    // The test uses the whole output length, point and exponent included, so whichever array is
    // chosen holds all the digits.
    if (static_cast<std::size_t>(r.ptr - buf.data()) > sizeof digits) {
      bigDigits = std::make_unique<char[]>(static_cast<std::size_t>(r.ptr - buf.data()));
      d = bigDigits.get();
    }
    exp = splitScientific(buf.data(), r.ptr, d, nd);
  }
  bool fixed;
  if (mode == 'r') {
    // Python's limits for repr: 0.0001 stays as it is and 0.00001 becomes 1e-05; 1e15 is written
    // out with its zeros and 1e16 is not.
    fixed = exp >= -4 && exp < 16;
    p = static_cast<long>(nd);
  } else {
    // without a type, Python switches to the exponent one digit earlier
    fixed = exp >= -4 && exp < (addDot0 ? p - 1 : p);
    // Zeros that only fill up the precision are dropped unless "#" asks for them: 0.5 with "g" has
    // the digits 500000, of which the 5 remains.
    if (!alt) {
      while (nd > 1 && d[nd - 1] == '0') --nd;
    }
  }
  if (fixed) {
    if (exp >= 0) {
      // The exponent gives the count of integer digits. 1200.0 has the digits 12 and exponent 3,
      // so intLen is 4 and two zeros are added before ".0".
      std::size_t intLen = static_cast<std::size_t>(exp) + 1;
      if (nd <= intLen) {
        body.append(d, nd);
        body.append(intLen - nd, '0');
        if (addDot0 || mode == 'r') body += ".0";
        else if (alt) body += '.';
      } else {
        body.append(d, intLen);
        body += '.';
        body.append(d + intLen, nd - intLen);
      }
    } else {
      body += "0.";
      // For 0.00125 the digits are 125 and the exponent is -3, so two zeros go between the point
      // and the digits.
      body.append(static_cast<std::size_t>(-exp - 1), '0');
      body.append(d, nd);
    }
  } else {
    body += d[0];
    if (nd > 1) {
      body += '.';
      body.append(d + 1, nd - 1);
    } else if (alt) {
      body += '.';
    }
    appendExponent(body, exp, upper ? 'E' : 'e');
  }
}

void formatFloat(std::string& out, double x, const Spec& s, std::string_view tname) {
  char t = s.type;
  switch (t) {
    case 0: case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'n': case '%': break;
    default: unknownCode(t, tname);
  }
  long prec = s.precision;
  bool addDot0 = false;
  char mode = t;
  // Without a type, a missing precision means repr, and a given one means the general layout that
  // still marks the value as a float: 3.0 with ".3" gives "3.0", where ".3g" gives "3".
  if (t == 0) {
    addDot0 = true;
    mode = prec < 0 ? 'r' : 'g';
  }
  if (t == 'n') mode = 'g';
  bool pct = t == '%';
  if (pct) {
    x *= 100;
    mode = 'f';
  }
  // The default also reaches repr mode, where layoutGeneral uses it only to size its buffer.
  if (prec < 0) prec = 6;
  bool upper = t == 'E' || t == 'F' || t == 'G';
  // A NaN never shows a minus, whatever its sign bit. Negative zero does, unless z removes it
  // below.
  bool neg = std::signbit(x) && !std::isnan(x);
  double a = std::fabs(x);

  bool isFixed = mode == 'f' || mode == 'F';
  // to_chars output plus room for an alternate-form "."
  Scratch buf(static_cast<std::size_t>(prec) + (isFixed ? 330 : 16));
  std::string general;
  std::string_view body;
  if (std::isnan(a) || std::isinf(a)) {
    body = std::isnan(a) ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf");
  } else if (isFixed || mode == 'e' || mode == 'E') {
    char* b = buf.data();
    // One byte is held back for the '.' that "#" may add. The largest double has 309 digits before
    // the point, which the 330 extra bytes of the fixed form cover.
    auto r = std::to_chars(b, buf.end() - 1, a,
                           isFixed ? std::chars_format::fixed : std::chars_format::scientific,
                           static_cast<int>(prec));
    std::size_t len = static_cast<std::size_t>(r.ptr - b);
    if (s.alt && prec == 0) {
      if (isFixed) {
        b[len++] = '.';
      } else {  // "1e+05" -> "1.e+05"
        char* e = static_cast<char*>(std::memchr(b, 'e', len));
        std::memmove(e + 1, e, static_cast<std::size_t>(b + len - e));
        *e = '.';
        ++len;
      }
    }
    // Must follow the "#" step, which searches for a lower-case 'e'.
    if (mode == 'E') {
      for (std::size_t k = 0; k < len; ++k)
        if (b[k] == 'e') b[k] = 'E';
    }
    body = std::string_view(b, len);
  } else {
    layoutGeneral(general, a, mode, prec, s.alt, addDot0, upper);
    body = general;
  }
  // The test for a leading digit leaves out inf, so -inf keeps its sign under z.
  if (neg && s.z && body[0] >= '0' && body[0] <= '9') {
    // a value that rounds to zero shows no sign: "-0.00" becomes "0.00"
    bool nonzero = false;
    for (char c : body) {
      // Only mantissa digits tell whether the shown value is zero; a digit in the exponent must
      // not count.
      if (c == 'e' || c == 'E') break;
      if (c >= '1' && c <= '9') nonzero = true;
    }
    if (!nonzero) neg = false;
  }
  std::string_view sign = neg ? "-" : s.sign == '+' ? "+" : s.sign == ' ' ? " " : "";
  std::size_t intLen = 0;
  while (intLen < body.size() && body[intLen] >= '0' && body[intLen] <= '9') ++intLen;
  // Only the integer digits are handed over for grouping: 1234.5 with ",.2f" is split into "1234"
  // and ".50" and becomes "1,234.50". For nan and inf the digits are empty.
  emitNumber(out, s, sign, {}, body.substr(0, intLen), body.substr(intLen), pct ? "%" : "", 3);
}

void formatInt(std::string& out, bool neg, std::uint64_t mag, const Spec& s,
               std::string_view tname) {
  char t = s.type ? s.type : 'd';
  switch (t) {
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case '%': {
      // Float types go through a double, so magnitudes above 2^53 may be rounded.
      double d = static_cast<double>(mag);
      formatFloat(out, neg ? -d : d, s, tname);
      return;
    }
    case 'd': case 'n': case 'b': case 'o': case 'x': case 'X': case 'c': break;
    default: unknownCode(t, tname);
  }
  // Checked after the float types have returned, because those do take a precision and z.
  if (s.precision >= 0) fail("Precision not allowed in integer format specifier");
  if (s.z) fail("Negative zero coercion (z) not allowed in integer format specifier");
  std::string_view sign = neg ? "-" : s.sign == '+' ? "+" : s.sign == ' ' ? " " : "";
  if (t == 'c') {
    if (s.sign) fail("Sign not allowed with integer format specifier 'c'");
    if (s.alt) fail("Alternate form (#) not allowed with integer format specifier 'c'");
    if (neg || mag > 0x10FFFF) fail("%c arg not in range(0x110000)");
    std::string ch;
    // a lone surrogate cannot be written as UTF-8: the replacement character
    appendUtf8(ch, mag >= 0xD800 && mag <= 0xDFFF ? 0xFFFD : static_cast<long>(mag));
    // The character is passed as `rest` with no digits, so it is padded but never grouped. Like
    // other numbers it is aligned right by default.
    emitNumber(out, s, {}, {}, {}, ch, {}, 3);
    return;
  }
  int base = 10;
  std::string_view prefix;
  switch (t) {
    case 'b': base = 2; prefix = "0b"; break;
    case 'o': base = 8; prefix = "0o"; break;
    case 'x': base = 16; prefix = "0x"; break;
    case 'X': base = 16; prefix = "0X"; break;
    default: break;
  }
  if (!s.alt) prefix = {};
  // Binary is the longest form, at most 64 digits.
  char buf[72];
  auto r = std::to_chars(buf, buf + sizeof buf, mag, base);
  if (t == 'X') {
    for (char* p = buf; p < r.ptr; ++p)
      if (*p >= 'a' && *p <= 'f') *p = static_cast<char>(*p - 'a' + 'A');
  }
  // Decimal digits are grouped by three, other bases by four: 65536 with "_x" gives "1_0000".
  emitNumber(out, s, sign, prefix, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)), {},
             {}, base == 10 ? 3 : 4);
}

void formatString(std::string& out, std::string_view text, const Spec& s, std::string_view tname) {
  if (s.type && s.type != 's') unknownCode(s.type, tname);
  if (s.sign == ' ') fail("Space not allowed in string format specifier");
  if (s.sign) fail("Sign not allowed in string format specifier");
  if (s.z) fail("Negative zero coercion (z) not allowed in string format specifier");
  if (s.alt) fail("Alternate form (#) not allowed in string format specifier");
  // Only an explicit '=' arrives here, since parseSpec turns "0" into '=' for numbers alone.
  if (s.align == '=') fail("'=' alignment not allowed in string format specifier");
  if (s.precision >= 0) {
    std::size_t i = 0;
    // Precision counts characters, not bytes: ".1" of "éa" keeps the two bytes of é. The min stops
    // at the end of the text when its last sequence is incomplete.
    for (long k = 0; k < s.precision && i < text.size(); ++k)
      i += std::min(seqLen(static_cast<unsigned char>(text[i])), text.size() - i);
    text = text.substr(0, i);
  }
  long len = static_cast<long>(codePoints(text));
  long pad = s.width > len ? s.width - len : 0;
  long left = 0;
  char align = s.align ? s.align : '<';
  if (align == '>') left = pad;
  if (align == '^') left = pad / 2;
  appendFill(out, s.fill, left);
  out.append(text);
  appendFill(out, s.fill, pad - left);
}

// ---------------------------------------------------------------- repr / str

std::string_view tnameOf(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "NoneType";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned: return "int";
    case Value::value_t::number_float: return "float";
    case Value::value_t::string: return "str";
    case Value::value_t::array: return "list";
    case Value::value_t::binary: return "bytes";
    case Value::value_t::object: {
      auto tag = valueTag(v);
      if (tag == kSetTag) return "set";
      if (tag == kTupleTag) return "tuple";
      if (tag == kDateTag) return "datetime.date";
      if (tag == kDateTimeTag) return "datetime.datetime";
      // The view points into v, so it may be used only while v lives.
      if (tag == kObjectTag && v.begin()->is_string()) return v.begin()->get_ref<const std::string&>();
      return "dict";
    }
    default: return "object";
  }
}

void appendInt(std::string& out, long long v) {
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, v);
  out.append(b, r.ptr);
}

void appendFloatRepr(std::string& out, double x) {
  if (std::isnan(x)) { out += "nan"; return; }
  if (std::isinf(x)) { out += x > 0 ? "inf" : "-inf"; return; }
  // layoutGeneral takes only non-negative values, so the sign is written here. signbit also
  // catches negative zero, which shows as -0.0.
  if (std::signbit(x)) out += '-';
  layoutGeneral(out, std::fabs(x), 'r', 0, false, true, false);
}

// "YYYY-MM-DD" at s[0..10).
bool parseYmd(std::string_view s, int& y, int& m, int& d) {
  if (s.size() < 10 || s[4] != '-' || s[7] != '-') return false;
  auto num = [&](std::size_t at, std::size_t len, int& out) {
    // from_chars may stop early and accepts a minus sign, so the end position and the first
    // character are both checked: "2026-04-1x" and "2026--1-05" are refused.
    auto r = std::from_chars(s.data() + at, s.data() + at + len, out);
    return r.ec == std::errc{} && r.ptr == s.data() + at + len && s[at] != '-' && s[at] != '+';
  };
  return num(0, 4, y) && num(5, 2, m) && num(8, 2, d) && m >= 1 && m <= 12 && d >= 1 && d <= 31;
}

struct Instant {
  int y, mo, d, h = 0, mi = 0, sec = 0;
  long micro = 0;
  bool hasOffset = false;
  long offset = 0;  // seconds east of UTC
};

// "YYYY-MM-DD[T| ]HH:MM[:SS[.fraction]][Z|+HH:MM[:SS]|+HHMM]".
bool parseInstant(std::string_view s, Instant& t) {
  if (!parseYmd(s, t.y, t.mo, t.d)) return false;
  std::size_t p = 10;
  auto two = [&](int& out) {
    if (p + 2 > s.size() || !std::isdigit(static_cast<unsigned char>(s[p])) ||
        !std::isdigit(static_cast<unsigned char>(s[p + 1])))
      return false;
    out = (s[p] - '0') * 10 + (s[p + 1] - '0');
    p += 2;
    return true;
  };
  // A date alone is accepted as midnight without an offset.
  if (p == s.size()) return true;
  if (s[p] != 'T' && s[p] != ' ') return false;
  ++p;
  if (!two(t.h) || p >= s.size() || s[p++] != ':' || !two(t.mi)) return false;
  if (p < s.size() && s[p] == ':') {
    ++p;
    if (!two(t.sec)) return false;
    if (p < s.size() && s[p] == '.') {
      ++p;
      // The first fraction digit counts 100000 microseconds, so ".25" gives 200000 + 50000. After
      // six digits the scale is 0 and further ones are read but add nothing.
      long scale = 100000;
      std::size_t f0 = p;
      while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p]))) {
        t.micro += (s[p] - '0') * scale;
        scale /= 10;
        ++p;
      }
      if (p == f0) return false;
    }
  }
  if (t.h > 23 || t.mi > 59 || t.sec > 59) return false;
  if (p == s.size()) return true;
  if (s[p] == 'Z' && p + 1 == s.size()) {
    t.hasOffset = true;
    return true;
  }
  if (s[p] != '+' && s[p] != '-') return false;
  bool west = s[p++] == '-';
  int oh = 0, om = 0, os = 0;
  if (!two(oh)) return false;
  // The colon is optional, so both +05:30 and +0530 are read.
  if (p < s.size() && s[p] == ':') ++p;
  if (!two(om)) return false;
  if (p < s.size() && s[p] == ':') {
    ++p;
    if (!two(os)) return false;
  }
  if (p != s.size() || oh > 23 || om > 59 || os > 59) return false;
  t.hasOffset = true;
  // The sign applies to the whole sum, so -00:30 gives -1800 although its hours are zero.
  t.offset = (west ? -1 : 1) * (oh * 3600L + om * 60L + os);
  return true;
}

void append2(std::string& out, long v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

void appendOffset(std::string& out, long off) {
  out += off < 0 ? '-' : '+';
  long a = off < 0 ? -off : off;
  append2(out, a / 3600);
  out += ':';
  append2(out, a / 60 % 60);
  if (a % 60) {
    out += ':';
    append2(out, a % 60);
  }
}

// Python's str(datetime): "2026-04-17 09:30:00-04:00".
void appendInstantStr(std::string& out, const Instant& t, std::string_view raw) {
  // The date is copied from the raw text, which must therefore be one that parseInstant accepted.
  out.append(raw.substr(0, 10));
  out += ' ';
  append2(out, t.h);
  out += ':';
  append2(out, t.mi);
  out += ':';
  append2(out, t.sec);
  if (t.micro) {
    out += '.';
    // Always six digits, zeros included: 250000 microseconds are written as .250000.
    for (long scale = 100000; scale > 0; scale /= 10) out += static_cast<char>('0' + t.micro / scale % 10);
  }
  if (t.hasOffset) appendOffset(out, t.offset);
}

// Python's repr of a datetime with a fixed-offset tzinfo.
void appendInstantRepr(std::string& out, const Instant& t) {
  out += "datetime.datetime(";
  long parts[] = {t.y, t.mo, t.d, t.h, t.mi, t.sec, t.micro};
  // Trailing zero parts are left out as Python does, so 09:30 ends with the minute. Microseconds
  // bring the seconds along even when those are 0, as the arguments go by position.
  int count = t.micro ? 7 : t.sec ? 6 : 5;
  for (int k = 0; k < count; ++k) {
    if (k) out += ", ";
    appendInt(out, parts[k]);
  }
  if (t.hasOffset) {
    if (t.offset == 0) {
      out += ", tzinfo=datetime.timezone.utc";
    } else {
      // timedelta keeps its seconds non-negative and puts the sign into the days. An offset of
      // -14400 becomes days=-1 and seconds=86400 - 14400 = 72000.
      long days = t.offset < 0 ? -1 : 0;
      long secs = t.offset - days * 86400;
      out += ", tzinfo=datetime.timezone(datetime.timedelta(";
      if (days) out += "days=-1, ";
      out += "seconds=";
      appendInt(out, secs);
      out += "))";
    }
  }
  out += ')';
}

// Declared ahead because appendMembers and appendRepr call each other.
void appendRepr(std::string& out, const Value& v, bool ascii, int depth);

void appendMembers(std::string& out, const Value& list, bool ascii, int depth) {
  bool first = true;
  for (const auto& m : list) {
    if (!first) out += ", ";
    first = false;
    appendRepr(out, m, ascii, depth + 1);
  }
}

void appendRepr(std::string& out, const Value& v, bool ascii, int depth) {
  if (depth > kMaxReprDepth) fail("maximum recursion depth exceeded while getting the repr of an object");
  switch (v.type()) {
    case Value::value_t::null: out += "None"; return;
    case Value::value_t::boolean: out += v.get<bool>() ? "True" : "False"; return;
    case Value::value_t::number_integer: appendInt(out, v.get<std::int64_t>()); return;
    // Kept apart from signed integers because values above 2^63 - 1 do not fit appendInt's long
    // long.
    case Value::value_t::number_unsigned: {
      char b[24];
      auto r = std::to_chars(b, b + sizeof b, v.get<std::uint64_t>());
      out.append(b, r.ptr);
      return;
    }
    case Value::value_t::number_float: appendFloatRepr(out, v.get<double>()); return;
    case Value::value_t::string:
      appendStringRepr(out, v.get_ref<const std::string&>(), ascii);
      return;
    case Value::value_t::array:
      out += '[';
      appendMembers(out, v, ascii, depth);
      out += ']';
      return;
    case Value::value_t::binary: {
      out += "b'";
      for (auto byte : v.get_binary()) {
        if (byte == '\\' || byte == '\'') {
          out += '\\';
          out += static_cast<char>(byte);
        } else if (byte >= 0x20 && byte < 0x7F) {
          out += static_cast<char>(byte);
        } else {
          out += "\\x";
          appendHex(out, byte, 2);
        }
      }
      out += '\'';
      return;
    }
    case Value::value_t::object: break;
    default: out += "None"; return;
  }
  // Must come before v.begin() is read below, as an empty object has no first entry.
  if (v.empty()) {
    out += "{}";
    return;
  }
  auto tag = valueTag(v);
  const Value& inner = v.begin().value();
  // Each tagged form also checks the type of its payload. An object that has the tag but another
  // payload falls through to the plain dict form at the end.
  if (tag == kSetTag && inner.is_array()) {
    if (inner.empty()) { out += "set()"; return; }
    out += '{';
    appendMembers(out, inner, ascii, depth);
    out += '}';
    return;
  }
  if (tag == kTupleTag && inner.is_array()) {
    out += '(';
    appendMembers(out, inner, ascii, depth);
    if (inner.size() == 1) out += ',';
    out += ')';
    return;
  }
  if (tag == kDateTag && inner.is_string()) {
    int y, m, d;
    const auto& raw = inner.get_ref<const std::string&>();
    // parseYmd looks only at the first ten characters, so the size test refuses anything after
    // them. Text that is no date is shown as a quoted string.
    if (raw.size() == 10 && parseYmd(raw, y, m, d)) {
      out += "datetime.date(";
      appendInt(out, y);
      out += ", ";
      appendInt(out, m);
      out += ", ";
      appendInt(out, d);
      out += ')';
    } else {
      appendStringRepr(out, raw, ascii);
    }
    return;
  }
  if (tag == kDateTimeTag && inner.is_string()) {
    Instant t{};
    const auto& raw = inner.get_ref<const std::string&>();
    if (parseInstant(raw, t)) appendInstantRepr(out, t);
    else appendStringRepr(out, raw, ascii);
    return;
  }
  if (tag == kObjectTag && inner.is_string()) {
    auto found = v.find("fields");
    static const Value kNone;
    const Value& fields = found != v.end() ? *found : kNone;
    out += inner.get_ref<const std::string&>();
    out += '(';
    if (fields.is_object()) {
      bool first = true;
      for (auto it = fields.begin(); it != fields.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        // Field names are written bare, like keyword arguments: Name(a=1, b='x').
        out += it.key();
        out += '=';
        appendRepr(out, it.value(), ascii, depth + 1);
      }
    } else if (!fields.is_null()) {
      // Fields that are no map are written as one positional argument; null or absent fields leave
      // the parentheses empty.
      appendRepr(out, fields, ascii, depth + 1);
    }
    out += ')';
    return;
  }
  out += '{';
  bool first = true;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!first) out += ", ";
    first = false;
    appendStringRepr(out, it.key(), ascii);
    out += ": ";
    appendRepr(out, it.value(), ascii, depth + 1);
  }
  out += '}';
}

void appendStr(std::string& out, const Value& v) {
  if (v.is_string()) {
    out += v.get_ref<const std::string&>();
    return;
  }
  auto tag = valueTag(v);
  if (tag == kDateTag && v.begin()->is_string()) {
    out += v.begin()->get_ref<const std::string&>();
    return;
  }
  if (tag == kDateTimeTag && v.begin()->is_string()) {
    Instant t{};
    const auto& raw = v.begin()->get_ref<const std::string&>();
    if (parseInstant(raw, t)) appendInstantStr(out, t, raw);
    else out += raw;
    return;
  }
  // Containers go through repr, so texts inside a list keep their quotes even under str.
  appendRepr(out, v, false, 0);
}

// ---------------------------------------------------------------- templates

class Renderer {
 public:
  explicit Renderer(const std::vector<Value>& args) : args_(args) {}

  void render(std::string& out, std::string_view t, int depth) {
    // format starts with 2, which leaves one level for fields inside a spec: "{:{}}" works, while
    // "{:{:{}}}" reaches 0 and throws.
    if (depth <= 0) fail("Max string recursion exceeded");
    std::size_t i = 0, n = t.size();
    while (i < n) {
      std::size_t j = i;
      while (j < n && t[j] != '{' && t[j] != '}') ++j;
      out.append(t.data() + i, j - i);
      if (j >= n) break;
      if (t[j] == '}') {
        if (j + 1 < n && t[j + 1] == '}') {
          out += '}';
          i = j + 2;
          continue;
        }
        fail("Single '}' encountered in format string");
      }
      if (j + 1 < n && t[j + 1] == '{') {
        out += '{';
        i = j + 2;
        continue;
      }
      if (j + 1 >= n) fail("Single '{' encountered in format string");
      std::size_t k = j + 1;
      // Counting braces makes the field of "{:{}}" end at the outer brace and keeps the inner pair
      // in its spec.
      int level = 1;
      for (; k < n; ++k) {
        if (t[k] == '{') ++level;
        else if (t[k] == '}' && --level == 0) break;
      }
      if (level) fail("expected '}' before end of string");
      field(out, t.substr(j + 1, k - j - 1), depth);
      i = k + 1;
    }
  }

 private:
  void field(std::string& out, std::string_view f, int depth) {
    // the field name runs to ':' or '!' outside of [...]
    std::size_t p = 0;
    while (p < f.size() && f[p] != ':' && f[p] != '!') {
      if (f[p] == '{') fail("unexpected '{' in field name");
      // Inside [...] a ':' or '!' belongs to the key, as in "{0[a:b]}". With no ']' the name takes
      // all the rest, and lookup reports the missing bracket.
      if (f[p] == '[') {
        while (p < f.size() && f[p] != ']') ++p;
        if (p == f.size()) break;
      }
      ++p;
    }
    std::string_view name = f.substr(0, p);
    char conversion = 0;
    if (p < f.size() && f[p] == '!') {
      if (p + 1 >= f.size()) fail("unmatched '{' in format spec");
      conversion = f[p + 1];
      p += 2;
      if (p < f.size() && f[p] != ':') fail("expected ':' after conversion specifier");
    }
    std::string_view spec = p < f.size() ? f.substr(p + 1) : std::string_view{};

    // Looked up before the spec is rendered, so in "{:{}}" the value takes argument 0 and the
    // width argument 1.
    const Value* v = lookup(name);
    // Declared outside the if because v points to it until the value is written.
    Value converted;
    if (conversion) {
      std::string text;
      switch (conversion) {
        case 'r': appendRepr(text, *v, false, 0); break;
        case 'a': appendRepr(text, *v, true, 0); break;
        case 's': appendStr(text, *v); break;
        default: {
          std::string m = "Unknown conversion specifier ";
          m += conversion;
          fail(m);
        }
      }
      // The value is now text, so its spec follows the string rules: a sign or "=" is refused even
      // if the argument was a number.
      converted = std::move(text);
      v = &converted;
    }
    if (spec.find_first_of("{}") != std::string_view::npos) {
      std::string expanded;
      render(expanded, spec, depth - 1);
      formatValueTo(out, *v, expanded);
    } else {
      formatValueTo(out, *v, spec);
    }
  }

  const Value* lookup(std::string_view name) {
    std::size_t end = name.find_first_of(".[");
    std::string_view arg = name.substr(0, end);
    std::size_t index;
    if (arg.empty()) {
      // A nested spec is rendered by the same Renderer and shares mode_ and next_, so "{0:{}}"
      // mixes both numberings and throws.
      if (mode_ == Mode::manual)
        fail("cannot switch from manual to automatic field numbering");
      mode_ = Mode::automatic;
      index = next_++;
    } else if (allDigits(arg)) {
      if (mode_ == Mode::automatic)
        fail("cannot switch from automatic to manual field numbering");
      mode_ = Mode::manual;
      // Eighteen digits fit a 64-bit index, so the from_chars result needs no check.
      if (arg.size() > 18) fail("Too many decimal digits in format string");
      index = 0;
      std::from_chars(arg.data(), arg.data() + arg.size(), index);
    } else {
      fail({"KeyError: '", arg, "'"});
    }
    if (index >= args_.size())
      fail("Replacement index " + std::to_string(index) + " out of range for positional args tuple");
    // The result points into args_, which must outlive its use.
    const Value* v = &args_[index];
    std::size_t p = arg.size();
    while (p < name.size()) {
      if (name[p] == '.') {
        std::size_t q = p + 1;
        while (q < name.size() && name[q] != '.' && name[q] != '[') ++q;
        std::string_view attr = name.substr(p + 1, q - p - 1);
        if (attr.empty()) fail("Empty attribute in format string");
        v = attribute(*v, attr);
        p = q;
      } else if (name[p] == '[') {
        std::size_t q = name.find(']', p);
        if (q == std::string_view::npos) fail("Missing ']' in format string");
        std::string_view key = name.substr(p + 1, q - p - 1);
        if (key.empty()) fail("Empty attribute in format string");
        v = item(*v, key);
        p = q + 1;
        if (p < name.size() && name[p] != '.' && name[p] != '[')
          fail("Only '.' or '[' may follow ']' in format field specifier");
      } else {
        fail("Only '.' or '[' may follow ']' in format field specifier");
      }
    }
    return v;
  }

  static bool allDigits(std::string_view s) {
    for (char c : s)
      if (c < '0' || c > '9') return false;
    return !s.empty();
  }

  static const Value* attribute(const Value& v, std::string_view attr) {
    if (valueTag(v) == kObjectTag) {
      auto fields = v.find("fields");
      if (fields != v.end() && fields->is_object()) {
        auto it = fields->find(std::string(attr));
        if (it != fields->end()) return &*it;
      }
    }
    fail({"'", tnameOf(v), "' object has no attribute '", attr, "'"});
  }

  static const Value* item(const Value& v, std::string_view key) {
    auto tag = valueTag(v);
    const Value& seq = (tag == kTupleTag) ? members(v) : v;
    // Only plain digits make an index. "-1" is taken as a text key, which a list refuses.
    if (allDigits(key)) {
      if (seq.is_array()) {
        std::size_t i = 0;
        if (key.size() > 18 || std::from_chars(key.data(), key.data() + key.size(), i).ec != std::errc{} ||
            i >= seq.size())
          fail({tnameOf(v), " index out of range"});
        return &seq[i];
      }
      // Map keys here are texts, while Python would look for the integer key, so a numeric key is
      // reported as missing even if a text key of the same digits exists.
      if (tag.empty() && v.is_object()) fail({"KeyError: ", key});
    } else if (tag.empty() && v.is_object()) {
      auto it = v.find(std::string(key));
      if (it == v.end()) fail({"KeyError: '", key, "'"});
      return &*it;
    }
    fail({"'", tnameOf(v), "' object is not subscriptable"});
  }

  enum class Mode { none, automatic, manual };
  const std::vector<Value>& args_;
  std::size_t next_ = 0;
  Mode mode_ = Mode::none;
};

// ---------------------------------------------------------------- parsing

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Only `a` is folded, so `b` must be given in lower case.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// Reads digits with single "_" between digits; appends the digits to `clean`.
// Returns the count of digits, or -1 on a misplaced "_".
long digitRun(std::string_view s, std::size_t& p, std::string& clean) {
  // A misplaced "_" ends the run: "1__0" returns 1 and leaves p at the first underscore. The
  // parsers refuse such text because p is then not at its end.
  long count = 0;
  while (p < s.size()) {
    char c = s[p];
    if (c >= '0' && c <= '9') {
      clean += c;
      ++count;
      ++p;
    } else if (c == '_' && count > 0 && p + 1 < s.size() && s[p + 1] >= '0' && s[p + 1] <= '9') {
      ++p;
    } else {
      break;
    }
  }
  return count;
}

}  // namespace

// ---------------------------------------------------------------- public

void formatValueTo(std::string& out, const Value& v, std::string_view spec) {
  // An empty spec means str, so True is written as True, while a spec such as ">5" pads the number
  // 1.
  if (spec.empty()) {
    appendStr(out, v);
    return;
  }
  switch (v.type()) {
    case Value::value_t::number_float:
      formatFloat(out, v.get<double>(), parseSpec(spec, 0, '>', "float"), "float");
      return;
    case Value::value_t::number_integer: {
      auto i = v.get<std::int64_t>();
      // Negated as unsigned, since -2^63 has no positive counterpart in a signed 64-bit integer.
      auto mag = i < 0 ? std::uint64_t(0) - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
      formatInt(out, i < 0, mag, parseSpec(spec, 'd', '>', "int"), "int");
      return;
    }
    case Value::value_t::number_unsigned:
      formatInt(out, false, v.get<std::uint64_t>(), parseSpec(spec, 'd', '>', "int"), "int");
      return;
    case Value::value_t::boolean:
      formatInt(out, false, v.get<bool>() ? 1 : 0, parseSpec(spec, 'd', '>', "bool"), "bool");
      return;
    case Value::value_t::string:
      formatString(out, v.get_ref<const std::string&>(), parseSpec(spec, 's', '<', "str"), "str");
      return;
    default:
      // None, lists, dates and other objects take no spec. A conversion such as "{!s:>10}" makes
      // them text first.
      fail({"unsupported format string passed to ", tnameOf(v), ".__format__"});
  }
}

std::string formatValue(const Value& v, std::string_view spec) {
  std::string out;
  formatValueTo(out, v, spec);
  return out;
}

std::string format(std::string_view tmpl, const std::vector<Value>& args) {
  std::string out;
  out.reserve(tmpl.size() + 8 * args.size());
  Renderer(args).render(out, tmpl, 2);
  return out;
}

std::string str(const Value& v) {
  std::string out;
  appendStr(out, v);
  return out;
}

std::string repr(const Value& v) {
  std::string out;
  appendRepr(out, v, false, 0);
  return out;
}

std::string floatRepr(double x) {
  std::string out;
  appendFloatRepr(out, x);
  return out;
}

double round(double x, int ndigits) {
  if (!std::isfinite(x) || x == 0.0) return x;
  // the limits of CPython's float round: past them nothing changes / all is zero
  if (ndigits > 323) return x;
  // Multiplying instead of returning 0.0 keeps the sign of x.
  if (ndigits < -308) return 0.0 * x;
  std::string dec;
  if (ndigits >= 0) {
    char buf[720];
    // to_chars rounds the exact binary value: 2.675 is stored slightly below that, so two digits
    // give 2.67. The buffer covers a sign, 309 integer digits, the point and 323 decimals.
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, ndigits);
    dec.assign(buf, r.ptr);
  } else {
    // Exact decimal expansion: a double of magnitude >= 1 has at most 52
    // fraction digits; below 1 it rounds to zero at any negative ndigits.
    if (std::fabs(x) < 1.0) return std::copysign(0.0, x);
    char buf[400];
    // Sixty decimals show the value exactly, so nothing is rounded before the tie test below.
    auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::fixed, 60);
    std::string_view all(buf, static_cast<std::size_t>(r.ptr - buf));
    std::size_t dot = all.find('.');
    std::string ip(all.substr(0, dot));
    std::string_view frac = all.substr(dot + 1);
    // How many integer digits remain. 1250 with ndigits -2 keeps "12" and drops "50".
    long keep = static_cast<long>(ip.size()) + ndigits;
    if (keep < 1) {
      // Zeros in front leave one digit to keep: 70 with ndigits -2 becomes "070", keeps "0", drops
      // "70" and rounds up to 100.
      ip.insert(0, static_cast<std::size_t>(1 - keep), '0');
      keep = 1;
    }
    std::string kept = ip.substr(0, static_cast<std::size_t>(keep));
    std::string_view dropped = std::string_view(ip).substr(static_cast<std::size_t>(keep));
    char first = dropped[0];
    bool restNonzero = dropped.substr(1).find_first_not_of('0') != std::string_view::npos ||
                       frac.find_first_not_of('0') != std::string_view::npos;
    // An exact half goes to the even neighbour: 1250 gives 1200 and 1350 gives 1400. Any nonzero
    // digit after the 5, even in the fraction, makes it more than half.
    bool up = first > '5' || (first == '5' && (restNonzero || (kept.back() - '0') % 2 == 1));
    if (up) {
      // Nines turn to zeros as the carry moves left. 9960 with ndigits -2 keeps "99", which
      // becomes "00" and then "100", so the result is 10000.
      std::size_t k = kept.size();
      while (k > 0 && kept[k - 1] == '9') kept[--k] = '0';
      if (k == 0) kept.insert(0, 1, '1');
      else ++kept[k - 1];
    }
    if (x < 0) dec += '-';
    dec += kept;
    dec.append(static_cast<std::size_t>(-ndigits), '0');
  }
  double out = 0;
  auto r = std::from_chars(dec.data(), dec.data() + dec.size(), out);
  // Rounding up can leave the range: 1.7e308 with ndigits -308 becomes 2e308.
  if (r.ec == std::errc::result_out_of_range) fail("rounded value too large to represent");
  return out;
}

long long roundInt(double x) {
  if (std::isnan(x)) fail("cannot convert float NaN to integer");
  if (std::isinf(x)) fail("cannot convert float infinity to integer");
  double f = std::floor(x);
  double diff = x - f;  // exact: below 2^52 the fraction fits, above it is 0
  // Ties go to the even integer: 2.5 has floor 2 and stays 2, 3.5 goes to 4, and -2.5 has floor
  // -3, which is odd, so it becomes -2.
  double r = diff > 0.5 ? f + 1 : diff < 0.5 ? f : (std::fmod(f, 2.0) == 0 ? f : f + 1);
  // The limits are -2^63, which is allowed, and 2^63, which is not. Both are exact doubles, and a
  // cast from outside them would be undefined.
  if (r < -9223372036854775808.0 || r >= 9223372036854775808.0)
    fail("rounded value too large for a 64-bit integer");
  return static_cast<long long>(r);
}

std::optional<double> parseFloat(std::string_view text) {
  std::string_view s = trim(text);
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  if (iequals(s, "inf") || iequals(s, "infinity"))
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (iequals(s, "nan"))
    return neg ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
  std::string clean;
  clean.reserve(s.size());
  std::size_t p = 0;
  long intDigits = digitRun(s, p, clean);
  long fracDigits = 0;
  if (p < s.size() && s[p] == '.') {
    clean += '.';
    ++p;
    fracDigits = digitRun(s, p, clean);
  }
  // One side of the point may be empty, so ".5" and "5." pass, but "." alone does not.
  if (intDigits + fracDigits == 0) return std::nullopt;
  std::string mantissa = clean;
  long exp = 0;
  if (p < s.size() && (s[p] == 'e' || s[p] == 'E')) {
    clean += 'e';
    ++p;
    bool expNeg = false;
    if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
      expNeg = s[p] == '-';
      clean += s[p++];
    }
    std::size_t e0 = clean.size();
    if (digitRun(s, p, clean) == 0) return std::nullopt;
    // The cap keeps a very long exponent from overflowing. The value is needed only when
    // from_chars reports a range error.
    for (std::size_t k = e0; k < clean.size(); ++k) exp = std::min(exp * 10 + (clean[k] - '0'), 100'000'000L);
    if (expNeg) exp = -exp;
  }
  if (p != s.size()) return std::nullopt;
  double v = 0;
  auto r = std::from_chars(clean.data(), clean.data() + clean.size(), v);
  // from_chars uses one error code for overflow and underflow, so the two are told apart here.
  if (r.ec == std::errc::result_out_of_range) {
    // the magnitude of the first significant digit decides: overflow or underflow
    std::size_t dot = mantissa.find('.');
    long intLen = static_cast<long>(dot == std::string::npos ? mantissa.size() : dot);
    std::size_t firstNz = mantissa.find_first_of("123456789");
    // The power of ten of the first nonzero digit: "123.4" gives 2 and "0.001" gives -3. Thus
    // "0.001e400" has -3 + 400 = 397 and becomes infinity, while "1e-400" becomes zero.
    long pos10 = static_cast<long>(firstNz) < intLen ? intLen - static_cast<long>(firstNz) - 1
                                                      : intLen - static_cast<long>(firstNz);
    v = pos10 + exp >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (r.ec != std::errc{} || r.ptr != clean.data() + clean.size()) {
    return std::nullopt;
  }
  // The sign goes on last, so "-0" and negative underflow give -0.0.
  return neg ? -v : v;
}

std::optional<long long> parseInt(std::string_view text) {
  std::string_view s = trim(text);
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  std::string clean;
  std::size_t p = 0;
  if (digitRun(s, p, clean) == 0 || p != s.size()) return std::nullopt;
  std::uint64_t mag = 0;
  for (char c : clean) {
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because an unsigned overflow would wrap without notice.
    if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    mag = mag * 10 + d;
  }
  constexpr std::uint64_t kLimit = std::uint64_t(1) << 63;
  if (neg) {
    if (mag > kLimit) return std::nullopt;
    // 2^63 does not fit a positive long long, so the minimum is returned directly instead of being
    // negated.
    return mag == kLimit ? std::numeric_limits<long long>::min() : -static_cast<long long>(mag);
  }
  if (mag >= kLimit) return std::nullopt;
  return static_cast<long long>(mag);
}

}  // namespace corvane::py
