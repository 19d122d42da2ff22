// End to end: the console utilities through the built brimo program.
#include "stravik/support.h"

#include <gtest/gtest.h>

using stravik::testing::runBrimo;
using stravik::testing::TempDir;
using Json = nlohmann::ordered_json;

namespace {

// Finds the source path that the meta result gives for one command class. The first row whose
// Class matches wins. The text returned when no row matches can't equal an expected path, so a
// dropped command fails with a readable difference. The caller must pass an object that has a
// "commands" list.
std::string fileOf(const Json& meta, const std::string& cls) {
  for (const auto& row : meta["commands"])
    if (row["Class"] == cls) return row["File"];
  return "(absent)";
}

}  // namespace

TEST(UtilitiesProgram, MetaDetailsAliasCashAndUnset) {
  TempDir data;
  // Runs inside the source checkout, because meta resolves its paths against the working
  // directory; run elsewhere they come back as "unknown", as the next test shows.
  auto out = runBrimo({.lines = {"meta detail", "details AAPL /ES", "alias sell-spx", "cash", "set x 1", "unset x"},
                       .dataDir = data.path,
                       .workDir = STRAVIK_SOURCE_DIR});
  // `alias sell-spx` finds no SPXW contracts on the simulated broker and logs that at ERROR level
  EXPECT_EQ(out.status, 1) << out.err;
  // An assertion, because results are read by index below, one per line in typed order. All six
  // lines run even though one of them logs an error.
  ASSERT_EQ(out.results.size(), 6u) << out.err;
  const auto& meta = out.results[0];
  EXPECT_EQ(meta["mode"], "detail");
  EXPECT_EQ(fileOf(meta, "XeqMeta"), "stravik/cmds/utilities/meta.cpp");
  EXPECT_EQ(fileOf(meta, "XeqBuy"), "stravik/cmds/orders/buy.cpp");

  const auto& details = out.results[1];
  EXPECT_EQ(details["count"], 2);
  EXPECT_EQ(details["details"][0]["symbol"], "AAPL");
  EXPECT_EQ(details["details"][1]["secType"], "FUT");

  const auto& alias = out.results[2];
  EXPECT_EQ(alias["action"], "execute");
  // The alias still reports "execute": its one inner command yields null, and the failure shows
  // only in the log and the exit status.
  EXPECT_EQ(alias["results"], Json::array({nullptr}));
  EXPECT_NE(out.err.find("No contracts found for: SPXW*"), std::string::npos) << out.err;

  const auto& cash = out.results[3];
  EXPECT_TRUE(cash.contains("available_funds") && cash.contains("net")) << cash.dump();
  EXPECT_NE(out.err.find("[alias sell-spx] Running:"), std::string::npos);
  EXPECT_TRUE(out.results[4].is_null());
  EXPECT_TRUE(out.results[5].is_null());
}

TEST(UtilitiesProgram, MetaOutsideTheCheckoutKnowsNoFiles) {
  TempDir data, elsewhere;
  auto out = runBrimo({.lines = {"meta files"}, .dataDir = data.path, .workDir = elsewhere.path});
  ASSERT_EQ(out.results.size(), 1u) << out.err;
  const auto& files = out.results[0]["files"];
  // Without this check the loop would pass on an empty list.
  ASSERT_FALSE(files.empty());
  for (const auto& row : files) EXPECT_EQ(row["File"], "unknown") << row.dump();
}

// simulate as its help shows it: key=value words and key value pairs give
// the same event; a category it does not simulate says so and fails.
TEST(UtilitiesProgram, SimulateReadsTheHelpsFormAndRefusesOtherCategories) {
  auto both = runBrimo({"simulate commission qty=5 price=7.5", "simulate commission qty 5 price 7.5"});
  EXPECT_EQ(both.status, 0) << both.err;
  // Counts matches, resuming one character past the last so none is found twice. The commission
  // amount is left out of the pattern because it is drawn at random.
  std::size_t events = 0;
  for (auto pos = both.err.find("] Commission: SLD 5.0 @ 7.5 commission "); pos != std::string::npos;
       pos = both.err.find("] Commission: SLD 5.0 @ 7.5 commission ", pos + 1))
    ++events;
  EXPECT_EQ(events, 2u) << both.err;

  auto other = runBrimo({"simulate execution"});
  EXPECT_EQ(other.status, 1) << other.err;
  ASSERT_EQ(other.results.size(), 1u) << other.err;
  // A refusal is a plain false, and the program exits with 1 though the log line is only a
  // warning.
  EXPECT_EQ(other.results[0], false);
  EXPECT_NE(other.err.find("WARNING  | simulate: only the category 'commission' is simulated, not 'execution'"),
            std::string::npos)
      << other.err;
}
