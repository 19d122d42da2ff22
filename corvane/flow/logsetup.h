#pragma once
// The pipeline's logging: one output shared by the launching process and
// every worker it forks.
#include <string>

namespace corvane::flow {

// Replaces every output of the process-wide logger with exactly one, at
// info level and above. On Linux it is the file "generation-<time>.log" in
// the working directory, opened O_APPEND; elsewhere standard error. Each line
// is one write(2), so the lines of processes sharing the file never mix:
//   "{pid:>5}:{name:<12} 2024-05-01 13:45:10.123 | INFO     | module:function:42 - message"
// (the process id at write time, the logger's process name, local time, the
// level, the call site). Returns the file's path ("" for standard error).
// Call it once, in the launching process, before anything is forked.
std::string configureLogging();

// The line layout above, for one message; exposed for tests.
std::string formatLogLine(int pid, const std::string& name, const std::string& stamp, const std::string& level,
                          const std::string& module, const std::string& function, unsigned line,
                          const std::string& message);

}  // namespace corvane::flow
