/*
 * Turns one pattern into its list of strings in two passes: the text is cut into segments that
 * alternate between a literal and a group's alternatives, then the segments are combined like the
 * wheels of an odometer. The pieces of a group go through the range expander, which parses both
 * ends and lists the numbers between them. Counts and sizes are checked between the passes, so a
 * refused pattern costs no combined string.
 */
#include "corvane/jobs/expand.h"

#include <cstdint>
#include <limits>

namespace corvane::jobs {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string quoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// Reads one range end the way int(text) does for base 10.
std::int64_t readEnd(std::string_view text) {
  auto fail = [&]() -> std::int64_t {
    throw ExpandError("invalid literal for int() with base 10: " + quoted(text));
  };
  std::size_t b = 0, e = text.size();
  while (b < e && isBlank(text[b])) ++b;
  while (e > b && isBlank(text[e - 1])) --e;
  bool negative = false;
  if (b < e && (text[b] == '+' || text[b] == '-')) negative = text[b++] == '-';
  if (b == e) return fail();
  // Accumulated as a negative number, whose range reaches INT64_MIN.
  std::int64_t value = 0;
  // An underscore counts only between digits: lastDigit is false at the start and after another
  // underscore, so "_1", "1__2" and "1_" fail while "1_000" gives 1000.
  bool lastDigit = false;
  for (std::size_t i = b; i < e; ++i) {
    char c = text[i];
    if (c == '_') {
      if (!lastDigit || i + 1 == e) return fail();
      lastDigit = false;
      continue;
    }
    if (c < '0' || c > '9') return fail();
    int d = c - '0';
    // Tests value * 10 - d against the minimum without computing it. With value at
    // -922337203685477580 a next digit 8 passes and gives exactly INT64_MIN, while 9 raises the
    // bound to -922337203685477579 and is refused.
    if (value < (std::numeric_limits<std::int64_t>::min() + d) / 10) {
      throw ExpandError("range end out of the 64-bit range: " + quoted(text));
    }
    value = value * 10 - d;
    lastDigit = true;
  }
  if (!lastDigit) return fail();
  if (!negative) {
    // INT64_MIN has no positive counterpart, so 9223372036854775808 is refused here although
    // -9223372036854775808 is accepted.
    if (value == std::numeric_limits<std::int64_t>::min()) {
      throw ExpandError("range end out of the 64-bit range: " + quoted(text));
    }
    value = -value;
  }
  return value;
}

[[noreturn]] void tooMany(std::string_view what, std::size_t limit) {
  throw ExpandError("expansion of " + quoted(what) + " gives more than " + std::to_string(limit) + " results");
}

[[noreturn]] void tooLarge(std::string_view what, std::size_t byteLimit) {
  throw ExpandError("expansion of " + quoted(what) + " gives more than " + std::to_string(byteLimit) +
                    " bytes");
}

}  // namespace

std::vector<std::string> expand_string_numeric(std::string_view part, std::size_t limit) {
  auto dots = part.find("..");
  if (dots == std::string_view::npos) return {std::string(part)};
  if (part.find("..", dots + 2) != std::string_view::npos) {
    throw ExpandError("a range needs exactly two ends: " + quoted(part));
  }
  const std::int64_t first = readEnd(part.substr(0, dots));
  const std::int64_t last = readEnd(part.substr(dots + 2));
  // The count in unsigned arithmetic, which cannot overflow for 64-bit ends.
  const std::uint64_t span = first <= last ? static_cast<std::uint64_t>(last) - static_cast<std::uint64_t>(first)
                                           : static_cast<std::uint64_t>(first) - static_cast<std::uint64_t>(last);
  // The range holds span + 1 numbers, hence >= rather than >. A span below limit also keeps the +
  // 1 in the reserve from wrapping.
  if (span >= limit) tooMany(part, limit);
  std::vector<std::string> out;
  out.reserve(span + 1);
  const std::int64_t step = first > last ? -1 : 1;
  for (std::int64_t v = first;; v += step) {
    out.push_back(std::to_string(v));
    // Leaving before the step keeps v from moving past an end at INT64_MAX or INT64_MIN, which
    // would overflow.
    if (v == last) break;
  }
  return out;
}

std::vector<std::string> expand_string_curly_braces(std::string_view s, std::size_t limit,
                                                    std::size_t byteLimit) {
  // Segments alternate literal, group, literal ...; one more literal than groups.
  std::vector<std::vector<std::string>> segments;
  std::size_t literalFrom = 0, pos = 0;
  for (;;) {
    auto open = s.find('{', pos);
    if (open == std::string_view::npos) break;
    auto close = s.find_first_of("{}", open + 1);
    if (close == std::string_view::npos) break;
    if (s[close] == '{') {  // this "{" opens no group; the next one may
      // literalFrom stays behind, so the skipped brace lands in the next literal: "{a{1,2}}" gives
      // the segments "{a", then 1 and 2, then "}".
      pos = close;
      continue;
    }
    segments.push_back({std::string(s.substr(literalFrom, open - literalFrom))});
    std::vector<std::string> alternatives;
    std::string_view group = s.substr(open + 1, close - open - 1);
    std::size_t from = 0;
    for (;;) {
      auto comma = group.find(',', from);
      auto piece = group.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from);
      for (auto& v : expand_string_numeric(piece, limit)) {
        alternatives.push_back(std::move(v));
        if (alternatives.size() > limit) tooMany(s, limit);
      }
      if (comma == std::string_view::npos) break;
      from = comma + 1;
    }
    segments.push_back(std::move(alternatives));
    literalFrom = pos = close + 1;
  }
  segments.push_back({std::string(s.substr(literalFrom))});

  std::size_t total = 1;
  for (auto& seg : segments) {
    // Dividing the limit instead of multiplying the counts keeps total from overflowing; it stays
    // at least 1, as no segment is empty.
    if (seg.size() > limit / total) tooMany(s, limit);
    total *= seg.size();
  }
  // Every piece of a segment appears total / |segment| times, so the bytes
  // of all results are known before any is built.
  std::size_t bytes = 0;
  for (auto& seg : segments) {
    std::size_t segBytes = 0;
    for (auto& piece : seg) {
      segBytes += piece.size();
      if (segBytes > byteLimit) tooLarge(s, byteLimit);
    }
    std::size_t repeat = total / seg.size();
    // bytes never exceeds byteLimit, so the subtraction cannot wrap, and the division avoids an
    // overflowing product. For "node{1..3}" total is 3: "node" adds 4 * 3, the digits 3 * 1 and
    // the empty tail 0, 15 bytes in all.
    if (segBytes != 0 && repeat > (byteLimit - bytes) / segBytes) tooLarge(s, byteLimit);
    bytes += segBytes * repeat;
  }
  std::vector<std::string> out;
  out.reserve(total);
  std::vector<std::size_t> index(segments.size(), 0);
  for (std::size_t n = 0; n < total; ++n) {
    std::string item;
    for (std::size_t k = 0; k < segments.size(); ++k) item += segments[k][index[k]];
    out.push_back(std::move(item));
    for (std::size_t k = segments.size(); k-- > 0;) {  // odometer: last segment fastest
      if (++index[k] < segments[k].size()) break;
      index[k] = 0;
    }
  }
  return out;
}

}  // namespace corvane::jobs
