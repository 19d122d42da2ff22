#include "corvane/link/server.h"

#include "corvane/core/log.h"
#include "corvane/link/timeout.h"

#include "corvane/core/pyfmt.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <type_traits>
#include <utility>

namespace corvane::link {
namespace {

awaitable<void> acceptingSide(std::shared_ptr<PickleCxn> cxn) {
  co_await cxn->challengeReply();
  co_await cxn->challengeSend();
}

}  // namespace

namespace {

// A failed step of listen(), as a user reads it: the step, the address and
// the system's reason, without the library's source location.
[[noreturn]] void listenFailed(const char* step, const std::string& where, const boost::system::error_code& ec) {
  throw ListenError(ec, std::string(step) + " " + where);
}

}  // namespace

void checkHandshakeTimeout(double seconds, const char* who) {
  if (!(seconds > 0)) {
    throw std::invalid_argument(py::fmt("{}: handshake time-out must be above 0 seconds (got {})",
                                           who, seconds));
  }
}

Server::Server(ConnectionCallback cb_, int headerBytes_, Bytes authKey_, double handshakeTimeout_,
               bool requireKey, FrameLimits limits)
    : cb(std::move(cb_)),
      headerBytes(headerBytes_),
      authKey(std::move(authKey_)),
      handshakeTimeout(handshakeTimeout_),
      maxFrameBytes(limits.maxFrameBytes),
      frameTimeout(limits.frameTimeout),
      maxPendingHandshakes(limits.maxPendingHandshakes),
      maxPendingHandshakesPerHost(limits.maxPendingHandshakesPerHost),
      maxWaitingHandshakes(limits.maxWaitingHandshakes) {
  if (requireKey && authKey.empty()) throw AssertionError("Need an auth key to auth!");
  checkHandshakeTimeout(handshakeTimeout, "server");
  if (maxPendingHandshakes == 0) throw std::invalid_argument("server: the pending-handshake limit must be above 0");
  if (maxPendingHandshakesPerHost == 0) {
    throw std::invalid_argument("server: the per-host pending-handshake limit must be above 0");
  }
  if (frameTimeout && !(*frameTimeout > 0)) {
    throw std::invalid_argument(
        py::fmt("server: frame time-out must be above 0 seconds (got {})", *frameTimeout));
  }
}

std::string Server::repr() const {
  return "Server(cb=" + std::string(cb ? "<callback>" : "None") +
         ", headerBytes=" + std::to_string(headerBytes) + ")";
}

void Server::close() {
  if (stopListening_) stopListening_();
}

awaitable<void> Server::newClientCB(std::shared_ptr<Stream> stream) {
  PickleCxn::Options opts;
  opts.headerBytes = headerBytes;
  opts.maxFrameBytes = maxFrameBytes;
  opts.frameTimeout = frameTimeout;
  auto cxn = std::make_shared<PickleCxn>(std::move(stream), authKey, opts);
  co_await withTimeout(acceptingSide(cxn), handshakeTimeout, "handshake time-out");
  if (!cb) throw AssertionError("no connection callback");
  co_await cb(cxn);
}

namespace {

// The host part of "host:port" (TCP) or the whole name (Unix): a scan comes
// from one host over many ports.
std::string peerHost(const std::string& peer) {
  if (peer.empty() || peer.find('/') != std::string::npos) return peer;
  auto colon = peer.rfind(':');
  if (colon == std::string::npos) return peer;
  return peer.substr(0, colon);
}

std::string currentReason() {
  try {
    throw;
  } catch (const std::exception& e) {
    std::string what = e.what();
    return what.empty() ? "refused" : what;
  } catch (...) {
    return "unknown error";
  }
}

// The peer's address as Stream::remoteAddress writes it, before a Stream is
// made for the socket.
template <class Socket>
std::string peerName(Socket& s) {
  boost::system::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "?";
  if constexpr (std::is_same_v<typename Socket::protocol_type, asio::ip::tcp>) {
    auto addr = ep.address();
    std::string host = addr.to_string();
    if (addr.is_v6()) host = "[" + host + "]";
    return host + ":" + std::to_string(ep.port());
  } else {
    std::string path = ep.path();
    return path.empty() ? "unnamed" : path;
  }
}

constexpr auto kReportEvery = std::chrono::minutes(1);
constexpr std::size_t kMaxReportedHosts = 4096;

}  // namespace

void Server::reportHandshakeFailure(const std::string& peer, const std::string& reason) {
  reportPerHost("handshake", peer, "handshake with " + peer + " failed: " + reason);
}

void Server::reportPerHost(const std::string& kind, const std::string& peer, const std::string& line) {
  auto now = clock::now();
  std::string host = peerHost(peer);
  std::string key = kind + "|" + host;
  auto it = handshakeReports_.find(key);
  if (it != handshakeReports_.end() && now - it->second.since < kReportEvery) {
    ++it->second.leftOut;
    return;
  }
  std::size_t leftOut = it == handshakeReports_.end() ? 0 : it->second.leftOut;
  if (it == handshakeReports_.end() && handshakeReports_.size() >= kMaxReportedHosts) {
    std::erase_if(handshakeReports_, [&](const auto& kv) { return now - kv.second.since >= kReportEvery; });
  }
  // Past the bound with every host recent: this host goes unrecorded, so it
  // is logged each time, but the table stays bounded.
  if (handshakeReports_.size() < kMaxReportedHosts || it != handshakeReports_.end()) {
    handshakeReports_[key] = Reported{now, 0};
  }
  if (leftOut) {
    logger::warning("{} ({} more from {} in the last minute)", line, leftOut, host);
  } else {
    logger::warning(line);
  }
}

awaitable<void> Server::serveOne(std::shared_ptr<Server> self, std::shared_ptr<Handshake> handshake,
                                 std::string host) {
  std::shared_ptr<Stream> stream = handshake->stream;
  std::string peer = stream->remoteAddress();
  // Counted from startHandshake to the handshake's end, however the task
  // ends (also when its frame goes with the loop), unless another host's
  // newcomer took the slot first.
  struct Pending {
    std::shared_ptr<Server>& server;
    std::shared_ptr<Handshake>& handshake;
    const std::string& host;
    void release(bool handOn) {
      if (!handshake->counted) return;
      server->uncount(host, handshake);
      server->handshakeEnded(server, host, handOn);
    }
    ~Pending() { release(false); }
  } pending{self, handshake, host};
  PickleCxn::Options opts;
  opts.headerBytes = self->headerBytes;
  opts.maxFrameBytes = self->maxFrameBytes;
  opts.frameTimeout = self->frameTimeout;
  std::shared_ptr<PickleCxn> cxn;
  std::optional<std::string> failed;
  try {
    cxn = std::make_shared<PickleCxn>(stream, self->authKey, opts);
    co_await withTimeout(acceptingSide(cxn), self->handshakeTimeout, "handshake time-out");
  } catch (...) {
    failed = currentReason();
  }
  // Also when the handshake had just completed: its stream is closed.
  if (handshake->evicted) {
    failed = "closed in its handshake to make room for a connection from another host (the server's limits)";
  }
  pending.release(true);
  if (failed) {
    self->reportHandshakeFailure(peer, *failed);
    stream->close();
    co_return;
  }
  try {
    if (!self->cb) throw AssertionError("no connection callback");
    co_await self->cb(cxn);
  } catch (...) {
    logger::exception("Unhandled error in connection handler for {}", peer);
    stream->close();
  }
}

void Server::startHandshake(std::shared_ptr<Server> self, std::shared_ptr<Stream> stream, const std::string& host) {
  auto handshake = std::make_shared<Handshake>();
  handshake->stream = std::move(stream);
  ++pendingHandshakes_;
  hosts_[host].pending.push_back(handshake);
  auto ex = handshake->stream->socket().get_executor();
  asio::co_spawn(ex, serveOne(std::move(self), std::move(handshake), host), asio::detached);
}

void Server::uncount(const std::string& host, const std::shared_ptr<Handshake>& h) {
  h->counted = false;
  --pendingHandshakes_;
  auto it = hosts_.find(host);
  if (it != hosts_.end()) it->second.pending.remove(h);
}

void Server::forgetIfIdle(std::map<std::string, HostSlots>::iterator it) {
  if (it != hosts_.end() && it->second.pending.empty() && it->second.waiting.empty()) hosts_.erase(it);
}

void Server::handshakeEnded(std::shared_ptr<Server> self, const std::string& host, bool handOn) {
  forgetIfIdle(hosts_.find(host));
  if (!handOn || !stopListening_ || pendingHandshakes_ >= maxPendingHandshakes) return;
  // The host that holds the fewest handshakes goes first, so a host whose
  // connections wait only for the server's whole count is not kept behind
  // one that holds many.
  const std::size_t share = sharesByHost_ ? maxPendingHandshakesPerHost : maxPendingHandshakes;
  auto next = hosts_.end();
  for (auto it = hosts_.begin(); it != hosts_.end(); ++it) {
    const auto& slots = it->second;
    if (slots.waiting.empty() || slots.pending.size() >= share) continue;
    if (next == hosts_.end() || slots.pending.size() < next->second.pending.size() ||
        (slots.pending.size() == next->second.pending.size() && it->first == host)) {
      next = it;
    }
  }
  if (next == hosts_.end()) return;
  auto stream = std::move(next->second.waiting.front());
  next->second.waiting.pop_front();
  --waitingHandshakes_;
  std::string nextHost = next->first;
  startHandshake(std::move(self), std::move(stream), nextHost);
}

bool Server::makeHandshakeRoom(const std::string& host) {
  auto own = hosts_.find(host);
  const std::size_t mine = own == hosts_.end() ? 0 : own->second.pending.size();
  auto victim = hosts_.end();
  for (auto it = hosts_.begin(); it != hosts_.end(); ++it) {
    std::size_t held = it->second.pending.size();
    if (it->first == host || held <= mine + 1) continue;
    if (victim == hosts_.end() || held > victim->second.pending.size()) victim = it;
  }
  if (victim == hosts_.end()) return false;
  // Its oldest handshake: the nearest to its time limit, the likeliest idle.
  auto handshake = victim->second.pending.front();
  std::string victimHost = victim->first;
  uncount(victimHost, handshake);
  handshake->evicted = true;
  handshake->stream->close();
  forgetIfIdle(hosts_.find(victimHost));
  return true;
}

bool Server::makeWaitingRoom(const std::string& host) {
  if (waitingHandshakes_ < maxWaitingHandshakes) return true;
  auto own = hosts_.find(host);
  const std::size_t mine = own == hosts_.end() ? 0 : own->second.waiting.size();
  auto victim = hosts_.end();
  for (auto it = hosts_.begin(); it != hosts_.end(); ++it) {
    std::size_t held = it->second.waiting.size();
    if (it->first == host || held <= mine + 1) continue;
    if (victim == hosts_.end() || held > victim->second.waiting.size()) victim = it;
  }
  if (victim == hosts_.end()) return false;
  // Its newest: the one that would have waited longest.
  auto stream = std::move(victim->second.waiting.back());
  victim->second.waiting.pop_back();
  --waitingHandshakes_;
  std::size_t left = victim->second.waiting.size();
  std::string victimHost = victim->first;
  forgetIfIdle(victim);
  std::string peer = stream->remoteAddress();
  stream->close();
  reportHandshakeFailure(peer, py::fmt("closed while waiting, to make room for a connection from {}: {} more "
                                       "connections from {} wait (the server's limits)",
                                       host, left, victimHost));
  return true;
}

void Server::admit(std::shared_ptr<Server> self, std::shared_ptr<Stream> stream, const std::string& peer) {
  std::string host = sharesByHost_ ? peerHost(peer) : std::string();
  std::size_t share = sharesByHost_ ? maxPendingHandshakesPerHost : maxPendingHandshakes;
  auto it = hosts_.find(host);
  std::size_t held = it == hosts_.end() ? 0 : it->second.pending.size();
  if (held < share && (pendingHandshakes_ < maxPendingHandshakes || makeHandshakeRoom(host))) {
    startHandshake(std::move(self), std::move(stream), host);
    return;
  }
  if (makeWaitingRoom(host)) {
    hosts_[host].waiting.push_back(std::move(stream));
    ++waitingHandshakes_;
    return;
  }
  stream->close();
  reportHandshakeFailure(peer, py::fmt("refused at once: {} handshakes from {} are pending and {} connections wait "
                                       "(the server's limits)",
                                       held, host, waitingHandshakes_));
}

template <class Acceptor>
awaitable<void> Server::acceptLoop(std::shared_ptr<Server> self, Acceptor acceptor,
                                   std::function<void()> onEnd) {
  // Runs however the loop ends, also when the frame is destroyed with its
  // io_context. Connections waiting for a slot were never served: they go
  // with the listener, as its backlog does.
  struct End {
    Server* server;
    std::function<void()> onEnd;
    ~End() {
      server->stopListening_ = nullptr;
      for (auto& [host, slots] : server->hosts_) {
        for (auto& s : slots.waiting) s->close();
        server->waitingHandshakes_ -= slots.waiting.size();
        slots.waiting.clear();
      }
      std::erase_if(server->hosts_, [](const auto& kv) { return kv.second.pending.empty(); });
      if (onEnd) onEnd();
    }
  } end{self.get(), std::move(onEnd)};
  self->stopListening_ = [&acceptor]() {
    boost::system::error_code ec;
    acceptor.close(ec);
  };
  // Accepting goes on at every count: only an accepted connection shows
  // which host it comes from, and admit() bounds what is held.
  for (;;) {
    if (!acceptor.is_open()) co_return;
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(use_awaitable));
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
        !acceptor.is_open()) {
      co_return;
    }
    if (ec) {
      // Out of descriptors and the like: report, breathe, go on.
      logger::error("accept failed: {}", ec.message());
      co_await clock::sleepSeconds(0.1);
      continue;
    }
    std::string peer = peerName(socket);
    std::shared_ptr<Stream> stream;
    try {
      stream = std::make_shared<Stream>(Stream::Socket(std::move(socket)));
    } catch (const std::exception& e) {
      logger::error("accepted socket unusable: {}", e.what());
      continue;
    }
    self->admit(self, std::move(stream), peer);
  }
}

