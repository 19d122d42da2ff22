#pragma once
// ConsoleFixture: a console on the simulated broker for command tests.
//
// Virtual time (starting 2026-01-02 09:30 US/Eastern unless given), a fresh
// temporary data directory (removed afterwards), the command index loaded.
// `run` executes one typed line as the console does (errors become
// {"error": ...}) and returns the result, the log lines and what the command
// printed; `runRaw` lets errors through. Waits inside commands run on the
// virtual clock, so timed waits finish instantly; a line that would wait for
// more than `limit` of virtual time fails the test instead of hanging.
//
// runBrimo: the built brimo program run as a separate process, for the end
// to end tests.
#include "corvane/core/clock.h"
#include "corvane/core/log.h"
#include "stravik/session.h"

#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace stravik::testing {

struct Ran {
  corvane::Value result;
  std::vector<std::string> logs;  // log lines, in order
  std::string out;                // what the command printed (console output, std::cout)
  bool logged(std::string_view fragment) const;
};

class ConsoleFixture {
 public:
  explicit ConsoleFixture(std::optional<corvane::clock::TimePoint> start = std::nullopt, std::uint64_t seed = 1);
  ~ConsoleFixture();

  // Runs a line like a typed one (errors become {"error": ...}).
  Ran run(const std::string& line, corvane::clock::Duration limit = std::chrono::hours(24));
  // Runs `word` with `args` through runoplive: errors throw.
  corvane::Value runRaw(const std::string& word, const std::string& args = "",
                        corvane::clock::Duration limit = std::chrono::hours(24));
  // Lets the market (and background tasks) run for `d` of virtual time.
  void advance(corvane::clock::Duration d);
  // Drives any awaitable to completion on the console loop.
  template <class T>
  T await(corvane::awaitable<T> op, corvane::clock::Duration limit = std::chrono::hours(24));

  // Stops this console and starts a new one on the same data directory.
  void restart();

  brimo::State& state() { return session_->state(); }
  brimo::SimBroker& broker() { return static_cast<brimo::SimBroker&>(session_->broker()); }
  brimo::Cache& cache() { return session_->cache(); }
  Session& session() { return *session_; }
  asio::io_context& io() { return *io_; }
  corvane::clock::VirtualTime& time() { return time_; }
  const std::filesystem::path& dataDir() const { return dir_; }

 private:
  void drive(const bool& done, corvane::clock::Duration limit);
  corvane::clock::VirtualTime time_;
  std::filesystem::path dir_;
  std::uint64_t seed_;
  std::unique_ptr<asio::io_context> io_;
  std::unique_ptr<Session> session_;
};

template <class T>
T ConsoleFixture::await(corvane::awaitable<T> op, corvane::clock::Duration limit) {
  bool done = false;
  std::exception_ptr err;
  std::optional<T> out;
  asio::co_spawn(*io_, std::move(op), [&](std::exception_ptr e, T v) {
    err = e;
    if (!e) out = std::move(v);
    done = true;
  });
  drive(done, limit);
  if (err) std::rethrow_exception(err);
  return std::move(*out);
}

// The contract as the simulated broker qualifies it; throws when the broker
// resolves none.
brimo::Contract qualified(ConsoleFixture& f, brimo::Contract c);

// A fresh directory under the system's temporary one, removed with all it
// holds when this goes.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::filesystem::path path;
};

// The built brimo program (STRAVIK_BINARY_DIR/stravik/brimo).
std::filesystem::path brimoProgram();

// How to run brimo once. Every text reaches the program as it is (each
// argument is quoted for the shell). Every member has a default, so a call
// names only what it sets.
struct BrimoCall {
  std::vector<std::string> args = {"--json"};
  std::vector<std::string> lines{};         // each given as `-c LINE`, after `args`
  std::string input{};                      // fed on stdin
  std::map<std::string, std::string> env{};
  std::filesystem::path dataDir{};          // STRAVIK_DATA_DIR; empty: a fresh one, removed afterwards
  std::filesystem::path workDir{};          // its current directory; empty: this one
  bool mergeStderr = false;                 // stderr into stdout, as one terminal shows them
  // When set, the program gets `signal` as soon as its output or its log
  // shows this text (a wait of at most a minute), as a user's kill would.
  std::string signalWhen{};
  int signal = SIGINT;
  // The shell's `ulimit -f` (in bytes, a multiple of 512) and `umask` for
  // the program (not with `signalWhen`). Under the limit the program meets
  // SIGXFSZ as from a login shell, whatever this process inherited.
  std::optional<std::uint64_t> fileSizeLimit{};
  std::optional<unsigned> umask{};
};

// What one run gave. The run is cut after two minutes.
struct BrimoRun {
  std::vector<nlohmann::ordered_json> results;  // the stdout lines that are JSON, strings aside, in order
  std::vector<std::string> lines;               // stdout, line by line
  std::string err;                              // stderr: the log (empty with mergeStderr)
  int status = -1;                              // the exit code; -1 when it did not run or exit
  // With `signalWhen`: whether the text showed and the signal went out; the
  // status of a run a signal ended is 128 + the signal, as a shell shows it.
  bool signalled = false;
};

BrimoRun runBrimo(const BrimoCall& call);
// brimo --json with each of `lines` as a -c line.
BrimoRun runBrimo(const std::vector<std::string>& lines, const std::map<std::string, std::string>& env = {},
                  const std::filesystem::path& dataDir = {});

}  // namespace stravik::testing
