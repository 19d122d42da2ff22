#include "corvane/link/relayhub.h"

#include "corvane/core/clock.h"
#include "corvane/core/log.h"
#include "corvane/link/errors.h"
#include "corvane/link/pickle_cxn.h"
#include "corvane/link/timeout.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace corvane::relayhub {
namespace {

bool isCancelled(asio::cancellation_state st) { return st.cancelled() != asio::cancellation_type::none; }

// Upstream messages handed out before the writers start, at most.
constexpr std::size_t kBatch = 32;

const char* const kListError = R"({"error":"Subscribe items must be a list"})";

// A key is one JSON scalar; an array or an object cannot be one.
const Value& checkedKey(const Value& key) {
  if (key.is_array() || key.is_object()) {
    throw std::invalid_argument("a subscription key must be a JSON scalar, not " + key.dump());
  }
  return key;
}

bool overHighWater(const Client& client) {
  return client.pressure && (client.outbox.size() >= client.pressure->highMessages ||
                             client.outboxBytes >= client.pressure->highBytes);
}

void setLagging(Client& client, bool on) {
  if (client.lagging == on || !client.pressure) return;
  client.lagging = on;
  auto& p = *client.pressure;
  if (on) {
    ++p.lagging;
  } else if (--p.lagging == 0) {
    p.caughtUp.set();
  }
}

// The client gets nothing more; its writer stops after the write under way.
void dropDeliveries(Client& client) {
  setLagging(client, false);
  client.dropped = true;
  client.outbox.clear();
  client.outboxBytes = 0;
}

// Ends a client that does not take what it is sent: its handler sees the
// connection fail and takes it out of the hub.
void closeClient(Client& client) {
  dropDeliveries(client);
  client.shutOut = true;
  boost::system::error_code ec;
  client.ws->lowestLayer().socket().close(ec);
}

// While a client has a backlog its socket is corked: the kernel then sends
// full segments only, so a burst costs one transmission (and one wake-up of
// the reader) per segment instead of one per message. Uncorking sends the
// rest at once.
void setCork(Client& client, bool on) {
#ifdef TCP_CORK
  auto& socket = client.ws->lowestLayer().socket();
  if (!socket.is_open()) return;
  int value = on ? 1 : 0;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
#else
  (void)client;
  (void)on;
#endif
}

// A client's writer: its queued deliveries, oldest first, one write at a
// time, until the queue is empty.
awaitable<void> writeOut(std::shared_ptr<Client> client) {
  bool corked = false;
  while (!client->dropped && !client->outbox.empty()) {
    if (!corked && client->outbox.size() > 1) {
      setCork(*client, true);
      corked = true;
    }
    Client::Outgoing next = client->outbox.front();
    bool failed = false;
    try {
      co_await client->ws->send(std::string(*next.data), next.binary);
    } catch (...) {
      failed = true;
    }
    if (client->dropped) break;
    if (failed) {
      // A connection that failed once is out of step: nothing more goes on it.
      dropDeliveries(*client);
      break;
    }
    client->outbox.pop_front();
    client->outboxBytes -= next.data->size();
    client->waitingSince = clock::now();
    if (client->lagging && !overHighWater(*client)) setLagging(*client, false);
  }
  if (corked) setCork(*client, false);
  client->writing = false;
}

// A client's send time-out: wakes at the deadline of its oldest queued
// delivery (not per message), and closes the client when that one still
// waits. Ends once the queue is empty.
awaitable<void> watchOut(std::shared_ptr<Client> client, clock::Duration limit, double seconds) {
  while (!client->dropped && !client->outbox.empty()) {
    clock::TimePoint deadline = client->waitingSince + limit;
    if (clock::now() >= deadline) {
      logger::warning("[{} :: {}] client took no message for {} s; closing it", client->ws->localAddress(),
                      client->ws->remoteAddress(), seconds);
      closeClient(*client);
      break;
    }
    co_await clock::sleepUntil(deadline);
  }
  client->watching = false;
}

}  // namespace

