/*
 * Opens a TCP or Unix-domain stream, authenticates it and forwards operations to the resulting
 * connection. Both connect() variants check their settings, open a socket and hand the stream to
 * newServerCB(), which builds cxn and runs the handshake under a time limit. The writes and
 * readIntoFile() pass their own shared reference to a small coroutine, so an operation under way
 * stays on the connection it started with even if connect() replaces cxn.
 */
#include "corvane/link/client.h"

#include "corvane/link/server.h"
#include "corvane/link/timeout.h"

namespace corvane::link {
namespace {

awaitable<void> connectingSide(std::shared_ptr<PickleCxn> cxn) {
  co_await cxn->challengeSend();
  co_await cxn->challengeReply();
}

// The forwarded operations keep the connection alive while they run.
awaitable<void> doWriteObj(std::shared_ptr<PickleCxn> c, Value v) { co_await c->writeObj(std::move(v)); }
awaitable<void> doWriteBytes(std::shared_ptr<PickleCxn> c, Bytes b) { co_await c->writeBytes(std::move(b)); }
// op comes from a call on c and may still use it, so this frame owns c until op completes.
awaitable<void> doTryWrite([[maybe_unused]] std::shared_ptr<PickleCxn> c, awaitable<void> op) { co_await std::move(op); }
awaitable<void> doWriteFromFile(std::shared_ptr<PickleCxn> c, std::string p, Bytes prefix) {
  co_await c->writeFromFile(std::move(p), std::move(prefix));
}
awaitable<std::uint64_t> doReadIntoFile(std::shared_ptr<PickleCxn> c, std::filesystem::path p) {
  co_return co_await c->readIntoFile(std::move(p));
}

}  // namespace

awaitable<void> Client::newServerCB(std::shared_ptr<Stream> stream) {
  if (!authKey || authKey->empty()) throw AssertionError();
  checkHandshakeTimeout(handshakeTimeout, "client");
  // The limits are read from the fields here, so changing them afterwards counts only for the next
  // connection.
  PickleCxn::Options opts;
  opts.headerBytes = headerBytes;
  opts.maxFrameBytes = maxFrameBytes;
  opts.frameTimeout = frameTimeout;
  cxn = std::make_shared<PickleCxn>(std::move(stream), *authKey, opts);
  co_await withTimeout(connectingSide(cxn), handshakeTimeout, "handshake time-out");
}

std::shared_ptr<PickleCxn> Client::requireCxn() const {
  if (!cxn) throw AssertionError();
  return cxn;
}

bool Client::closed() { return requireCxn()->stream().atEof(); }

// Not a coroutine itself: requireCxn() runs at the call, so a missing connection throws there and
// not at the later co_await. The same holds for the forwarders below.
awaitable<void> Client::writeObj(Value obj) { return doWriteObj(requireCxn(), std::move(obj)); }
awaitable<void> Client::writeBytes(Bytes b) { return doWriteBytes(requireCxn(), std::move(b)); }
awaitable<void> Client::tryWriteBytes(Bytes b) {
  auto c = requireCxn();
  // Has to run before c is moved from. Written as arguments of one call, the two could be
  // evaluated in either order.
  auto op = c->tryWriteBytes(std::move(b));
  return doTryWrite(std::move(c), std::move(op));
}
awaitable<void> Client::writeFromFile(std::string filepath, Bytes prefix) {
  return doWriteFromFile(requireCxn(), std::move(filepath), std::move(prefix));
}
StreamingRead Client::readBytesStreaming() { return requireCxn()->readBytesStreaming(); }
awaitable<std::uint64_t> Client::readIntoFile(std::filesystem::path targetPath) {
  return doReadIntoFile(requireCxn(), std::move(targetPath));
}

std::string Client::repr() const {
  return "Client(cxn=" + std::string(cxn ? cxn->repr() : "None") +
         ", headerBytes=" + std::to_string(headerBytes) + ")";
}

awaitable<void> ClientTCP::connect() {
  if (!host) throw AssertionError();
  if (!port) throw AssertionError();
  // newServerCB() checks this again, but only once a stream exists; checking here rejects a bad
  // value before any lookup or socket.
  checkHandshakeTimeout(handshakeTimeout, "client");
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  auto results = co_await resolver.async_resolve(*host, std::to_string(*port), use_awaitable);
  asio::ip::tcp::socket socket(ex);
  // Tries the resolved addresses in turn until one connects. handshakeTimeout covers neither this
  // step nor the lookup, only the handshake that follows.
  co_await asio::async_connect(socket, results, use_awaitable);
  co_await newServerCB(Stream::fromTcp(std::move(socket)));
}

std::string ClientTCP::repr() const {
  return "ClientTCP(cxn=" + std::string(cxn ? cxn->repr() : "None") +
         ", headerBytes=" + std::to_string(headerBytes) + ", host=" + (host ? *host : "None") +
         ", port=" + (port ? std::to_string(*port) : "None") + ")";
}

awaitable<void> ClientUnix::connect() {
  if (!path) throw AssertionError();
  checkHandshakeTimeout(handshakeTimeout, "client");
  auto ex = co_await asio::this_coro::executor;
  asio::local::stream_protocol::socket socket(ex);
  // There is a single endpoint and no lookup. A path too long for a socket address makes the
  // endpoint constructor throw before connecting.
  co_await socket.async_connect(asio::local::stream_protocol::endpoint(*path), use_awaitable);
  co_await newServerCB(Stream::fromUnix(std::move(socket)));
}

std::string ClientUnix::repr() const {
  return "ClientUnix(cxn=" + std::string(cxn ? cxn->repr() : "None") +
         ", headerBytes=" + std::to_string(headerBytes) + ", path=" + (path ? *path : "None") + ")";
}

}  // namespace corvane::link
