/*
 * Pins down how JSON-like values carry Python semantics. Sets, tuples, dates and broker objects
 * are tagged values built by the make functions, and the predicates, truthiness and equality must
 * see through the tag to the content. Numeric cases concentrate on where signed, unsigned and
 * floating representations meet.
 */
#include "corvane/core/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

using namespace corvane;

namespace {

// NaN is unequal to itself, so a result that should be NaN is checked with std::isnan instead of
// EXPECT_EQ.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

TEST(Value, TaggedKindsAreRecognisedOnlyInTheirExactShape) {
  EXPECT_TRUE(isSet(makeSet({1, 2})));
  EXPECT_TRUE(isTuple(makeTuple({1})));
  EXPECT_TRUE(isDate(makeDate("2026-04-17")));
  EXPECT_TRUE(isDateTime(makeDateTime("2026-04-17T09:30:00-04:00")));
  Value opt = makeObject("Option", Value{{"conId", 1}});
  EXPECT_TRUE(isBrokerObject(opt));
  EXPECT_TRUE(isObjectOf(opt, "Option"));
  EXPECT_EQ(objectKind(opt), "Option");
  // a user map that merely starts with a tag key and has more keys stays a map
  Value user = Value{{"__set__", Value::array()}, {"other", 1}};
  EXPECT_EQ(valueTag(user), "");
  EXPECT_EQ(valueTag(Value::object()), "");
  EXPECT_EQ(objectKind(Value{{"a", 1}}), "");
}

TEST(Value, SetsDropRepeatedMembersAndKeepFirstOrder) {
  // The second 3 and the last 1 are dropped, leaving each member at its first position.
  Value s = makeSet({3, 1, 3, "a", 1});
  EXPECT_EQ(members(s), (Value::array({3, 1, "a"})));
}

TEST(Value, TruthinessFollowsPython) {
  // Containers count by their number of members, so a tuple holding 0 is true while an empty set
  // or tuple is false. NaN is true because it isn't zero, and "0" because the text isn't empty.
  const std::pair<Value, bool> cases[] = {
      {nullptr, false},         {false, false},          {0, false},
      {0.0, false},             {"", false},             {Value::array(), false},
      {Value::object(), false}, {makeSet({}), false},    {makeTuple({}), false},
      {kNan, true},             {-1, true},              {"0", true},
      {makeTuple({0}), true},   {makeDate("2026-01-01"), true},
  };
  for (const auto& [v, expected] : cases) EXPECT_EQ(truthy(v), expected) << v.dump();
}

TEST(Value, NumbersReadAsDoubleWithNanForMissing) {
  EXPECT_EQ(asDouble(Value(7)), 7.0);
  // 2^63 is one past the signed 64-bit maximum, so reading it as signed would turn it negative; as
  // a power of two it is exact in a double.
  EXPECT_EQ(asDouble(Value(std::uint64_t(1) << 63)), 9223372036854775808.0);
  EXPECT_EQ(asDouble(Value(2.5)), 2.5);
  // A bool converts to 1.0 here although isNumber rejects it below, so the two checks aren't
  // interchangeable.
  EXPECT_EQ(asDouble(Value(true)), 1.0);
  EXPECT_TRUE(std::isnan(asDouble(Value(nullptr))));
  EXPECT_TRUE(std::isnan(asDouble(Value("12"))));
  EXPECT_TRUE(std::isnan(asDouble(Value::array({1}))));
  EXPECT_TRUE(isNumber(Value(1)) && isNumber(Value(1.0)));
  EXPECT_FALSE(isNumber(Value(true)));
  EXPECT_TRUE(isInteger(Value(1)) && !isInteger(Value(1.0)));
  EXPECT_TRUE(isFloat(Value(1.0)) && !isFloat(Value(1)));
}

TEST(Value, PythonEqualityAcrossKinds) {
  // Two rows fail under a plain cast: 9007199254740993 is 2^53 + 1 and rounds to 2^53 as a double,
  // and -1 converted to unsigned becomes 18446744073709551615.
  const std::tuple<const char*, Value, Value, bool> cases[] = {
      {"int and float", 1, 1.0, true},
      {"bool and int", true, 1, true},
      {"bool and float", false, 0.0, true},
      {"int and inexact float", 1, 1.5, false},
      {"large int is compared exactly", std::int64_t(9007199254740993LL), 9007199254740992.0, false},
      {"unsigned and signed", std::uint64_t(5), 5, true},
      {"negative and unsigned", -1, std::uint64_t(18446744073709551615ULL), false},
      {"nan is not itself", kNan, kNan, false},
      {"zero signs", 0.0, -0.0, true},
      {"null", nullptr, nullptr, true},
      {"null and zero", nullptr, 0, false},
      {"text", "a", "a", true},
      {"text and number", "1", 1, false},
      {"lists elementwise", Value::array({1, 2.0}), Value::array({1.0, 2}), true},
      {"lists in order", Value::array({1, 2}), Value::array({2, 1}), false},
      {"maps ignore order", Value{{"a", 1}, {"b", 2}}, Value{{"b", 2.0}, {"a", 1}}, true},
      {"maps differ in a value", Value{{"a", 1}}, Value{{"a", 2}}, false},
      {"sets ignore order", makeSet({1, 2}), makeSet({2.0, 1}), true},
      {"sets differ", makeSet({1, 2}), makeSet({1, 3}), false},
      {"tuple and list differ", makeTuple({1}), Value::array({1}), false},
      {"tuples elementwise", makeTuple({1, "x"}), makeTuple({1.0, "x"}), true},
      {"dates by text", makeDate("2026-04-17"), makeDate("2026-04-17"), true},
      {"objects by kind and fields", makeObject("Stock", Value{{"symbol", "A"}}),
       makeObject("Option", Value{{"symbol", "A"}}), false},
  };
  for (const auto& [name, a, b, expected] : cases) {
    EXPECT_EQ(pyEqual(a, b), expected) << name;
    // Equality must be symmetric, so swapping the operands catches a branch that handles a mixed
    // pair, such as int and float, in one order alone.
    EXPECT_EQ(pyEqual(b, a), expected) << name << " (reversed)";
  }
}

}  // namespace
