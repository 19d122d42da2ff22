#pragma once
// The console's output stream: where printed tables and other console text
// go. It is not the log: log lines carry a stamp and a level and go to the
// logger's sinks; console output is the text itself.
//
// `out` writes its text as given (the caller supplies the newlines). The
// default destination is standard output, each call one write(2), so a table
// printed by one call never interleaves with another process's output.
// Tests install a ScopedCapture to read what was printed. Thread-safe.
#include <functional>
#include <string>
#include <string_view>

namespace corvane::output {

void out(std::string_view text);

// Replaces the destination; an empty function restores standard output.
// Returns the previous destination (empty when it was standard output).
using Writer = std::function<void(std::string_view)>;
Writer setWriter(Writer writer);

// Collects everything written through `out` while it lives, then restores the
// previous destination.
class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  std::string text() const;
  void clear();

 private:
  struct State;
  State* state_;
  Writer saved_;
};

}  // namespace corvane::output
