#include "stravik/cmds/_cmdindex.h"

#include "corvane/core/pyfmt.h"

#include <stdexcept>
#include <unordered_map>

// Each command module's load(), declared here so the table below is the one
// place that names them. Add a module: one declaration and one table row at
// its place.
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
namespace stravik::cmds::quotes::ohlcview { void load(); }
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
namespace stravik::cmds::utilities::calc { void load(); }
namespace stravik::cmds::utilities::calendar { void load(); }
namespace stravik::cmds::utilities::clear { void load(); }
namespace stravik::cmds::utilities::expand { void load(); }
namespace stravik::cmds::utilities::help { void load(); }
namespace stravik::cmds::utilities::math { void load(); }
namespace stravik::cmds::utilities::set { void load(); }

namespace stravik::cmds {

CmdIndex CMD_INDEX;

namespace _cmdindex {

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
      // orders
      {"orders", "buy", &orders::buy::load},
      {"orders", "cancel", &orders::cancel::load},
      {"orders", "evict", &orders::evict::load},
      {"orders", "fast", &orders::fast::load},
      {"orders", "modify", &orders::modify::load},
      {"orders", "scale", &orders::scale::load},
      {"orders", "straddle", &orders::straddle::load},
      // portfolio
      {"portfolio", "balance", &portfolio::balance::load},
      {"portfolio", "executions", &portfolio::executions::load},
      {"portfolio", "orders", &portfolio::orders::load},
      {"portfolio", "positions", &portfolio::positions::load},
      {"portfolio", "report", &portfolio::report::load},
      // predicates
      {"predicates", "auto", &predicates::auto_::load},
      {"predicates", "whenclear", &predicates::whenclear::load},
      {"predicates", "whengroup", &predicates::whengroup::load},
      {"predicates", "whenlist", &predicates::whenlist::load},
      {"predicates", "whenrm", &predicates::whenrm::load},
      {"predicates", "whenthen", &predicates::whenthen::load},
      // quote_mgmt
      {"quote_mgmt", "paletteset", &quote_mgmt::paletteset::load},
      {"quote_mgmt", "paletteload", &quote_mgmt::paletteload::load},
      {"quote_mgmt", "wladd", &quote_mgmt::wladd::load},
      {"quote_mgmt", "wlclean", &quote_mgmt::wlclean::load},
      {"quote_mgmt", "wldelete", &quote_mgmt::wldelete::load},
      {"quote_mgmt", "wllist", &quote_mgmt::wllist::load},
      {"quote_mgmt", "wlloadsnap", &quote_mgmt::wlloadsnap::load},
      {"quote_mgmt", "wlremove", &quote_mgmt::wlremove::load},
      {"quote_mgmt", "wlrestore", &quote_mgmt::wlrestore::load},
      {"quote_mgmt", "wlsave", &quote_mgmt::wlsave::load},
      {"quote_mgmt", "wlsnap", &quote_mgmt::wlsnap::load},
      // quotes
      {"quotes", "add", &quotes::add::load},
      {"quotes", "align", &quotes::align::load},
      {"quotes", "valuation_band", &quotes::valuation_band::load},
      {"quotes", "money_tide", &quotes::money_tide::load},
      {"quotes", "chain", &quotes::chain::load},
      {"quotes", "consensus", &quotes::consensus::load},
      {"quotes", "depth", &quotes::depth::load},
      {"quotes", "earnings", &quotes::earnings::load},
      {"quotes", "filing", &quotes::filing::load},
      {"quotes", "kpi_summary", &quotes::kpi_summary::load},
      {"quotes", "ledger_lines", &quotes::ledger_lines::load},
      {"quotes", "info", &quotes::info::load},
      {"quotes", "form_four", &quotes::form_four::load},
      {"quotes", "investors", &quotes::investors::load},
      {"quotes", "ohlcview", &quotes::ohlcview::load},
      {"quotes", "orderquotes", &quotes::orderquotes::load},
      {"quotes", "prequalify", &quotes::prequalify::load},
      {"quotes", "preview", &quotes::preview::load},
      {"quotes", "quote", &quotes::quote::load},
      {"quotes", "range", &quotes::range::load},
      {"quotes", "remove", &quotes::remove::load},
      {"quotes", "sec", &quotes::sec::load},
      // schedule
      {"schedule", "cron_add", &schedule::cron_add::load},
      {"schedule", "cron_cancel", &schedule::cron_cancel::load},
      {"schedule", "cron_list", &schedule::cron_list::load},
      // tasks
      {"tasks", "jobcancel", &tasks::jobcancel::load},
      {"tasks", "joblist", &tasks::joblist::load},
      // indicators
      {"indicators", "deltax", &indicators::deltax::load},
      {"indicators", "dealgam", &indicators::dealgam::load},
      {"indicators", "gammax", &indicators::gammax::load},
      {"indicators", "strikeloss", &indicators::strikeloss::load},
      // utilities
      {"utilities", "calc", &utilities::calc::load},
      {"utilities", "calendar", &utilities::calendar::load},
      {"utilities", "clear", &utilities::clear::load},
      {"utilities", "expand", &utilities::expand::load},
      {"utilities", "math", &utilities::math::load},
      {"utilities", "set", &utilities::set::load},
      // the console's own
      {"utilities", "help", &utilities::help::load},
  };
  return table;
}

namespace {
bool g_loaded = false;
}

bool loaded() { return g_loaded; }

void load() {
  if (g_loaded) return;
  for (const auto& m : modules()) m.load();
  CMD_INDEX = build_cmd_index();
  g_loaded = true;
}

}  // namespace _cmdindex

CmdIndex build_cmd_index() { return build_cmd_index(_COMMAND_REGISTRY); }

CmdIndex build_cmd_index(const std::vector<const CommandClass*>& registry) {
  CmdIndex result;
  std::unordered_map<std::string, std::pair<std::string, const CommandClass*>> seen;
  for (const CommandClass* cls : registry) {
    const std::string& category = cls->__command_category__;
    auto& words = result[category];
    for (const auto& name : cls->__command_names__) {
      auto here = words.find(name);
      if (here != words.end())
        throw std::invalid_argument(corvane::py::fmt("Duplicate command name '{}' in category '{}': {} and {}", name,
                                                     category, here->second->name, cls->name));
      auto other = seen.find(name);
      if (other != seen.end())
        throw std::invalid_argument(corvane::py::fmt(
            "Duplicate command name '{}' across categories:\n  - {}: {}\n  - {}: {}", name, other->second.first,
            other->second.second->name, category, cls->name));
      seen.emplace(name, std::make_pair(category, cls));
      words.insert_or_assign(name, cls);
    }
  }
  return result;
}

}  // namespace stravik::cmds
