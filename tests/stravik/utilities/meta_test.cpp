// meta: the command table, the files table and the statistics over the
// console's registry and over small registries of the test's own.
#include "corvane/core/output.h"
#include "stravik/cmds/utilities/listing.h"
#include "stravik/cmds/utilities/meta.h"
#include "stravik/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

using corvane::Value;
using stravik::cmds::CommandClass;
using stravik::cmds::utilities::meta::XeqMeta;
using stravik::testing::ConsoleFixture;
namespace listing = stravik::cmds::utilities::listing;

namespace {

// Counts occurrences of the part. The search resumes one character after each hit, so overlapping
// ones count too: "aa" is found twice in "aaa".
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Logs and printed text are kept apart because the command uses both: the tables are printed,
// while the statistics block goes to the log.
struct Shown {
  Value result;
  std::vector<std::string> logs;
  std::string printed;
};

// Runs a typed line against the console's own registry. Capturing starts here, after the fixture
// is built, so only this line's output is returned.
Shown runLine(ConsoleFixture& f, const std::string& line) {
  corvane::output::ScopedCapture printed;
  auto r = f.run(line);
  return {r.result, r.logs, printed.text()};
}

// A class with just the fields the listing reads. The first name is the command and the others are
// its aliases. The defaults stand for a class without help text or a recorded file.
CommandClass make(std::string name, std::string category, std::vector<std::string> names, std::string help = "",
                  std::string file = "") {
  CommandClass c;
  c.name = std::move(name);
  c.__command_category__ = std::move(category);
  c.__command_names__ = std::move(names);
  c.help = std::move(help);
  c.sourceFile = std::move(file);
  return c;
}

// XeqMeta over a registry and index of the test's own.
Shown runMeta(ConsoleFixture& f, const std::string& mode, const std::vector<const CommandClass*>& reg,
              const stravik::cmds::CmdIndex& index) {
  corvane::output::ScopedCapture printed;
  corvane::logger::ScopedCapture logs;
  XeqMeta m;
  // Set directly on the object, so no line is parsed here and the mode has to be given in lower
  // case.
  m.mode = mode;
  // The command receives addresses of the caller's registry and index. Both must live until await
  // below has run it to its end.
  m.registry = &reg;
  m.index = &index;
  Value r = f.await(m.run());
  return {r, logs.texts(), printed.text()};
}

}  // namespace

TEST(Meta, SummaryListsEveryRegisteredClassSortedByCategoryAndClass) {
  ConsoleFixture f;
  auto s = runLine(f, "meta");
  ASSERT_TRUE(s.result.is_object()) << s.result.dump();
  EXPECT_EQ(s.result["mode"], "summary");
  EXPECT_EQ(s.result["files"], Value::array());
  EXPECT_EQ(s.result["statistics"], Value::object());
  const Value& rows = s.result["commands"];
  // One row per class, not per name: aliases share the row of their command.
  ASSERT_EQ(rows.size(), stravik::cmds::_COMMAND_REGISTRY.size());
  std::vector<std::string> keys;
  for (const auto& [k, v] : rows[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"Category", "Command", "Aliases", "Class"}));
  for (std::size_t i = 1; i < rows.size(); ++i) {
    // Pairs compare the category first and look at the class only when the categories are equal,
    // which is the sort order expected of the rows.
    auto a = std::make_pair(rows[i - 1]["Category"].get<std::string>(), rows[i - 1]["Class"].get<std::string>());
    auto b = std::make_pair(rows[i]["Category"].get<std::string>(), rows[i]["Class"].get<std::string>());
    EXPECT_LE(a, b) << i;
  }
  auto me = std::find_if(rows.begin(), rows.end(), [](const Value& r) { return r["Class"] == "XeqMeta"; });
  ASSERT_NE(me, rows.end());
  EXPECT_EQ((*me)["Command"], "meta");
  EXPECT_EQ((*me)["Aliases"], "");
  EXPECT_EQ((*me)["Category"], "utilities");
  EXPECT_EQ(count(s.printed, "Command System Overview"), 1u);
  EXPECT_EQ(count(s.printed, "Detailed View"), 0u);
  // The summary is only printed; nothing goes to the log.
  EXPECT_TRUE(s.logs.empty());
}

