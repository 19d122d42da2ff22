#pragma once
// Dispatch: the console's dispatcher, a router over CMD_INDEX.
//
// Constructing one reads CMD_INDEX (it must be loaded: std::logic_error
// otherwise) and builds its own router over that one map; every Dispatch
// shares the map, none copies it. `runop` hands its arguments to the
// router's `runop` unchanged and returns the router's operation, not yet
// started.
//
// `onDemand()` makes one before CMD_INDEX is loaded: each word it is asked
// to run first loads what the word needs (`_cmdindex::loadFor`), so a
// console that runs one given line loads one command module.
#include "corvane/dispatch/dispatch.h"

#include <memory>
#include <string_view>

namespace stravik::cmds {

struct Dispatch {
  std::unique_ptr<corvane::dispatch::Dispatch> d;

  Dispatch();
  static Dispatch onDemand();

  // Makes `word` findable by `d` (a no-op unless made `onDemand`).
  void ready(std::string_view word) const;
  // The same for a whole line's first word.
  void readyLine(std::string_view line) const;

  template <class W, class... A>
  auto runop(W&& word, A&&... args) const {
    ready(word);
    return d->runop(std::forward<W>(word), std::forward<A>(args)...);
  }
  template <class L, class... A>
  auto runline(L&& line, A&&... args) const {
    readyLine(line);
    return d->runline(std::forward<L>(line), std::forward<A>(args)...);
  }

 private:
  struct Unloaded {};
  explicit Dispatch(Unloaded);
  bool onDemand_ = false;
};

}  // namespace stravik::cmds
