// Number words, math's grammar, help and the simulator's spread fills,
// through the console fixture (sim broker, virtual time).
#include "../support.h"

#include "stravik/cmds/_cmdindex.h"

#include <gtest/gtest.h>

#include <cmath>

using corvane::Value;
using stravik::testing::ConsoleFixture;

namespace {
// An empty string stands for "no error": a result that isn't an object, or has no "error" key,
// gives "". Searching that for a non-empty message finds nothing, so a line that was wrongly
// accepted fails the refusal checks too.
std::string errorOf(const Value& r) { return r.is_object() && r.contains("error") ? r["error"].get<std::string>() : ""; }
}  // namespace

TEST(NumberWords, CountsQuantitiesAndPricesReadAsPythonNumbers) {
  // One fixture runs all the lines, so its broker gathers the orders of the whole table. The trade
  // count at the end depends on that.
  ConsoleFixture f;
  struct Case { const char* line; const char* error; };  // null error: accepted
  // Two refusals are told apart. Text that isn't a finite number (0x10, 10abc, inf, nan) gets the
  // "non-zero number" message, while a finite fraction gets the "whole number" message with the
  // value echoed as Python prints it, so 1e-9 comes back as 1e-09. For calendar, 367 is one past
  // the upper end, and the twenty-digit count is larger than a 64-bit integer holds yet must end
  // in the same range message.
  const Case cases[] = {
      {"buy AAPL 0x10 MKT", "[buy] Quantity must be a non-zero number"},
      {"buy AAPL 1e-9 MKT", "[buy] Quantity must be a whole number of shares or contracts: 1e-09"},
      {"buy AAPL 1.5 MKT", "[buy] Quantity must be a whole number of shares or contracts: 1.5"},
      {"buy AAPL inf MKT", "[buy] Quantity must be a non-zero number"},
      {"buy AAPL -inf MKT", "[buy] Quantity must be a non-zero number"},
      {"buy AAPL nan MKT", "[buy] Quantity must be a non-zero number"},
      {"buy AAPL 10abc MKT", "[buy] Quantity must be a non-zero number"},
      {"buy AAPL 1 LMT 0x20", "[buy] Price must be a positive number"},
      {"buy AAPL 1 LMT inf", "[buy] Price must be a positive number"},
      {"buy AAPL 1 LMT nan", "[buy] Price must be a positive number"},
      {"buy AAPL 1 LMT 1e", "[buy] Price must be a positive number"},
      {"calendar 5x", "[calendar] Days must be a whole number from 1 to 366"},
      {"calendar 3.9", "[calendar] Days must be a whole number from 1 to 366"},
      {"calendar 0x3", "[calendar] Days must be a whole number from 1 to 366"},
      {"calendar 367", "[calendar] Days must be a whole number from 1 to 366"},
      {"calendar 99999999999999999999", "[calendar] Days must be a whole number from 1 to 366"},
      {"calendar 1_0", nullptr},  // int("1_0") is 10
      {"calendar +3", nullptr},
      {"buy AAPL 1_0 LMT 1.5", nullptr},
      {"buy AAPL 1e1 LMT 1.5", nullptr},
  };
  for (const auto& c : cases) {
    auto r = f.run(c.line);
    if (c.error) {
      // The message is searched for, not compared whole, so text may surround it. Accepted lines
      // are stricter: their error must be exactly empty.
      EXPECT_NE(errorOf(r.result).find(c.error), std::string::npos) << c.line << " -> " << r.result.dump();
    } else {
      EXPECT_EQ(errorOf(r.result), "") << c.line << " -> " << r.result.dump();
    }
  }
  // The sizes prove that the whole word was read. A reader that stopped at the underscore would
  // take 1_0 as 1 and return one day instead of ten.
  EXPECT_EQ(f.run("calendar 1_0").result.size(), 10u);
  EXPECT_EQ(f.run("calendar +3").result.size(), 3u);
  auto trades = f.broker().trades();
  // This has to stop the test on a mismatch, because the loop below would pass without checking
  // anything if the list were empty. 1_0 and 1e1 both have to arrive as 10 shares.
  ASSERT_EQ(trades.size(), 2u) << "only the two good lines placed orders";
  for (const auto& t : trades) EXPECT_EQ(t->order.totalQuantity, 10.0);
}

