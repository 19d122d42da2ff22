/*
 * Caps malloc's arenas at one or more; an empty MALLOC_ARENA_MAX counts as unset.
 */
#include "corvane/core/arenas.h"

#include <malloc.h>

#include <cstdlib>

namespace corvane {

void boundMallocArenas(int arenas) {
  if (const char* set = std::getenv("MALLOC_ARENA_MAX"); set && *set) return;
  if (arenas < 1) arenas = 1;
  ::mallopt(M_ARENA_MAX, arenas);
}

}  // namespace corvane