const Value DEFAULT_WS_PARAMS = Value::parse(
    R"({"ping_interval":300,"ping_timeout":300,"close_timeout":1,"max_queue":256,"read_limit":1048576})");

link::WebSocketSettings upstreamSettings() {
  link::WebSocketSettings s;
  s.pingInterval = DEFAULT_WS_PARAMS["ping_interval"].get<double>();
  s.closeTimeout = DEFAULT_WS_PARAMS["close_timeout"].get<double>();
  s.maxMessageBytes = 16777216;
  return s;
}

std::vector<std::size_t> Client::wants(const RouteMap& routerKeys) const {
  std::vector<std::size_t> out;
  for (const auto& key : keys) {
    if (auto it = routerKeys.find(key); it != routerKeys.end()) out.push_back(it->second);
  }
  return out;
}

bool subFormatPasses(const Value& data, const Ws& ws) {
  if (!data.is_array()) {
    ws->sendInBackground(kListError, /*binary=*/true);
    return false;
  }
  return !data.empty();
}

RouteMap tplatKeys(const Value& rows) {
  if (!rows.is_array()) throw std::invalid_argument("rows must be a JSON array");
  RouteMap out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Value& row = rows[i];
    if (!row.is_object()) throw std::invalid_argument("row " + std::to_string(i) + " is not an object");
    auto sym = row.find("sym");
    if (sym == row.end()) throw std::invalid_argument("row " + std::to_string(i) + " has no \"sym\"");
    out[checkedKey(*sym)] = i;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Server

awaitable<void> Server::connect() {
  logger::info("Connecting to upstream: {}", uri);
  auto conn = co_await link::openWebSocket(uri, upstreamSettings(), tls);
  upstream = std::move(conn);
}

awaitable<void> Server::updateSubscribe(const KeySet&, const KeySet&, const KeySet&) { co_return; }

awaitable<link::WsMessage> Server::recv() {
  if (!upstream) throw std::logic_error("upstream is not connected");
  auto msg = co_await upstream->receive();
  if (!msg) throw link::WebSocketClosedError(boost::beast::websocket::error::closed, "upstream closed");
  co_return std::move(*msg);
}

awaitable<void> Server::close() {
  if (upstream) co_await upstream->close();
}

// ---------------------------------------------------------------------------
// RelayHub: start and upstream side

std::shared_ptr<RelayHub> RelayHub::create(std::pair<std::string, std::uint16_t> listen,
                                           std::shared_ptr<Server> server) {
  if (!server) throw std::invalid_argument("a hub needs its upstream");
  std::shared_ptr<RelayHub> hub(new RelayHub());
  hub->listen = std::move(listen);
  hub->server = std::move(server);
  return hub;
}

awaitable<void> RelayHub::setup() {
  auto self = shared_from_this();
  logger::info("Listening on [{}]:{}", listen.first, listen.second);
  link::ServerWebSocket::Config c;
  c.host = listen.first;
  c.port = listen.second;
  listener_ = link::ServerWebSocket::create(c);
  queueCaps_ = listener_->settings;
  pressure_->highMessages = std::max<std::size_t>(1, queueCaps_.maxSendQueue / 2);
  pressure_->highBytes = std::max<std::size_t>(1, queueCaps_.maxConnectionBytes / 2);
  std::weak_ptr<RelayHub> weak = self;
  auto start = listener_->serveConnections([weak](Ws ws, std::string path) -> awaitable<void> {
    auto hub = weak.lock();
    if (!hub) co_return;
    co_await hub->subscribe(std::move(ws), std::move(path));
  });
  downstream = co_await start();
  co_await connectUpstream();
}

awaitable<void> RelayHub::connectUpstream() {
  auto cs = co_await asio::this_coro::cancellation_state;
  for (;;) {
    logger::info("Connecting to upstream...");
    bool connected = false;
    try {
      co_await server->connect();
      connected = true;
    } catch (...) {
      if (isCancelled(cs)) throw;
      logger::exception("Failed to connect?");
    }
    if (connected) break;
    co_await clock::sleepSeconds(reconnectPause);
  }
  if (onConnect) co_await onConnect();
  co_await upstreamResubscribe();
}

awaitable<void> RelayHub::upstreamResubscribe(std::optional<KeySet> prev) {
  if (!updateSubscribe) co_return;
  KeySet current;
  for (const auto& [key, holders] : subscribed) current.insert(key);
  KeySet added, removed;
  if (prev && !prev->empty()) {
    std::set_difference(current.begin(), current.end(), prev->begin(), prev->end(),
                        std::inserter(added, added.end()));
    std::set_difference(prev->begin(), prev->end(), current.begin(), current.end(),
                        std::inserter(removed, removed.end()));
  } else {
    added = current;
  }
  co_await server->updateSubscribe(current, added, removed);
}

awaitable<void> RelayHub::updateSubscriptions() {
  // Steps up to the upstream call have no waiting point: one merge is one
  // unit for every other task, and requests arriving during the call collect
  // in fresh pending entries.
  KeySet before;
  for (const auto& [key, holders] : subscribed) before.insert(key);
  bool changed = false;
  // Subscriptions first: a key whose last holder leaves while another joins
  // in the same batch never drops out.
  for (auto& [key, joining] : pendingSub) {
    if (!subscribed.contains(key)) changed = true;
    subscribed[key].insert(joining.begin(), joining.end());
  }
  pendingSub.clear();
  for (auto& [key, leaving] : pendingUnsub) {
    auto& holders = subscribed[key];
    for (const auto& c : leaving) holders.erase(c);
    if (holders.empty()) {
      subscribed.erase(key);
      changed = true;
    }
  }
  pendingUnsub.clear();
  // A subscription withdrawn in the same request leaves an empty entry.
  std::erase_if(subscribed, [](const auto& entry) { return entry.second.empty(); });
  if (!changed) co_return;
  co_await upstreamResubscribe(std::move(before));
}

// ---------------------------------------------------------------------------
// RelayHub: clients

void RelayHub::addClient(const std::shared_ptr<Client>& client) {
  if (sending) {
    deferred_.emplace_back(true, client);
    return;
  }
  clients.push_back(client);
}

void RelayHub::removeClient(const std::shared_ptr<Client>& client) {
  if (sending) {
    deferred_.emplace_back(false, client);
    return;
  }
  std::erase(clients, client);
}

void RelayHub::applyDeferred() {
  auto queued = std::move(deferred_);
  deferred_.clear();
  for (auto& [join, client] : queued) {
    if (join) {
      clients.push_back(client);
    } else {
      std::erase(clients, client);
    }
  }
}

awaitable<void> RelayHub::sendTo(const std::shared_ptr<Client>& client, std::string data, bool binary) {
  try {
    co_await link::withTimeout(client->ws->send(std::move(data), binary), sendTimeout, "client send");
  } catch (const link::TimeoutError&) {
    // A reply that cannot go out in time: the client does not read.
    logger::warning("[{} :: {}] client took no message for {} s; closing it", client->ws->localAddress(),
                    client->ws->remoteAddress(), sendTimeout);
    closeClient(*client);
    throw;
  }
}

void RelayHub::deliver(const std::shared_ptr<Client>& client, const std::shared_ptr<const std::string>& data,
                       bool binary) {
  if (client->dropped) return;
  const std::size_t maxBytes = queueCaps_.maxConnectionBytes;
  if (client->outbox.size() >= queueCaps_.maxSendQueue ||
      (!client->outbox.empty() && data->size() > maxBytes - std::min(client->outboxBytes, maxBytes))) {
    // Holding more for a client that does not read only grows memory.
    logger::warning("[{} :: {}] client is not reading: {} message(s), {} byte(s) waiting; closing it",
                    client->ws->localAddress(), client->ws->remoteAddress(), client->outbox.size(),
                    client->outboxBytes);
    closeClient(*client);
    return;
  }
  if (client->outbox.empty()) client->waitingSince = clock::now();
  client->outbox.push_back({data, binary});
  client->outboxBytes += data->size();
  if (!client->lagging && overHighWater(*client)) setLagging(*client, true);
  if (!client->writing && !client->starting) {
    client->starting = true;
    toStart_.push_back(client);
  }
  // NaN, infinity and 1e9 s or more: no limit.
  if (!client->watching && sendTimeout < 1e9) {
    client->watching = true;
    auto limit = std::chrono::duration_cast<clock::Duration>(std::chrono::duration<double>(std::max(sendTimeout, 0.0)));
    asio::co_spawn(client->ws->lowestLayer().get_executor(), watchOut(client, limit, sendTimeout), asio::detached);
  }
}

void RelayHub::startWriters() {
  auto due = std::move(toStart_);
  toStart_.clear();
  batched_ = 0;
  for (auto& client : due) {
    client->starting = false;
    if (client->dropped || client->writing || client->outbox.empty()) continue;
    client->writing = true;
    asio::co_spawn(client->ws->lowestLayer().get_executor(), writeOut(client), asio::detached);
  }
}

bool RelayHub::upstreamHasMore() {
  if (!server->upstream) return false;
  boost::system::error_code ec;
  auto bytes = server->upstream->lowestLayer().socket().available(ec);
  return !ec && bytes > 0;
}

awaitable<void> RelayHub::startWritersLater(std::weak_ptr<RelayHub> weak) {
  co_await clock::sleep(std::chrono::milliseconds(1));
  if (auto hub = weak.lock()) {
    hub->startArmed_ = false;
    hub->startWriters();
  }
}

void RelayHub::startWritersSoon(const asio::any_io_executor& ex) {
  if (startArmed_) return;
  startArmed_ = true;
  asio::co_spawn(ex, startWritersLater(weak_from_this()), asio::detached);
}

void RelayHub::pass(link::WsMessage src) {
  // What several clients get is made once and shared: the message itself,
  // its decoding, its routing map and each routed element's text.
  auto whole = std::make_shared<const std::string>(std::move(src.data));
  std::optional<Value> opened;
  bool undecodable = false;
  std::optional<RouteMap> routes;
  bool unrouted = false;
  std::vector<std::shared_ptr<const std::string>> elements;
  for (const auto& client : clients) {
    if (client->dropped) continue;
    try {
      if (client->all) {
        deliver(client, whole, src.binary);
        continue;
      }
      if (!opened && !undecodable) {
        try {
          opened = link::jsonLoads(*whole);
        } catch (...) {
          undecodable = true;
        }
      }
      if (!opened || !routerKeys) continue;
      if (!routes && !unrouted) {
        try {
          routes = routerKeys(*opened);
        } catch (...) {
          unrouted = true;
        }
      }
      if (!routes) continue;
      // The positions Client::wants gives, in its order, without building
      // its list.
      for (const auto& key : client->keys) {
        auto route = routes->find(key);
        if (route == routes->end()) continue;
        std::size_t idx = route->second;
        const Value& element = opened->at(idx);  // a position outside the message ends this client's share
        if (elements.empty()) elements.resize(opened->size());
        auto& text = elements[idx];
        if (!text) text = std::make_shared<const std::string>(element.dump());
        deliver(client, text, /*binary=*/false);
      }
    } catch (...) {
      // This client gets nothing more of this message; the pass goes on.
    }
  }
}

awaitable<void> RelayHub::handleRequest(const std::shared_ptr<Client>& client, const link::WsMessage& msg) {
  Value request;
  bool decoded = true;
  try {
    request = link::jsonLoads(msg.data);
  } catch (const std::exception&) {
    decoded = false;
  }
  if (!decoded) {
    co_await sendTo(client, "", /*binary=*/false);
    co_return;
  }
  if (!request.is_object()) {
    throw std::invalid_argument("a request must be a JSON object, not " + request.dump());
  }
  // No waiting point from here to the merge: one request's changes are one
  // unit for every other task.
  for (const auto& [cmd, data] : request.items()) {
    if (cmd == "subscribe:all") {
      client->all = true;
    } else if (cmd == "unsubscribe:all") {
      client->all = false;
    } else if (cmd == "subscribe") {
      if (!subFormatPasses(data, client->ws)) continue;
      for (const auto& element : data) {
        const Value& key = checkedKey(element);
        client->keys.insert(key);
        if (auto it = pendingUnsub.find(key); it != pendingUnsub.end()) it->second.erase(client);
        pendingSub[key].insert(client);
      }
    } else if (cmd == "unsubscribe") {
      if (!subFormatPasses(data, client->ws)) continue;
      for (const auto& element : data) {
        const Value& key = checkedKey(element);
        if (client->keys.erase(key) == 0) {
          throw std::invalid_argument("unsubscribe of a key not held: " + key.dump());
        }
        if (auto it = pendingSub.find(key); it != pendingSub.end()) it->second.erase(client);
        pendingUnsub[key].insert(client);
      }
    }
  }
  if (!pendingSub.empty() || !pendingUnsub.empty()) co_await updateSubscriptions();
  std::string ack = msg.binary ? msg.data.substr(0, 200) : link::firstCharacters(msg.data, 200);
  co_await sendTo(client, std::move(ack), msg.binary);
}

awaitable<void> RelayHub::subscribe(Ws ws, std::string path) {
  (void)path;
  auto self = shared_from_this();
  auto client = std::make_shared<Client>();
  client->ws = ws;
  client->pressure = pressure_;
  addClient(client);
  std::exception_ptr failure;
  try {
    for (;;) {
      auto msg = co_await ws->receive();
      if (!msg) break;
      co_await handleRequest(client, *msg);
    }
  } catch (const link::WebSocketClosedError&) {
    // The peer went away: a quiet end.
  } catch (...) {
    // A client the hub closed for not reading had its line then.
    if (!client->shutOut) failure = std::current_exception();
  }
  dropDeliveries(*client);
  removeClient(client);
  // The departed client's keys are withdrawn, so a key nobody holds leaves
  // the table (and the upstream).
  for (const auto& key : client->keys) {
    if (auto it = pendingSub.find(key); it != pendingSub.end()) it->second.erase(client);
    pendingUnsub[key].insert(client);
  }
  client->keys.clear();
  client->all = false;
  if (!pendingSub.empty() || !pendingUnsub.empty()) {
    try {
      co_await updateSubscriptions();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

awaitable<void> RelayHub::proxy() {
  auto self = shared_from_this();
  auto cs = co_await asio::this_coro::cancellation_state;
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    // A backlog over the high-water mark: the upstream waits until every
    // client is back under it or closed (its send time-out bounds this).
    bool cancelled = false;
    while (pressure_->lagging > 0 && !cancelled) {
      startWriters();
      pressure_->caughtUp.clear();
      try {
        co_await pressure_->caughtUp.wait();
      } catch (...) {
        if (!isCancelled(cs)) throw;
        cancelled = true;
      }
    }
    if (cancelled) co_return;
    std::optional<link::WsMessage> src;
    try {
      src = co_await server->recv();
    } catch (...) {
      if (isCancelled(cs)) {
        startWriters();
        co_return;
      }
    }
    if (!src) {
      startWriters();
      try {
        co_await server->close();
      } catch (...) {
        if (isCancelled(cs)) co_return;
      }
      try {
        co_await connectUpstream();
      } catch (...) {
        if (isCancelled(cs)) co_return;
        throw;
      }
      continue;
    }
    {
      // The pass never waits: joins and departures cannot fall inside it,
      // and the flag still marks it for anyone who looks.
      sending = true;
      struct PassEnd {
        RelayHub& hub;
        ~PassEnd() {
          hub.sending = false;
          hub.applyDeferred();
        }
      } passEnd{*this};
      pass(std::move(*src));
    }
    // A burst goes out in batches: while more of the upstream has already
    // arrived, the writers wait for up to kBatch messages, so that each
    // client's socket has a backlog to send in full segments.
    if (++batched_ >= kBatch || !upstreamHasMore()) {
      startWriters();
    } else {
      startWritersSoon(ex);
    }
  }
}

}  // namespace corvane::relayhub
