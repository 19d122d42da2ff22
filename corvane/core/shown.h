#pragma once
// How typed text appears in a log or error line: exactly as Python's repr
// shows a string, quotes included ('AAPL', "it's"). Control bytes become
// \n \r \t or \xNN, and so does every byte that is not part of valid UTF-8
// (surrogates, overlong forms, bytes from 0xF5 up, truncated sequences), so
// the line stays one line, cannot drive the terminal and reads back as the
// bytes that were typed. Valid printable text, accents included, is kept.
//
// Use it for every word a user typed that a message repeats; never put a
// typed word into a log line unescaped. Pure and thread-safe.
#include <string>
#include <string_view>

namespace corvane {

std::string shown(std::string_view text);

// True when `shown` would escape nothing but quotes and backslashes: the text
// holds no control byte, no invalid UTF-8 and nothing else repr escapes, so it
// can go into a line as it is.
bool showsAsIs(std::string_view text);

}  // namespace corvane

namespace corvane {

// How a log line shows where a person reads it (a terminal, a log file):
// the line breaks the program wrote stay line breaks, each continuation
// starting with `indent` (so it sits under the message, past the stamp);
// line breaks at the very end are dropped. Tabs and printable text (valid
// UTF-8, U+00A0 and the other blanks included) stay as they are. Only what
// could drive a terminal or garble the file is written as \xNN: the other
// C0 controls (carriage return included), DEL, the C1 controls U+0080 to
// U+009F (by code point) and each byte that is not part of valid UTF-8.
//
// Typed words inside a message are still `shown` by whoever repeats them;
// this keeps the message's own layout readable. Pure and thread-safe.
std::string shownLines(std::string_view text, std::string_view indent = {});

}  // namespace corvane
