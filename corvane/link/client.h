#pragma once
// Clients of framed connections: they open a TCP or Unix-domain stream, run
// the connecting side of the handshake (it challenges first) within
// `handshakeTimeout` seconds and keep the authenticated connection in `cxn`.
//
// `connect` sets `cxn` before the handshake; if the handshake fails, `cxn`
// holds the failed connection, which must not be used. A second `connect`
// replaces `cxn` (the old connection is closed when its last holder lets go).
// The forwarders look `cxn` up when called and throw AssertionError when
// there is none. Loop-bound: use a client from one loop.
#include "corvane/core/asio.h"
#include "corvane/link/pickle_cxn.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace corvane::link {

class Client {
 public:
  std::shared_ptr<PickleCxn> cxn;
  int headerBytes = 4;
  std::optional<Bytes> authKey;
  double handshakeTimeout = 5.0;
  // Whole-frame reads of the connection (PickleCxn::Options).
  std::uint64_t maxFrameBytes = kDefaultMaxFrameBytes;
  std::optional<double> frameTimeout = kDefaultFrameTimeout;

  virtual ~Client() = default;

  // AssertionError (no message) for an absent or empty key, then
  // std::invalid_argument for a handshakeTimeout not above 0, before
  // anything is built or sent; then builds cxn, challengeSend,
  // challengeReply.
  awaitable<void> newServerCB(std::shared_ptr<Stream> stream);
  // True once the peer closed and every received byte was read. AssertionError
  // without a connection.
  bool closed();

  awaitable<void> writeObj(Value obj);
  awaitable<void> tryWriteBytes(Bytes b);
  awaitable<void> writeBytes(Bytes b);
  awaitable<void> writeFromFile(std::string filepath, Bytes prefix = {});
  StreamingRead readBytesStreaming();
  awaitable<std::uint64_t> readIntoFile(std::filesystem::path targetPath);

  // Every field but the key.
  virtual std::string repr() const;

 protected:
  Client() = default;
  std::shared_ptr<PickleCxn> requireCxn() const;
};

class ClientTCP : public Client {
 public:
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;

  ClientTCP() = default;
  ClientTCP(std::optional<Bytes> key, std::optional<std::string> host_,
            std::optional<std::uint16_t> port_, int headerBytes_ = 4) {
    authKey = std::move(key);
    host = std::move(host_);
    port = port_;
    headerBytes = headerBytes_;
  }
  // AssertionError (no message) without host, then without port;
  // std::invalid_argument for a handshakeTimeout not above 0 (nothing is
  // opened); the resolver's and connect's errors as they come; then the
  // handshake.
  awaitable<void> connect();
  std::string repr() const override;
};

class ClientUnix : public Client {
 public:
  std::optional<std::string> path;

  ClientUnix() = default;
  ClientUnix(std::optional<Bytes> key, std::optional<std::string> path_, int headerBytes_ = 4) {
    authKey = std::move(key);
    path = std::move(path_);
    headerBytes = headerBytes_;
  }
  // As ClientTCP::connect, with the path in place of host and port.
  awaitable<void> connect();
  std::string repr() const override;
};

}  // namespace corvane::link
