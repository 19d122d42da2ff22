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
constexpr std::size_t kBatch = 128;

const char* const kListError = R"({"error":"Subscribe items must be a list"})";

// A key is one JSON scalar; an array or an object cannot be one.
const Value& checkedKey(const Value& key) {
  if (key.is_array() || key.is_object()) {
    throw std::invalid_argument("a subscription key must be a JSON scalar, not " + key.dump());
  }
  return key;
}

link::Outbox& outboxOf(const Client& client) { return *client.box; }

bool overHighWater(const Client& client) {
  if (!client.pressure) return false;
  auto& box = outboxOf(client);
  return box.frames() >= client.pressure->highMessages || box.bytes() >= client.pressure->highBytes;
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

// The client gets nothing more; what its outbox holds still goes out.
void dropDeliveries(Client& client) {
  setLagging(client, false);
  client.dropped = true;
}

// Ends a client that does not take what it is sent: its handler sees the
// connection fail and takes it out of the hub.
void closeClient(Client& client) {
  dropDeliveries(client);
  client.shutOut = true;
  boost::system::error_code ec;
  client.ws->lowestLayer().socket().close(ec);
}

// The number of key elements in the request's "subscribe" and
// "unsubscribe" lists, and the scalar keys it would add.
struct RequestKeys {
  std::size_t elements = 0;
  KeySet adds;
};

RequestKeys requestKeys(const Value& request) {
  RequestKeys out;
  for (const auto& [cmd, data] : request.items()) {
    if ((cmd != "subscribe" && cmd != "unsubscribe") || !data.is_array()) continue;
    out.elements += data.size();
    if (cmd != "subscribe") continue;
    for (const auto& key : data) {
      if (!key.is_array() && !key.is_object()) out.adds.insert(key);
    }
  }
  return out;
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
  auto conn = co_await link::openWebSocket(uri, settings, tls);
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

link::WebSocketSettings RelayHub::defaultListenSettings() {
  link::WebSocketSettings s;
  s.maxMessageBytes = 262144;
  return s;
}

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
  c.settings = listenSettings;
  listener_ = link::ServerWebSocket::create(c);
  listener_->gatherWrites = true;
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
  // NaN, infinity and 1e9 s or more: no limit.
  if (sendTimeout < 1e9) asio::co_spawn(co_await asio::this_coro::executor, watchClients(weak), asio::detached);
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
      logger::error("Failed to connect? {}", link::currentErrorLine());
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
  for (const auto& [key, holders] : subscribed) current.insert(current.end(), key);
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

awaitable<void> RelayHub::tellUpstream(KeySet added, KeySet removed) {
  if (!updateSubscribe) co_return;
  KeySet current;
  for (const auto& [key, holders] : subscribed) current.insert(current.end(), key);
  co_await server->updateSubscribe(current, added, removed);
}

awaitable<void> RelayHub::updateSubscriptions() {
  // Steps up to the upstream call have no waiting point: one merge is one
  // unit for every other task, and requests arriving during the call collect
  // in fresh pending entries. The change is worked out from the pending
  // entries alone, so a merge costs what it changes, not the table's size.
  KeySet added, removed;
  bool changed = false;
  // Subscriptions first: a key whose last holder leaves while another joins
  // in the same batch never drops out.
  for (auto& [key, joining] : pendingSub) {
    auto [entry, fresh] = subscribed.try_emplace(key);
    if (fresh) {
      changed = true;
      added.insert(key);
    }
    entry->second.insert(joining.begin(), joining.end());
  }
  pendingSub.clear();
  for (auto& [key, leaving] : pendingUnsub) {
    auto entry = subscribed.find(key);
    if (entry == subscribed.end()) continue;
    for (const auto& c : leaving) entry->second.erase(c);
    if (entry->second.empty()) {
      subscribed.erase(entry);
      changed = true;
      // A key of this merge's own that went again was never there before.
      if (added.erase(key) == 0) removed.insert(key);
    }
  }
  pendingUnsub.clear();
  // A key whose only pending subscription was taken back in its request.
  for (auto it = added.begin(); it != added.end();) {
    auto entry = subscribed.find(*it);
    if (entry != subscribed.end() && entry->second.empty()) {
      subscribed.erase(entry);
      it = added.erase(it);
    } else {
      ++it;
    }
  }
  if (!changed) co_return;
  co_await tellUpstream(std::move(added), std::move(removed));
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

void RelayHub::sendTo(const std::shared_ptr<Client>& client, const std::string& data, bool binary) {
  if (client->dropped) return;
  deliver(client, std::make_shared<const std::string>(link::encodeFrame(data, binary)));
  // A reply goes out on the next turn, with whatever else is queued by then.
  if (!client->dropped) outboxOf(*client).flushSoon();
}

void RelayHub::deliver(const std::shared_ptr<Client>& client, const std::shared_ptr<const std::string>& frame) {
  if (client->dropped) return;
  auto& box = outboxOf(*client);
  if (box.failure()) {
    dropDeliveries(*client);
    return;
  }
  const std::size_t maxBytes = queueCaps_.maxConnectionBytes;
  if (box.frames() >= queueCaps_.maxSendQueue ||
      (box.frames() > 0 && frame->size() > maxBytes - std::min(box.bytes(), maxBytes))) {
    // Holding more for a client that does not read only grows memory.
    logger::warning("[{} :: {}] client is not reading: {} message(s), {} byte(s) waiting; closing it",
                    client->ws->localAddress(), client->ws->remoteAddress(), box.frames(), box.bytes());
    closeClient(*client);
    return;
  }
  box.push(frame);
  if (!client->lagging && overHighWater(*client)) setLagging(*client, true);
  if (!client->touched) {
    client->touched = true;
    toStart_.push_back(client);
  }
}

void RelayHub::startWriters() {
  auto due = std::move(toStart_);
  toStart_.clear();
  batched_ = 0;
  for (auto& client : due) {
    client->touched = false;
    if (client->dropped) continue;
    outboxOf(*client).flush();
  }
}

awaitable<void> RelayHub::watchClients(std::weak_ptr<RelayHub> weak) {
  for (;;) {
    double limit = 0;
    {
      auto hub = weak.lock();
      if (!hub) co_return;
      limit = std::max(hub->sendTimeout, 0.0);
      auto now = clock::now();
      auto waited = std::chrono::duration_cast<clock::Duration>(std::chrono::duration<double>(limit));
      for (const auto& client : hub->clients) {
        if (client->dropped) continue;
        auto& box = outboxOf(*client);
        if (box.frames() == 0 || now - box.oldestSince() < waited) continue;
        logger::warning("[{} :: {}] client took no message for {} s; closing it", client->ws->localAddress(),
                        client->ws->remoteAddress(), hub->sendTimeout);
        closeClient(*client);
      }
    }
    // A quarter of the limit between looks: a stalled client is closed
    // within 1.25 times its time-out.
    co_await clock::sleepSeconds(std::clamp(limit / 4, 0.01, 1.0));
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
  // Every frame is made once and shared by the clients that get it: the
  // whole message for `all` clients, each routed element for its key's
  // holders.
  std::shared_ptr<const std::string> whole;
  for (const auto& client : clients) {
    if (client->dropped || !client->all) continue;
    if (!whole) whole = std::make_shared<const std::string>(link::encodeFrame(src.data, src.binary));
    deliver(client, whole);
  }
  if (!routerKeys || subscribed.empty()) return;
  Value opened;
  RouteMap routes;
  try {
    opened = link::jsonLoads(src.data);
    routes = routerKeys(opened);
  } catch (...) {
    // Undecodable or unroutable: the filtering clients get nothing of it.
    return;
  }
  for (const auto& [key, idx] : routes) {
    auto holders = subscribed.find(key);
    if (holders == subscribed.end()) continue;
    // A position outside the message: its key's holders get nothing of it.
    if (!opened.is_array() && !opened.is_object()) continue;
    if (idx >= opened.size()) continue;
    std::shared_ptr<const std::string> frame;
    for (const auto& client : holders->second) {
      if (client->dropped || client->all) continue;
      if (!frame) {
        try {
          frame = std::make_shared<const std::string>(link::encodeFrame(opened.at(idx).dump(), /*binary=*/false));
        } catch (...) {
          break;
        }
      }
      deliver(client, frame);
    }
  }
}

std::string RelayHub::overCap(const Client& client, const Value& request) const {
  auto keys = requestKeys(request);
  if (keys.elements > maxKeysPerRequest) {
    return "Too many keys in one request: " + std::to_string(keys.elements) + ", at most " +
           std::to_string(maxKeysPerRequest);
  }
  std::size_t clientNew = 0, hubNew = 0;
  for (const auto& key : keys.adds) {
    if (client.keys.contains(key)) continue;
    ++clientNew;
    if (!subscribed.contains(key)) ++hubNew;
  }
  if (client.keys.size() + clientNew > maxKeysPerClient) {
    return "Too many keys for one client: at most " + std::to_string(maxKeysPerClient);
  }
  if (subscribed.size() + hubNew > maxKeys) {
    return "Too many keys in the hub: at most " + std::to_string(maxKeys);
  }
  return {};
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
    sendTo(client, "", /*binary=*/false);
    co_return;
  }
  if (!request.is_object()) {
    throw std::invalid_argument("a request must be a JSON object, not " + request.dump().substr(0, 200));
  }
  std::string ack = msg.binary ? msg.data.substr(0, 200) : link::firstCharacters(msg.data, 200);
  // Past a cap: the error reply and the acknowledgement, and nothing of the
  // request is applied.
  if (auto refused = overCap(*client, request); !refused.empty()) {
    sendTo(client, Value{{"error", refused}}.dump(), /*binary=*/true);
    sendTo(client, ack, msg.binary);
    co_return;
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
          throw std::invalid_argument("unsubscribe of a key not held: " + key.dump().substr(0, 200));
        }
        if (auto it = pendingSub.find(key); it != pendingSub.end()) it->second.erase(client);
        pendingUnsub[key].insert(client);
      }
    }
  }
  if (!pendingSub.empty() || !pendingUnsub.empty()) co_await updateSubscriptions();
  sendTo(client, ack, msg.binary);
}

