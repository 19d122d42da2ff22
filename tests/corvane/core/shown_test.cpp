#include "corvane/core/shown.h"

#include <gtest/gtest.h>

#include <string>

// Typed text is shown the way Python's repr shows the string; these rows are
// what Python prints for the same bytes (decoded with surrogateescape).
TEST(Shown, TypedTextAsReprWouldShowIt) {
  using namespace std::string_literals;
  struct Case { std::string in; const char* out; };
  const Case cases[] = {
      {"AAPL", "'AAPL'"},
      {"", "''"},
      {"\x1b[2J", "'\\x1b[2J'"},                 // ESC cannot clear the screen
      {"A\rB", "'A\\rB'"},                       // CR cannot overwrite the line
      {"a\nb\tc", "'a\\nb\\tc'"},
      {"x\0y"s, "'x\\x00y'"},                    // NUL is kept, escaped
      {"\x7f", "'\\x7f'"},
      {"\xc2\x9b", "'\\x9b'"},                   // the one-character CSI
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},           // valid UTF-8 stays
      {"\xed\xa0\x80", "'\\xed\\xa0\\x80'"},      // a surrogate
      {"\xc0\xaf", "'\\xc0\\xaf'"},               // overlong "/"
      {"\xe0\x80\xaf", "'\\xe0\\x80\\xaf'"},      // overlong, three bytes
      {"\xf5\x80\x80\x80", "'\\xf5\\x80\\x80\\x80'"},
      {"\xf8\x88\x80\x80\x80", "'\\xf8\\x88\\x80\\x80\\x80'"},
      {"\xff", "'\\xff'"},
      {"\xe2\x82", "'\\xe2\\x82'"},               // truncated
      {"it's", "\"it's\""},
      {"it's \"x\"", "'it\\'s \"x\"'"},
      {"a\\b", "'a\\\\b'"},
  };
  for (const auto& c : cases) EXPECT_EQ(corvane::shown(c.in), c.out) << c.out;
}

TEST(Shown, TextThatShowsAsItIs) {
  using namespace std::string_literals;
  struct Case { std::string in; bool asIs; };
  const Case cases[] = {
      {"[buy] Quantity must be a non-zero number", true},
      {"Command not found: 'it\\'s \"x\"'", true},  // already shown text
      {"caf\xc3\xa9 a\\b", true},
      {"", true},
      {"a\x1b[2J", false},
      {"A\rB", false},
      {"x\0y"s, false},
      {"\xff", false},
      {"\xed\xa0\x80", false},
      {"line\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(corvane::showsAsIs(c.in), c.asIs) << corvane::shown(c.in);
}

// A log message keeps its own layout; only what could drive a terminal or
// is not text is escaped.
TEST(ShownLines, LineBreaksStayTabsAndTextStayControlsAndBadBytesEscape) {
  struct Case {
    std::string in, out;
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"plain", "plain"},
      {"Exchange Rule Pairs:\n  SMART: 0.01\n  ARCA: 0.01", "Exchange Rule Pairs:\n>>  SMART: 0.01\n>>  ARCA: 0.01"},
      {"a\tb", "a\tb"},
      {"Submitted \u2014\u00a0next", "Submitted \u2014\u00a0next"},
      {"caf\u00e9 \U0001F600 \u4e2d", "caf\u00e9 \U0001F600 \u4e2d"},
      {"title\x1b]0;pwn\x07", "title\\x1b]0;pwn\\x07"},
      {"a\rb", "a\\x0db"},
      {"del\x7f", "del\\x7f"},
      {"nul\0x"s, "nul\\x00x"},
      {"c1 \u0085 \u009b", "c1 \\x85 \\x9b"},
      {"bad \xff\xfe", "bad \\xff\\xfe"},
      {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
      {"overlong \xc0\xaf \xe0\x80\xaf", "overlong \\xc0\\xaf \\xe0\\x80\\xaf"},
      {"beyond \xf4\x90\x80\x80", "beyond \\xf4\\x90\\x80\\x80"},
      {"cut \xe2\x80", "cut \\xe2\\x80"},
      // an escape inside a multi-line record: escaped, the lines kept
      {"{'a': 1,\n 'b': '\x1b[2J'}", "{'a': 1,\n>> 'b': '\\x1b[2J'}"},
      {"ends with breaks\n\n", "ends with breaks"},
      {"\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(corvane::shownLines(c.in, ">>"), c.out) << corvane::shown(c.in);
  EXPECT_EQ(corvane::shownLines("a\nb"), "a\nb");
}
