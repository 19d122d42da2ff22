#include "corvane/link/server.h"

#include "corvane/core/log.h"
#include "corvane/link/timeout.h"

#include <sys/socket.h>

namespace corvane::link {
namespace {

awaitable<void> acceptingSide(std::shared_ptr<PickleCxn> cxn) {
  co_await cxn->challengeReply();
  co_await cxn->challengeSend();
}

}  // namespace

Server::Server(ConnectionCallback cb_, int headerBytes_, Bytes authKey_, double handshakeTimeout_,
               bool requireKey)
    : cb(std::move(cb_)),
      headerBytes(headerBytes_),
      authKey(std::move(authKey_)),
      handshakeTimeout(handshakeTimeout_) {
  if (requireKey && authKey.empty()) throw AssertionError("Need an auth key to auth!");
}

std::string Server::repr() const {
  return "Server(cb=" + std::string(cb ? "<callback>" : "None") +
         ", headerBytes=" + std::to_string(headerBytes) + ")";
}

awaitable<void> Server::newClientCB(std::shared_ptr<Stream> stream) {
  PickleCxn::Options opts;
  opts.headerBytes = headerBytes;
  auto cxn = std::make_shared<PickleCxn>(std::move(stream), authKey, opts);
  co_await withTimeout(acceptingSide(cxn), handshakeTimeout, "handshake time-out");
  if (!cb) throw AssertionError("no connection callback");
  co_await cb(cxn);
}

awaitable<void> Server::serveOne(std::shared_ptr<Server> self, std::shared_ptr<Stream> stream) {
  std::string peer = stream->remoteAddress();
  try {
    co_await self->newClientCB(stream);
  } catch (...) {
    logger::exception("Unhandled error in connection handler for {}", peer);
    stream->close();
  }
}

template <class Acceptor>
awaitable<void> Server::acceptLoop(std::shared_ptr<Server> self, Acceptor acceptor) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors and the like: report, breathe, go on.
      logger::error("accept failed: {}", ec.message());
      co_await clock::sleepSeconds(0.1);
      continue;
    }
    std::shared_ptr<Stream> stream;
    try {
      stream = std::make_shared<Stream>(Stream::Socket(std::move(socket)));
    } catch (const std::exception& e) {
      logger::error("accepted socket unusable: {}", e.what());
      continue;
    }
    asio::co_spawn(ex, serveOne(self, std::move(stream)), asio::detached);
  }
}

// ---------------------------------------------------------------------------

ServerTCP::ServerTCP(Config c)
    : Server(std::move(c.cb), c.headerBytes, std::move(c.authKey), c.handshakeTimeout),
      host(std::move(c.host)),
      port(c.port) {}

std::shared_ptr<ServerTCP> ServerTCP::create(Config config) {
  return std::shared_ptr<ServerTCP>(new ServerTCP(std::move(config)));
}

awaitable<void> ServerTCP::listen() {
  if (started_) throw AssertionError("listen was already called");
  started_ = true;
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  auto results = co_await resolver.async_resolve(
      host.value_or(""), std::to_string(port.value_or(0)),
      host ? asio::ip::resolver_base::flags() : asio::ip::resolver_base::passive,
      use_awaitable);
  auto ep = results.begin()->endpoint();
  asio::ip::tcp::acceptor acceptor(ex);
  acceptor.open(ep.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  int one = 1;
  if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
    throw std::system_error(errno, std::generic_category(), "SO_REUSEPORT");
  }
  acceptor.bind(ep);
  acceptor.listen(asio::socket_base::max_listen_connections);
  boundPort_ = acceptor.local_endpoint().port();
  asio::co_spawn(ex, acceptLoop(std::shared_ptr<Server>(shared_from_this()), std::move(acceptor)),
                 asio::detached);
}

std::string ServerTCP::repr() const {
  return "ServerTCP(cb=" + std::string(cb ? "<callback>" : "None") +
         ", headerBytes=" + std::to_string(headerBytes) + ", host=" + (host ? *host : "None") +
         ", port=" + (port ? std::to_string(*port) : "None") + ")";
}

// ---------------------------------------------------------------------------

ServerUnix::ServerUnix(Config c)
    : Server(std::move(c.cb), c.headerBytes, std::move(c.authKey), c.handshakeTimeout),
      path(std::move(c.path)) {
  if (!path) throw AssertionError();
  if (!cb) throw AssertionError();
}

std::shared_ptr<ServerUnix> ServerUnix::create(Config config) {
  return std::shared_ptr<ServerUnix>(new ServerUnix(std::move(config)));
}

awaitable<void> ServerUnix::listen() {
  if (started_) throw AssertionError("listen was already called");
  started_ = true;
  auto ex = co_await asio::this_coro::executor;
  asio::local::stream_protocol::acceptor acceptor(ex);
  asio::local::stream_protocol::endpoint ep(*path);
  acceptor.open(ep.protocol());
  acceptor.bind(ep);
  acceptor.listen(asio::socket_base::max_listen_connections);
  asio::co_spawn(ex, acceptLoop(std::shared_ptr<Server>(shared_from_this()), std::move(acceptor)),
                 asio::detached);
}

std::string ServerUnix::repr() const {
  return "ServerUnix(cb=" + std::string(cb ? "<callback>" : "None") +
         ", headerBytes=" + std::to_string(headerBytes) + ", path=" + (path ? *path : "None") + ")";
}

}  // namespace corvane::link
