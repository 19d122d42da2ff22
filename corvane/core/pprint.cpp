/*
 * Lays nested values out over several lines in the manner of Python's pprint. Printer::format
 * builds a value's one-line form and writes it if it fits; otherwise it opens the container and is
 * called again for each member with a new indent and allowance. The text gathers in Printer::out,
 * which the pformat functions move out at the end. safeReprTo and format each count nesting
 * against kMaxDepth and throw beyond it.
 */
#include "corvane/core/pprint.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

namespace corvane::py {

namespace {

constexpr int kMaxDepth = 900;

void tooDeep() { throw FormatError("maximum recursion depth exceeded while pretty-printing an object"); }

// Code points in UTF-8 text: every byte that is not a continuation byte.
long width(std::string_view s) {
  long n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// A tagged object stands for a set, tuple, date or the like, so only an untagged one is laid out
// as a dict.
bool isPlainMap(const Value& v) { return v.is_object() && valueTag(v).empty(); }

// The order pprint's sorting gives: numbers by value, then texts by code
// point (UTF-8 byte order is code point order), then anything else by repr.
int rank(const Value& v) {
  if (v.is_number() || v.is_boolean()) return 0;
  if (v.is_string()) return 1;
  return 2;
}
bool memberLess(const Value& a, const Value& b) {
  int ra = rank(a), rb = rank(b);
  if (ra != rb) return ra < rb;
  if (ra == 0) return asDouble(a) < asDouble(b);
  if (ra == 1) return a.get_ref<const std::string&>() < b.get_ref<const std::string&>();
  return repr(a) < repr(b);
}

// The result points into the list, which must outlive it and stay unchanged.
std::vector<const Value*> sortedMembers(const Value& list) {
  std::vector<const Value*> out;
  for (const auto& m : list) out.push_back(&m);
  // Stable, so members that compare equal, such as 1 and 1.0, keep their stored order.
  std::stable_sort(out.begin(), out.end(), [](const Value* a, const Value* b) { return memberLess(*a, *b); });
  return out;
}

using Item = std::pair<const std::string*, const Value*>;
std::vector<Item> sortedItems(const Value& map) {
  std::vector<Item> out;
  for (auto it = map.begin(); it != map.end(); ++it) out.emplace_back(&it.key(), &it.value());
  std::stable_sort(out.begin(), out.end(), [](const Item& a, const Item& b) { return *a.first < *b.first; });
  return out;
}

void safeReprTo(std::string& out, const Value& v, int depth) {
  if (depth > kMaxDepth) tooDeep();
  if (isPlainMap(v)) {
    out += '{';
    bool first = true;
    for (const auto& [k, e] : sortedItems(v)) {
      if (!first) out += ", ";
      first = false;
      out += repr(Value(*k));
      out += ": ";
      safeReprTo(out, *e, depth + 1);
    }
    out += '}';
    return;
  }
  if (v.is_array() || isTuple(v)) {
    const Value& list = v.is_array() ? v : members(v);
    out += v.is_array() ? '[' : '(';
    bool first = true;
    for (const auto& m : list) {
      if (!first) out += ", ";
      first = false;
      safeReprTo(out, m, depth + 1);
    }
    // A one-member tuple needs its comma, as in (1,), or it would read as a bracketed value.
    if (v.is_array()) out += ']';
    else out += list.size() == 1 ? ",)" : ")";
    return;
  }
  if (isSet(v) && members(v).is_array()) {
    // Empty braces would read as a dict, hence set().
    if (members(v).empty()) {
      out += "set()";
      return;
    }
    out += '{';
    bool first = true;
    for (const Value* m : sortedMembers(members(v))) {
      if (!first) out += ", ";
      first = false;
      safeReprTo(out, *m, depth + 1);
    }
    out += '}';
    return;
  }
  out += repr(v);
}

// Lines of a text with their line ends, as str.splitlines(True) cuts them.
std::vector<std::string_view> splitLinesKeep(std::string_view s) {
  std::vector<std::string_view> lines;
  std::size_t start = 0, i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t endLen = 0;
    // "\r\n" is one line end: "a\r\nb" gives "a\r\n" and "b", with no empty line between them.
    if (c == '\r') endLen = (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
    else if (c == '\n' || c == '\v' || c == '\f' || c == 0x1c || c == 0x1d || c == 0x1e) endLen = 1;
    else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) endLen = 2;
    else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
             (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9))
      endLen = 3;
    if (endLen) {
      lines.push_back(s.substr(start, i + endLen - start));
      i += endLen;
      start = i;
    } else {
      ++i;
    }
  }
  // Only a last line without a line end is left here; "a\n" yields one line, not a second empty
  // one.
  if (start < s.size()) lines.push_back(s.substr(start));
  return lines;
}

// The length in bytes of a white-space code point at s[i] (Python's \s), or 0.
std::size_t spaceAt(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f)) return 1;
  // Past the end at() gives 0, which matches no continuation byte, so a truncated sequence counts
  // as non-blank.
  auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF))
    return 3;  // U+2000..200A, 2028, 2029, 202F
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

