// End to end: quote groups and colour schemes through the built brimo
// program, across restarts and between two client ids over one data
// directory.
#include "stravik/support.h"

#include <gtest/gtest.h>

namespace {

using Json = nlohmann::ordered_json;
using stravik::testing::BrimoRun;

BrimoRun asClient(int client, std::vector<std::string> lines, const std::filesystem::path& data) {
  return stravik::testing::runBrimo(
      {.args = {"--json", "--client-id", std::to_string(client)}, .lines = std::move(lines), .dataDir = data});
}

std::vector<std::string> quoteKeys(const Json& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row["key"]);
  return out;
}

}  // namespace

TEST(ProgramQuoteGroups, GroupsSnapshotsAndColoursAcrossRestartsAndClients) {
  ASSERT_TRUE(std::filesystem::exists(stravik::testing::brimoProgram()));
  stravik::testing::TempDir data;

  auto first = asClient(7, {"wladd tech AAPL MSFT BAD", "add AAPL MSFT", "paletteset dark"}, data.path);
  // BAD did not qualify: its line failed, so the scripted run reports it
  EXPECT_EQ(first.status, 1);
  ASSERT_EQ(first.results.size(), 3u) << first.err;
  EXPECT_EQ(first.results[0], Json({{"added", {"AAPL", "MSFT"}}, {"failed", {"BAD"}}}));
  EXPECT_TRUE(first.results[2].is_null());
  EXPECT_NE(first.err.find("[tech] No quote group found. Creating new quote group!"), std::string::npos) << first.err;

  auto second = asClient(7, {"wllist", "paletteload"}, data.path);
  ASSERT_EQ(second.results.size(), 2u) << second.err;
  const Json both = {{"symbols", {"AAPL", "MSFT"}}, {"live", {"AAPL", "MSFT"}}};
  EXPECT_EQ(second.results[0], Json({{"result", {{"groups", {{"client-7", both}, {"tech", both}}}}}}));
  EXPECT_NE(second.err.find("Groups: ['client-7', 'tech']"), std::string::npos) << second.err;
  EXPECT_EQ(second.results[1], true);

  // Client 1 restores client 7's snapshot, then takes AAPL off it, and so
  // off its own live quotes.
  auto third = asClient(1, {"wlrestore client-7", "quote", "wlremove client-7 AAPL", "quote", "paletteload 7", "paletteload"},
                        data.path);
  ASSERT_EQ(third.results.size(), 6u) << third.err;
  EXPECT_EQ(third.results[0], true);
  EXPECT_EQ(quoteKeys(third.results[1]), (std::vector<std::string>{"AAPL", "MSFT"}));
  EXPECT_TRUE(third.results[2].is_null());
  EXPECT_EQ(quoteKeys(third.results[3]), std::vector<std::string>{"MSFT"});
  EXPECT_NE(third.err.find("Dropping quote: AAPL"), std::string::npos) << third.err;
  EXPECT_EQ(third.results[4], true);
  EXPECT_EQ(third.results[5], false) << "client 1 has no colours of its own";

  auto fourth = asClient(7, {"wllist client-7", "wlclean tech", "wldelete tech", "wllist"}, data.path);
  ASSERT_EQ(fourth.results.size(), 4u) << fourth.err;
  EXPECT_EQ(fourth.results[0]["result"]["groups"]["client-7"]["symbols"], Json({"MSFT"}));
  const Json& left = fourth.results[3]["result"]["groups"];
  EXPECT_FALSE(left.contains("tech")) << left.dump();
  EXPECT_TRUE(left.contains("client-1")) << "client 1's snapshot is a group too";
}