TEST(Meta, ModesSelectTheirSectionsOnceEach) {
  struct Case {
    std::string line, mode;
    bool commands, detailed, files, stats;
  };
  // Upper case is accepted and the mode is reported back in lower case. A word that is no mode,
  // such as "nope", is reported back as well, with all sections empty and no error.
  const std::vector<Case> cases = {
      {"meta DETAILS", "details", true, true, false, false},
      {"meta Detail", "detail", true, true, false, false},
      {"meta files", "files", false, false, true, false},
      {"meta stats", "stats", false, false, false, true},
      {"meta ALL", "all", true, true, true, true},
      {"meta nope", "nope", false, false, false, false},
  };
  ConsoleFixture f;
  for (const auto& c : cases) {
    auto s = runLine(f, c.line);
    ASSERT_TRUE(s.result.is_object()) << c.line << " " << s.result.dump();
    EXPECT_EQ(s.result["mode"], c.mode) << c.line;
    // The three sections keep their keys in every mode; a section that was not selected is empty
    // rather than absent.
    EXPECT_EQ(s.result["commands"].empty(), !c.commands) << c.line;
    EXPECT_EQ(s.result["files"].empty(), !c.files) << c.line;
    EXPECT_EQ(s.result["statistics"].empty(), !c.stats) << c.line;
    EXPECT_EQ(count(s.printed, "Command System Detailed View"), c.detailed ? 1u : 0u) << c.line;
    // The overview belongs to the plain summary alone. The detailed view replaces it, even under
    // "all".
    EXPECT_EQ(count(s.printed, "Command System Overview"), 0u) << c.line;
    EXPECT_EQ(count(s.printed, "Commands by Source File"), c.files ? 1u : 0u) << c.line;
    EXPECT_EQ(count(s.printed, "Commands per Category"), c.stats ? 1u : 0u) << c.line;
    std::size_t blocks = 0;
    // Compares the whole line, so each block counts once through its title.
    for (const auto& l : s.logs) blocks += l == "COMMAND SYSTEM STATISTICS";
    EXPECT_EQ(blocks, c.stats ? 1u : 0u) << c.line;
    if (!c.commands && !c.files && !c.stats) {
      EXPECT_EQ(s.printed, "") << c.line;
      EXPECT_TRUE(s.logs.empty()) << c.line;
    }
    if (c.detailed) {
      const Value& row = s.result["commands"][0];
      EXPECT_TRUE(row.contains("File") && row.contains("Description")) << row.dump();
    }
  }
}

