#pragma once
// The command index: loads every command module in a fixed order and folds
// the registry into CMD_INDEX (category -> word -> class).
//
// `_cmdindex::load()` (idempotent) loads the modules package by package in
// the order of its table, then builds CMD_INDEX once; a duplicate command
// word stops the load with std::invalid_argument carrying one of the two
// messages of `build_cmd_index`. CMD_INDEX is never rebuilt afterwards;
// modules loaded later register but are not in it. A console running given
// lines loads each line's module through `loadFor` instead, and the whole
// index when something needs it (help, meta, a word of no row).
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
  // The words its command declares, command word first, blank-separated
  // ("quote q"): a line's word finds its module without loading the others.
  const char* words;
};
// The command modules in load order.
const std::vector<Module>& modules();
// Every module, then CMD_INDEX; true once done.
void load();
bool loaded();
// The row whose words hold `word`, as typed or in lower case (as the router
// finds words), or nullptr.
const Module* moduleOf(std::string_view word);
// Makes `word` runnable at the least cost: before the whole index is
// loaded, only the module of its row is loaded and CMD_INDEX holds the
// modules loaded so far; a word no row names (or a row its module does not
// bear out) loads everything. A later load() puts the early modules in
// their table places, so nothing reads differently afterwards.
void loadFor(std::string_view word);
}  // namespace _cmdindex

}  // namespace stravik::cmds
