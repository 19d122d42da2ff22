#pragma once
// Servers of framed connections: they accept TCP or Unix-domain streams, run
// the accepting side of the handshake on each and hand every authenticated
// PickleCxn to the owner's callback.
//
// Each accepted connection runs as a task of its own on the loop that called
// listen(), so a slow or silent peer holds up only its own task; the
// handshake must finish within `handshakeTimeout` seconds. Slots for
// handshakes are limited so that idle sockets cannot hold the server's memory
// or starve the peers that authenticate, and so that the idle sockets of a
// few hosts never decide who else is served:
// - at most `maxPendingHandshakes` connections are in their handshake at
//   once;
// - one peer host (the address without its port) holds at most
//   `maxPendingHandshakesPerHost` of those slots (a TCP server; a Unix
//   server's peers are all this machine). A connection from a host that
//   holds its share waits, accepted, for one of its host's handshakes to end
//   (oldest first), so a host with many idle sockets delays only its own
//   connections;
// - when every slot is taken, a newcomer from a host that holds fewer
//   handshakes than another host takes the slot of that host's oldest
//   handshake (the host holding the most gives way; its connection is
//   closed and counted in its handshake warning); otherwise it waits for a
//   slot, and the slot that frees goes to the waiting host that holds the
//   fewest;
// - at most `maxWaitingHandshakes` connections wait so over all hosts. When
//   that many wait, a newcomer from a host with fewer waiting than another
//   host takes the place of that host's newest waiting connection (closed);
//   otherwise the newcomer is closed at once. Either closing is counted in
//   the handshake warning of the closed connection's host.
// The server keeps accepting however many wait, so it always sees who is
// new; what it holds is bounded by the two counts above.
// A connection whose
// handshake or callback fails is closed; the listener goes on. A failed
// handshake is logged as one warning line with its reason, at most once a
// minute per peer host (the next logged line counts those left out), so a
// port scan cannot fill the log; a failing callback is logged with its
// exception. The server keeps no reference to the connections it hands out.
// The listener runs until close() or the end of its loop; the server
// object lives at least as long as its listener (the accept task holds it).
//
// Every connection it hands out reads whole frames with the server's
// `maxFrameBytes` cap and `frameTimeout` deadline (PickleCxn::Options).
//
// Refused at construction: an empty authKey (a framed end never runs without
// a key) and a handshakeTimeout that is not above 0 (std::invalid_argument).
#include "corvane/core/asio.h"
#include "corvane/core/clock.h"
#include "corvane/link/pickle_cxn.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace corvane::link {

using ConnectionCallback = std::function<awaitable<void>(std::shared_ptr<PickleCxn>)>;

inline constexpr double kDefaultHandshakeTimeout = 5.0;
inline constexpr std::size_t kDefaultMaxPendingHandshakes = 256;
inline constexpr std::size_t kDefaultMaxPendingHandshakesPerHost = 64;
inline constexpr std::size_t kDefaultMaxWaitingHandshakes = 1024;

class Server {
 public:
  ConnectionCallback cb;
  int headerBytes = 4;
  Bytes authKey;
  double handshakeTimeout = kDefaultHandshakeTimeout;
  std::uint64_t maxFrameBytes = kDefaultMaxFrameBytes;
  std::optional<double> frameTimeout = kDefaultFrameTimeout;
  std::size_t maxPendingHandshakes = kDefaultMaxPendingHandshakes;
  std::size_t maxPendingHandshakesPerHost = kDefaultMaxPendingHandshakesPerHost;
  std::size_t maxWaitingHandshakes = kDefaultMaxWaitingHandshakes;

  virtual ~Server() = default;
  // Connections accepted and in their handshake.
  std::size_t pendingHandshakes() const { return pendingHandshakes_; }
  // Connections accepted and waiting for a handshake slot of their host.
  std::size_t waitingHandshakes() const { return waitingHandshakes_; }
  // Builds the PickleCxn, answers the peer's challenge, challenges it, then
  // awaits cb(cxn). Raises whatever the handshake or cb raises; TimeoutError
  // when the handshake takes too long.
  awaitable<void> newClientCB(std::shared_ptr<Stream> stream);
  // Kept for owners that call it; does nothing (the listener goes on).
  void shutdown() {}
  // The orderly close: stops accepting (connections already handed out go
  // on); a Unix server also removes its socket file. Nothing happens before
  // listen() or on a second call.
  void close();
  // The printable form: every field but the key.
  virtual std::string repr() const;