// re.findall(r'\S*\s*', line) without its empty last match: runs of
// non-blanks, each with the blanks after it.
std::vector<std::string_view> wordsWithBlanks(std::string_view line) {
  // Leading blanks form a part of their own: "  a b " gives "  ", "a " and "b ". The parts joined
  // together are the line again.
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < line.size()) {
    std::size_t start = i;
    while (i < line.size() && !spaceAt(line, i)) ++i;
    while (i < line.size()) {
      std::size_t n = spaceAt(line, i);
      if (!n) break;
      i += n;
    }
    parts.push_back(line.substr(start, i - start));
  }
  return parts;
}

// In these methods indent is the column where the value starts, allowance the columns to keep free
// after its last line for closing brackets or a comma, and level the nesting depth.
class Printer {
 public:
  Printer(std::size_t width, std::size_t indent) : width_(static_cast<long>(width)), per_(static_cast<long>(indent)) {}

  std::string out;

  void format(const Value& v, long indent, long allowance, int level) {
    if (level > kMaxDepth) tooDeep();
    std::string rep = safeRepr(v);
    // Signed arithmetic lets this go negative deep inside a narrow layout; then nothing fits and
    // the value is opened or, failing that, written whole.
    long room = width_ - indent - allowance;
    if (width(rep) <= room) {
      out += rep;
      return;
    }
    if (isPlainMap(v)) return dict(v, indent, allowance, level + 1);
    if (v.is_array()) return sequence(v, "[", "]", indent, allowance, level + 1);
    if (isTuple(v) && members(v).is_array())
      return sequence(members(v), "(", members(v).size() == 1 ? ",)" : ")", indent, allowance, level + 1);
    if (isSet(v) && members(v).is_array() && !members(v).empty()) return set(v, indent, allowance, level + 1);
    if (v.is_string() && !v.get_ref<const std::string&>().empty())
      return text(v.get_ref<const std::string&>(), indent, allowance, level + 1);
    // Numbers, dates, empty texts and empty sets end up here, written whole even when too wide.
    out += rep;
  }

 private:
  void spaces(long n) {
    // An indent of 0 makes per_ - 1 negative; without the check the cast would turn it into a huge
    // count.
    if (n > 0) out.append(static_cast<std::size_t>(n), ' ');
  }

  void dict(const Value& v, long indent, long allowance, int level) {
    std::vector<std::pair<std::string, const Value*>> items;
    for (const auto& [k, e] : sortedItems(v)) items.emplace_back(repr(Value(*k)), e);
    dict(items, indent, allowance, level);
  }

 public:
  // Keys given as their reprs, in the order to write them.
  void dict(const std::vector<std::pair<std::string, const Value*>>& items, long indent, long allowance, int level) {
    out += '{';
    // The brace takes one column, so per_ - 1 spaces put the first key in the column the later
    // keys get from spaces(indent).
    spaces(per_ - 1);
    indent += per_;
    for (std::size_t i = 0; i < items.size(); ++i) {
      bool last = i + 1 == items.size();
      const std::string& rep = items[i].first;
      out += rep;
      out += ": ";
      // The value starts after the key and ": ". With indent 1 and the key 'a' that is column 1 +
      // 3 + 2 = 6. The last value leaves room for the closing brace and all that follows it, the
      // others only for their comma.
      format(*items[i].second, indent + width(rep) + 2, last ? allowance + 1 : 1, level);
      if (!last) {
        out += ",\n";
        spaces(indent);
      }
    }
    out += '}';
  }


