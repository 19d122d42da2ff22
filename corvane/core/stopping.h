#pragma once
// The stop request of the blocking call a thread runs for a coroutine.
//
// A blocking call handed to a worker (corvane::async::offload) is abandoned
// when the coroutine awaiting it is cancelled (Ctrl-C ends the command), but
// the call itself runs on. offload() runs each call under a stop token that
// it stops at that moment; long blocking work (an HTTP transfer, a retry
// loop) asks current() and ends early instead of holding its worker, and
// with it the program's exit, for minutes.
//
// Threading: current() reads the calling thread's own token; a Scope sets it
// for the calling thread only.
#include <stop_token>

namespace corvane::stopping {

// The token of the call this thread runs under; outside any Scope, a token
// that never stops.
std::stop_token current();

// True when the calling thread's call has been asked to stop.
inline bool requested() { return current().stop_requested(); }

// Runs the calling thread under `token` until the Scope ends, then restores
// the token it had before.
class Scope {
 public:
  explicit Scope(std::stop_token token);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  std::stop_token previous_;
};

}  // namespace corvane::stopping
