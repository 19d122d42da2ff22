#pragma once
// Servers of framed connections: they accept TCP or Unix-domain streams, run
// the accepting side of the handshake on each and hand every authenticated
// PickleCxn to the owner's callback.
//
// Each accepted connection runs as a task of its own on the loop that called
// listen(), so a slow or silent peer holds up only its own task; the
// handshake must finish within `handshakeTimeout` seconds. A connection whose
// handshake or callback fails is logged and closed; the listener goes on. The
// server keeps no reference to the connections it hands out. The listener
// runs until its loop ends (shutdown() does nothing); the server object lives
// at least as long as its listener (the accept task holds it).
//
// An empty authKey is refused at construction: a framed end never runs
// without a key.
#include "corvane/core/asio.h"
#include "corvane/link/pickle_cxn.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace corvane::link {

using ConnectionCallback = std::function<awaitable<void>(std::shared_ptr<PickleCxn>)>;

inline constexpr double kDefaultHandshakeTimeout = 5.0;

class Server {
 public:
  ConnectionCallback cb;
  int headerBytes = 4;
  Bytes authKey;
  double handshakeTimeout = kDefaultHandshakeTimeout;

  virtual ~Server() = default;
  // Builds the PickleCxn, answers the peer's challenge, challenges it, then
  // awaits cb(cxn). Raises whatever the handshake or cb raises; TimeoutError
  // when the handshake takes too long.
  awaitable<void> newClientCB(std::shared_ptr<Stream> stream);
  void shutdown() {}
  // The printable form: every field but the key.
  virtual std::string repr() const;

 protected:
  Server(ConnectionCallback cb, int headerBytes, Bytes authKey, double handshakeTimeout,
         bool requireKey = true);
  // The accept loop; takes ownership of the acceptor.
  template <class Acceptor>
  static awaitable<void> acceptLoop(std::shared_ptr<Server> self, Acceptor acceptor);
  static awaitable<void> serveOne(std::shared_ptr<Server> self, std::shared_ptr<Stream> stream);
};

class ServerTCP : public Server, public std::enable_shared_from_this<ServerTCP> {
 public:
  struct Config {
    ConnectionCallback cb;
    int headerBytes = 4;
    Bytes authKey;
    std::optional<std::string> host;  // absent: every local interface
    std::optional<std::uint16_t> port;
    double handshakeTimeout = kDefaultHandshakeTimeout;
  };
  // AssertionError("Need an auth key to auth!") for an empty key. Opens
  // nothing.
  static std::shared_ptr<ServerTCP> create(Config config);

  std::optional<std::string> host;
  std::optional<std::uint16_t> port;

  // Binds (with SO_REUSEPORT) and starts accepting on the calling loop.
  // Errors of the address or the bind are raised; a second call raises
  // AssertionError.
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
  };
  // AssertionError("Need an auth key to auth!") for an empty key, then a bare
  // AssertionError without path, then without cb.
  static std::shared_ptr<ServerUnix> create(Config config);

  std::optional<std::string> path;

  // Binds the socket file and starts accepting. A file already at `path`
  // makes the bind fail (address in use); a second call raises
  // AssertionError.
  awaitable<void> listen();
  std::string repr() const override;

 private:
  explicit ServerUnix(Config config);
  bool started_ = false;
};

}  // namespace corvane::link
