// Fuzz target: console lines through the router to the commands, on the
// simulated broker under virtual time.
//
// The input is up to eight lines. A line's first byte picks a command word
// (every word and alias of the command index, in its order), the rest of the
// line is its arguments as typed; a line whose first byte picks no word is
// typed as it is, which reaches the router's own refusals. Each input runs on
// a fresh console in a fresh data directory; each line gets at most five
// minutes of virtual time. Data services point at a closed loopback port, so
// nothing leaves the machine.
#include "corvane/core/async.h"
#include "corvane/core/clock.h"
#include "corvane/core/log.h"
#include "stravik/session.h"

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::vector<std::string>& commandWords() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> out;
    for (const auto& [category, byWord] : stravik::cmds::CMD_INDEX) {
      for (const auto& [word, cls] : byWord) out.push_back(word);
    }
    return out;
  }();
  return words;
}

// Runs the loop until `done()`, stepping virtual time while it is idle; gives
// up at `limit` of virtual time or when nothing is left to wait for.
template <class Done>
void drive(asio::io_context& io, corvane::clock::VirtualTime& vt, Done done, corvane::clock::Duration limit) {
  auto until = vt.now() + limit;
  auto realLimit = std::chrono::steady_clock::now() + 2s;
  for (;;) {
    io.restart();
    io.poll();
    if (done()) return;
    auto next = vt.nextDeadline();
    if (!next || *next > until) {
      // Work that is no virtual sleep (a refused connection on a worker
      // thread) gets a little real time.
      if (std::chrono::steady_clock::now() > realLimit) return;
      io.restart();
      io.run_one_for(5ms);
      if (!next) continue;
      if (*next > until) return;
    }
    vt.advance(std::max(corvane::clock::Duration::zero(), *next - vt.now()));
  }
}

// Runs the loop until every call the input offloaded has ended, however long
// that takes: a call still running when the input ends would work on in the
// next input, in its data directory. A call may sleep on virtual time (a
// transfer's pause between tries), so idle turns step the clock. A call that
// never ends is a hang, which the fuzzer's -timeout reports.
void drainOffloads(asio::io_context& io, corvane::clock::VirtualTime& vt) {
  while (corvane::async::offloadsRunning(io) > 0) {
    io.restart();
    if (io.poll() > 0) continue;
    if (auto next = vt.nextDeadline()) {
      vt.advance(std::max(corvane::clock::Duration::zero(), *next - vt.now()));
    } else {
      io.restart();
      io.run_one_for(5ms);
    }
  }
}

fs::path workDir() {
  static const fs::path dir = [] {
    char tmpl[] = "/tmp/fuzz-console-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    if (!made) std::abort();
    return fs::path(made);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("STRAVIK_TRADIER_URL", "http://127.0.0.1:9", 1);
  ::setenv("STRAVIK_SONABEL_URL", "http://127.0.0.1:9", 1);
  // Commands that write files write them here; it goes when the run ends.
  fs::current_path(workDir());
  std::atexit([] {
    std::error_code ec;
    fs::current_path("/", ec);
    fs::remove_all(workDir(), ec);
  });
  corvane::logger::setSinks({});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::stringstream sink;
  static auto* quietOut = std::cout.rdbuf(sink.rdbuf());
  (void)quietOut;
  std::vector<std::string> lines;
  std::string input(reinterpret_cast<const char*>(data), size);
  std::istringstream in(input);
  for (std::string raw; lines.size() < 8 && std::getline(in, raw);) {
    if (raw.empty()) continue;
    const auto& words = commandWords();
    auto pick = static_cast<unsigned char>(raw[0]);
    lines.push_back(pick < words.size() ? words[pick] + " " + raw.substr(1) : raw);
  }
  if (lines.empty()) return 0;

  fs::path dataDir = workDir() / "data";
  std::error_code ec;
  fs::remove_all(dataDir, ec);
  fs::create_directories(dataDir);
  {
    // 2026-01-02 14:30 UTC: 09:30 US/Eastern on a Friday, the market open.
    corvane::clock::VirtualTime vt(corvane::clock::TimePoint(std::chrono::seconds(1767364200)));
    // A line that does not end even when cancelled is left running, so its
    // flag and its signal live as long as the loop that may still end it.
    std::deque<bool> done;
    std::deque<asio::cancellation_signal> cancels;
    asio::io_context io;
    {
      stravik::Session session(io, {.dataDir = dataDir, .seed = 1, .clientId = 1});
      for (const auto& line : lines) {
        bool& ended = done.emplace_back(false);
        auto& cancel = cancels.emplace_back();
        asio::co_spawn(io, session.runLine(line),
                       asio::bind_cancellation_slot(cancel.slot(),
                                                    [&ended](std::exception_ptr, corvane::Value) { ended = true; }));
        drive(io, vt, [&] { return ended; }, 5min);
        if (!ended) {
          // Ctrl-C, as at the console.
          cancel.emit(asio::cancellation_type::terminal);
          drive(io, vt, [&] { return ended; }, 1min);
        }
      }
      // The end of the console: the background jobs stop, and the calls
      // offloaded end while the session they may report to still exists.
      session.stopJobs();
      io.restart();
      io.poll();
      drainOffloads(io, vt);
    }
    // What is left on the loop ends with it, after the session, as the
    // console program ends.
  }
  sink.str({});
  return 0;
}
