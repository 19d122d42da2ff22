// meta: every section reads the registry, the index and the working
// directory afresh and never waits, so one section sees one registry.
#include "stravik/cmds/utilities/meta.h"

#include "corvane/core/frame.h"
#include "corvane/core/log.h"
#include "corvane/core/pyfmt.h"
#include "stravik/cmds/utilities/listing.h"

#include <algorithm>
#include <cctype>
#include <map>

namespace stravik::cmds::utilities::meta {

namespace {

const char* kHelp = R"text(Show internal command system state and debug information.

    Usage:
        meta [mode]

    Arguments:
        * mode: what to show: 'summary' (default, the command table),
          'detail' (the command table with source files and descriptions),
          'files' (the commands grouped by source file), 'stats' (counts of
          categories, commands, classes and aliases) or 'all' (every section)

    Returns:
        A record with "mode", "commands" (the command rows shown), "files"
        (the file rows shown) and "statistics" (the counts shown); a section
        not shown is empty.

    Examples:
        meta
        meta stats
        meta detail
    )text";

const std::string kEquals(60, '=');
const std::string kDashes(60, '-');

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// These three tests decide which sections a mode gets, and "all" passes each of them. A mode that
// passes none is no error: run then prints nothing and returns the record with its sections empty.
// "details" is accepted here as a second spelling of "detail".
bool listsCommands(const std::string& m) { return m == "summary" || m == "detail" || m == "details" || m == "all"; }
bool listsFiles(const std::string& m) { return m == "files" || m == "all"; }
bool listsStats(const std::string& m) { return m == "stats" || m == "all"; }

std::vector<Value> asRows(const Value& list) { return std::vector<Value>(list.begin(), list.end()); }

}  // namespace

std::vector<DArg> XeqMeta::argmap() {
  return {DArg("mode").def("summary").help("Display mode: 'summary' (default), 'detail', 'files', or 'stats'").into(mode)};
}

// Builds the record and prints the tables in one pass. The listings are built once for the record
// and again inside the show methods, so a change to the columns belongs in the get methods, which
// feed both.
awaitable<Value> XeqMeta::run() {
  // The console's own registry and index are read whole.
  if (registry == &_COMMAND_REGISTRY || index == &CMD_INDEX) _cmdindex::load();
  const std::string m = lower(mode);
  // All four keys are set before any section runs, so a caller finds them with the right type in
  // every mode.
  Value result = Value::object();
  result["mode"] = m;
  result["commands"] = Value::array();
  result["files"] = Value::array();
  result["statistics"] = Value::object();
  // True for every mode but "summary", yet it matters just where listsCommands holds, so "all"
  // shows the detailed columns too.
  const bool detailed = m != "summary";
  if (listsCommands(m)) result["commands"] = co_await get_command_listing(detailed);
  if (listsFiles(m)) result["files"] = co_await get_files_listing();
  if (listsCommands(m)) co_await show_command_listing(detailed);
  if (listsFiles(m)) co_await show_files_listing();
  if (listsStats(m)) result["statistics"] = co_await show_statistics();
  co_return result;
}

awaitable<Value> XeqMeta::get_command_listing(bool detailed) {
  // Sorts a copy of the pointers. The registry itself must keep its registration order, which the
  // file listing relies on within each file.
  std::vector<const CommandClass*> classes = *registry;
  std::stable_sort(classes.begin(), classes.end(), [](const CommandClass* a, const CommandClass* b) {
    // Compares the category first and the class name when categories are equal: ("a", "Z") comes
    // before ("b", "A").
    return std::tie(a->__command_category__, a->name) < std::tie(b->__command_category__, b->name);
  });
  Value rows = Value::array();
  for (const CommandClass* cls : classes) {
    Value row = Value::object();
    row["Category"] = cls->__command_category__;
    // A class without words gets an empty cell, because front() on an empty vector is undefined.
    row["Command"] = cls->__command_names__.empty() ? std::string() : cls->__command_names__.front();
    row["Aliases"] = listing::aliasesOf(*cls);
    row["Class"] = cls->name;
    if (detailed) {
      // The working directory is looked up again for each row here, and a relative source path
      // also costs a file check, so the summary skips both columns.
      row["File"] = listing::sourceFileOf(*cls);
      row["Description"] = listing::shortDescription(cls->help);
    }
    rows.push_back(std::move(row));
  }
  co_return rows;
}