 private:
  void sequence(const Value& list, std::string_view open, std::string_view close, long indent, long allowance,
                int level) {
    out += open;
    std::vector<const Value*> items;
    for (const auto& m : list) items.push_back(&m);
    // The allowance grows by the bracket's own width: two columns for ",)", one for "]".
    this->items(items, indent, allowance + width(close), level);
    out += close;
  }

  void set(const Value& v, long indent, long allowance, int level) {
    out += '{';
    items(sortedMembers(corvane::members(v)), indent, allowance + 1, level);
    out += '}';
  }

  void items(const std::vector<const Value*>& items, long indent, long allowance, int level) {
    indent += per_;
    spaces(per_ - 1);
    for (std::size_t i = 0; i < items.size(); ++i) {
      bool last = i + 1 == items.size();
      if (i) {
        out += ",\n";
        spaces(indent);
      }
      format(*items[i], indent, last ? allowance : 1, level);
    }
  }

  // A long text as several quoted pieces, cut after blanks and at line ends.
  void text(const std::string& s, long indent, long allowance, int level) {
    std::vector<std::string> chunks;
    auto lines = splitLinesKeep(s);
    // format passes level 1 only for a value at the top, where the pieces go into parentheses that
    // take a column on either side.
    if (level == 1) {
      indent += 1;
      allowance += 1;
    }
    // maxWidth1 loses the allowance at the last line; maxWidth stays whole, as the start for each
    // line cut into words.
    long maxWidth1 = width_ - indent, maxWidth = maxWidth1;
    std::string rep;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      rep = repr(Value(std::string(lines[i])));
      if (i + 1 == lines.size()) maxWidth1 -= allowance;
      if (width(rep) <= maxWidth1) {
        chunks.push_back(rep);
        continue;
      }
      // Words are gathered until the next would not fit. With 10 columns "aaa bbb ccc" gives 'aaa
      // bbb ', exactly 10 wide with its quotes, and then 'ccc'.
      auto parts = wordsWithBlanks(lines[i]);
      long maxWidth2 = maxWidth;
      std::string current;
      for (std::size_t j = 0; j < parts.size(); ++j) {
        std::string candidate = current + std::string(parts[j]);
        if (j + 1 == parts.size() && i + 1 == lines.size()) maxWidth2 -= allowance;
        // Measured by repr, since quotes and escapes take columns too. A word too wide by itself
        // is never cut; it becomes a piece of its own.
        if (width(repr(Value(candidate))) > maxWidth2) {
          if (!current.empty()) chunks.push_back(repr(Value(current)));
          current = std::string(parts[j]);
        } else {
          current = std::move(candidate);
        }
      }
      if (!current.empty()) chunks.push_back(repr(Value(current)));
    }
    // Each line yields at least one piece, so a single piece means a single line, and rep holds
    // the repr of the whole text.
    if (chunks.size() == 1) {
      out += rep;
      return;
    }
    if (level == 1) out += '(';
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      if (i) {
        out += '\n';
        spaces(indent);
      }
      out += chunks[i];
    }
    if (level == 1) out += ')';
  }

  long width_;
  long per_;
};

// Gives pformat a way to call width, which its parameter of the same name hides.
long width_of(std::string_view s) { return width(s); }

}  // namespace

std::string safeRepr(const Value& value) {
  std::string out;
  safeReprTo(out, value, 0);
  return out;
}

std::string pformat(const std::map<int, Value>& value, std::size_t width, std::size_t indent) {
  std::vector<std::pair<std::string, const Value*>> items;
  std::string rep = "{";
  for (const auto& [k, v] : value) {
    items.emplace_back(std::to_string(k), &v);
    if (rep.size() > 1) rep += ", ";
    rep += std::to_string(k) + ": " + safeRepr(v);
  }
  rep += '}';
  Printer p(width, indent);
  if (width_of(rep) <= static_cast<long>(width)) return rep;
  // Level 1 is what format would pass for a top-level map, so long texts inside it get no
  // parentheses.
  p.dict(items, 0, 0, 1);
  // A member is not moved implicitly on return; without std::move the text would be copied.
  return std::move(p.out);
}

std::string pformat(const Value& value, std::size_t width, std::size_t indent) {
  Printer p(width, indent);
  p.format(value, 0, 0, 0);
  return std::move(p.out);
}

}  // namespace corvane::py
