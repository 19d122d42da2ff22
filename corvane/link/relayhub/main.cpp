// relayhub: runs one subscription hub from the command line until SIGTERM or
// SIGINT.
//
//   relayhub [listen_host] [listen_port] [upstream_websocket]
//
// The hub has no key router and tells the upstream nothing, so clients that
// send {"subscribe:all": true} get every upstream message and clients that
// filter by key get nothing. Anyone who reaches the listening port can
// subscribe: keep the loopback default unless the network is trusted.
//
// Exit status: 0 after a signal, 1 when the hub failed ("Failure?") or the
// loop could not run ("Error?"), the parser's own status for a bad command
// line (one line on standard error), among them an upstream that is not a
// ws:// or wss:// address: the hub could never reach it.
#include "corvane/core/asio.h"
#include "corvane/core/log.h"
#include "corvane/link/relayhub.h"
#include "corvane/link/websocket.h"

#include <CLI/CLI.hpp>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <exception>
#include <memory>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace {

namespace logger = corvane::logger;
namespace relayhub = corvane::relayhub;
using corvane::awaitable;

bool cancelled(asio::cancellation_state st) { return st.cancelled() != asio::cancellation_type::none; }

// The serving task. A cancellation (the signal) ends it quietly; any other
// failure is "Failure?" and sets `failed`.
awaitable<void> doit(std::string host, std::uint16_t port, std::string upstream, bool* failed) {
  auto cs = co_await asio::this_coro::cancellation_state;
  try {
    auto hub = relayhub::RelayHub::create({host, port}, std::make_shared<relayhub::Server>(upstream));
    co_await hub->setup();
    co_await hub->proxy();
  } catch (...) {
    if (!cancelled(cs)) {
      logger::error("Failure? {}", corvane::link::currentErrorLine());
      *failed = true;
    }
  }
}

// The stop signals are blocked before the loop or any thread exists, so every
// thread of the run leaves them alone (a thread takes its mask from the one
// that makes it: the hub's writers and asio's resolver included), and one
// thread takes them with sigwait. Were they taken by a handler instead, a
// signal that came while the hub's threads end, after the loop's handler was
// gone, would take its default action and end the run by SIGTERM.
int run(const std::string& host, std::uint16_t port, const std::string& upstream) {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  bool failed = false;
  try {
    asio::io_context io;
    asio::cancellation_signal stopServing;
    // The hub's own tasks (accepting, serving) end with the loop.
    asio::co_spawn(io, doit(host, port, upstream, &failed),
                   asio::bind_cancellation_slot(stopServing.slot(), [&](std::exception_ptr) { io.stop(); }));
    std::atomic<bool> over{false};
    std::thread waiter([&] {
      bool first = true;
      for (;;) {
        int sig = 0;
        if (::sigwait(&stops, &sig) != 0) continue;
        if (over.load()) return;
        // Later signals during the shutdown change nothing.
        if (!std::exchange(first, false)) continue;
        asio::post(io, [&] {
          logger::warning("Exiting due to user signal...");
          stopServing.emit(asio::cancellation_type::terminal);
        });
      }
    });
    std::exception_ptr loopFailed;
    try {
      io.run();
    } catch (...) {
      loopFailed = std::current_exception();
    }
    over = true;
    ::pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
    if (loopFailed) std::rethrow_exception(loopFailed);
  } catch (...) {
    logger::error("Error? {}", corvane::link::currentErrorLine());
    return 1;
  }
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Simple helper to run a proxy interactively.\n"
      "Programs build the hub record RelayHub (corvane/link/relayhub.h) with the listen host, the "
      "listen port and the upstream address instead, and can then set the options this command "
      "leaves unset (key router, connect hook, forwarding subscriptions upstream)."};
  std::string host = "127.0.0.1";
  int port = 6222;
  std::string upstream = "ws://127.0.0.1:4442";
  app.add_option("listen_host", host, "host on which the hub listens for its clients")->capture_default_str();
  app.add_option("listen_port", port, "port on which the hub listens")
      ->check(CLI::Range(1, 65535))
      ->capture_default_str();
  app.add_option("upstream_websocket", upstream, "the upstream's websocket address")
      ->check(CLI::Validator(
          [](std::string& uri) -> std::string {
            if (uri.empty()) return "the address is empty (ws://HOST:PORT or wss://HOST:PORT)";
            try {
              corvane::link::checkWebSocketUri(uri);
            } catch (const std::invalid_argument& e) {
              return e.what();
            }
            return {};
          },
          "ws:// or wss:// address"))
      ->capture_default_str();
  // A refused command line is one line, hint included.
  app.failure_message([](const CLI::App*, const CLI::Error& e) {
    return std::string(e.what()) + " (run with --help for usage)\n";
  });
  CLI11_PARSE(app, argc, argv);
  return run(host, static_cast<std::uint16_t>(port), upstream);
}
