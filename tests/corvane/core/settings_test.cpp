// Whole-number and seconds settings from the environment: a plain number is taken, any
// other value gives the default and one line naming the variable.
#include "corvane/core/settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

// Feeds texts through one environment variable and checks the value and the warning that the
// settings readers return. Both tests share this name, so each case sets or unsets it just before
// the call, and each test unsets it at the end to leave nothing behind for the next. Tables cover
// which texts are accepted, and separate checks after them pin the exact wording of a warning.
constexpr const char* kName = "CORVANE_TEST_SETTING";

}  // namespace

TEST(Settings, APlainWholeNumberOrTheDefaultWithOneWarning) {
  struct Case {
    std::optional<std::string> text;  // nullopt: unset
    // The bound is inclusive: "0" is taken when this is 0 and refused when it is 1.
    std::uint64_t least;
    std::uint64_t value;
    bool warns;
  };
  // The default 77 matches no accepted text, so a fallback can't pass for a parsed number.
  // 18446744073709551615 is the largest 64-bit unsigned value; one more must give the default, not
  // wrap to 0.
  const std::vector<Case> cases = {
      {std::nullopt, 1, 77, false},
      {"5", 1, 5, false},
      {"007", 1, 7, false},
      {"0", 0, 0, false},
      {"18446744073709551615", 1, 18446744073709551615ull, false},
      {"0", 1, 77, true},
      {"", 0, 77, true},
      {"abc", 1, 77, true},
      {"-3", 0, 77, true},
      {"2M", 1, 77, true},
      {" 5", 1, 77, true},
      {"5 ", 1, 77, true},
      {"+5", 1, 77, true},
      {"1e3", 1, 77, true},
      {"1_000", 1, 77, true},
      {"5.0", 1, 77, true},
      {"18446744073709551616", 1, 77, true},
  };
  for (const auto& c : cases) {
    // Unset and empty are different cases: unset gives the default silently, while an empty text
    // also warns.
    if (c.text) {
      ::setenv(kName, c.text->c_str(), 1);
    } else {
      ::unsetenv(kName);
    }
    auto got = corvane::settings::wholeNumber(kName, 77, c.least);
    const std::string label = c.text.value_or("(unset)");
    EXPECT_EQ(got.value, c.value) << label;
    EXPECT_EQ(!got.warning.empty(), c.warns) << label << ": " << got.warning;
  }
  ::setenv(kName, "2M", 1);
  EXPECT_EQ(corvane::settings::wholeNumber(kName, 1048576, 1).warning,
            "CORVANE_TEST_SETTING='2M' is not a whole number of 1 or more; using the default 1048576");
  ::setenv(kName, "\x1b[2J", 1);
  // The raw ESC byte comes back as the four characters \x1b, so printing the warning can't drive a
  // terminal.
  EXPECT_EQ(corvane::settings::wholeNumber(kName, 2000, 0).warning,
            "CORVANE_TEST_SETTING='\\x1b[2J' is not a whole number of 0 or more; using the default 2000");
  ::unsetenv(kName);
}

TEST(Settings, SecondsWithAPointOrTheDefaultWithOneWarning) {
  using std::chrono::milliseconds;
  struct Case {
    std::optional<std::string> text;  // nullopt: unset
    long long ms;
    bool warns;
  };
  // Fractions round to the nearest millisecond, halves up: 0.0004 gives 0, 0.0005 gives 1 and
  // 1.2345 gives 1235. The limit of 60 is itself allowed, but 60.001 falls back to 2500.
  const std::vector<Case> cases = {
      {std::nullopt, 2500, false}, {"10", 10000, false}, {"0", 0, false},        {"0.25", 250, false},
      {".5", 500, false},          {"3.", 3000, false},  {"0.0004", 0, false},   {"0.0005", 1, false},
      {"1.2345", 1235, false},     {"60", 60000, false}, {"60.000", 60000, false}, {"60.001", 2500, true},
      {"61", 2500, true},          {"", 2500, true},     {".", 2500, true},      {"-1", 2500, true},
      {"+1", 2500, true},          {"1e3", 2500, true},  {"5s", 2500, true},     {" 5", 2500, true},
      {"1.2.3", 2500, true},       {"1,5", 2500, true},  {"99999999999999999999", 2500, true},
  };
  for (const auto& c : cases) {
    if (c.text) {
      ::setenv(kName, c.text->c_str(), 1);
    } else {
      ::unsetenv(kName);
    }
    auto got = corvane::settings::seconds(kName, milliseconds(2500), 60);
    const std::string label = c.text.value_or("(unset)");
    EXPECT_EQ(got.value.count(), c.ms) << label;
    EXPECT_EQ(!got.warning.empty(), c.warns) << label << ": " << got.warning;
  }
  ::setenv(kName, "5s", 1);
  // The default is passed in milliseconds but worded in seconds, without trailing zeros: 2500
  // reads 2.5 and 10000 reads 10.
  EXPECT_EQ(corvane::settings::seconds(kName, milliseconds(2500), 60).warning,
            "CORVANE_TEST_SETTING='5s' is not a number of seconds from 0 to 60; using the default 2.5");
  EXPECT_EQ(corvane::settings::seconds(kName, milliseconds(10000), 86400).warning,
            "CORVANE_TEST_SETTING='5s' is not a number of seconds from 0 to 86400; using the default 10");
  ::unsetenv(kName);
}
