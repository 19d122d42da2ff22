/*
 * Builds routers over the shared CMD_INDEX, either insisting that it is loaded or loading per
 * word. The run templates call ready or readyLine first, so the router finds the word.
 */
#include "stravik/cmds/dispatch.h"

#include "stravik/cmds/_cmdindex.h"

#include <stdexcept>

namespace stravik::cmds {

Dispatch::Dispatch() {
  if (!_cmdindex::loaded()) throw std::logic_error("CMD_INDEX is not loaded yet");
  d = std::make_unique<corvane::dispatch::Dispatch>(CMD_INDEX);
}

// If the index is already loaded, the flag stays false and later ready calls do nothing.
Dispatch::Dispatch(Unloaded) : d(std::make_unique<corvane::dispatch::Dispatch>(CMD_INDEX)), onDemand_(!_cmdindex::loaded()) {}

Dispatch Dispatch::onDemand() { return Dispatch(Unloaded{}); }

void Dispatch::ready(std::string_view word) const {
  if (onDemand_) _cmdindex::loadFor(word);
}

void Dispatch::readyLine(std::string_view line) const {
  if (!onDemand_) return;
  std::vector<std::string> words;
  try {
    words = corvane::dispatch::tokenize(line);
  } catch (const corvane::dispatch::Refused&) {
    return;  // the router refuses the line when it runs
  }
  if (!words.empty()) _cmdindex::loadFor(words.front());
}

}  // namespace stravik::cmds
