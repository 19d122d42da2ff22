/*
 * Turns the table of command modules into a registry and a word index, either all at once or one
 * module at a time. A word goes through moduleOf to its table row; loadFor runs that row's module
 * and indexes what is registered so far, while load runs the rest and indexes everything. Both
 * paths share the command registry, the record of modules loaded early, and the flag that says the
 * whole index is done. Once that flag is set, loadFor and load return at once, so single loading
 * matters only before the first full load. Each index is built from scratch by build_cmd_index,
 * which refuses a word that occurs twice.
 */
#include "stravik/cmds/_cmdindex.h"

#include "corvane/core/pyfmt.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

// Each command module's load(), declared here so the table below is the one
// place that names them. Add a module: one declaration and one table row at
// its place.
namespace stravik::cmds::connection::rid { void load(); }
namespace stravik::cmds::indicators::dealgam { void load(); }
namespace stravik::cmds::indicators::deltax { void load(); }
namespace stravik::cmds::indicators::gammax { void load(); }
namespace stravik::cmds::indicators::strikeloss { void load(); }
namespace stravik::cmds::orders::buy { void load(); }
namespace stravik::cmds::orders::cancel { void load(); }
namespace stravik::cmds::orders::evict { void load(); }
namespace stravik::cmds::orders::fast { void load(); }
namespace stravik::cmds::orders::modify { void load(); }
namespace stravik::cmds::orders::scale { void load(); }
namespace stravik::cmds::orders::straddle { void load(); }
namespace stravik::cmds::portfolio::balance { void load(); }
namespace stravik::cmds::portfolio::executions { void load(); }
namespace stravik::cmds::portfolio::orders { void load(); }
namespace stravik::cmds::portfolio::positions { void load(); }
namespace stravik::cmds::portfolio::report { void load(); }
namespace stravik::cmds::predicates::auto_ { void load(); }
namespace stravik::cmds::predicates::whenclear { void load(); }
namespace stravik::cmds::predicates::whengroup { void load(); }
namespace stravik::cmds::predicates::whenlist { void load(); }
namespace stravik::cmds::predicates::whenrm { void load(); }
namespace stravik::cmds::predicates::whenthen { void load(); }
namespace stravik::cmds::quote_mgmt::paletteload { void load(); }
namespace stravik::cmds::quote_mgmt::paletteset { void load(); }
namespace stravik::cmds::quote_mgmt::wladd { void load(); }
namespace stravik::cmds::quote_mgmt::wlclean { void load(); }
namespace stravik::cmds::quote_mgmt::wldelete { void load(); }
namespace stravik::cmds::quote_mgmt::wllist { void load(); }
namespace stravik::cmds::quote_mgmt::wlloadsnap { void load(); }
namespace stravik::cmds::quote_mgmt::wlremove { void load(); }
namespace stravik::cmds::quote_mgmt::wlrestore { void load(); }
namespace stravik::cmds::quote_mgmt::wlsave { void load(); }
namespace stravik::cmds::quote_mgmt::wlsnap { void load(); }
namespace stravik::cmds::quotes::add { void load(); }
namespace stravik::cmds::quotes::align { void load(); }
namespace stravik::cmds::quotes::chain { void load(); }
namespace stravik::cmds::quotes::consensus { void load(); }
namespace stravik::cmds::quotes::depth { void load(); }
namespace stravik::cmds::quotes::earnings { void load(); }
namespace stravik::cmds::quotes::filing { void load(); }
namespace stravik::cmds::quotes::form_four { void load(); }
namespace stravik::cmds::quotes::info { void load(); }
namespace stravik::cmds::quotes::investors { void load(); }
namespace stravik::cmds::quotes::kpi_summary { void load(); }
namespace stravik::cmds::quotes::ledger_lines { void load(); }
namespace stravik::cmds::quotes::money_tide { void load(); }
namespace stravik::cmds::quotes::news { void load(); }
namespace stravik::cmds::quotes::ohlcview { void load(); }
namespace stravik::cmds::quotes::operating { void load(); }
namespace stravik::cmds::quotes::orderquotes { void load(); }
namespace stravik::cmds::quotes::prequalify { void load(); }
namespace stravik::cmds::quotes::preview { void load(); }
namespace stravik::cmds::quotes::quote { void load(); }
namespace stravik::cmds::quotes::range { void load(); }
namespace stravik::cmds::quotes::remove { void load(); }
namespace stravik::cmds::quotes::sec { void load(); }
namespace stravik::cmds::quotes::valuation_band { void load(); }
namespace stravik::cmds::schedule::cron_add { void load(); }
namespace stravik::cmds::schedule::cron_cancel { void load(); }
namespace stravik::cmds::schedule::cron_list { void load(); }
namespace stravik::cmds::tasks::jobcancel { void load(); }
namespace stravik::cmds::tasks::joblist { void load(); }
namespace stravik::cmds::utilities::advice { void load(); }
namespace stravik::cmds::utilities::alert { void load(); }
namespace stravik::cmds::utilities::barsaver { void load(); }
namespace stravik::cmds::utilities::paper { void load(); }
namespace stravik::cmds::utilities::reporter { void load(); }
namespace stravik::cmds::utilities::alias { void load(); }
namespace stravik::cmds::utilities::calc { void load(); }
namespace stravik::cmds::utilities::calendar { void load(); }
namespace stravik::cmds::utilities::cash { void load(); }
namespace stravik::cmds::utilities::clear { void load(); }
namespace stravik::cmds::utilities::details { void load(); }
namespace stravik::cmds::utilities::expand { void load(); }
namespace stravik::cmds::utilities::help { void load(); }
namespace stravik::cmds::utilities::math { void load(); }
namespace stravik::cmds::utilities::reconnect { void load(); }
namespace stravik::cmds::utilities::say { void load(); }
namespace stravik::cmds::utilities::meta { void load(); }
namespace stravik::cmds::utilities::qualify { void load(); }
namespace stravik::cmds::utilities::set { void load(); }
namespace stravik::cmds::utilities::simulate { void load(); }
namespace stravik::cmds::utilities::unset { void load(); }

