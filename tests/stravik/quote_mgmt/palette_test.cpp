// Colour schemes: paletteset stores and applies a toolbar style per client;
// paletteload applies a stored one, any client's, and stores nothing.
#include "stravik/support.h"

#include <gtest/gtest.h>

using corvane::Value;
using stravik::testing::ConsoleFixture;

namespace {
// Tests read and plant records through this key directly, bypassing the commands, so they pin the
// stored layout: kind "colors", then "client-" and the id, as in "client-7".
brimo::CacheKey colors(int client) { return {"colors", "client-" + std::to_string(client)}; }
}  // namespace

TEST(Palette, PalettesetStoresTheWordAsTypedAndAppliesIt) {
  ConsoleFixture f;
  f.state().clientId = 7;
  auto r = f.run("paletteset dark");
  // Success is a null result with no log lines; a usage mistake, further down, is an object
  // holding "error".
  EXPECT_TRUE(r.result.is_null());
  EXPECT_TRUE(r.logs.empty());
  EXPECT_EQ(f.cache().get(colors(7)), std::optional<Value>(Value({{"colors", {{"toolbar", "dark"}}}})));
  EXPECT_EQ(f.state().toolbarStyle, std::optional<std::string>("dark"));

  // A word no terminal knows is kept as it is; the second run replaces.
  f.run("paletteset Neon-42");
  EXPECT_EQ(f.cache().get(colors(7)), std::optional<Value>(Value({{"colors", {{"toolbar", "Neon-42"}}}})));
  EXPECT_EQ(f.state().toolbarStyle, std::optional<std::string>("Neon-42"));
  EXPECT_FALSE(f.cache().get(colors(1))) << "only this console's client";

  EXPECT_TRUE(f.run("paletteset").result.contains("error")) << "the style word is required";
  EXPECT_TRUE(f.run("paletteset a b").result.contains("error"));
  // Neither rejected call, one with too few words and one with too many, may touch the record
  // stored before it.
  EXPECT_EQ(f.cache().get(colors(7)), std::optional<Value>(Value({{"colors", {{"toolbar", "Neon-42"}}}})));
}

TEST(Palette, PaletteloadReadsRecordsOfAnyShape) {
  struct Case {
    std::optional<Value> stored;  // under client-2
    Value result;
    // With a true result, nullopt here means the load cleared the style; with a false result this
    // field is not consulted.
    std::optional<std::string> style;  // applied, when the result is true
  };
  const std::vector<Case> cases = {
      {Value({{"colors", {{"toolbar", "light"}}}}), true, "light"},
      {std::nullopt, false, {}},
      {Value::object(), false, {}},
      {Value({{"colors", Value::object()}}), true, std::nullopt},
      {Value({{"other", 1}}), true, std::nullopt},
      {Value({{"colors", {{"toolbar", nullptr}}}}), true, std::nullopt},
      {Value("dark"), false, {}},
      {Value({{"colors", "dark"}}), false, {}},
      {Value({{"colors", {{"toolbar", 5}}}}), false, {}},
      {corvane::makeSet({"dark"}), false, {}},
  };
  for (const auto& c : cases) {
    // A new fixture for each case keeps one case's client-2 record from reaching the next, which
    // matters for the case that stores nothing.
    ConsoleFixture f;
    f.state().clientId = 7;
    f.state().updateToolbarStyle("before");
    // This client's own record is a decoy: a load that ignored its argument would apply "mine" and
    // fail the style check.
    f.cache().set(colors(7), Value({{"colors", {{"toolbar", "mine"}}}}));
    if (c.stored) f.cache().set(colors(2), *c.stored);
    // All three spellings must reach client-2: the id is read as a number, so 02 equals 2, and the
    // extra word 5 changes nothing.
    for (const char* line : {"paletteload 2", "paletteload 02", "paletteload 2 5"}) {
      f.state().updateToolbarStyle("before");
      auto r = f.run(line);
      const std::string what = std::string(line) + " on " + (c.stored ? c.stored->dump() : "nothing");
      EXPECT_EQ(r.result, c.result) << what;
      EXPECT_TRUE(r.logs.empty()) << what;
      // For {"other": 1} the load succeeds without a toolbar entry, so "before" gives way to
      // nullopt; for the plain string "dark" it fails and "before" stays.
      EXPECT_EQ(f.state().toolbarStyle, c.result == true ? c.style : std::optional<std::string>("before")) << what;
    }
    EXPECT_EQ(f.cache().get(colors(7)), std::optional<Value>(Value({{"colors", {{"toolbar", "mine"}}}})));
    EXPECT_EQ(f.cache().get(colors(2)), c.stored) << "loading writes nothing";
  }
}

TEST(Palette, PaletteloadOfThisClientAndBadClientWords) {
  ConsoleFixture f;
  f.state().clientId = 7;
  f.run("paletteset dark");
  // Drops the style paletteset has just applied, so the "dark" seen next can only come from the
  // stored record.
  f.state().updateToolbarStyle(std::nullopt);
  EXPECT_EQ(f.run("paletteload").result, true);
  EXPECT_EQ(f.state().toolbarStyle, std::optional<std::string>("dark"));

  // Not a number, not whole, and too large for a 32-bit int: each must give an error and leave the
  // style unset, not fall back to this client.
  for (const char* line : {"paletteload x", "paletteload 2.5", "paletteload 99999999999"}) {
    f.state().updateToolbarStyle(std::nullopt);
    auto r = f.run(line);
    EXPECT_TRUE(r.result.contains("error")) << line << ": " << r.result.dump();
    EXPECT_FALSE(f.state().toolbarStyle) << line;
  }
}

TEST(Palette, StyleOutlivesARestart) {
  ConsoleFixture f;
  f.run("paletteset light");
  // The applied style lives in the console's state and goes with it, while the cache record
  // survives and can be loaded again.
  f.restart();
  EXPECT_FALSE(f.state().toolbarStyle) << "a new console starts plain";
  EXPECT_EQ(f.run("paletteload").result, true);
  EXPECT_EQ(f.state().toolbarStyle, std::optional<std::string>("light"));
}
