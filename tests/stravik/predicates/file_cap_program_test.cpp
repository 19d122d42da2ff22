// The predicate file cap as a user sets it, through the built brimo program:
// a value that is no positive whole number is not quietly taken as 1 MiB.
#include "stravik/support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

using stravik::testing::BrimoCall;
using stravik::testing::runBrimo;
using stravik::testing::TempDir;

namespace {

std::size_t count(const std::string& text, const std::string& fragment) {
  std::size_t n = 0;
  for (auto pos = text.find(fragment); pos != std::string::npos; pos = text.find(fragment, pos + 1)) ++n;
  return n;
}

}  // namespace

TEST(PredicateProgram, TheFileCapWarnsOfABadValueAndKeepsTheDefault) {
  TempDir dir;
  const auto small = dir.path / "small.whenthen";
  std::ofstream(small) << "SPY last > 100000: quote SPY\n";
  // Above the default 1 MiB, below the 2 MB "2M" was meant as.
  const auto big = dir.path / "big.whenthen";
  {
    std::ofstream out(big);
    const std::string line = "# " + std::string(98, 'x') + "\n";
    for (int i = 0; i < 16000; ++i) out << line;
  }
  struct Case {
    const char* value;
    bool warns;
    bool smallLoads;  // else refused as larger than the value
  };
  const std::vector<Case> cases = {
      {"abc", true, true}, {"0", true, true}, {"-3", true, true}, {"2M", true, true},
      {"", true, true},    {"10", false, false},
  };
  for (const auto& c : cases) {
    BrimoCall call;
    call.lines = {"whengroup :load " + small.string(), "whengroup :load " + big.string()};
    call.env = {{"STRAVIK_PREDICATE_FILE_MAX", c.value}};
    auto run = runBrimo(call);
    const std::string warning = std::string("STRAVIK_PREDICATE_FILE_MAX='") + c.value +
                                "' is not a whole number of 1 or more; using the default 1048576";
    EXPECT_EQ(count(run.err, warning), c.warns ? 1u : 0u) << c.value << "\n" << run.err;
    EXPECT_EQ(count(run.err, "Created 1 predicates!"), c.smallLoads ? 1u : 0u) << c.value << "\n" << run.err;
    const std::string limit = c.warns ? "1048576" : c.value;
    EXPECT_EQ(count(run.err, "larger than " + limit + " bytes"), c.smallLoads ? 1u : 2u) << c.value << "\n" << run.err;
    EXPECT_EQ(run.status, 1) << c.value;  // the big file is refused
  }
}
