#pragma once
// String expansion helpers: one pattern string into the list of strings it
// stands for.
//
//   expand_string_curly_braces("node{1..3}")     -> node1, node2, node3
//   expand_string_curly_braces("{a,b}-{2..1}")   -> a-2, a-1, b-2, b-1
//
// A brace group is "{" + characters other than braces + "}"; only such
// innermost groups expand, any other brace is plain text. A group's text is
// split at every "," (empty pieces kept); a piece holding ".." is an
// inclusive integer range counting up or down ("07..09" gives 7, 8, 9), any
// other piece stands for itself, blanks included. Text outside groups is
// never expanded. Results come in odometer order (the last group varies
// fastest); duplicates stay.
//
// Range ends are base-10 integers in the signed 64-bit range: blanks around
// the digits, one leading sign and single underscores between digits are
// accepted. A piece with ".." that is not exactly two such integers throws
// ExpandError and nothing is returned.
//
// A result count above `limit` (default kExpandLimit, one million) throws
// ExpandError before anything is built, so a pattern such as "{0..9999999999}"
// cannot exhaust memory. Likewise results whose text adds up to more than
// `byteLimit` bytes (default kExpandByteLimit, 64 MiB): a long prefix times
// many results is refused before anything is built.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::jobs {

struct ExpandError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

inline constexpr std::size_t kExpandLimit = 1'000'000;
inline constexpr std::size_t kExpandByteLimit = 64u << 20;

// The numbers of a range "A..B" as decimal strings, or {part} for text
// without "..".
std::vector<std::string> expand_string_numeric(std::string_view part, std::size_t limit = kExpandLimit);

// Every expansion of `s`; {s} when it has no brace group. Never empty.
std::vector<std::string> expand_string_curly_braces(std::string_view s, std::size_t limit = kExpandLimit,
                                                    std::size_t byteLimit = kExpandByteLimit);

}  // namespace corvane::jobs
