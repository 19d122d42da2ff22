#pragma once
// Session: one console on a broker: the state, the persistent cache, the
// broker client and the dispatcher over CMD_INDEX, wired together.
//
// `runLine` is how a typed line runs: a refused line, an unknown word or a
// failing command logs one error line and yields {"error": text}; the
// console goes on. Cancellation (Ctrl-C) ends the command with
// {"error": "Cancelled"}. Commands calling each other (`runoplive`) get the
// errors themselves instead.
//
// At construction the live quotes of this client's start-up snapshot are
// reloaded (see stravik/cmds/quote_mgmt/snapshot.h).
//
// Construct on the loop's thread; the loop must outlive the session.
#include "brimo/cache.h"
#include "brimo/simbroker.h"
#include "brimo/state.h"
#include "stravik/cmds/_cmdindex.h"

#include <filesystem>
#include <memory>

namespace stravik {

class Session {
 public:
  struct Options {
    std::filesystem::path dataDir;  // empty: brimo::defaultDataDir()
    std::uint64_t seed = 1;
    int clientId = 1;
    // False: no command module is loaded here; each line loads the module
    // of its word when it runs, and the whole index is loaded when a line
    // needs it (help, meta, a word no module row names). A console running
    // given lines saves loading every module for one or two.
    bool loadAllCommands = true;
  };
  // Loads the command index (once per process), opens the cache and starts
  // the simulated broker on `io`.
  Session(asio::io_context& io, Options opts);
  // Same over a broker of the caller's (not started here).
  Session(asio::io_context& io, Options opts, std::unique_ptr<brimo::Broker> broker);
  ~Session();

  brimo::State& state() { return *state_; }
  brimo::Broker& broker() { return *broker_; }
  brimo::Cache& cache() { return *cache_; }
  const cmds::Dispatch& dispatch() const { return dispatch_; }

  corvane::awaitable<corvane::Value> runLine(std::string line);

  // Waits until the speech asked for so far through the session's speaker
  // has been sent and answered, or has failed: each request ends within the
  // speech client's time-outs, and the wait is bounded by their sum. A
  // scripted run calls it at its end, so its last `say` is not cut off.
  corvane::awaitable<void> finishSpeech();

  // Stops the background jobs still running (they unwind on the loop's next
  // turns), naming them in one warning line. The console calls it first when
  // it ends, before the broker stops.
  void stopJobs();

  struct SpeechInFlight;

 private:
  std::unique_ptr<brimo::Broker> broker_;
  std::unique_ptr<brimo::Cache> cache_;
  std::unique_ptr<brimo::State> state_;
  cmds::Dispatch dispatch_;
  std::shared_ptr<SpeechInFlight> speech_;
};

}  // namespace stravik
