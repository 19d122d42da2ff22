#pragma once
// Hands messages to many websocket connections without letting one that
// does not read hold up the sender or the others.
//
// Every connection gets its own outgoing queue, emptied in order by a
// writer task of its own; `deliver` only queues. A connection is closed (its
// socket, at once) with one warning line, the others untouched, when it
// makes no progress: its oldest queued message has waited `sendTimeout`
// seconds (each message it takes starts that wait again); or when its queue
// would pass `maxQueuedBytes`, each message counted with
// `kQueuedMessageOverhead` bytes of bookkeeping besides its own, so a flood
// of tiny messages is bounded too. How many messages wait does not by itself
// close anybody: a burst queued for a client that reads is taken as fast as
// it reads.
//
// Loop-bound: one loop, the one the connections run on.
#include "corvane/core/asio.h"
#include "corvane/core/clock.h"
#include "corvane/link/websocket.h"

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <string>

namespace corvane::link {

struct WebSocketFanoutSettings {
  double sendTimeout = 5.0;
  std::size_t maxQueuedBytes = 16777216;
};

// What a queued message costs besides its bytes (queue entry, shared copy).
inline constexpr std::size_t kQueuedMessageOverhead = 64;

class WebSocketFanout {
 public:
  using Settings = WebSocketFanoutSettings;
  // std::invalid_argument for a time-out not above 0 or a byte cap of 0.
  explicit WebSocketFanout(Settings settings = {});

  // Queues `data` for `ws` and returns.
  void deliver(const std::shared_ptr<WebSocketConnection>& ws, std::shared_ptr<const std::string> data,
               bool binary = false);
  // The same message for every connection of `clients` (one copy shared by
  // their queues); forgets the connections that have left the set.
  void deliverAll(const WebSocketClientSet& clients, std::string data, bool binary = false);
  // Messages queued for `ws` and not yet written.
  std::size_t queued(const std::shared_ptr<WebSocketConnection>& ws) const;

  const Settings settings;

 private:
  struct Outgoing {
    std::shared_ptr<const std::string> data;
    bool binary = false;
  };
  struct Peer {
    std::weak_ptr<WebSocketConnection> ws;
    std::deque<Outgoing> outbox;
    std::size_t bytes = 0;  // overhead included
    clock::TimePoint waitingSince{};  // when the oldest queued message became the oldest
    bool writing = false;
    bool watching = false;
    bool closed = false;
  };
  static awaitable<void> writeOut(std::shared_ptr<Peer> peer);
  static awaitable<void> watch(std::shared_ptr<Peer> peer, double seconds);
  static void close(Peer& peer, const std::string& why);

  std::map<const WebSocketConnection*, std::shared_ptr<Peer>> peers_;
};

}  // namespace corvane::link