namespace stravik::cmds {

// Replaced as a whole by loadFor and load. The new index is complete before the assignment, so a
// build that throws leaves the previous one in place.
CmdIndex CMD_INDEX;

namespace _cmdindex {

// The position of a row is its identity: early() keeps its records under the same index, and
// loadFor recovers that index from a row's address. The table is built on the first call and never
// changes, so pointers to rows stay valid. A new row must carry the words its module really
// declares, since a typed word is matched against this text before the module has run.
const std::vector<Module>& modules() {
  // Package order: connection, orders, portfolio, predicates, quote_mgmt,
  // quotes, schedule, tasks, indicators, utilities; inside a package the
  // fixed module order (rid | buy cancel evict fast modify scale straddle |
  // balance executions orders positions report | auto whenclear whengroup
  // whenlist whenrm whenthen | paletteset paletteload wladd wlclean wldelete
  // wllist wlloadsnap wlremove wlrestore wlsave wlsnap | add align
  // valuation_band money_tide chain consensus depth earnings filing
  // kpi_summary ledger_lines info form_four investors ohlcview news
  // orderquotes operating prequalify preview quote range remove sec |
  // cron_add cron_cancel cron_list | jobcancel joblist | deltax dealgam
  // gammax strikeloss | advice alert alias calc calendar cash clear barsaver
  // details expand math meta paper qualify reconnect reporter say set
  // simulate unset). Only modules that exist are listed.
  static const std::vector<Module> table = {
      // connection
      {"connection", "rid", &connection::rid::load, "rid"},
      // orders
      {"orders", "buy", &orders::buy::load, "buy"},
      {"orders", "cancel", &orders::cancel::load, "cancel"},
      {"orders", "evict", &orders::evict::load, "evict"},
      {"orders", "fast", &orders::fast::load, "fast"},
      {"orders", "modify", &orders::modify::load, "modify"},
      {"orders", "scale", &orders::scale::load, "scale"},
      {"orders", "straddle", &orders::straddle::load, "straddle"},
      // portfolio
      {"portfolio", "balance", &portfolio::balance::load, "balance"},
      {"portfolio", "executions", &portfolio::executions::load, "executions"},
      {"portfolio", "orders", &portfolio::orders::load, "orders"},
      {"portfolio", "positions", &portfolio::positions::load, "positions ls"},
      {"portfolio", "report", &portfolio::report::load, "report"},
      // predicates
      {"predicates", "auto", &predicates::auto_::load, "auto"},
      {"predicates", "whenclear", &predicates::whenclear::load, "whenclear"},
      {"predicates", "whengroup", &predicates::whengroup::load, "whengroup"},
      {"predicates", "whenlist", &predicates::whenlist::load, "whenlist ifls"},
      {"predicates", "whenrm", &predicates::whenrm::load, "whenrm"},
      {"predicates", "whenthen", &predicates::whenthen::load, "whenthen"},
      // quote_mgmt
      {"quote_mgmt", "paletteset", &quote_mgmt::paletteset::load, "paletteset"},
      {"quote_mgmt", "paletteload", &quote_mgmt::paletteload::load, "paletteload"},
      {"quote_mgmt", "wladd", &quote_mgmt::wladd::load, "wladd"},
      {"quote_mgmt", "wlclean", &quote_mgmt::wlclean::load, "wlclean"},
      {"quote_mgmt", "wldelete", &quote_mgmt::wldelete::load, "wldelete"},
      {"quote_mgmt", "wllist", &quote_mgmt::wllist::load, "wllist"},
      {"quote_mgmt", "wlloadsnap", &quote_mgmt::wlloadsnap::load, "wlloadsnap"},
      {"quote_mgmt", "wlremove", &quote_mgmt::wlremove::load, "wlremove qrm"},
      {"quote_mgmt", "wlrestore", &quote_mgmt::wlrestore::load, "wlrestore"},
      {"quote_mgmt", "wlsave", &quote_mgmt::wlsave::load, "wlsave"},
      {"quote_mgmt", "wlsnap", &quote_mgmt::wlsnap::load, "wlsnap"},
      // quotes
      {"quotes", "add", &quotes::add::load, "add"},
      {"quotes", "align", &quotes::align::load, "align"},
      {"quotes", "valuation_band", &quotes::valuation_band::load, "valuation-band calcidx"},
      {"quotes", "money_tide", &quotes::money_tide::load, "money-tide capflow"},
      {"quotes", "chain", &quotes::chain::load, "chain"},
      {"quotes", "consensus", &quotes::consensus::load, "consensus"},
      {"quotes", "depth", &quotes::depth::load, "depth"},
      {"quotes", "earnings", &quotes::earnings::load, "earnings"},
      {"quotes", "filing", &quotes::filing::load, "filing filings"},
      {"quotes", "kpi_summary", &quotes::kpi_summary::load, "kpi-summary finreport frep"},
      {"quotes", "ledger_lines", &quotes::ledger_lines::load, "ledger-lines finstmt fstmt"},
      {"quotes", "info", &quotes::info::load, "info"},
      {"quotes", "form_four", &quotes::form_four::load, "form-four insider"},
      {"quotes", "investors", &quotes::investors::load, "investors inv"},
      {"quotes", "ohlcview", &quotes::ohlcview::load, "ohlcview"},
      {"quotes", "news", &quotes::news::load, "news"},
      {"quotes", "orderquotes", &quotes::orderquotes::load, "orderquotes"},
      {"quotes", "operating", &quotes::operating::load, "operating ops"},
      {"quotes", "prequalify", &quotes::prequalify::load, "prequalify"},
      {"quotes", "preview", &quotes::preview::load, "preview"},
      {"quotes", "quote", &quotes::quote::load, "quote q"},
      {"quotes", "range", &quotes::range::load, "range"},
      {"quotes", "remove", &quotes::remove::load, "remove rm"},
      {"quotes", "sec", &quotes::sec::load, "sec"},
      // schedule
      {"schedule", "cron_add", &schedule::cron_add::load, "cron-add sadd"},
      {"schedule", "cron_cancel", &schedule::cron_cancel::load, "cron-cancel scancel"},
      {"schedule", "cron_list", &schedule::cron_list::load, "cron-list slist"},
      // tasks
      {"tasks", "jobcancel", &tasks::jobcancel::load, "jobcancel"},
      {"tasks", "joblist", &tasks::joblist::load, "joblist"},
      // indicators
      {"indicators", "deltax", &indicators::deltax::load, "deltax"},
      {"indicators", "dealgam", &indicators::dealgam::load, "dealgam"},
      {"indicators", "gammax", &indicators::gammax::load, "gammax"},
      {"indicators", "strikeloss", &indicators::strikeloss::load, "strikeloss"},
      // utilities
      {"utilities", "advice", &utilities::advice::load, "advice"},
      {"utilities", "alert", &utilities::alert::load, "alert"},
      {"utilities", "alias", &utilities::alias::load, "alias"},
      {"utilities", "calc", &utilities::calc::load, "calc"},
      {"utilities", "calendar", &utilities::calendar::load, "calendar cal"},
      {"utilities", "cash", &utilities::cash::load, "cash"},
      {"utilities", "clear", &utilities::clear::load, "clear cls"},
      {"utilities", "barsaver", &utilities::barsaver::load, "barsaver"},
      {"utilities", "details", &utilities::details::load, "details"},
      {"utilities", "expand", &utilities::expand::load, "expand"},
      {"utilities", "math", &utilities::math::load, "math"},
      {"utilities", "meta", &utilities::meta::load, "meta"},
      {"utilities", "paper", &utilities::paper::load, "paper"},
      {"utilities", "qualify", &utilities::qualify::load, "qualify"},
      {"utilities", "reconnect", &utilities::reconnect::load, "reconnect"},
      {"utilities", "reporter", &utilities::reporter::load, "reporter"},
      {"utilities", "say", &utilities::say::load, "say"},
      {"utilities", "set", &utilities::set::load, "set"},
      {"utilities", "simulate", &utilities::simulate::load, "simulate"},
      {"utilities", "unset", &utilities::unset::load, "unset"},
      // the console's own
      {"utilities", "help", &utilities::help::load, "help"},
  };
  return table;
}

namespace {
// Set as the last step of load() and never cleared. If a module or the index build throws, it
// stays false.
bool g_loaded = false;

// What each table module registered, for the modules loaded one at a time
// before the whole index (a -c line's command). Indexed like modules().
struct Early {
  // Both vectors are empty until the first loadOne, which gives them one entry per table row. Code
  // that indexes them must test for empty first or run after loadOne.
  std::vector<bool> loaded;
  // Pointers to the classes the row's module added to the registry, in the order it added them.
  std::vector<std::vector<const CommandClass*>> classes;
};
Early& early() {
  static Early e;
  return e;
}

// Runs the module of row i at most once and remembers which classes it registered, so that load()
// can later move them to their table place. Running a module a second time would register its
// words again, and build_cmd_index would throw on the duplicate.
void loadOne(std::size_t i) {
  Early& e = early();
  if (e.loaded.empty()) {
    e.loaded.assign(modules().size(), false);
    e.classes.resize(modules().size());
  }
  if (e.loaded[i]) return;
  // The registry grows at its end, so whatever lies past the old size after the call belongs to
  // this module. With 3 classes before and 4 after, classes[i] receives the one at position 3.
  // This holds only while a module's load() appends and does not reorder or remove.
  const std::size_t before = _COMMAND_REGISTRY.size();
  modules()[i].load();
  // Marked after the call returns, so a module that throws is not taken for loaded.
  e.loaded[i] = true;
  e.classes[i].assign(_COMMAND_REGISTRY.begin() + static_cast<std::ptrdiff_t>(before), _COMMAND_REGISTRY.end());
}

// Compares whole names with exact case; loadFor therefore asks twice, with the word as typed and
// in lower case. An empty class list declares nothing.
bool declares(const std::vector<const CommandClass*>& classes, std::string_view word) {
  for (const CommandClass* cls : classes)
    for (const auto& name : cls->__command_names__)
      if (name == word) return true;
  return false;
}

// Changes only the ASCII letters A to Z, whatever the locale; other bytes pass through unchanged.
std::string lowered(std::string_view word) {
  std::string w(word);
  for (auto& c : w)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return w;
}

// Walks the rows in table order and cuts each word list at its blanks, so the first row with a
// whole-word match wins. For "quote q" the blank is at 5: "quote" is compared, six characters are
// dropped, then "q" is compared and the missing blank ends the row. A prefix such as "quo" matches
// nothing, and neither does an empty word, because the lists hold single blanks between words.
const Module* rowOf(std::string_view word) {
  for (const auto& m : modules()) {
    std::string_view words = m.words;
    while (!words.empty()) {
      const auto blank = words.find(' ');
      if (words.substr(0, blank) == word) return &m;
      if (blank == std::string_view::npos) break;
      words.remove_prefix(blank + 1);
    }
  }
  return nullptr;
}
}  // namespace

bool loaded() { return g_loaded; }

const Module* moduleOf(std::string_view word) {
  // As the router finds a word: as typed, then in lower case.
  if (const Module* m = rowOf(word)) return m;
  // If lowering changed nothing, the first scan has already given the answer and a second one is
  // skipped. "BUY" fails as typed and is then found as "buy".
  const std::string low = lowered(word);
  return low == word ? nullptr : rowOf(low);
}

// Leaves CMD_INDEX holding a partial index, or the full one if the word cannot be settled from a
// single row. Calling it for several words adds up: after "say" and then "buy" the index holds
// both, along with any class registered outside the table.
void loadFor(std::string_view word) {
  if (g_loaded) return;
  const Module* m = moduleOf(word);
  if (!m) return load();
  // The row pointer points into the table's own storage, so the distance from its start is the row
  // number that early() uses.
  const auto i = static_cast<std::size_t>(m - modules().data());
  // Must come before early().classes is indexed below, because the first call is what sizes it.
  loadOne(i);
  // A row that no longer matches its module: the whole index decides.
  const auto& mine = early().classes[i];
  if (!declares(mine, word) && !declares(mine, lowered(word))) return load();
  // Rebuilt from the whole registry rather than extended, so the duplicate checks also cover the
  // modules loaded by earlier calls.
  CMD_INDEX = build_cmd_index();
}

// Completes the registry from any starting point: nothing loaded, some modules loaded early, or
// classes registered from elsewhere. Early modules are not run again; their recorded classes are
// put back where the table has them. If the registry reads say, X, buy, with X from outside the
// table, it ends as X, then the table's classes with buy among the orders and say among the
// utilities.
void load() {
  if (g_loaded) return;
  // Modules loaded one at a time earlier take their places in table order,
  // so the registry, the index and every listing read as in a start that
  // loaded them all at once; classes registered outside the table (a
  // module loaded on request) stay ahead of them, in their order.
  Early& e = early();
  // Empty means that loadOne was never called, so there is nothing to take out of the registry.
  if (!e.loaded.empty()) {
    std::vector<const CommandClass*> table;
    for (const auto& classes : e.classes) table.insert(table.end(), classes.begin(), classes.end());
    // The early classes are taken out first because the loop below appends them again. Left in,
    // each would stand in the registry twice and the index build would throw on its words. Classes
    // are matched by address, so the ones from outside the table are kept, in order.
    std::erase_if(_COMMAND_REGISTRY, [&](const CommandClass* c) { return std::find(table.begin(), table.end(), c) != table.end(); });
  }
  for (std::size_t i = 0; i < modules().size(); ++i) {
    // The test for empty guards the index, as the vector has no entries when no module was loaded
    // early.
    if (!e.loaded.empty() && e.loaded[i]) {
      _COMMAND_REGISTRY.insert(_COMMAND_REGISTRY.end(), e.classes[i].begin(), e.classes[i].end());
    } else {
      modules()[i].load();
    }
  }
  // Built after the loop, when the registry is in its final order.
  CMD_INDEX = build_cmd_index();
  g_loaded = true;
}

}  // namespace _cmdindex

// Reads the registry at the moment of the call; classes registered afterwards are absent from the
// returned index.
CmdIndex build_cmd_index() { return build_cmd_index(_COMMAND_REGISTRY); }

// Goes through the classes in registry order and files each name under its class's category. A
// word must be unique over all categories, not just within its own. The first clash throws and the
// partial result is dropped. The order of the registry decides which class a message names first.
CmdIndex build_cmd_index(const std::vector<const CommandClass*>& registry) {
  CmdIndex result;
  // Remembers for each word the category and class that took it first, which the message about a
  // clash across categories needs.
  std::unordered_map<std::string, std::pair<std::string, const CommandClass*>> seen;
  for (const CommandClass* cls : registry) {
    const std::string& category = cls->__command_category__;
    // Creates the category's entry on first sight, even for a class that declares no names.
    auto& words = result[category];
    for (const auto& name : cls->__command_names__) {
      // Checked before the search over all categories, since `seen` holds this category's words
      // too and would report the clash with the wrong message. A class that lists the same name
      // twice also ends here, named on both sides.
      auto here = words.find(name);
      if (here != words.end())
        throw std::invalid_argument(corvane::py::fmt("Duplicate command name '{}' in category '{}': {} and {}", name,
                                                     category, here->second->name, cls->name));
      auto other = seen.find(name);
      if (other != seen.end())
        throw std::invalid_argument(corvane::py::fmt(
            "Duplicate command name '{}' across categories:\n  - {}: {}\n  - {}: {}", name, other->second.first,
            other->second.second->name, category, cls->name));
      // Recorded only after both checks have passed, so the entry always describes the word's
      // first owner.
      seen.emplace(name, std::make_pair(category, cls));
      words.insert_or_assign(name, cls);
    }
  }
  return result;
}

}  // namespace stravik::cmds