awaitable<void> RelayHub::withdraw(std::shared_ptr<Client> client) {
  auto ex = co_await asio::this_coro::executor;
  const std::size_t slice = std::max<std::size_t>(1, withdrawSlice);
  while (!client->keys.empty()) {
    std::size_t n = 0;
    for (auto it = client->keys.begin(); it != client->keys.end() && n < slice; ++n) {
      if (auto p = pendingSub.find(*it); p != pendingSub.end()) p->second.erase(client);
      pendingUnsub[*it].insert(client);
      it = client->keys.erase(it);
    }
    co_await updateSubscriptions();
    // The deliveries and every other client go on between two slices.
    if (!client->keys.empty()) co_await asio::post(ex, use_awaitable);
  }
  // What a failed request of its own left pending.
  if (!pendingSub.empty() || !pendingUnsub.empty()) co_await updateSubscriptions();
}

awaitable<void> RelayHub::subscribe(Ws ws, std::string path) {
  (void)path;
  auto self = shared_from_this();
  auto client = std::make_shared<Client>();
  client->ws = ws;
  client->box = ws->outbox();
  client->pressure = pressure_;
  // Cleared below before `client` goes, and everything runs on this loop.
  outboxOf(*client).onProgress = [c = client.get()]() {
    if (outboxOf(*c).failure()) {
      // A connection that failed once is out of step: nothing more goes on it.
      dropDeliveries(*c);
    } else if (c->lagging && !overHighWater(*c)) {
      setLagging(*c, false);
    }
  };
  addClient(client);
  std::exception_ptr failure;
  try {
    for (;;) {
      auto msg = co_await ws->receive();
      if (!msg) {
        logger::info("[{} :: {}] client left", ws->localAddress(), ws->remoteAddress());
        break;
      }
      co_await handleRequest(client, *msg);
    }
  } catch (const link::WebSocketClosedError& e) {
    // The peer went away (or the hub closed it): one line, not a failure.
    if (!client->shutOut) {
      logger::info("[{} :: {}] client left: {}", ws->localAddress(), ws->remoteAddress(), e.what());
    }
  } catch (...) {
    // A client the hub closed for not reading had its line then.
    if (!client->shutOut) failure = std::current_exception();
  }
  dropDeliveries(*client);
  removeClient(client);
  client->all = false;
  // The departed client's keys are withdrawn, so a key nobody holds leaves
  // the table (and the upstream).
  try {
    co_await withdraw(client);
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  outboxOf(*client).onProgress = nullptr;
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
      if (pressure_->lagging == 0) break;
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
    } catch (const link::WebSocketClosedError& e) {
      if (isCancelled(cs)) {
        startWriters();
        co_return;
      }
      logger::warning("Upstream lost: {}; reconnecting", e.what());
    } catch (...) {
      if (isCancelled(cs)) {
        startWriters();
        co_return;
      }
      logger::warning("Upstream lost: {}; reconnecting", link::currentErrorLine());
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
    // client's outbox is written with one call for many frames.
    if (++batched_ >= kBatch || !upstreamHasMore()) {
      startWriters();
    } else {
      startWritersSoon(ex);
    }
  }
}

}  // namespace corvane::relayhub
