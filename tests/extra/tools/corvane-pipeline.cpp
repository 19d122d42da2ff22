// A three-layer pipeline for the tests, run as a real program:
//   route (reads frames from --input-fd) -> N processors -> emit (stdout).
// route sends each value to processor hash(sym) % N, so one symbol keeps its
// order; a processor fails a message holding "fail": true and otherwise adds
// "by": its id; emit writes each message as one compact JSON line (a write
// that fails ends it). --drain-seconds is the time the others get to pass on
// what they hold after a worker fails; --input-quiet-seconds the pause after
// which the router's count of its unread input takes the input as ended. The log
// goes to generation-<time>.log in the working directory. The exit status is
// the launcher's.
#include "corvane/core/log.h"
#include "corvane/flow/logsetup.h"
#include "corvane/flow/stagenet.h"

#include <CLI/CLI.hpp>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

using corvane::Value;
using namespace corvane::flow;

namespace {

std::uint64_t fnv1a(const std::string& s) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

corvane::awaitable<void> route(Process& p, Value v) {
  if (!v.is_object() || !v.contains("sym") || !v["sym"].is_string()) {
    throw std::runtime_error("a message without a text \"sym\"");
  }
  auto& out = p.outbound.at(fnv1a(v["sym"].get<std::string>()) % p.outbound.size());
  co_await out->asyncSendAlways(std::move(v));
}

corvane::awaitable<void> process(Process& p, Value v) {
  if (v.is_object() && v.value("fail", false) == true) throw std::runtime_error("asked to fail");
  v["by"] = p.id;
  co_await p.outbound.at(0)->asyncSendAlways(std::move(v));
}

// A line that cannot be written (the reader of standard output has gone)
// fails the message; the worker then ends rather than lose the rest.
void emit(Process&, Value v) {
  const std::string line = v.dump() + "\n";
  for (std::size_t at = 0; at < line.size();) {
    ssize_t n = ::write(STDOUT_FILENO, line.data() + at, line.size() - at);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "writing standard output");
    }
    at += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"A test pipeline: route -> processors -> emit"};
  int processors = 1;
  int inputFd = 0;
  app.add_option("--processors", processors, "number of processor workers")->check(CLI::Range(1, 256));
  app.add_option("--input-fd", inputFd, "descriptor carrying the input frames")->check(CLI::NonNegativeNumber);
  double drainSeconds = Stagenet::kDefaultDrainSeconds;
  app.add_option("--drain-seconds", drainSeconds, "seconds the others get to finish after a worker fails")
      ->check(CLI::NonNegativeNumber);
  double inputQuietSeconds = Stagenet::kDefaultInputQuietSeconds;
  app.add_option("--input-quiet-seconds", inputQuietSeconds,
                 "after a failure, the pause after which the input counts as read to its end")
      ->check(CLI::NonNegativeNumber);
  CLI11_PARSE(app, argc, argv);

  configureLogging();
  std::vector<std::shared_ptr<Layer>> topology{
      std::make_shared<Runner>(Runner::Fields{.target = route, .readPipes = std::vector<std::optional<int>>{inputFd}}),
      std::make_shared<Runner>(Runner::Fields{.target = process, .howMany = processors}),
      std::make_shared<Runner>(Runner::Fields{.target = emit}),
  };
  Stagenet net("corvane-pipeline", std::move(topology));
  net.drainSeconds = drainSeconds;
  net.inputQuietSeconds = inputQuietSeconds;
  return net.start();
}
