// whengroup: ":load FILE" reads a file of predicates (YAML or the predicate
// language, by suffix), prepares them and starts its start predicates; any
// other first word is a group name, only logged.
#include "corvane/core/log.h"
#include "corvane/core/textfile.h"
#include "corvane/core/pyfmt.h"
#include "stravik/cmds/base.h"
#include "stravik/cmds/predicates/common.h"

#include <algorithm>
#include <filesystem>

namespace stravik::cmds::predicates::whengroup {

namespace {

std::string joined(const Value& words) {
  std::string s;
  for (const auto& w : words) {
    if (!s.empty()) s += ' ';
    s += w.get<std::string>();
  }
  return s;
}

// The last dot-extension of the final component; "" for ".yaml" alone or a
// name ending in ".".
std::string suffixOf(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  return ext == "." ? "" : ext;
}

struct XeqPredicateGroup : Xeq {
  std::string name;
  std::string predicate;

  std::vector<DArg> argmap() override {
    return {DArg("name")
                .help("Name of this predicate for attaching to other places (can also be a special override command)")
                .into(name),
            DArg("*predicate")
                .conv([](const Value& words) { return Value(joined(words)); })
                .help("Content of predicate and command to execute upon completion")
                .into(predicate)};
  }

  awaitable<Value> run() override {
    if (name != ":load") {
      corvane::logger::info("[{}] -> {}", name, predicate);
      co_return Value();
    }
    const std::string path = predicate;
    corvane::logger::info("Loading predicate config file: {}", path);
    const std::string suffix = suffixOf(path);
    const bool yaml = suffix == ".yaml" || suffix == ".yml";
    if (!yaml && suffix != ".whenthen") {
      const std::string why =
          corvane::py::fmt("[{}] Filename must end in .yaml, .yml, or .whenthen depending on flow control syntax.", path);
      corvane::logger::error(why);
      co_return Value{{"error", why}};
    }
    // A typed path may name a FIFO, a device or a huge file: only a regular
    // file of bounded size, in UTF-8, is read, before any loader exists.
    std::string text = corvane::readTextFile(path, brimo::State::predicateFileLimit());
    corvane::logger::info("[{}] Generate predicates from:\n{}", path, text);
    if (yaml) co_return co_await loadWith<brimo::WhenThenConfigLoader>(path, text);
    co_return co_await loadWith<brimo::WhenThenDSLLoader>(path, text);
  }

  // Nothing when every predicate got its quote; else the error record of
  // those left inactive (the others start as loaded).
  template <class Loader>
  awaitable<Value> loadWith(std::string path, std::string text) {
    Loader loader(state->whenthenRuntime());
    brimo::LoadResult loaded = loader.load(text, false);
    std::vector<std::pair<int, std::string>> unresolved;
    for (int id : loaded.populate) {
      std::shared_ptr<brimo::Predicate> p = state->whenthenRuntime()[id];
      if (!co_await state->predicateSetup(p) && p) unresolved.emplace_back(id, p->symbol);
    }
    std::erase_if(loaded.starts, [&](int id) {
      return std::any_of(unresolved.begin(), unresolved.end(), [id](const auto& u) { return u.first == id; });
    });
    loader.activate(loaded.starts);
    corvane::logger::info("[{}] Created {} predicates!", path, loaded.created);
    if (!unresolved.empty()) co_return leftInactive(unresolved);
    co_return Value();
  }
};

}  // namespace

void load() {
  static const auto& cls = command<XeqPredicateGroup>(
      "XeqPredicateGroup", {"whengroup"},
      "Manage predicate groups or load predicate configuration files.\n"
      "\n"
      "    Usage:\n"
      "        whengroup :load <filename>\n"
      "        whengroup <name> <predicate>\n"
      "\n"
      "    Arguments:\n"
      "        * name: Group name or :load to load from file\n"
      "        * predicate: Predicate content for named group\n"
      "\n"
      "    Returns:\n"
      "        None (creates or loads predicates)\n"
      "\n"
      "    Examples:\n"
      "        # Load predicates from file\n"
      "        whengroup :load predicates.yaml\n"
      "\n"
      "        # Create named group\n"
      "        whengroup mygroup buy SPY 100 AF\n"
      "    ");
  (void)cls;
}

}  // namespace stravik::cmds::predicates::whengroup
