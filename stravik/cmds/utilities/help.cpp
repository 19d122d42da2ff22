// help: the command words by category, or one command's help text. Both
// read the command index, so help never disagrees with what the router runs.
#include "corvane/core/log.h"
#include "corvane/core/shown.h"
#include "stravik/cmds/_cmdindex.h"
#include "stravik/cmds/base.h"
#include "stravik/cmds/utilities/listing.h"

#include <iostream>
#include <set>

namespace stravik::cmds::utilities::help {

namespace {

const char* kHelp = R"text(Show the console's commands, or the help text of one.

Usage:
  help
  help <WORD>

Arguments:
  * WORD: a command word or alias

Returns:
  Without a word: each category label with its commands, every command
  listed once as "word (alias, ...)". With a word: that command's help text.)text";

// The label a class was registered with ("Category: <label>" in its module
// help), so an explicit label wins over the folder's.
std::string labelOfClass(const CommandClass& cls) {
  static const std::string kTag = "Category: ";
  auto at = cls.moduleHelp.rfind(kTag);
  if (at == std::string::npos) return cls.__command_category__;
  return cls.moduleHelp.substr(at + kTag.size());
}

struct XeqHelp : Xeq {
  std::optional<std::string> word;
  std::vector<DArg> argmap() override { return {DArg("word?").help("Command word or alias").into(word)}; }

  awaitable<Value> run() override {
    if (word) co_return one(*word);
    Value out = Value::object();
    std::string text;
    for (const auto& [category, words] : CMD_INDEX) {
      std::set<const CommandClass*> seen;
      std::string label;
      Value listed = Value::array();
      std::string lines;
      for (const auto& [w, cls] : words) {
        if (!seen.insert(cls).second) continue;
        label = labelOfClass(*cls);
        std::string entry = cls->__command_names__.empty() ? w : cls->__command_names__.front();
        if (cls->__command_names__.size() > 1) entry += " (" + listing::aliasesOf(*cls) + ")";
        listed.push_back(entry);
        lines += "  " + entry + "\n";
      }
      if (listed.empty()) continue;
      out[label] = listed;
      text += label + ":\n" + lines;
    }
    std::cout << text << std::flush;
    co_return out;
  }

  Value one(const std::string& w) {
    const CommandClass* cls = nullptr;
    for (const auto& [category, words] : CMD_INDEX) {
      auto it = words.find(w);
      if (it != words.end()) {
        cls = it->second;
        break;
      }
    }
    if (!cls) {
      std::string msg = corvane::py::fmt("[help] No command {}", corvane::shown(w));
      corvane::logger::error("{}", msg);
      return Value{{"error", msg}};
    }
    std::string text = cls->help;
    if (!cls->moduleHelp.empty()) text += (text.empty() ? "" : "\n\n") + cls->moduleHelp;
    std::cout << text << "\n" << std::flush;
    return Value(text);
  }
};

}  // namespace

void load() {
  static const auto& cls = command<XeqHelp>("XeqHelp", {"help"}, kHelp);
  (void)cls;
}

}  // namespace stravik::cmds::utilities::help
