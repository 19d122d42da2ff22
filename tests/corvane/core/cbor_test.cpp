// The quick CBOR reader against the general one: the same value, of the
// same types, for every record; the same error for every damaged one.
#include "corvane/core/cbor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

using corvane::Value;

namespace {

// Equal values of equal types all the way down (1 and 1u compare equal as
// values, and a NaN never equals itself).
bool same(const Value& a, const Value& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Value::value_t::object: {
      if (a.size() != b.size()) return false;
      auto i = a.begin();
      auto j = b.begin();
      // The equal sizes checked above keep j in range, because only i is tested against its end.
      // Keys are compared in iteration order, so two objects with the same members in a different
      // order would count as different.
      for (; i != a.end(); ++i, ++j) {
        if (i.key() != j.key() || !same(*i, *j)) return false;
      }
      return true;
    }
    case Value::value_t::array:
      if (a.size() != b.size()) return false;
      for (std::size_t k = 0; k < a.size(); ++k) {
        if (!same(a[k], b[k])) return false;
      }
      return true;
    case Value::value_t::number_float: {
      const double x = a.get<double>(), y = b.get<double>();
      // Comparing the bytes makes the check stricter than ==: 0.0 and -0.0 differ in the sign bit
      // and fail, while two NaNs pass if their bits are identical.
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    default:
      return a == b;
  }
}

// What each reader makes of `bytes`: the value, or the error's text.
struct Outcome {
  bool ok = false;
  Value value;
  std::string error;
};

Outcome quick(const std::vector<std::uint8_t>& bytes) {
  try {
    // An empty vector arrives here as size 0 with a data pointer that may be null, which the
    // "nothing" case and the cut of length 0 both exercise.
    return {true, corvane::fromCbor(bytes.data(), bytes.size()), ""};
  } catch (const std::exception& e) {
    return {false, Value(), e.what()};
  }
}

Outcome general(const std::vector<std::uint8_t>& bytes) {
  try {
    return {true, Value::from_cbor(bytes), ""};
  } catch (const std::exception& e) {
    return {false, Value(), e.what()};
  }
}

void expectAlike(const std::vector<std::uint8_t>& bytes, const std::string& label) {
  const Outcome q = quick(bytes), g = general(bytes);
  // ASSERT_EQ returns from this helper only, so a caller's loop goes on to its next record after a
  // mismatch. When the flags differ just one reader has failed, so joining the two error strings
  // prints the one that exists.
  ASSERT_EQ(q.ok, g.ok) << label << ": " << q.error << g.error;
  if (g.ok) {
    EXPECT_TRUE(same(q.value, g.value)) << label << ": " << q.value.dump() << " against " << g.value.dump();
  } else {
    // Failing is not enough: the wording must match too, so a change to the text of either
    // reader's errors shows up here.
    EXPECT_EQ(q.error, g.error) << label;
  }
}

// A stored quote snapshot's shape: objects in an array in an object.
Value snapshotLike() {
  Value contracts = Value::array();
  for (int i = 0; i < 4; ++i) {
    // A braced list whose elements are all pairs starting with a string becomes an object, so
    // "fields" holds an object and not an array of pairs. The strike is a double even when whole:
    // i = 0 gives 0.0 and i = 2 gives 5.0, which same() tells apart from integers.
    contracts.push_back(Value{{"__object__", i % 2 ? "Option" : "Stock"},
                              {"fields",
                               {{"secType", "STK"},
                                {"conId", 265598 + i},
                                {"symbol", "AAPL"},
                                {"lastTradeDateOrContractMonth", ""},
                                {"strike", i * 2.5},
                                {"multiplier", "100"},
                                {"comboLegs", Value::array()}}}});
  }
  return Value{{"contracts", contracts}};
}

}  // namespace

