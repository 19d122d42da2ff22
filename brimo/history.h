#pragma once
// The console's command history: the file "history" in the data directory,
// one command line per line, oldest first.
//
// Several consoles may share one data directory. Each reads the file when it
// starts; when it ends it adds the lines typed in it to what the file holds
// by then, so one console's lines never replace another's. That
// read-add-write runs under a lock (a record lock on "history.lock" beside
// the file, taken by the writer only) and replaces the file whole
// (corvane::replaceFile), so a reader sees the old file or the new one. The
// file keeps its last `lines` lines, none longer than `lineBytes`, and is
// private to its owner (0600).
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace brimo {

// The history file's limits. It is read at every start, so it must not grow
// without end.
struct HistoryLimits {
  std::size_t lines = 2000;       // STRAVIK_HISTORY_LINES, a positive number
  std::size_t lineBytes = 4096;   // longer lines are never kept
  // How long an ending console waits for another one's write of the file.
  std::chrono::milliseconds lockWait = std::chrono::seconds(10);  // STRAVIK_HISTORY_LOCK_SECONDS

  static HistoryLimits fromEnvironment();
};

// The last `limits.lines` lines of the file that fit `limits.lineBytes`
// (empty lines skipped). Only the file's tail that can hold them is read, so
// a file grown huge before it was capped costs no more than a capped one. A
// missing file holds no lines; one that cannot be read throws
// std::runtime_error ("Cannot read PATH: REASON").
std::vector<std::string> readHistoryFile(const std::filesystem::path& path, const HistoryLimits& limits);

// Adds `added` (oldest first) after the lines the file at `path` holds now,
// then keeps the last `limits.lines`. Waits at most `limits.lockWait` for
// another console's write; past that it logs one warning naming the process
// that holds the lock and writes without it. Throws std::runtime_error
// ("Cannot write PATH: REASON", or the read's error) when the lines could
// not be added; the file is then as it was.
void appendHistory(const std::filesystem::path& path, const std::vector<std::string>& added,
                   const HistoryLimits& limits);

}  // namespace brimo