TEST(Meta, DescriptionsAliasesAndFilesOfARegistry) {
  // The longest first line shown whole. One character more, as in XeqThree, is cut to 80 and
  // marked with "...". A second line in the help text adds no mark.
  const std::string eighty(80, 'x');
  auto three = make("XeqThree", "orders", {"go", "g", "gogo"}, eighty + "y\nmore", "/nowhere/three.cpp");
  auto exact = make("XeqExact", "orders", {"exact"}, eighty + "\nsecond line");
  auto blank = make("XeqBlank", "alpha", {"blank"}, "\n\n   First real line.  \nsecond");
  auto none = make("XeqNone", "alpha", {"none"});
  ConsoleFixture f;
  // The order here differs from the sorted one on purpose: the command rows are sorted, while the
  // file rows keep this order.
  std::vector<const CommandClass*> reg{&three, &exact, &blank, &none};
  auto index = stravik::cmds::build_cmd_index(reg);
  auto s = runMeta(f, "all", reg, index);

  const Value& rows = s.result["commands"];
  ASSERT_EQ(rows.size(), 4u);
  std::vector<std::string> order;
  for (const auto& r : rows) order.push_back(r["Class"]);
  // Category alpha comes before orders, and within a category the class names decide: XeqExact
  // before XeqThree.
  EXPECT_EQ(order, (std::vector<std::string>{"XeqBlank", "XeqNone", "XeqExact", "XeqThree"}));
  EXPECT_EQ(rows[0]["Description"], "First real line.  ");  // only the whole text is stripped
  EXPECT_EQ(rows[1]["Description"], "");
  EXPECT_EQ(rows[2]["Description"], eighty);
  EXPECT_EQ(rows[3]["Description"], eighty + "...");
  EXPECT_EQ(rows[3]["Command"], "go");
  EXPECT_EQ(rows[3]["Aliases"], "g, gogo");
  // The recorded path lies outside the working directory, so it is not shown.
  EXPECT_EQ(rows[3]["File"], "unknown");
  EXPECT_EQ(rows[0]["Aliases"], "");

  // Every file is "unknown" here: one group, in registration order.
  const Value& files = s.result["files"];
  ASSERT_EQ(files.size(), 4u);
  // The file table puts all names of a class into one cell, where the command table separates the
  // first name from its aliases.
  EXPECT_EQ(files[0], (Value{{"File", "unknown"}, {"Command", "go, g, gogo"}, {"Class", "XeqThree"}, {"Category", "orders"}}));
  EXPECT_EQ(files[1]["Command"], "exact");

  // Commands are counted by name: 3 + 1 + 1 + 1 = 6 names for 4 classes, which leaves 2 aliases.
  // The category counts go by name too, so orders has 3 + 1 = 4.
  EXPECT_EQ(s.result["statistics"],
            (Value{{"total_categories", 2},
                   {"total_commands", 6},
                   {"unique_command_classes", 4},
                   {"total_aliases", 2},
                   {"category_counts", {{"orders", 4}, {"alpha", 2}}}}));
}

TEST(Meta, StatisticsBlockAndTableOrder) {
  // At 34 characters this name overflows its column. The expected line shows it whole, with the
  // count pushed to the right.
  const std::string longName = "a_category_name_longer_than_thirty";
  auto q1 = make("XeqQ1", "quotes", {"q1"});
  auto o1 = make("XeqO1", "orders", {"o1", "o1b"});
  auto l1 = make("XeqL1", longName, {"l1"});
  auto z1 = make("XeqZ1", "zeta", {"z1", "z2", "z3"});
  auto late = make("XeqLate", "late", {"late", "later"});  // registered after the index was built
  ConsoleFixture f;
  std::vector<const CommandClass*> reg{&q1, &o1, &l1, &z1};
  auto index = stravik::cmds::build_cmd_index(reg);
  // The registry now knows a class that the index does not, which reveals where each total comes
  // from. Categories (4) and commands (1 + 2 + 1 + 3 = 7) come from the index. Classes (5) and
  // aliases (o1b, z2, z3 and later, so 4) come from the registry.
  reg.push_back(&late);
  auto s = runMeta(f, "stats", reg, index);

  const std::string eq(60, '='), dash(60, '-');
  // The log block lists the categories by name, unlike the printed table, which goes by count.
  // Blank lines and rules are separate log entries, and the comparison covers them too.
  const std::vector<std::string> expected = {
      eq,
      "COMMAND SYSTEM STATISTICS",
      eq,
      "",
      "Total Categories:       4",
      "Total Commands:         7",
      "Unique Command Classes: 5",
      "Total Command Aliases:  4",
      "",
      "Commands by Category:",
      dash,
      "  " + longName + "   1 commands",
      "  orders                           2 commands",
      "  quotes                           1 commands",
      "  zeta                             3 commands",
      "",
      eq,
  };
  EXPECT_EQ(s.logs, expected);
  EXPECT_EQ(s.result["statistics"]["category_counts"],
            (Value{{"quotes", 1}, {"orders", 2}, {longName, 1}, {"zeta", 3}}));
  // By count, descending; equal counts in index order; TOTAL last.
  auto at = [&](const std::string& w) { return s.printed.find(w); };
  ASSERT_NE(at("Commands per Category"), std::string::npos) << s.printed;
  // The counts are zeta 3, orders 2, then quotes and the long name with 1 each. Quotes was
  // registered first and so wins the tie.
  EXPECT_LT(at("zeta"), at("orders"));
  EXPECT_LT(at("orders"), at("quotes"));
  EXPECT_LT(at("quotes"), at(longName));
  EXPECT_LT(at(longName), at("TOTAL"));
  EXPECT_EQ(s.result["commands"], Value::array());
  EXPECT_EQ(s.result["files"], Value::array());
}

