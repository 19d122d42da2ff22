#pragma once
// Replacing a small file whole, so a reader sees the old content or the new
// one, never a mix, and a crash leaves no debris that piles up.
//
// The text goes to a hidden temporary file beside the target,
// ".<name>.tmp-<pid>-<n>", which is flushed to the disk and renamed over the
// target. A writer killed before its rename leaves that file behind; the
// next replacement of the same target removes every such file whose process
// no longer runs (the pid in its name), and leaves those of live writers
// alone. Safe from any thread; blocks on the disk.
#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace corvane {

// Writes `text` to `path` through the temporary file and a rename. The new
// file gets `mode` less the process's umask, as any file it creates does.
// On failure the target is left as it was, the temporary file is removed,
// and std::runtime_error says "Cannot write PATH: REASON" (REASON the
// system's text: "No space left on device", "File too large", ...).
void replaceFile(const std::filesystem::path& path, std::string_view text, mode_t mode = 0666);

// Whether `name` (a file name, no directory) is a temporary file of a
// replacement of `target` (a file name too) whose writer no longer runs.
bool isStaleReplacement(const std::string& name, const std::string& target);

}  // namespace corvane
