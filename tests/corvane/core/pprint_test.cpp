// The pretty-printer lays values out as Python's pprint.pformat does. Every
// expected text below is what Python 3.11 prints for the same structure
// (sets and tuples written here in their tagged form).
#include "corvane/core/pprint.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

using corvane::Value;
namespace py = corvane::py;

namespace {

// One layout example: a structure written as JSON, the two layout settings, and the exact text
// that must come out.
struct Case {
  const char* name;
  // Parsed into a Value before printing. JSON has no sets or tuples, so they are written as a map
  // with the single key __set__ or __tuple__.
  const char* json;
  // The widest line allowed, counted in code points and not bytes, so that an accented letter
  // takes one column.
  std::size_t width;
  // Columns added per nesting level, counting the opening bracket itself: with 4, a bracket is
  // followed by three blanks.
  std::size_t indent;
  // Compared character for character, including blanks at line ends inside cut texts.
  const char* expected;
};

// The raw strings use the delimiters J and P so that quotes, backslashes and parentheses can stand
// unescaped. Continuation lines begin at the very left of the source, since indenting them would
// change the expected text. In the row of width 40 the first piece of 'y' fills the line exactly:
// 6 columns of lead, 2 quotes and 32 characters; the next letter goes to a new line. A text
// without blanks has no place to be cut and is written whole even when it is too wide.
const Case kCases[] = {
    {"a short map fits on one line, keys sorted",
     R"J({"b": 1, "a": [1, 2]})J",
     80, 1,
     R"P({'a': [1, 2], 'b': 1})P"},
    {"a long list goes one member a line",
     R"J([0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29])J",
     80, 1,
     R"P([0,
 1,
 2,
 3,
 4,
 5,
 6,
 7,
 8,
 9,
 10,
 11,
 12,
 13,
 14,
 15,
 16,
 17,
 18,
 19,
 20,
 21,
 22,
 23,
 24,
 25,
 26,
 27,
 28,
 29])P"},
    {"a record too wide for one line",
     R"J({"predicate": "AAPL last > 300: buy AAPL 100 AF", "symbol": "AAPL", "active": true, "once": true, "fired": [], "lhs": {"field": "last", "period": null}, "rhs": {"value": 300.0}})J",
     80, 1,
     R"P({'active': True,
 'fired': [],
 'lhs': {'field': 'last', 'period': None},
 'once': True,
 'predicate': 'AAPL last > 300: buy AAPL 100 AF',
 'rhs': {'value': 300.0},
 'symbol': 'AAPL'})P"},
    {"a long text at the top is cut after blanks, in parentheses",
     R"J("word word word word word word word word word word word word word word word word word word word word word word word word word word word word word word word word word word word word word word word word ")J",
     80, 1,
     R"P(('word word word word word word word word word word word word word word word '
 'word word word word word word word word word word word word word word word '
 'word word word word word word word word word word '))P"},
    {"a long text inside a list is cut without parentheses",
     R"J(["alpha beta gamma delta alpha beta gamma delta alpha beta gamma delta alpha beta gamma delta alpha beta gamma delta ", "x"])J",
     80, 1,
     R"P(['alpha beta gamma delta alpha beta gamma delta alpha beta gamma delta alpha '
 'beta gamma delta alpha beta gamma delta ',
 'x'])P"},
    {"line ends cut a text",
     R"J("first line\nsecond line which is long enough to need cutting at some blank somewhere in it ok\n")J",
     80, 1,
     R"P(('first line\n'
 'second line which is long enough to need cutting at some blank somewhere in '
 'it ok\n'))P"},
    {"widths count code points",
     R"J({"éééééééééééééééééééééééééééééé": "üüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüü"})J",
     80, 1,
     R"P({'éééééééééééééééééééééééééééééé': 'üüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüüü'})P"},
    {"empty containers",
     R"J({"a": {}, "b": [], "c": "", "d": {"__set__": []}, "e": {"__tuple__": []}})J",
     80, 1,
     R"P({'a': {}, 'b': [], 'c': '', 'd': set(), 'e': ()})P"},
    {"nesting indents by one per level",
     R"J([[[[[0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24]]]]])J",
     80, 1,
     R"P([[[[[0,
     1,
     2,
     3,
     4,
     5,
     6,
     7,
     8,
     9,
     10,
     11,
     12,
     13,
     14,
     15,
     16,
     17,
     18,
     19,
     20,
     21,
     22,
     23,
     24]]]]])P"},
    {"a narrower width",
     R"J({"x": [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11], "y": "a b c d e f g h i j k l m n o p q r s t"})J",
     40, 1,
     R"P({'x': [0,
       1,
       2,
       3,
       4,
       5,
       6,
       7,
       8,
       9,
       10,
       11],
 'y': 'a b c d e f g h i j k l m n o p '
      'q r s t'})P"},
    {"a wider indent per level",
     R"J({"x": [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29]})J",
     80, 4,
     R"P({   'x': [   0,
             1,
             2,
             3,
             4,
             5,
             6,
             7,
             8,
             9,
             10,
             11,
             12,
             13,
             14,
             15,
             16,
             17,
             18,
             19,
             20,
             21,
             22,
             23,
             24,
             25,
             26,
             27,
             28,
             29]})P"},
    {"a one-member tuple keeps its comma",
     R"J({"__tuple__": [[1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1]]})J",
     80, 1,
     R"P(([1,
  1,
  1,
  1,
  1,
  1,
  1,
  1,
  1,
  1,
  1,
  1,
  1,
  1,
  1,
  1,
  1,
  1,
  1,
  1,
  1,
  1,
  1,
  1,
  1,
  1,
  1,
  1,
  1,
  1,
  1,
  1,
  1,
  1,
  1,
  1,
  1,
  1,
  1,
  1],))P"},
    {"set members are sorted",
     R"J({"k": {"__set__": [40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1]}})J",
     80, 1,
     R"P({'k': {1,
       2,
       3,
       4,
       5,
       6,
       7,
       8,
       9,
       10,
       11,
       12,
       13,
       14,
       15,
       16,
       17,
       18,
       19,
       20,
       21,
       22,
       23,
       24,
       25,
       26,
       27,
       28,
       29,
       30,
       31,
       32,
       33,
       34,
       35,
       36,
       37,
       38,
       39,
       40}})P"},
    {"map values align under their key",
     R"J({"first": ["item number 0", "item number 1", "item number 2", "item number 3", "item number 4", "item number 5", "item number 6", "item number 7"], "second": {"inner": [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19], "other": "short"}})J",
     80, 1,
     R"P({'first': ['item number 0',
           'item number 1',
           'item number 2',
           'item number 3',
           'item number 4',
           'item number 5',
           'item number 6',
           'item number 7'],
 'second': {'inner': [0,
                      1,
                      2,
                      3,
                      4,
                      5,
                      6,
                      7,
                      8,
                      9,
                      10,
                      11,
                      12,
                      13,
                      14,
                      15,
                      16,
                      17,
                      18,
                      19],
            'other': 'short'}})P"},
    {"a value that exactly fits",
     R"J(["xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"])J",
     80, 1,
     R"P(['xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx'])P"},
    {"a value one column too wide",
     R"J(["xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"])J",
     80, 1,
     R"P(['xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx'])P"},
    {"floats, None and booleans",
     R"J({"f": [0.1, 1e+16, -0.0, 2.5, 0.1, 1e+16, -0.0, 2.5, 0.1, 1e+16, -0.0, 2.5, 0.1, 1e+16, -0.0, 2.5, 0.1, 1e+16, -0.0, 2.5], "n": null, "t": false})J",
     80, 1,
     R"P({'f': [0.1,
       1e+16,
       -0.0,
       2.5,
       0.1,
       1e+16,
       -0.0,
       2.5,
       0.1,
       1e+16,
       -0.0,
       2.5,
       0.1,
       1e+16,
       -0.0,
       2.5,
       0.1,
       1e+16,
       -0.0,
       2.5],
 'n': None,
 't': False})P"},
};

