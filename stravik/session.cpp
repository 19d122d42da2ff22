#include "stravik/session.h"

#include "corvane/core/async.h"
#include "corvane/core/log.h"
#include "corvane/core/shown.h"
#include "stravik/cmds/quote_mgmt/snapshot.h"
#include "stravik/sonabel.h"

namespace stravik {
using corvane::Value;

namespace {
cmds::Dispatch loadedDispatch(bool all) {
  if (!all) return cmds::Dispatch::onDemand();
  cmds::_cmdindex::load();
  return cmds::Dispatch();
}
// An error text for the log: as it is when it is clean, as `shown` writes it
// when it carries control bytes or bytes that are not UTF-8 (a command's
// error may quote what was typed).
std::string logged(std::string_view text) {
  return corvane::showsAsIs(text) ? std::string(text) : corvane::shown(text);
}
}  // namespace

// The speech requests of the session's speaker that have not ended yet.
struct Session::SpeechInFlight {
  std::size_t count = 0;
  corvane::async::Event idle;  // set while count is 0
};

namespace {

// Counts one speech request from the moment it is asked for until its
// routine ends or is dropped unstarted.
class SpeechToken {
 public:
  explicit SpeechToken(std::shared_ptr<Session::SpeechInFlight> in) : in_(std::move(in)) {
    ++in_->count;
    in_->idle.clear();
  }
  SpeechToken(SpeechToken&& other) noexcept : in_(std::move(other.in_)) {}
  SpeechToken(const SpeechToken&) = delete;
  SpeechToken& operator=(const SpeechToken&) = delete;
  SpeechToken& operator=(SpeechToken&&) = delete;
  ~SpeechToken() {
    if (in_ && --in_->count == 0) in_->idle.set();
  }

 private:
  std::shared_ptr<Session::SpeechInFlight> in_;
};

// The session's speaker: the speech service's client, with each request
// counted while it is in flight.
class CountedSpeech : public brimo::Speech {
 public:
  CountedSpeech(std::shared_ptr<brimo::Speech> inner, std::shared_ptr<Session::SpeechInFlight> in)
      : inner_(std::move(inner)), in_(std::move(in)) {}
  corvane::awaitable<void> say(std::string text) override { return counted(inner_->say(std::move(text)), SpeechToken(in_)); }

 private:
  static corvane::awaitable<void> counted(corvane::awaitable<void> speech, SpeechToken) { co_await std::move(speech); }
  std::shared_ptr<brimo::Speech> inner_;
  std::shared_ptr<Session::SpeechInFlight> in_;
};

corvane::awaitable<void> untilIdle(std::shared_ptr<Session::SpeechInFlight> in) {
  while (in->count > 0) co_await in->idle.wait();
}

}  // namespace

Session::Session(asio::io_context& io, Options opts)
    : Session(io, opts, std::make_unique<brimo::SimBroker>(brimo::SimBroker::Options{.seed = opts.seed, .clientId = opts.clientId})) {
  broker_->start(io);
}

Session::Session(asio::io_context& io, Options opts, std::unique_ptr<brimo::Broker> broker)
    : broker_(std::move(broker)), dispatch_(loadedDispatch(opts.loadAllCommands)) {
  cache_ = std::make_unique<brimo::Cache>(opts.dataDir.empty() ? brimo::defaultDataDir() : opts.dataDir);
  state_ = std::make_unique<brimo::State>(*broker_, *cache_);
  state_->setExecutor(io.get_executor());
  speech_ = std::make_shared<SpeechInFlight>();
  speech_->idle.set();
  state_->speak = std::make_shared<CountedSpeech>(std::make_shared<SonabelSpeech>(), speech_);
  state_->setRunner([this](std::string word, std::string args) {
    return dispatch_.runop(std::move(word), std::move(args), std::any(state_.get()));
  });
  // The live quotes of the last session of this client come back first.
  // The reload may ask the broker about spread legs, so it runs on the loop;
  // the console takes no line before it is done.
  bool done = false;
  asio::co_spawn(io, cmds::quote_mgmt::loadSnapshot(*state_, state_->clientId), [&done](std::exception_ptr e, bool) {
    done = true;
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& err) {
      corvane::logger::error("Could not reload the quote snapshot: {}", err.what());
    }
  });
  while (!done) {
    io.restart();
    if (io.run_one() == 0) break;
  }
  // Running out of work stops the loop: leave it ready for its owner.
  io.restart();
}

Session::~Session() { broker_->stop(); }

corvane::awaitable<void> Session::finishSpeech() {
  // Nothing in flight (nearly every script): no time-out is armed, so none
  // is cancelled, which would unwind an exception through its waits.
  if (speech_->count == 0) co_return;
  const auto& t = SONABEL_TIMEOUTS;
  try {
    co_await corvane::async::withTimeout(untilIdle(speech_), t.pool + t.connect + t.write + t.read);
  } catch (const corvane::async::TimeoutError&) {
    // what is still in flight is named when the jobs are stopped
  }
}

void Session::stopJobs() {
  std::vector<std::shared_ptr<corvane::jobs::JobRunner>> running;
  for (auto& j : state_->jobs().jobs())
    if (!j->done()) running.push_back(j);
  // Scheduled lines that have not run yet are dropped too: the trader is
  // told which, or a line meant for later would vanish without a word.
  for (auto& j : state_->scheduler().entries())
    if (!j->done()) running.push_back(j);
  if (running.empty()) return;
  std::string names;
  for (const auto& j : running) names += (names.empty() ? "" : ", ") + corvane::shown(j->name) + " (" + j->id + ")";
  corvane::logger::warning("Stopping {} job(s) still running: {}", running.size(), names);
  for (auto& j : running) j->stop();
}

corvane::awaitable<Value> Session::runLine(std::string line) {
  std::string word;
  try {
    // Split once: the first word names the command (and its error lines),
    // the rest are its arguments.
    auto words = corvane::dispatch::tokenize(line);
    if (words.empty()) co_return Value();
    word = std::move(words.front());
    words.erase(words.begin());
    // The command is prepared and run here rather than through the router's
    // runop, which would only add a coroutine frame around the same steps.
    dispatch_.ready(word);
    auto obj = dispatch_.d->prepare(word, words, std::any(state_.get()));
    co_return co_await obj->run();
  } catch (const corvane::dispatch::Refused& e) {
    corvane::logger::error("{}", logged(e.what()));
    co_return Value{{"error", logged(e.what())}};
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) {
      corvane::logger::warning("[{}] Cancelled", word);
      co_return Value{{"error", "Cancelled"}};
    }
    corvane::logger::error("[{}] Command failed: {}", word, logged(e.what()));
    co_return Value{{"error", logged(e.what())}};
  } catch (const std::exception& e) {
    corvane::logger::error("[{}] Command failed: {}", word, logged(e.what()));
    co_return Value{{"error", logged(e.what())}};
  }
}

}  // namespace stravik
