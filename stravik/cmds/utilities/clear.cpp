// clear: clears the terminal screen.
#include "corvane/core/output.h"
#include "stravik/cmds/base.h"

#include <unistd.h>

namespace stravik::cmds::utilities::clear {

namespace {
// Erases the screen and moves the cursor home when standard output is a terminal; redirected
// output gets no escape bytes, and the result is true either way.
struct XeqClear : Xeq {
  awaitable<Value> run() override {
    if (isatty(STDOUT_FILENO)) corvane::output::out("\x1b[2J\x1b[H");
    co_return Value(true);
  }
};
}  // namespace

void load() {
  static const auto& cls = command<XeqClear>("XeqClear", {"clear", "cls"}, "Clear the screen.");
  (void)cls;
}

}  // namespace stravik::cmds::utilities::clear