TEST(Math, PythonPrecedenceAndFiniteResults) {
  ConsoleFixture f;
  struct Case { const char* expr; std::optional<double> value; const char* error; };
  // Power binds tighter than a sign on its left and groups from the right: -2**2 is -(2**2) = -4,
  // and 2**3**2 is 2**9 = 512, where grouping from the left would give 64. The remainder takes the
  // divisor's sign, so 7 % -3 is -2, where C's fmod gives 1. Subtraction groups from the left: (1
  // - 2) - 3 = -4.
  const Case cases[] = {
      {"-2**2", -4.0, nullptr},
      {"2**-1", 0.5, nullptr},
      {"-2**-2", -0.25, nullptr},
      {"(-2)**2", 4.0, nullptr},
      {"2**3**2", 512.0, nullptr},
      {"--2", 2.0, nullptr},
      {"-+-3", 3.0, nullptr},
      {"2*-3", -6.0, nullptr},
      {"-3**2*2", -18.0, nullptr},
      {"7 % -3", -2.0, nullptr},
      {"1 - 2 - 3", -4.0, nullptr},
      {"2**2000", std::nullopt, "'**' result out of range"},  // as Python's OverflowError
      {"1e308*10", std::nullopt, "result is not a finite number"},
      {"1e999", std::nullopt, "result is not a finite number"},
      {"1.2.3", std::nullopt, "bad number '1.2.3'"},
      // An operation without a real result is its error wherever it stands,
      // also where a later "**0" or "1**" would make any number 1.0.
      {"(-8)**0.5", std::nullopt, "negative number cannot be raised to a fractional power"},
      {"1**((-8)**0.5)", std::nullopt, "negative number cannot be raised to a fractional power"},
      {"((-8)**0.5)**0", std::nullopt, "negative number cannot be raised to a fractional power"},
      {"0*((-8)**0.5)", std::nullopt, "negative number cannot be raised to a fractional power"},
      {"(-8)**3", -512.0, nullptr},
      {"(-8)**-1", -0.125, nullptr},
      {"(0-1e999)**0.5", std::nullopt, "result is not a finite number"},  // Python's inf, as (-inf)**0.5
      {"(1e999-1e999)**0", std::nullopt, "'-' result is not a number"},
      {"1**(1e999*0)", std::nullopt, "'*' result is not a number"},
      {"(1e999/1e999)**0", std::nullopt, "'/' result is not a number"},
      {"(1e999%2)**0", std::nullopt, "'%' result is not a number"},
      {"1**(1e999+(0-1e999))", std::nullopt, "'+' result is not a number"},
      {"1/1e999", 0.0, nullptr},  // an infinity on the way is a number, as in Python
  };
  for (const auto& c : cases) {
    auto r = f.run(std::string("math ") + c.expr);
    if (c.value) {
      // Exact equality works here because each expected value, such as 0.5 or -0.125, has an exact
      // binary form. A new row with a result like 0.1 could differ in its last bit.
      EXPECT_EQ(r.result, Value(*c.value)) << c.expr << " -> " << r.result.dump();
    } else {
      EXPECT_NE(errorOf(r.result).find(c.error), std::string::npos) << c.expr << " -> " << r.result.dump();
    }
  }
}

