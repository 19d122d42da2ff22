#pragma once
// Runs one fuzz input through a coroutine on a fresh loop: the input is what
// the peer sent before closing its end of a socketpair.
#include "corvane/core/log.h"
#include "corvane/link/pickle_cxn.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>

namespace fuzzlink {

namespace link = corvane::link;

inline void runOnPeerBytes(const std::uint8_t* data, std::size_t size,
                           std::function<corvane::awaitable<void>(std::shared_ptr<link::Stream>)> body) {
  static bool quiet = (corvane::logger::setSinks({}), true);
  (void)quiet;
  asio::io_context io;
  asio::local::stream_protocol::socket peer(io), mine(io);
  asio::local::connect_pair(peer, mine);
  int buf = 1 << 21;
  ::setsockopt(peer.native_handle(), SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  std::size_t off = 0;
  while (off < size) {
    ssize_t w = ::write(peer.native_handle(), data + off, size - off);
    if (w <= 0) break;  // bigger than the socket buffer: fuzz the prefix
    off += static_cast<std::size_t>(w);
  }
  peer.close();
  auto stream = link::Stream::fromUnix(std::move(mine));
  bool done = false;
  asio::co_spawn(io, body(stream), [&](std::exception_ptr e) {
    done = true;
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception&) {
      // Refusing bad input with an error is the expected outcome.
    }
  });
  io.run_for(std::chrono::seconds(5));
  if (!done) throw std::logic_error("fuzz input left the reader waiting");  // a hang
}

}  // namespace fuzzlink
