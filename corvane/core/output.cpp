/*
 * Routes console text through one replaceable writer shared by the process: out copies it under
 * gMu and calls the copy, and an empty writer means standard output.
 */
#include "corvane/core/output.h"

#include "corvane/core/fdio.h"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

namespace corvane::output {
namespace {

std::mutex gMu;
Writer& writer() {
  static Writer* w = new Writer();  // never destroyed: output may run during exit
  return *w;
}

void writeStdout(std::string_view text) { writeAll(STDOUT_FILENO, text); }

}  // namespace

void out(std::string_view text) {
  Writer w;
  {
    // The lock covers only the copy, so a writer may call setWriter without deadlocking on gMu.
    std::lock_guard lk(gMu);
    w = writer();
  }
  if (w) {
    w(text);
  } else {
    writeStdout(text);
  }
}

Writer setWriter(Writer w) {
  std::lock_guard lk(gMu);
  Writer old = std::move(writer());
  writer() = std::move(w);
  return old;
}

struct ScopedCapture::State {
  mutable std::mutex mu;
  std::string text;
};

ScopedCapture::ScopedCapture() : state_(new State) {
  State* s = state_;
  saved_ = setWriter([s](std::string_view t) {
    std::lock_guard lk(s->mu);
    s->text.append(t);
  });
}

ScopedCapture::~ScopedCapture() {
  // Nested captures must end in reverse order, since each puts back the writer it replaced.
  setWriter(std::move(saved_));
  delete state_;
}

std::string ScopedCapture::text() const {
  std::lock_guard lk(state_->mu);
  return state_->text;
}

void ScopedCapture::clear() {
  std::lock_guard lk(state_->mu);
  state_->text.clear();
}

}  // namespace corvane::output
