#pragma once
// ExitRequest: the request to end the process with a status, thrown so that
// the stack unwinds on its way out (as a program's main loop would end on a
// second interrupt). A program's main catches it and returns `status`.
#include <exception>

namespace corvane::jobs {

struct ExitRequest : std::exception {
  explicit ExitRequest(int s) : status(s) {}
  const char* what() const noexcept override { return "exit requested"; }
  int status;
};

}  // namespace corvane::jobs
