#pragma once
// The command index: loads every command module in a fixed order and folds
// the registry into CMD_INDEX (category -> word -> class).
//
// `_cmdindex::load()` (idempotent) loads the modules package by package in
// the order of its table, then builds CMD_INDEX once; a duplicate command
// word stops the load with std::invalid_argument carrying one of the two
// messages of `build_cmd_index`. CMD_INDEX is never rebuilt afterwards;
// modules loaded later register but are not in it.
#include "stravik/cmds/base.h"
#include "stravik/cmds/dispatch.h"

namespace stravik::cmds {

using CmdIndex = corvane::dispatch::CommandIndex;

// Filled by _cmdindex::load(); empty before.
extern CmdIndex CMD_INDEX;

// A new index from the registry as it is now (or from `registry`).
// Throws std::invalid_argument on a duplicate word:
//   "Duplicate command name '{name}' in category '{category}': {first} and {second}"
//   "Duplicate command name '{name}' across categories:\n  - {first_category}: {first}\n  - {category}: {second}"
CmdIndex build_cmd_index();
CmdIndex build_cmd_index(const std::vector<const CommandClass*>& registry);

namespace _cmdindex {
struct Module {
  const char* package;  // "orders"
  const char* name;     // "buy"
  void (*load)();
};
// The command modules in load order.
const std::vector<Module>& modules();
void load();
bool loaded();
}  // namespace _cmdindex

}  // namespace stravik::cmds
