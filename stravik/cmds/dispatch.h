#pragma once
// Dispatch: the console's dispatcher, a router over CMD_INDEX.
//
// Constructing one reads CMD_INDEX (it must be loaded: std::logic_error
// otherwise) and builds its own router over that one map; every Dispatch
// shares the map, none copies it. `runop` hands its arguments to the
// router's `runop` unchanged and returns the router's operation, not yet
// started.
#include "corvane/dispatch/dispatch.h"

#include <memory>

namespace stravik::cmds {

struct Dispatch {
  std::unique_ptr<corvane::dispatch::Dispatch> d;

  Dispatch();

  template <class... A>
  auto runop(A&&... args) const {
    return d->runop(std::forward<A>(args)...);
  }
  template <class... A>
  auto runline(A&&... args) const {
    return d->runline(std::forward<A>(args)...);
  }
};

}  // namespace stravik::cmds