// ---------------------------------------------------------------------------

ServerTCP::ServerTCP(Config c)
    : Server(std::move(c.cb), c.headerBytes, std::move(c.authKey), c.handshakeTimeout, true,
             {c.maxFrameBytes, c.frameTimeout, c.maxPendingHandshakes, c.maxPendingHandshakesPerHost,
              c.maxWaitingHandshakes}),
      host(std::move(c.host)),
      port(c.port) {}

std::shared_ptr<ServerTCP> ServerTCP::create(Config config) {
  return std::shared_ptr<ServerTCP>(new ServerTCP(std::move(config)));
}

awaitable<void> ServerTCP::listen() {
  if (started_) throw AssertionError("listen was already called");
  started_ = true;
  auto ex = co_await asio::this_coro::executor;
  const std::string where = host.value_or("*") + ":" + std::to_string(port.value_or(0));
  asio::ip::tcp::resolver resolver(ex);
  auto [rerr, results] = co_await resolver.async_resolve(
      host.value_or(""), std::to_string(port.value_or(0)),
      host ? asio::ip::resolver_base::flags() : asio::ip::resolver_base::passive,
      asio::as_tuple(use_awaitable));
  if (rerr || results.empty()) listenFailed("resolve", where, rerr ? rerr : asio::error::host_not_found);
  auto ep = results.begin()->endpoint();
  asio::ip::tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  if (acceptor.open(ep.protocol(), ec); ec) listenFailed("open", where, ec);
  if (acceptor.set_option(asio::socket_base::reuse_address(true), ec); ec) listenFailed("SO_REUSEADDR", where, ec);
  int one = 1;
  if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
    listenFailed("SO_REUSEPORT", where, boost::system::error_code(errno, boost::system::system_category()));
  }
  if (acceptor.bind(ep, ec); ec) listenFailed("bind", where, ec);
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) listenFailed("listen", where, ec);
  boundPort_ = acceptor.local_endpoint(ec).port();
  asio::co_spawn(ex, acceptLoop(std::shared_ptr<Server>(shared_from_this()), std::move(acceptor)),
                 asio::detached);
}