 protected:
  struct FrameLimits {
    std::uint64_t maxFrameBytes = kDefaultMaxFrameBytes;
    std::optional<double> frameTimeout = kDefaultFrameTimeout;
    std::size_t maxPendingHandshakes = kDefaultMaxPendingHandshakes;
    std::size_t maxPendingHandshakesPerHost = kDefaultMaxPendingHandshakesPerHost;
    std::size_t maxWaitingHandshakes = kDefaultMaxWaitingHandshakes;
  };
  Server(ConnectionCallback cb, int headerBytes, Bytes authKey, double handshakeTimeout,
         bool requireKey, FrameLimits limits);
  // The accept loop; takes ownership of the acceptor. `onEnd` runs when the
  // loop ends for any reason (close(), the loop's end).
  template <class Acceptor>
  static awaitable<void> acceptLoop(std::shared_ptr<Server> self, Acceptor acceptor,
                                    std::function<void()> onEnd = {});
  // One connection in its handshake, until its task lets go of its slot
  // or another host's newcomer takes it (`counted` false from then on).
  struct Handshake {
    std::shared_ptr<Stream> stream;
    bool counted = true;
    bool evicted = false;  // closed to make room for another host
  };
  static awaitable<void> serveOne(std::shared_ptr<Server> self, std::shared_ptr<Handshake> handshake, std::string host);
  // Takes an accepted connection: its handshake starts, it waits for its
  // host's share, or it is closed (see the limits above).
  void admit(std::shared_ptr<Server> self, std::shared_ptr<Stream> stream, const std::string& peer);
  // Counts the handshake of a connection from `host` and spawns it.
  void startHandshake(std::shared_ptr<Server> self, std::shared_ptr<Stream> stream, const std::string& host);
  // A handshake from `host` ended: its slot goes to the oldest waiting
  // connection of the waiting host that holds the fewest handshakes (the
  // ended one's own host first among equals), else back to the server
  // (`handOn` false: the loop is going away, nothing new starts).
  void handshakeEnded(std::shared_ptr<Server> self, const std::string& host, bool handOn);
  // Where a connection of `host` may wait: true when it has a place (maybe
  // another host's newest waiting connection gave it up).
  bool makeWaitingRoom(const std::string& host);
  // Every handshake slot is taken: closes the oldest handshake of a host
  // holding more than `host` would; true when a slot is free now.
  bool makeHandshakeRoom(const std::string& host);
  // One warning line per peer host and minute.
  void reportHandshakeFailure(const std::string& peer, const std::string& reason);
  // `line` as a warning, at most once a minute per (kind, peer host); the
  // next line logged counts those left out.
  void reportPerHost(const std::string& kind, const std::string& peer, const std::string& line);

  std::function<void()> stopListening_;  // set while the accept loop runs
  std::size_t pendingHandshakes_ = 0;
  std::size_t waitingHandshakes_ = 0;
  // Unix servers: every peer is this machine, so there is no host to share by.
  bool sharesByHost_ = true;

 private:
  struct Reported {
    clock::TimePoint since;
    std::size_t leftOut = 0;
  };
  std::map<std::string, Reported> handshakeReports_;
  struct HostSlots {
    std::list<std::shared_ptr<Handshake>> pending;  // oldest first
    std::deque<std::shared_ptr<Stream>> waiting;
  };
  // Removes `h` from its host's count and slot list.
  void uncount(const std::string& host, const std::shared_ptr<Handshake>& h);
  // Drops the host's entry once it holds nothing.
  void forgetIfIdle(std::map<std::string, HostSlots>::iterator it);
  std::map<std::string, HostSlots> hosts_;  // hosts with handshakes pending or waiting
};

// Refuses a handshake time-out that is not above 0 seconds (NaN included)
// with std::invalid_argument; `who` names the setting's owner.
void checkHandshakeTimeout(double seconds, const char* who);

class ServerTCP : public Server, public std::enable_shared_from_this<ServerTCP> {
 public:
  struct Config {
    ConnectionCallback cb;
    int headerBytes = 4;
    Bytes authKey;
    std::optional<std::string> host;  // absent: every local interface
    std::optional<std::uint16_t> port;
    double handshakeTimeout = kDefaultHandshakeTimeout;
    std::uint64_t maxFrameBytes = kDefaultMaxFrameBytes;
    std::optional<double> frameTimeout = kDefaultFrameTimeout;
    std::size_t maxPendingHandshakes = kDefaultMaxPendingHandshakes;
    std::size_t maxPendingHandshakesPerHost = kDefaultMaxPendingHandshakesPerHost;
    std::size_t maxWaitingHandshakes = kDefaultMaxWaitingHandshakes;
  };
  // AssertionError("Need an auth key to auth!") for an empty key. Opens
  // nothing.
  static std::shared_ptr<ServerTCP> create(Config config);

  std::optional<std::string> host;
  std::optional<std::uint16_t> port;

  // Binds (with SO_REUSEPORT) and starts accepting on the calling loop.
  // Errors of the address or the bind are raised as std::runtime_error
  // naming the step and the address ("bind 127.0.0.1:8080: Address already
  // in use"); a second call raises AssertionError.
  awaitable<void> listen();
  // The bound port, once listening (useful with port 0).
  std::uint16_t boundPort() const { return boundPort_; }
  std::string repr() const override;

 private:
  explicit ServerTCP(Config config);
  bool started_ = false;
  std::uint16_t boundPort_ = 0;
};

class ServerUnix : public Server, public std::enable_shared_from_this<ServerUnix> {
 public:
  struct Config {
    ConnectionCallback cb;
    int headerBytes = 4;
    Bytes authKey;
    std::optional<std::string> path;
    double handshakeTimeout = kDefaultHandshakeTimeout;
    std::uint64_t maxFrameBytes = kDefaultMaxFrameBytes;
    std::optional<double> frameTimeout = kDefaultFrameTimeout;
    std::size_t maxPendingHandshakes = kDefaultMaxPendingHandshakes;
    std::size_t maxPendingHandshakesPerHost = kDefaultMaxPendingHandshakesPerHost;
    std::size_t maxWaitingHandshakes = kDefaultMaxWaitingHandshakes;
  };
  // AssertionError("Need an auth key to auth!") for an empty key, then a bare
  // AssertionError without path, then without cb.
  static std::shared_ptr<ServerUnix> create(Config config);

  std::optional<std::string> path;

  // Binds the socket file and starts accepting. A socket file left at `path`
  // by a server that is gone (it refuses connect) is removed first; a live
  // server's socket or a file that is not a socket makes the bind fail
  // (address in use) and is left alone; for a file that is not a socket the
  // error says what is there ("bind PATH: a regular file is there, not a
  // socket; it was left alone"). A second call raises AssertionError.
  // The socket file is removed again when the listener ends (close(), the
  // loop's end), unless another file has taken its place meanwhile.
  awaitable<void> listen();
  std::string repr() const override;

 private:
  explicit ServerUnix(Config config);
  bool started_ = false;
};

}  // namespace corvane::link