TEST(Meta, SourceFilesRelativeToTheWorkingDirectory) {
  stravik::testing::TempDir dir;
  std::filesystem::create_directories(dir.path / "stravik/cmds/x");
  // Only this file exists on disk. It lets the relative cases tell a path that can be found from
  // one that cannot, such as gone.cpp.
  std::ofstream(dir.path / "stravik/cmds/x/mod.cpp") << "\n";
  const std::string top = dir.path.string();
  struct Case {
    std::string recorded;
    std::filesystem::path cwd;
    std::string shown;
  };
  // An absolute path must lie below the working directory and is shown relative to it; the
  // directory itself does not count. A relative path loses its leading dots, and the remainder
  // must exist below the working directory. From inside stravik, "stravik/cmds/x/mod.cpp" is not
  // found, so the file is unknown.
  const std::vector<Case> cases = {
      {top + "/stravik/cmds/x/mod.cpp", dir.path, "stravik/cmds/x/mod.cpp"},
      {top + "/stravik/cmds/x/mod.cpp", dir.path / "stravik", "cmds/x/mod.cpp"},
      {top + "/stravik/cmds/x/mod.cpp", top + "/", "stravik/cmds/x/mod.cpp"},
      // compared by parts, not by text: a sibling whose name starts alike
      {top + "x/stravik/cmds/x/mod.cpp", dir.path, "unknown"},
      {"/elsewhere/stravik/cmds/x/mod.cpp", dir.path, "unknown"},
      {top, dir.path, "unknown"},
      // as a compiler cache writes them: relative to the build directory
      {"../../stravik/cmds/x/mod.cpp", dir.path, "stravik/cmds/x/mod.cpp"},
      {"./stravik/cmds/x/mod.cpp", dir.path, "stravik/cmds/x/mod.cpp"},
      {"../../stravik/cmds/x/gone.cpp", dir.path, "unknown"},
      {"../../stravik/cmds/x/mod.cpp", dir.path / "stravik", "unknown"},
      {"..", dir.path, "unknown"},
      {"", dir.path, "unknown"},
  };
  for (const auto& c : cases) {
    auto cls = make("XeqX", "x", {"x"}, "", c.recorded);
    EXPECT_EQ(listing::sourceFileOf(cls, c.cwd), c.shown) << c.recorded << " in " << c.cwd;
  }
  // The console's own classes, seen from the checkout.
  ConsoleFixture f;
  for (const auto* cls : stravik::cmds::_COMMAND_REGISTRY) {
    if (cls->name == "XeqMeta") {
      // Whatever form the build recorded the path in, the result has to be relative to the source
      // directory.
      EXPECT_EQ(listing::sourceFileOf(*cls, STRAVIK_SOURCE_DIR), "stravik/cmds/utilities/meta.cpp");
    }
    if (cls->name == "XeqHelp") {
      EXPECT_EQ(listing::sourceFileOf(*cls, STRAVIK_SOURCE_DIR), "stravik/cmds/utilities/help.cpp");
    }
  }
}
