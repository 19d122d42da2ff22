// The command index: build rules, duplicate messages, the dispatcher's map.
#include "stravik/cmds/_cmdindex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <set>
#include <sstream>
#include <tuple>

using namespace stravik::cmds;

namespace {

// Builds command indexes, maps from category to word to class, and checks their content, their
// order and the errors raised on duplicates. The first tests hand made-up classes to
// build_cmd_index and look at the returned map or at the exception's text. The later ones call
// _cmdindex::load() first and then read CMD_INDEX, _COMMAND_REGISTRY and the module table, which
// are shared by the whole process. The test that adds its own class to the registry takes it out
// again, so the tests that run after it find the registry unchanged.
struct Nop : Xeq {
  awaitable<Value> run() override { co_return Value(); }
};

// The index and the registry store pointers to classes, not copies, so the returned object has to
// live in a named local for as long as a map built from it is in use. The source file and help
// text are not filled in.
CommandClass make(std::string name, std::string category, std::vector<std::string> names) {
  CommandClass c;
  c.name = std::move(name);
  c.__command_category__ = std::move(category);
  c.__command_names__ = std::move(names);
  c.create = [] { return std::make_unique<Nop>(); };
  return c;
}

// Gives the message of the std::invalid_argument that the build throws, or an empty string when it
// succeeds. An exception of another type is not caught here and ends the calling test.
std::string failure(const std::vector<const CommandClass*>& reg) {
  try {
    build_cmd_index(reg);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(CommandIndex, EmptyRegistryGivesEmptyMap) { EXPECT_TRUE(build_cmd_index({}).empty()); }

TEST(CommandIndex, OrderAliasesAndEmptyNames) {
  auto add = make("XeqQuotesAdd", "quotes", {"add"});
  auto rm = make("XeqQuotesRemove", "quotes", {"remove", "rm"});
  auto buy = make("XeqBuy", "orders", {"buy"});
  auto none = make("XeqNothing", "tasks", {});
  // The class for "remove" comes after the one for "buy", so the quotes category is met twice with
  // orders in between. Categories keep the place of their first class and words the order in which
  // they were added. A map sorted by key would put orders before quotes and fail the check below.
  auto idx = build_cmd_index({&add, &buy, &rm, &none});
  std::vector<std::string> cats;
  for (const auto& [c, words] : idx) cats.push_back(c);
  EXPECT_EQ(cats, (std::vector<std::string>{"quotes", "orders", "tasks"}));
  std::vector<std::string> words;
  for (const auto& [w, cls] : idx.at("quotes")) words.push_back(w);
  EXPECT_EQ(words, (std::vector<std::string>{"add", "remove", "rm"}));
  // aliases are the very class of the command word
  EXPECT_EQ(idx.at("quotes").at("rm"), &rm);
  EXPECT_EQ(idx.at("quotes").at("remove"), idx.at("quotes").at("rm"));
  // an empty names list still creates its category
  EXPECT_TRUE(idx.contains("tasks"));
  EXPECT_TRUE(idx.at("tasks").empty());
  // case matters
  auto upper = make("XeqAdd2", "quotes", {"ADD"});
  // The build compares words by exact letter case, so "ADD" and "add" can stand in one category.
  // _cmdindex::moduleOf behaves differently: the last test finds the same module from an
  // upper-cased word.
  EXPECT_NO_THROW(build_cmd_index({&add, &upper}));
}

TEST(CommandIndex, DuplicateMessagesExactly) {
  auto a = make("XeqA", "quotes", {"add"});
  auto b = make("XeqB", "quotes", {"plus", "add"});
  auto c = make("XeqC", "orders", {"add"});
  auto rep = make("XeqRep", "utilities", {"say", "say"});
  struct Case {
    std::vector<const CommandClass*> reg;
    std::string message;
  };
  // The build stops at the first clash, so the message depends on the order of the classes in reg.
  // With {c, a, b}, c takes "add" for orders, then a clashes with it from quotes, and b is not
  // reached, which is why XeqB is missing from that text.
  const std::vector<Case> cases = {
      // an alias equal to another class's word in one category: earlier class first
      {{&a, &b}, "Duplicate command name 'add' in category 'quotes': XeqA and XeqB"},
      // the same class twice
      {{&a, &a}, "Duplicate command name 'add' in category 'quotes': XeqA and XeqA"},
      // a names list repeating a word
      {{&rep}, "Duplicate command name 'say' in category 'utilities': XeqRep and XeqRep"},
      // across categories: earlier category and class on the first indented line
      {{&a, &c}, "Duplicate command name 'add' across categories:\n  - quotes: XeqA\n  - orders: XeqC"},
      {{&c, &b}, "Duplicate command name 'add' across categories:\n  - orders: XeqC\n  - quotes: XeqB"},
      // taken in its own category as well as elsewhere: the same-category message wins
      {{&c, &a, &b}, "Duplicate command name 'add' across categories:\n  - orders: XeqC\n  - quotes: XeqA"},
      {{&a, &c, &b}, "Duplicate command name 'add' across categories:\n  - quotes: XeqA\n  - orders: XeqC"},
  };
  for (const auto& k : cases) EXPECT_EQ(failure(k.reg), k.message);
  // Same category already holding the word while the working map also has it.
  auto d = make("XeqD", "quotes", {"add"});
  EXPECT_EQ(failure({&a, &d}), "Duplicate command name 'add' in category 'quotes': XeqA and XeqD");
}

TEST(CommandIndex, LoadedIndexAndSharedMap) {
  // A test can be run alone or in another order, so those that read CMD_INDEX load it themselves
  // and do not rely on an earlier test.
  _cmdindex::load();
  _cmdindex::load();  // idempotent
  ASSERT_TRUE(_cmdindex::loaded());
  std::vector<std::string> cats;
  for (const auto& [c, w] : CMD_INDEX) cats.push_back(c);
  // Categories come in the fixed package order; more appear as modules land.
  const std::vector<std::string> packageOrder = {"connection", "orders",   "portfolio",  "predicates",
                                                 "quote_mgmt", "quotes",   "schedule",   "tasks",
                                                 "indicators", "utilities"};
  // The expected list is the fixed order cut down to the categories that are present. A category
  // unknown to packageOrder is then in cats but not in expected, and the comparison fails. A known
  // one that is absent passes here, so the loop further down asks for six of them by name.
  std::vector<std::string> expected;
  for (const auto& p : packageOrder)
    if (std::find(cats.begin(), cats.end(), p) != cats.end()) expected.push_back(p);
  EXPECT_EQ(cats, expected);
  for (const char* p : {"orders", "portfolio", "quote_mgmt", "quotes", "indicators", "utilities"})
    EXPECT_NE(std::find(cats.begin(), cats.end(), p), cats.end()) << p;
  EXPECT_TRUE(CMD_INDEX.at("orders").contains("buy"));
  EXPECT_EQ(CMD_INDEX.at("orders").at("buy")->name, "XeqBuy");
  EXPECT_EQ(CMD_INDEX.at("orders").at("buy")->moduleHelp, "Command: buy\n\nCategory: Order Management");

  // The two dispatchers are separate objects, yet both must read the one CMD_INDEX. Comparing
  // addresses shows that neither works on a copy.
  Dispatch one, two;
  EXPECT_NE(one.d.get(), two.d.get());
  EXPECT_EQ(&one.d->index(), &CMD_INDEX);
  EXPECT_EQ(&two.d->index(), &CMD_INDEX);

  // A later build sees later registrations; CMD_INDEX stays as it was.
  auto before = CMD_INDEX.size();
  auto extra = make("XeqLate", "schedule", {"late"});
  // The registry is shared state and now points at a local variable, so the pointer is popped
  // right after the build and before the checks. Called without an argument, build_cmd_index reads
  // this registry.
  _COMMAND_REGISTRY.push_back(&extra);
  auto later = build_cmd_index();
  _COMMAND_REGISTRY.pop_back();
  EXPECT_TRUE(later.contains("schedule"));
  // size() counts categories and not words, so the lookup of "late" on the next line is what shows
  // that the new word stayed out.
  EXPECT_EQ(CMD_INDEX.size(), before);
  EXPECT_EQ(one.d->find("late"), nullptr);
}

TEST(CommandIndex, CategoryComesFromThePackageFolder) {
  // The category is the folder directly below stravik/cmds, for absolute and relative paths alike.
  // A path without that folder gives an empty string and no error.
  EXPECT_EQ(categoryOfPath("/src/stravik/cmds/quote_mgmt/wlsnap.cpp"), "quote_mgmt");
  EXPECT_EQ(categoryOfPath("stravik/cmds/orders/buy.cpp"), "orders");
  EXPECT_EQ(categoryOfPath("/src/tests/stravik/x.cpp"), "");
  _cmdindex::load();
  EXPECT_EQ(CMD_INDEX.at("utilities").at("math")->__command_category__, "utilities");
}

// Every command word and alias the console answers to, by category and
// class: a word lost, renamed or moved between categories shows here.
TEST(CommandIndex, EveryWordWithItsAliasesAndClass) {
  // Words are parted by a blank. The set below is built by stream extraction, which accepts other
  // white space too, but the first word is cut at a blank character, so a tab there would not end
  // it.
  struct Row {
    const char* category;
    const char* cls;
    const char* words;  // the command word, then its aliases
  };
  // A new command, alias or category needs its entry here, otherwise its words turn up in the
  // "extra" list below.
  const Row rows[] = {
      {"connection", "XeqRID", "rid"},
      {"indicators", "XeqDEALGAM", "dealgam"},
      {"indicators", "XeqDeltax", "deltax"},
      {"indicators", "XeqGammax", "gammax"},
      {"indicators", "XeqStrikeLoss", "strikeloss"},
      {"orders", "XeqBuy", "buy"},
      {"orders", "XeqOrderCancel", "cancel"},
      {"orders", "XeqOrderFast", "fast"},
      {"orders", "XeqOrderModify", "modify"},
      {"orders", "XeqPositionEvict", "evict"},
      {"orders", "XeqScaleOrder", "scale"},
      {"orders", "XeqStraddleQuote", "straddle"},
      {"portfolio", "XeqBalance", "balance"},
      {"portfolio", "XeqExecutions", "executions"},
      {"portfolio", "XeqOrderReport", "report"},
      {"portfolio", "XeqOrders", "orders"},
      {"portfolio", "XeqPositions", "positions ls"},
      {"predicates", "XeqPredicateAutoRunner", "auto"},
      {"predicates", "XeqPredicateClearAll", "whenclear"},
      {"predicates", "XeqPredicateCreate", "whenthen"},
      {"predicates", "XeqPredicateDelete", "whenrm"},
      {"predicates", "XeqPredicateGroup", "whengroup"},
      {"predicates", "XeqPredicateList", "whenlist ifls"},
      {"quote_mgmt", "XeqColors", "paletteset"},
      {"quote_mgmt", "XeqPaletteLoad", "paletteload"},
      {"quote_mgmt", "XeqQuoteAppend", "wladd"},
      {"quote_mgmt", "XeqQuoteClean", "wlclean"},
      {"quote_mgmt", "XeqQuoteGroupDelete", "wldelete"},
      {"quote_mgmt", "XeqQuoteList", "wllist"},
      {"quote_mgmt", "XeqQuoteLoadSnapshot", "wlloadsnap"},
      {"quote_mgmt", "XeqQuoteRemove", "wlremove qrm"},
      {"quote_mgmt", "XeqQuoteRestore", "wlrestore"},
      {"quote_mgmt", "XeqQuoteSave", "wlsave"},
      {"quote_mgmt", "XeqQuoteSaveClientSnapshot", "wlsnap"},
      {"quotes", "XeqConsensus", "consensus"},
      {"quotes", "XeqDepth", "depth"},
      {"quotes", "XeqEarnings", "earnings"},
      {"quotes", "XeqFormFour", "form-four insider"},
      {"quotes", "XeqInfo", "info"},
      {"quotes", "XeqInvestors", "investors inv"},
      {"quotes", "XeqKpiSummary", "kpi-summary finreport frep"},
      {"quotes", "XeqLedgerLines", "ledger-lines finstmt fstmt"},
      {"quotes", "XeqMoneyTide", "money-tide capflow"},
      {"quotes", "XeqNews", "news"},
      {"quotes", "XeqOhlcview", "ohlcview"},
      {"quotes", "XeqOperating", "operating ops"},
      {"quotes", "XeqOptionChain", "chain"},
      {"quotes", "XeqOptionChainRange", "range"},
      {"quotes", "XeqPreQualify", "prequalify"},
      {"quotes", "XeqPreview", "preview"},
      {"quotes", "XeqQuote", "quote q"},
      {"quotes", "XeqQuotesAdd", "add"},
      {"quotes", "XeqQuotesAddFromOrderId", "orderquotes"},
      {"quotes", "XeqQuotesAlign", "align"},
      {"quotes", "XeqQuotesRemove", "remove rm"},
      {"quotes", "XeqSec", "sec"},
      {"quotes", "XeqSecFiling", "filing filings"},
      {"quotes", "XeqValuationBand", "valuation-band calcidx"},
      {"schedule", "XeqScheduleEvent", "cron-add sadd"},
      {"schedule", "XeqScheduleEventCancel", "cron-cancel scancel"},
      {"schedule", "XeqScheduleEventList", "cron-list slist"},
      {"tasks", "XeqJobCancel", "jobcancel"},
      {"tasks", "XeqJobList", "joblist"},
      {"utilities", "XeqAdviceMode", "advice"},
      {"utilities", "XeqAlert", "alert"},
      {"utilities", "XeqAlias", "alias"},
      {"utilities", "XeqBarSaver", "barsaver"},
      {"utilities", "XeqCalc", "calc"},
      {"utilities", "XeqCalendar", "calendar cal"},
      {"utilities", "XeqCash", "cash"},
      {"utilities", "XeqClear", "clear cls"},
      {"utilities", "XeqDetails", "details"},
      {"utilities", "XeqExpand", "expand"},
      {"utilities", "XeqHelp", "help"},
      {"utilities", "XeqMarketReporter", "reporter"},
      {"utilities", "XeqMath", "math"},
      {"utilities", "XeqMeta", "meta"},
      {"utilities", "XeqPaper", "paper"},
      {"utilities", "XeqQualify", "qualify"},
      {"utilities", "XeqReconnect", "reconnect"},
      {"utilities", "XeqSay", "say"},
      {"utilities", "XeqSetEnvironment", "set"},
      {"utilities", "XeqSimulate", "simulate"},
      {"utilities", "XeqUnSetEnvironment", "unset"},
  };
  _cmdindex::load();
  // std::set_difference needs sorted input, which std::set provides. The sets drop the order of
  // the words, so the command word's place is checked separately at the end.
  std::set<std::tuple<std::string, std::string, std::string>> expected, indexed;
  for (const auto& r : rows) {
    std::istringstream words(r.words);
    // A row with several words yields one entry for each: "kpi-summary finreport frep" becomes
    // three triples with the same category and class.
    for (std::string w; words >> w;) expected.emplace(r.category, w, r.cls);
  }
  for (const auto& [category, words] : CMD_INDEX)
    for (const auto& [word, cls] : words) indexed.emplace(category, word, cls->name);
  std::vector<std::tuple<std::string, std::string, std::string>> missing, extra;
  // The difference is taken in both directions. A word moved to another category shows up twice:
  // with its old category in missing and with its new one in extra.
  std::set_difference(expected.begin(), expected.end(), indexed.begin(), indexed.end(), std::back_inserter(missing));
  std::set_difference(indexed.begin(), indexed.end(), expected.begin(), expected.end(), std::back_inserter(extra));
  // Writes a triple as category/word=class, for example " quotes/rm=XeqQuotesRemove", so that a
  // failure names the word directly.
  auto shown = [](const auto& list) {
    std::string out;
    for (const auto& [c, w, k] : list) out += " " + c + "/" + w + "=" + k;
    return out;
  };
  EXPECT_TRUE(missing.empty()) << "not in the index:" << shown(missing);
  EXPECT_TRUE(extra.empty()) << "not in the table:" << shown(extra);
  // The command word comes first among a class's names.
  for (const auto& r : rows) {
    // For "positions ls" find gives 9 and substr cuts out "positions". For a single word find
    // gives npos, and substr(0, npos) returns the whole string.
    const std::string first = std::string(r.words).substr(0, std::string(r.words).find(' '));
    const auto& words = CMD_INDEX.at(r.category);
    // The search goes by class name because an alias leads to the same CommandClass as the command
    // word. The class's own name list has the declared order that is checked here.
    auto it = std::find_if(words.begin(), words.end(), [&](const auto& e) { return e.second->name == r.cls; });
    // These two are ASSERTs because the following lines dereference the iterator and call front(),
    // which needs a non-empty list.
    ASSERT_NE(it, words.end()) << r.cls;
    ASSERT_FALSE(it->second->__command_names__.empty()) << r.cls;
    EXPECT_EQ(it->second->__command_names__.front(), first) << r.cls;
  }
}

// A line's word finds its module through the table's words before anything
// is loaded: each row must list exactly the words its module declares, in
// their order, and name every class the module registers.
TEST(CommandIndex, EachRowListsTheWordsItsModuleDeclares) {
  _cmdindex::load();
  std::size_t classes = 0;
  for (const auto& m : _cmdindex::modules()) {
    // Package and file name together, with the slashes, keep a row from matching a file of another
    // package or one whose name merely has the same ending.
    const std::string file = std::string("/cmds/") + m.package + "/" + m.name + ".cpp";
    std::vector<std::string> declared;
    for (const CommandClass* cls : _COMMAND_REGISTRY) {
      // The path is compared by its ending, because the part before /cmds/ depends on where the
      // sources lie. The size test must come first: for a shorter path the unsigned subtraction
      // would wrap around and compare would throw.
      if (cls->sourceFile.size() < file.size() || cls->sourceFile.compare(cls->sourceFile.size() - file.size(), file.size(), file) != 0)
        continue;
      ++classes;
      // When a module registers several classes, their names are joined in registry order, so the
      // row has to list its words in that order too.
      declared.insert(declared.end(), cls->__command_names__.begin(), cls->__command_names__.end());
    }
    std::vector<std::string> listed;
    std::istringstream words(m.words);
    for (std::string w; words >> w;) listed.push_back(w);
    EXPECT_EQ(listed, declared) << m.package << "/" << m.name;
    for (const auto& w : listed) {
      // This compares addresses: moduleOf has to return the very element that modules() holds. The
      // loop therefore binds m by reference, since a copy would have another address.
      EXPECT_EQ(_cmdindex::moduleOf(w), &m) << w;
      std::string upper = w;
      // std::toupper is undefined for negative values other than EOF, and char may be signed,
      // hence the cast to unsigned char.
      for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      EXPECT_EQ(_cmdindex::moduleOf(upper), &m) << upper;
    }
  }
  // Modules loaded on request (outside the table) are the only others.
  std::size_t modules = 0, outside = 0;
  for (const CommandClass* cls : _COMMAND_REGISTRY) {
    if (cls->sourceFile.find("stravik/cmds/") == std::string::npos) continue;  // a test's own class
    ++modules;
    if (cls->sourceFile.find("/cmds/quotes/financial.cpp") != std::string::npos ||
        cls->sourceFile.find("/cmds/quotes/fundamental.cpp") != std::string::npos)
      ++outside;
  }
  // The sum proves that each class of the package is accounted for once. A module without a row
  // leaves it too small, and a file matched by two rows makes it too large.
  EXPECT_EQ(classes + outside, modules);
  EXPECT_EQ(_cmdindex::moduleOf("nosuch"), nullptr);
  EXPECT_EQ(_cmdindex::moduleOf(""), nullptr);
}