// A container that fits in the room left stays on one line; otherwise its members go one to a
// line, aligned behind the opening bracket. With indent 4 and key 'x' the list members start at
// column 4 + 5 + 4 = 13: outer bracket, key with colon and blank, inner bracket.
TEST(Pformat, LaysValuesOutAsPythonsPprint) {
  for (const auto& c : kCases) {
    // Puts the row's name on a failure, which would otherwise show two long texts without saying
    // where they came from.
    SCOPED_TRACE(c.name);
    // Parsing happens inside the traced scope, so a mistake in a row's JSON is reported under its
    // name too.
    Value v = Value::parse(c.json);
    // Width comes before indent here, the reverse of Python's own pformat. Both have the same
    // type, so swapping them would compile silently.
    EXPECT_EQ(py::pformat(v, c.width, c.indent), c.expected);
  }
}

// Breaking applies to containers and long texts. Tagged values count as single pieces and may run
// past the width.
TEST(Pformat, ScalarsAndTaggedKindsAreWrittenWhole) {
  // Dates, instants and broker objects never break, however narrow the room.
  Value v = Value::array({corvane::makeDate("2026-04-17"), corvane::makeDateTime("2026-04-17T09:30:00-04:00"),
                          corvane::makeObject("Stock", Value{{"symbol", "AAPL"}, {"exchange", "SMART"}})});
  // A width of 20 forces the list apart, yet the datetime stays on one line far beyond it. Python
  // writes a negative offset as minus one day plus the rest: -4 h is -86400 + 72000 seconds. The
  // Stock fields keep the order in which they were given; sorting would put exchange before
  // symbol.
  EXPECT_EQ(py::pformat(v, 20),
            "[datetime.date(2026, 4, 17),\n"
            " datetime.datetime(2026, 4, 17, 9, 30, tzinfo=datetime.timezone(datetime.timedelta(days=-1, "
            "seconds=72000))),\n"
            " Stock(symbol='AAPL', exchange='SMART')]");
  // A scalar at the top has no bracket and no layout, so it prints as its repr.
  EXPECT_EQ(py::pformat(Value(nullptr)), "None");
  EXPECT_EQ(py::pformat(Value(3)), "3");
}

