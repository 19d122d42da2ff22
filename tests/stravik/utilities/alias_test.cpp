// alias: the fixed alias table, exact name matching, and the command lines
// an alias hands to runoplive (stand-in commands record them).
#include "stravik/cmds/_cmdindex.h"
#include "stravik/support.h"

#include <gtest/gtest.h>

#include <deque>

using corvane::Value;
using stravik::cmds::CommandClass;
using stravik::cmds::DArg;
using stravik::cmds::Xeq;
using stravik::testing::ConsoleFixture;

namespace {

struct XeqRecorder : Xeq {
  std::vector<std::string>* sink = nullptr;
  Value answer;
  std::vector<std::string> words;
  std::vector<DArg> argmap() override { return {DArg("*words").into(words)}; }
  corvane::awaitable<Value> run() override {
    std::string line = className();
    for (const auto& w : words) line += " " + w;
    sink->push_back(line);
    co_return answer;
  }
};

// A console whose evict, fast and wlremove record the words they get.
struct AliasConsole {
  ConsoleFixture f;
  std::vector<std::string> ran;
  // The index keeps pointers to these entries. A deque leaves existing elements in place when it
  // grows at the end, where a vector could move them and leave the pointers dangling.
  std::deque<CommandClass> classes;
  corvane::dispatch::CommandIndex index;
  std::unique_ptr<corvane::dispatch::Dispatch> router;

  AliasConsole() {
    index = stravik::cmds::CMD_INDEX;
    stand("orders", "evict", Value());
    stand("orders", "fast", true);
    stand("quote_mgmt", "wlremove", "removed");
    router = std::make_unique<corvane::dispatch::Dispatch>(index);
    // The runner captures this object's address, so an AliasConsole must stay where it was built
    // and must not be copied or moved.
    f.state().setRunner([this](std::string w, std::string a) {
      return router->runop(std::move(w), std::move(a), std::any(&f.state()));
    });
  }

  void stand(const std::string& category, const std::string& word, Value answer) {
    CommandClass& c = classes.emplace_back();
    c.name = word;
    c.__command_names__ = {word};
    c.__command_category__ = category;
    // The answer is captured by value because the factory runs long after stand() has returned.
    c.create = [this, answer] {
      auto x = std::make_unique<XeqRecorder>();
      x->sink = &ran;
      x->answer = answer;
      return x;
    };
    for (auto& [cat, words] : index) words.erase(word);
    index[category].insert_or_assign(word, &c);
  }

  stravik::testing::Ran run(const std::string& args) {
    corvane::logger::ScopedCapture capture;
    stravik::testing::Ran r;
    r.result = f.await(f.state().runoplive("alias", args));
    r.logs = capture.texts();
    return r;
  }
};

const Value kTable = {
    {"buy-spx", {{"async", {"fast spx c :1 0 :2*"}}}},
    {"sell-spx", {{"async", {"evict SPXW* -1 0"}}}},
    {"evict", {{"async", {"evict * -1 0"}}}},
    {"clear-quotes", {{"async", {"wlremove blahblah SPXW*"}}}},
};

}  // namespace

TEST(Alias, ListingIsTheFixedTableBuiltAfreshEachRun) {
  AliasConsole c;
  auto first = c.run("");
  EXPECT_EQ(first.result, (Value{{"aliases", kTable}, {"action", "list"}}));
  // The listing keeps the order in which the table is written, while the error for an unknown name
  // lists the names sorted.
  std::vector<std::string> names;
  for (const auto& [k, v] : first.result["aliases"].items()) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"buy-spx", "sell-spx", "evict", "clear-quotes"}));
  EXPECT_TRUE(first.logs.empty());
  // Damages the returned copy on purpose; the next listing must still be complete.
  first.result["aliases"].erase("evict");
  EXPECT_EQ(c.run("").result["aliases"], kTable);
  EXPECT_TRUE(c.ran.empty());
}

TEST(Alias, UnknownNamesAreErrorsAndNamesMatchExactly) {
  AliasConsole c;
  for (const std::string name : {"nothere", "Evict", "evict "}) {
    // The quotes keep the trailing blank of "evict " inside the name. Without them the word would
    // be split off and match the real alias.
    auto r = c.run("\"" + name + "\"");
    EXPECT_EQ(r.result, (Value{{"error", "Alias '" + name + "' not found"},
                               {"available_aliases", {"buy-spx", "clear-quotes", "evict", "sell-spx"}},
                               {"action", "error"}}))
        << name;
    EXPECT_EQ(r.logs, (std::vector<std::string>{"[alias " + name + "] Not found?",
                                                "Available aliases: ['buy-spx', 'clear-quotes', 'evict', 'sell-spx']"}));
  }
  EXPECT_TRUE(c.ran.empty());
}

TEST(Alias, EachAliasRunsItsLineAndReturnsTheRunsResult) {
  struct Case {
    std::string args;
    std::string ran;  // the stand-in's record: its word and the words it got
    Value commands, results;
  };
  // Words after the alias name are dropped and not appended to its line. The evict alias also
  // shows that an alias may share its name with the command it runs: the line goes to the command
  // and does not come back to the alias.
  const std::vector<Case> cases = {
      {"sell-spx", "evict SPXW* -1 0", {"evict SPXW* -1 0"}, {nullptr}},
      {"sell-spx more words", "evict SPXW* -1 0", {"evict SPXW* -1 0"}, {nullptr}},
      {"evict more words", "evict * -1 0", {"evict * -1 0"}, {nullptr}},
      {"buy-spx", "fast spx c :1 0 :2*", {"fast spx c :1 0 :2*"}, {true}},
      {"clear-quotes", "wlremove blahblah SPXW*", {"wlremove blahblah SPXW*"}, {"removed"}},
  };
  for (const auto& k : cases) {
    AliasConsole c;
    auto r = c.run(k.args);
    EXPECT_EQ(c.ran, (std::vector<std::string>{k.ran})) << k.args;
    // Without a blank, find gives npos and substr then takes the whole string, so the bare names
    // work as well.
    std::string name = k.args.substr(0, k.args.find(' '));
    EXPECT_EQ(r.result, (Value{{"alias", name}, {"commands", k.commands}, {"results", k.results}, {"action", "execute"}}))
        << k.args;
    ASSERT_FALSE(r.logs.empty());
    EXPECT_EQ(r.logs.front(), "[alias " + name + "] Running: {'async': ['" + k.ran + "']}");
  }
}

// Uses the real commands in place of the recorders. The refusal of fast becomes the result of the
// alias, and the broker must hold no trade afterwards.
TEST(Alias, BuySpxEndsWithFastsRefusalAndPlacesNothing) {
  ConsoleFixture f;
  auto r = f.run("alias buy-spx");
  ASSERT_TRUE(r.result.is_object()) << r.result.dump();
  ASSERT_TRUE(r.result.contains("error")) << r.result.dump();
  EXPECT_NE(r.result["error"].get<std::string>().find("fast"), std::string::npos) << r.result.dump();
  EXPECT_TRUE(f.broker().trades().empty());
}
