#pragma once
// meta: the console's command system as the trader sees it: every registered
// class (short or detailed), the classes grouped by their source file, and
// counts of categories, words, classes and aliases.
//
// It reads the registry and the index through two pointers, the console's
// own by default, so a test can show it a registry of its own.
#include "stravik/cmds/_cmdindex.h"
#include "stravik/cmds/base.h"

namespace stravik::cmds::utilities::meta {

struct XeqMeta : Xeq {
  std::string mode = "summary";
  const std::vector<const CommandClass*>* registry = &_COMMAND_REGISTRY;
  const CmdIndex* index = &CMD_INDEX;

  std::vector<DArg> argmap() override;
  awaitable<Value> run() override;

  // Rows sorted by (category, class name), registration order on ties.
  awaitable<Value> get_command_listing(bool detailed);
  // Rows grouped by source file, files ascending.
  awaitable<Value> get_files_listing();
  awaitable<void> show_command_listing(bool detailed = false);
  awaitable<void> show_files_listing();
  // Logs the block, prints the per-category table, returns the record.
  awaitable<Value> show_statistics();
};

void load();

}  // namespace stravik::cmds::utilities::meta
