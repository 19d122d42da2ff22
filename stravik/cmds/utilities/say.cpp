// say: speaks a phrase through the console's speech output, as a background
// task of its own; the command never waits for the speech.
#include "stravik/cmds/base.h"

#include <stdexcept>

namespace stravik::cmds::utilities::say {

namespace {

struct XeqSay : Xeq {
  std::vector<std::string> what;

  std::vector<DArg> argmap() override { return {DArg("*what").into(what)}; }

  awaitable<Value> run() override {
    std::string phrase;
    for (std::size_t i = 0; i < what.size(); ++i) phrase += (i ? " " : "") + what[i];
    if (!state->speak) throw std::runtime_error("This console has no speech output");
    corvane::awaitable<void> speech = state->speak->say(phrase);
    state->task_create(phrase, std::move(speech));
    co_return Value();
  }
};

}  // namespace

void load() {
  static const auto& cls = command<XeqSay>(
      "XeqSay", {"say"},
      "Speak a custom phrase using text-to-speech.\n"
      "\n"
      "    Usage:\n"
      "        say <phrase>\n"
      "\n"
      "    Arguments:\n"
      "        * phrase: the text to speak (the words joined by single blanks)\n"
      "\n"
      "    Returns:\n"
      "        Nothing; the speech runs as a background task named by the phrase.\n"
      "\n"
      "    Examples:\n"
      "        say Hello world\n"
      "        say Position closed      (from a scheduled event)\n"
      "    ");
  (void)cls;
}

}  // namespace stravik::cmds::utilities::say
