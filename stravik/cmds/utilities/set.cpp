// set: sets a console variable ("set dte 3"), which commands such as
// `straddle` read; a missing value removes it.
#include "stravik/cmds/base.h"

namespace stravik::cmds::utilities::set {

namespace {

// Argument parsing fills key and value through argmap, then run folds the words into one text and
// passes it to the shared console state.
struct XeqSetEnvironment : Xeq {
  std::string key;
  std::vector<std::string> value;

  std::vector<DArg> argmap() override {
    return {
        DArg("key").help("Name of the variable").into(key),
        DArg("*value").help("Its value, the words joined by single blanks; none removes the variable").into(value),
    };
  }

  // Removal has no branch of its own: without value words the loop never runs, and the empty text
  // goes out under key, the same call unset makes for a key.
  awaitable<Value> run() override {
    std::string text;
    // The blank is added only once text holds something, so 3 and 5 become "3 5" with no blank at
    // the front.
    for (const auto& w : value) text += (text.empty() ? "" : " ") + w;
    state->updateGlobalStateVariable(key, text);
    co_return Value();
  }
};

}  // namespace

void load() {
  static const auto& cls = command<XeqSetEnvironment>(
      "XeqSetEnvironment", {"set"},
      "Set an environment variable.\n"
      "\n"
      "    Usage:\n"
      "        set <key> [value ...]\n"
      "\n"
      "    Arguments:\n"
      "        * key: name of the variable\n"
      "        * value: its text (the words joined by single blanks); without a value the variable is removed\n"
      "\n"
      "    Returns:\n"
      "        Nothing; works on the console state directly.\n"
      "\n"
      "    Examples:\n"
      "        set dte 3\n"
      "        set roundto 5\n"
      "    ");
  (void)cls;
}

}  // namespace stravik::cmds::utilities::set