TEST(Math, EveryRecursiveRuleIsBounded) {
  ConsoleFixture f;
  // Since ** groups from the right, each added "**1" is one level deeper inside the previous
  // exponent. Half a million links would be as many nested calls in a recursive parser, enough to
  // exhaust the stack if depth weren't limited.
  std::string chain = "2";
  for (int i = 0; i < 500000; ++i) chain += "**1";
  // Each line drives a different nesting form: power, minus, plus and parentheses. The last, with
  // 300 signs, is small enough to parse without harm, so it shows that a set limit refuses it and
  // not a lack of memory. With the 60 levels accepted below, the limit must lie between 60 and
  // 300.
  const std::string lines[] = {
      "math " + chain,
      "math " + std::string(2000000, '-') + "1",
      "math " + std::string(2000000, '+') + "1",
      "math " + std::string(100000, '(') + "1" + std::string(100000, ')'),
      "math " + std::string(300, '-') + "1",
  };
  for (const auto& line : lines) {
    auto r = f.run(line);
    // The label is cut to 40 characters because some of these lines are two million characters
    // long.
    EXPECT_NE(errorOf(r.result).find("expression nested too deeply"), std::string::npos) << line.substr(0, 40);
    EXPECT_EQ(errorOf(r.result).find('\n'), std::string::npos);
  }
  // just inside the bound
  EXPECT_EQ(f.run("math " + std::string(60, '-') + "1").result, Value(1.0));
  // Sixty links are still accepted. The exponents collapse from the right to 1, which leaves 2**1
  // = 2; likewise the sixty minus signs above cancel in pairs and leave 1.
  std::string short_chain = "2";
  for (int i = 0; i < 60; ++i) short_chain += "**1";
  EXPECT_EQ(f.run("math " + short_chain).result, Value(2.0));
}

TEST(Help, ListsEveryWordByCategoryAndShowsOneCommand) {
  ConsoleFixture f;
  auto all = f.run("help");
  ASSERT_TRUE(all.result.is_object()) << all.result.dump();
  std::vector<std::string> entries;
  for (const auto& [label, words] : all.result.items())
    for (const auto& w : words) entries.push_back(w.get<std::string>());
  // every registered word is listed, aliases beside their command
  for (const auto& [category, words] : stravik::cmds::CMD_INDEX) {
    for (const auto& [word, cls] : words) {
      // An alias needs no entry of its own. It counts as listed when some entry starts with its
      // command's first name followed by " (", the form of "math (calc)". Calling rfind with
      // position 0 makes this a test of the beginning alone, and front() needs each command to
      // have at least one name.
      bool found = std::any_of(entries.begin(), entries.end(), [&](const std::string& e) {
        return e == word || e.rfind(cls->__command_names__.front() + " (", 0) == 0;
      });
      EXPECT_TRUE(found) << word;
    }
  }
  EXPECT_TRUE(std::find(entries.begin(), entries.end(), "math (calc)") != entries.end() ||
              std::find(entries.begin(), entries.end(), "math") != entries.end());
  auto one = f.run("help cancel");
  ASSERT_TRUE(one.result.is_string()) << one.result.dump();
  EXPECT_NE(one.result.get<std::string>().find("Category: "), std::string::npos);
  EXPECT_NE(one.result.get<std::string>().find("Command: cancel"), std::string::npos);
  EXPECT_NE(one.out.find("Command: cancel"), std::string::npos);
  // The word holds a real escape byte, which a terminal would obey if it were echoed raw. The
  // reply must spell it as the four visible characters \x1b, and the text is compared whole so
  // that nothing else slips in.
  auto bad = f.run("help \"\x1b[2J\"");
  EXPECT_EQ(errorOf(bad.result), "[help] No command '\\x1b[2J'");
  // the listing gives each command's first help line
  EXPECT_NE(all.out.find("Show the console's commands, or the help text of one."), std::string::npos) << all.out;
  // one command in any case: its help, then its declarations (name, default, help)
  auto buy = f.run("help BUY");
  ASSERT_TRUE(buy.result.is_string()) << buy.result.dump();
  const std::string text = buy.result.get<std::string>();
  // Defaults appear as Python would write them: text in quotes ('AF') and a missing value as None.
  // The two leading spaces tie the match to a declaration line and not to the same word in running
  // text.
  for (const char* line : {"Declared arguments:", "  symbol", "Quote key, :N row or symbol", "  algo = 'AF'",
                           "Order algorithm: MKT", "  price = None", "Limit price"})
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
  // The whole text must be equal, so the case in which the command was typed can't show up in the
  // help.
  EXPECT_EQ(f.run("help Buy").result, buy.result);
}