std::string ServerTCP::repr() const {
  return "ServerTCP(cb=" + std::string(cb ? "<callback>" : "None") +
         ", headerBytes=" + std::to_string(headerBytes) + ", host=" + (host ? *host : "None") +
         ", port=" + (port ? std::to_string(*port) : "None") + ")";
}

// ---------------------------------------------------------------------------

namespace {

// A socket file nobody listens on any more (its server exited without
// removing it) refuses connect with ECONNREFUSED: remove it so the bind can
// take the path. Anything else (a live server, a file of another kind, no
// file) is left for the bind to report.
void removeStaleSocket(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // Non-blocking: a live server with a full backlog answers EAGAIN at once.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  int err = errno;
  ::close(fd);
  if (rc != 0 && err == ECONNREFUSED) {
    logger::info("removing stale socket file {}", path);
    ::unlink(path.c_str());
  }
}

// What occupies a path that is not a socket, for the line that says why the
// bind failed ("a regular file"); empty for a socket or nothing.
std::string occupant(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  switch (st.st_mode & S_IFMT) {
    case S_IFSOCK: return {};
    case S_IFREG: return "a regular file";
    case S_IFDIR: return "a directory";
    case S_IFLNK: return "a symbolic link";
    case S_IFIFO: return "a named pipe";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    default: return "a file of another kind";
  }
}

}  // namespace