// safeRepr is the single-line text with sorted keys, unlike repr, which keeps the order of the
// map.
TEST(Pformat, OneLineFormSortsKeysAtEveryLevel) {
  // Both the outer map and the maps inside it are given out of order, one of them behind a list,
  // so sorting at the top level alone would not pass.
  Value v = Value::parse(R"({"z": {"b": 1, "a": 2}, "a": [{"y": 1, "x": 2}]})");
  EXPECT_EQ(py::safeRepr(v), "{'a': [{'x': 2, 'y': 1}], 'z': {'a': 2, 'b': 1}}");
  // The text is short enough for the default width, so the two functions have to agree.
  EXPECT_EQ(py::pformat(v), py::safeRepr(v));
}

// The overload for integer keys. As text "10" would sort before "2", and the keys would be quoted.
TEST(Pformat, IntegerKeysAreUnquotedAndInNumericOrder) {
  std::map<int, Value> m;
  // Inserted before key 2, so the expected order cannot come from insertion.
  m[10] = Value{{"a", 1}};
  // Long enough to be broken while the entry for 10 stays on one line: the choice is made per
  // value. Its keys are given unsorted and come out sorted.
  m[2] = Value::parse(R"({"id": 2, "symbol": "AAPL", "condition": "last > 300.0", "command": "buy AAPL 100 AF"})");
  // The inner members are indented by five columns, which is the width of "{2: {" in front of the
  // first one.
  EXPECT_EQ(py::pformat(m),
            "{2: {'command': 'buy AAPL 100 AF',\n"
            "     'condition': 'last > 300.0',\n"
            "     'id': 2,\n"
            "     'symbol': 'AAPL'},\n"
            " 10: {'a': 1}}");
  // Short values keep the whole map on one line, with the same numeric order.
  EXPECT_EQ(py::pformat(std::map<int, Value>{{2, "x"}, {10, "y"}}), "{2: 'x', 10: 'y'}");
  // An empty map prints as a bare pair of braces, with no line break inside.
  EXPECT_EQ(py::pformat(std::map<int, Value>{}), "{}");
}

// Printing goes down one level per nested container, so unlimited depth would use up the stack.
// The printer has to give up with an exception before that.
TEST(Pformat, DeepNestingIsAnErrorNotACrash) {
  Value v = Value::array();
  // Builds the nest from the inside out: every turn wraps what exists so far in one more array,
  // giving 1001 arrays in the end.
  for (int i = 0; i < 1000; ++i) {
    Value outer = Value::array();
    // Moving hands the inner chain over. Copying it would repeat the whole chain on every turn and
    // make the work grow with the square of the depth.
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  // The default width and indent are used; the refusal must come from the depth alone.
  EXPECT_THROW(py::pformat(v), py::FormatError);
}

}  // namespace
