// brimo: the trading console. Starts on the simulated broker, reads command
// lines (readline at a terminal; otherwise, or with -c, the given lines in
// order, then exits) and runs each through the command index.
#include "corvane/core/log.h"
#include "corvane/core/output.h"
#include "stravik/session.h"

#include <CLI/CLI.hpp>
#include <readline/history.h>
#include <readline/readline.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iostream>

namespace {

// Console text and log lines share a terminal (or one pipe, 2>&1), but
// std::cout is buffered and the log writes at once: every log line and every
// corvane::output text first flushes std::cout, so they all appear in the
// order they were made.
class InOrderLogSink : public corvane::logger::Sink {
 public:
  void write(corvane::logger::Level level, std::string_view message) override {
    std::cout.flush();
    stderr_->write(level, message);
  }

 private:
  std::shared_ptr<corvane::logger::Sink> stderr_ = corvane::logger::stderrSink();
};

void writeInOrder(std::string_view text) {
  std::cout.flush();
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

struct Runner {
  asio::io_context& io;
  stravik::Session& session;
  bool json;
  asio::cancellation_signal* cancel = nullptr;

  void run(const std::string& line) {
    // Drain what arrived while we waited for input (a Ctrl-C at the prompt
    // must not cancel the next command).
    io.poll();
    asio::cancellation_signal sig;
    cancel = &sig;
    bool done = false;
    corvane::Value result;
    asio::co_spawn(io, session.runLine(line), asio::bind_cancellation_slot(sig.slot(), [&](std::exception_ptr e, corvane::Value v) {
                     done = true;
                     if (e) result = corvane::Value{{"error", "internal error"}};
                     else result = std::move(v);
                   }));
    while (!done && io.run_one() > 0) {
    }
    cancel = nullptr;
    std::cout.flush();
    if (json) std::cout << result.dump(-1, ' ', false, corvane::Value::error_handler_t::replace) << std::endl;
  }
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"brimo: the trading console"};
  std::vector<std::string> lines;
  bool json = false;
  std::uint64_t seed = 1;
  int clientId = 1;
  app.add_option("-c,--command", lines, "Run this command line (repeatable), then exit");
  app.add_flag("--json", json, "Print each command's result as one JSON line");
  app.add_option("--seed", seed, "Seed of the simulated broker");
  app.add_option("--client-id", clientId, "Broker client id");
  CLI11_PARSE(app, argc, argv);
  corvane::logger::setSinks({std::make_shared<InOrderLogSink>()});
  corvane::output::setWriter(writeInOrder);

  asio::io_context io;
  std::unique_ptr<stravik::Session> session;
  try {
    session = std::make_unique<stravik::Session>(io, stravik::Session::Options{.dataDir = {}, .seed = seed, .clientId = clientId});
  } catch (const std::exception& e) {
    corvane::logger::error("Console failed to start: {}", e.what());
    return 1;
  }
  Runner runner{io, *session, json};

  asio::signal_set signals(io, SIGINT);
  std::function<void(const boost::system::error_code&, int)> onSignal = [&](const boost::system::error_code& ec, int) {
    if (ec) return;
    if (runner.cancel) runner.cancel->emit(asio::cancellation_type::all);
    signals.async_wait(onSignal);
  };
  signals.async_wait(onSignal);

  if (!lines.empty()) {
    for (const auto& l : lines) runner.run(l);
  } else if (!isatty(STDIN_FILENO)) {
    std::string line;
    while (std::getline(std::cin, line)) runner.run(line);
  } else {
    rl_catch_signals = 0;
    auto history = brimo::defaultDataDir() / "history";
    read_history(history.c_str());
    while (char* raw = readline("> ")) {
      std::string line(raw);
      std::free(raw);
      if (line.find_first_not_of(" \t") == std::string::npos) continue;
      add_history(line.c_str());
      if (line == "exit" || line == "quit") break;
      runner.run(line);
    }
    write_history(history.c_str());
  }
  signals.cancel();
  session.reset();
  io.stop();
  return 0;
}
