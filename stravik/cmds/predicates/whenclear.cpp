// whenclear: stops every active predicate (kept for later), or with a true
// word deletes them all.
#include "corvane/core/log.h"
#include "stravik/cmds/base.h"

namespace stravik::cmds::predicates::whenclear {

namespace {

// "0", "false", "no", "off" (any case) and the empty word are false, as
// elsewhere in the console; any other word is true.
bool wordTruth(std::string w) {
  for (auto& c : w)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return !(w.empty() || w == "0" || w == "false" || w == "no" || w == "off");
}

struct XeqPredicateClearAll : Xeq {
  bool everything = false;

  std::vector<DArg> argmap() override {
    return {DArg("everything")
                .conv([](const Value& word) { return Value(wordTruth(word.get<std::string>())); })
                .def(false)
                .help("By default, only clear active predicates. If 'everything' is True, clear ALL cached "
                      "predicates for all symbols")
                .into(everything)};
  }

  awaitable<Value> run() override {
    if (everything) {
      corvane::logger::info("Deleting ALL Predicates");
      state->whenthenRuntime().clear();
    } else {
      corvane::logger::info("Stopping all predicates, but they still exist to be re-activated");
      state->whenthenRuntime().clearActive();
    }
    co_return Value();
  }
};

}  // namespace

void load() {
  static const auto& cls = command<XeqPredicateClearAll>(
      "XeqPredicateClearAll", {"whenclear"},
      "Delete all predicates or clear active predicates.\n"
      "\n"
      "    Usage:\n"
      "        whenclear [everything]\n"
      "\n"
      "    Arguments:\n"
      "        * everything: If 'everything', delete ALL cached predicates\n"
      "\n"
      "    Returns:\n"
      "        None (clears predicates from runtime)\n"
      "\n"
      "    Examples:\n"
      "        # Clear only active predicates\n"
      "        whenclear\n"
      "\n"
      "        # Clear everything\n"
      "        whenclear everything\n"
      "    ");
  (void)cls;
}

}  // namespace stravik::cmds::predicates::whenclear