TEST(Cbor, EveryShapeTheWriterMakesReadsBackAsTheGeneralReaderReadsIt) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The integers sit on both sides of each change in the encoded width: 23 fits in the first byte
  // and 24 needs another, then 255/256, 65535/65536 and 4294967295/4294967296. CBOR stores a
  // negative n as -1 - n, so -24 is held as 23 and -25 as 24, the same edge again. The strings of
  // 300 and 70000 characters need two-byte and four-byte lengths.
  const std::vector<Value> values = {
      Value(),
      true,
      false,
      0,
      23,
      24,
      255,
      256,
      65535,
      65536,
      4294967295u,
      4294967296u,
      std::numeric_limits<std::uint64_t>::max(),
      -1,
      -24,
      -25,
      -256,
      -257,
      -65537,
      std::numeric_limits<std::int64_t>::min(),
      0.5,
      -0.0,
      1.0 / 3,
      1e300,
      std::numeric_limits<double>::infinity(),
      nan,
      "",
      "short",
      std::string(300, 'x'),
      std::string(70000, 'y'),
      "caf\xc3\xa9 \xe2\x82\xac",
      Value::array(),
      Value::object(),
      Value{1, "two", 3.5, nullptr, Value::array({Value::array()})},
      Value{{"b", 1}, {"a", Value{{"z", Value::object()}, {"", "empty key"}}}},
      snapshotLike(),
  };
  for (const auto& v : values) {
    const auto bytes = Value::to_cbor(v);
    expectAlike(bytes, v.dump());
    // And it is the value written (a whole number written signed reads
    // back unsigned, for both readers).
    const bool nanWritten = v.is_number_float() && std::isnan(v.get<double>());
    // Plain == is used because same() would refuse the int 23 that comes back as unsigned 23. A
    // NaN is excused, since == is false for it even when it was read correctly; expectAlike has
    // already compared its bits.
    EXPECT_TRUE(nanWritten || corvane::fromCbor(bytes.data(), bytes.size()) == v) << v.dump();
  }
}

TEST(Cbor, WhatTheQuickReaderLeavesAloneStillReadsAsBefore) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  // No case states whether it should succeed. The general reader's outcome is the expected one, so
  // valid and damaged input can share a table. The huge claimed lengths matter because a reader
  // that reserved space before looking at the bytes left could fail in another way.
  const std::vector<Case> cases = {
      {"a half float", {0xF9, 0x3C, 0x00}},
      {"a byte string", {0x43, 1, 2, 3}},
      {"a tag", {0xC1, 0x1A, 0, 0, 0, 1}},
      {"an array ended by a break", {0x9F, 0x01, 0x02, 0xFF}},
      {"a map ended by a break", {0xBF, 0x61, 'a', 0x01, 0xFF}},
      {"text in pieces", {0x7F, 0x61, 'a', 0x61, 'b', 0xFF}},
      {"a repeated key", {0xA2, 0x61, 'k', 0x01, 0x61, 'k', 0x02}},
      {"a repeated key among others", {0xA3, 0x61, 'k', 0x01, 0x61, 'j', 0xF5, 0x61, 'k', 0x82, 0x01, 0x02}},
      {"a number as a key", {0xA1, 0x01, 0x02}},
      {"undefined", {0xF7}},
      {"a simple value", {0xF0}},
      {"a reserved length", {0x1C}},
      {"a negative number past the 64-bit range", {0x3B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"bytes after the record", {0x01, 0x02}},
      {"nothing", {}},
      {"a length past the end", {0x9B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"a map length past the end", {0xBA, 0x7F, 0xFF, 0xFF, 0xFF, 0x61}},
  };
  for (const auto& c : cases) expectAlike(c.bytes, c.what);
  // Nesting past what the quick reader takes on.
  std::vector<std::uint8_t> deep(300, 0x81);
  // The innermost array needs its one element. Without this byte the record would be cut short and
  // would test truncation instead of depth.
  deep.push_back(0x01);
  expectAlike(deep, "300 arrays deep");
}

TEST(Cbor, EveryCutOfARecordFailsAsTheGeneralReaderFails) {
  const auto bytes = Value::to_cbor(Value{{"text", std::string(40, 't')},
                                          {"numbers", {1, 300, 70000, 5000000000u, -7, 2.5, 0.1}},
                                          {"nested", snapshotLike()}});
  // n stops one short of the full size, so each piece lacks at least its last byte, and n = 0
  // gives the empty input.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    expectAlike(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n)),
                "the first " + std::to_string(n) + " bytes");
  }
  // And every byte changed, in turn, to each of a few others.
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    for (std::uint8_t b : {0x00, 0x18, 0x5F, 0x7B, 0x9B, 0xBF, 0xF9, 0xFF}) {
      // A fresh copy for each trial keeps the damage to a single byte. Where the byte already
      // equals b the record is intact, and both readers must then return the same value.
      auto changed = bytes;
      changed[at] = b;
      // to_string promotes b to int, so the label shows a decimal number: 0x18 is printed as 24.
      expectAlike(changed, "byte " + std::to_string(at) + " as " + std::to_string(b));
    }
  }
}
