#pragma once
// Speech: the console's speech output, a phrase spoken aloud in the
// background. The console holds one (`State::speak`); the session installs
// the speech service client (stravik/sonabel.h).
//
// A speaker never fails its caller: trouble reaching the service is the
// speaker's to report (in the log). Use it from the console loop's thread.
#include "corvane/core/asio.h"

#include <string>

namespace brimo {

class Speech {
 public:
  virtual ~Speech() = default;
  // The routine that speaks `text` with the speaker's defaults. Nothing
  // happens until it is awaited or started as a task; it ends without a
  // result and, failure or not, throws only when it is cancelled. It keeps
  // what it needs of the speaker alive, so it may outlive the caller.
  virtual corvane::awaitable<void> say(std::string text) = 0;
};

}  // namespace brimo