ServerUnix::ServerUnix(Config c)
    : Server(std::move(c.cb), c.headerBytes, std::move(c.authKey), c.handshakeTimeout, true,
             {c.maxFrameBytes, c.frameTimeout, c.maxPendingHandshakes, c.maxPendingHandshakesPerHost,
              c.maxWaitingHandshakes}),
      path(std::move(c.path)) {
  sharesByHost_ = false;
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
  removeStaleSocket(*path);
  boost::system::error_code ec;
  if (acceptor.open(ep.protocol(), ec); ec) listenFailed("open", *path, ec);
  if (acceptor.bind(ep, ec); ec) {
    // The system says "Address already in use" for any file in the way.
    if (auto what = occupant(*path); !what.empty() && ec == asio::error::address_in_use) {
      throw ListenError(ec, "bind " + *path, what + " is there, not a socket; it was left alone");
    }
    listenFailed("bind", *path, ec);
  }
  struct stat bound {};
  if (::lstat(path->c_str(), &bound) != 0) {
    throw std::system_error(errno, std::generic_category(), "stat " + *path);
  }
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) listenFailed("listen", *path, ec);
  // Removes the file only while it is still the one this listener bound: a
  // successor may have taken the path over after a stale removal of its own.
  auto removeOwn = [file = *path, dev = bound.st_dev, ino = bound.st_ino]() {
    struct stat now {};
    if (::lstat(file.c_str(), &now) == 0 && now.st_dev == dev && now.st_ino == ino) {
      ::unlink(file.c_str());
    }
  };
  asio::co_spawn(ex,
                 acceptLoop(std::shared_ptr<Server>(shared_from_this()), std::move(acceptor),
                            std::move(removeOwn)),
                 asio::detached);
}

std::string ServerUnix::repr() const {
  return "ServerUnix(cb=" + std::string(cb ? "<callback>" : "None") +
         ", headerBytes=" + std::to_string(headerBytes) + ", path=" + (path ? *path : "None") + ")";
}

}  // namespace corvane::link
