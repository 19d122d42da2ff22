#pragma once
// Shell-style wildcard matching of a whole name against a pattern.
//
//   *        any run of characters, the empty run included
//   ?        exactly one character
//   [seq]    one character of seq; "a-z" in seq is the range a..z
//   [!seq]   one character not in seq
// A "]" right after "[" or "[!" belongs to the set ("[]]" matches "]"); a "-"
// first or last in the set is a plain "-"; a range written backwards
// ("[z-a]") matches nothing; a "[" without a closing "]" is a plain "[".
// No character is special otherwise: "/" and a leading "." match like any
// other, and there is no escape character. Letter case counts; callers that
// want case-blind matching upper-case both sides first.
//
// Characters are Unicode code points of UTF-8 text ("?" matches "±" whole);
// a byte that is not valid UTF-8 stands for itself.
//
// Time is at most proportional to len(name) x len(pattern), whatever the
// pattern: no exponential backtracking on "a*a*a*a*b".
#include <string_view>

namespace corvane {

// True when `word` holds one of "*", "?" or "[".
bool hasWildcard(std::string_view word);

// True when the whole of `name` matches `pattern`.
bool wildcardMatch(std::string_view name, std::string_view pattern);

}  // namespace corvane