awaitable<Value> XeqMeta::get_files_listing() {
  // The map sorts the files, while push_back keeps the classes of one file in registry order.
  // Classes whose file cannot be told share the group "unknown".
  std::map<std::string, std::vector<Value>> groups;  // ordered by file text
  for (const CommandClass* cls : *registry) {
    Value entry = Value::object();
    entry["Command"] = listing::namesOf(*cls);
    entry["Class"] = cls->name;
    entry["Category"] = cls->__command_category__;
    groups[listing::sourceFileOf(*cls)].push_back(std::move(entry));
  }
  Value rows = Value::array();
  // Flattens the groups into one row per class and repeats the file in each, since the table takes
  // flat records.
  for (auto& [file, entries] : groups) {
    for (auto& entry : entries) {
      Value row = Value::object();
      row["File"] = file;
      for (auto& [k, v] : entry.items()) row[k] = v;
      rows.push_back(std::move(row));
    }
  }
  co_return rows;
}

awaitable<void> XeqMeta::show_command_listing(bool detailed) {
  Value rows = co_await get_command_listing(detailed);
  corvane::printFrame(corvane::Table::fromRecords(asRows(rows)),
                      detailed ? "Command System Detailed View" : "Command System Overview");
}

awaitable<void> XeqMeta::show_files_listing() {
  Value rows = co_await get_files_listing();
  corvane::printFrame(corvane::Table::fromRecords(asRows(rows)), "Commands by Source File");
}

// Categories and words are counted from the index, classes and aliases from the registry. A test
// that replaces one of the two pointers should replace the other as well, or the figures describe
// different sets.
awaitable<Value> XeqMeta::show_statistics() {
  Value counts = Value::object();
  std::int64_t totalCommands = 0;
  std::vector<std::pair<std::string, std::int64_t>> inIndexOrder;
  for (const auto& [category, words] : *index) {
    auto n = static_cast<std::int64_t>(words.size());
    counts[category] = n;
    totalCommands += n;
    inIndexOrder.emplace_back(category, n);
  }
  std::int64_t aliases = 0;
  // The first word of a class is its command word, so a class with three words adds two aliases.
  for (const CommandClass* cls : *registry)
    aliases += static_cast<std::int64_t>(cls->__command_names__.size()) - 1;

  Value stats = Value::object();
  stats["total_categories"] = static_cast<std::int64_t>(index->size());
  stats["total_commands"] = totalCommands;
  stats["unique_command_classes"] = static_cast<std::int64_t>(registry->size());
  stats["total_aliases"] = aliases;
  stats["category_counts"] = counts;

  namespace log = corvane::logger;
  log::info(kEquals);
  log::info("COMMAND SYSTEM STATISTICS");
  log::info(kEquals);
  log::info("");
  log::info("Total Categories:       {}", stats["total_categories"]);
  log::info("Total Commands:         {}", stats["total_commands"]);
  log::info("Unique Command Classes: {}", stats["unique_command_classes"]);
  log::info("Total Command Aliases:  {}", stats["total_aliases"]);
  log::info("");
  log::info("Commands by Category:");
  log::info(kDashes);
  // Sorts a copy, because the table further down needs the index order again to settle its ties.
  auto byName = inIndexOrder;
  std::stable_sort(byName.begin(), byName.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [category, n] : byName) log::info("  {:30s} {:>3d} commands", category, n);
  log::info("");
  log::info(kEquals);

  auto byCount = inIndexOrder;
  // Largest count first, with equal counts left in index order by the stable sort: b 3, a 5, c 3
  // becomes a 5, b 3, c 3.
  std::stable_sort(byCount.begin(), byCount.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<Value> rows;
  for (const auto& [category, n] : byCount) rows.push_back(Value{{"Category", category}, {"Commands", n}});
  // Added after the sort; sorted along with the others, the total would land at the top.
  rows.push_back(Value{{"Category", "TOTAL"}, {"Commands", totalCommands}});
  corvane::printFrame(corvane::Table::fromRecords(rows), "Commands per Category");
  co_return stats;
}

void load() {
  // The static makes the registration happen on the first call, and later calls of load do not
  // repeat it.
  static const auto& cls = command<XeqMeta>("XeqMeta", {"meta"}, kHelp);
  (void)cls;
}

}  // namespace stravik::cmds::utilities::meta
