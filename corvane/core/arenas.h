#pragma once
// The C library's allocator gives each thread that allocates an arena of its
// own (up to eight per core) and keeps in each what its busiest moment
// needed. A program whose worker threads take turns at large, short-lived
// jobs (a parsed answer of many megabytes, then nothing) would hold one such
// peak per thread: its memory would climb with the number of jobs run to
// many times one job's. Bounding the arenas makes the threads share and
// reuse the same free memory.
//
// Threading: call it first in main, before any other thread exists (arenas
// already handed to threads are kept).
namespace corvane {

// Arenas a program keeps when nothing else is asked for: one, shared by
// every thread, so each job reuses what the last one freed (a second arena
// for the worker threads was measured to hold a second peak). Small blocks
// come from each thread's own cache, so the shared arena's lock is taken
// rarely.
inline constexpr int kDefaultMallocArenas = 1;

// Limits the allocator to `arenas` arenas, unless MALLOC_ARENA_MAX is set in
// the environment (the C library's own setting, which then holds). Does
// nothing under an allocator that is not the C library's (the sanitizers').
void boundMallocArenas(int arenas = kDefaultMallocArenas);

}  // namespace corvane
