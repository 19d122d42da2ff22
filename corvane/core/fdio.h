#pragma once
// Writes to a file descriptor that must not be split or lost to a signal.
#include <string_view>

namespace corvane {

// Writes all of `data` to `fd`, retrying after EINTR and short writes. Gives
// up silently on any other error: its callers (log and console output) have
// nowhere left to report one.
void writeAll(int fd, std::string_view data);

}  // namespace corvane
