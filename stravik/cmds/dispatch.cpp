#include "stravik/cmds/dispatch.h"

#include "stravik/cmds/_cmdindex.h"

#include <stdexcept>

namespace stravik::cmds {

Dispatch::Dispatch() {
  if (!_cmdindex::loaded()) throw std::logic_error("CMD_INDEX is not loaded yet");
  d = std::make_unique<corvane::dispatch::Dispatch>(CMD_INDEX);
}

}  // namespace stravik::cmds
