#include "corvane/link/relayhub.h"

#include "corvane/core/clock.h"
#include "corvane/core/log.h"
#include "corvane/link/errors.h"
#include "corvane/link/pickle_cxn.h"
#include "corvane/link/timeout.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

namespace corvane::relayhub {
namespace {

bool isCancelled(asio::cancellation_state st) { return st.cancelled() != asio::cancellation_type::none; }

// Upstream messages handed out before the writers start, at most.
constexpr std::size_t kBatch = 128;

const char* const kListError = R"({"error":"Subscribe items must be a list"})";

std::string scalarRefusal(const Value& key) {
  return "a subscription key must be a JSON scalar, not " + key.dump().substr(0, 200);
}

link::Outbox& outboxOf(const Client& client) { return *client.box; }

bool overHighWater(const Client& client) {
  if (!client.pressure) return false;
  auto& box = outboxOf(client);
  return box.frames() >= client.pressure->highMessages || box.bytes() >= client.pressure->highBytes;
}

// From a writer: the hub's loop looks again at what it waits for.
void wakeHub(const std::shared_ptr<Backpressure>& p) {
  asio::post(p->loop, [p] { p->caughtUp.set(); });
}

void setLagging(Client& client, bool on) {
  if (client.lagging == on || !client.pressure) return;
  client.lagging = on;
  auto& p = *client.pressure;
  if (on) {
    ++p.lagging;
  } else if (--p.lagging == 0) {
    wakeHub(client.pressure);
  }
}

// Batches a writer may have posted and not taken before the upstream
// waits, and the number it must be back under to wake it.
constexpr std::size_t kWriterBehind = 4;
constexpr std::size_t kWriterCaughtUp = 2;

// The smaller of 4 and the cores this process may run on.
std::size_t defaultWriters() {
  std::size_t cores = 0;
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cores = static_cast<std::size_t>(CPU_COUNT(&set));
  if (cores == 0) cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores, 1, 4);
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

Key keyOf(const Value& key) {
  // One letter for the kind, then the value: numbers that compare equal
  // (1, 1.0, -0.0 and 0) have one text.
  switch (key.type()) {
    case Value::value_t::string: {
      const auto& text = key.get_ref<const std::string&>();
      Key out;
      out.reserve(text.size() + 1);
      out += 's';
      out += text;
      return out;
    }
    case Value::value_t::boolean:
      return key.get<bool>() ? "t" : "f";
    case Value::value_t::null:
      return "z";
    case Value::value_t::number_integer:
      return "n" + std::to_string(key.get<std::int64_t>());
    case Value::value_t::number_unsigned:
      return "n" + std::to_string(key.get<std::uint64_t>());
    case Value::value_t::number_float: {
      double d = key.get<double>();
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) {
        return "n" + std::to_string(static_cast<std::int64_t>(d));
      }
      return "n" + key.dump();
    }
    default:
      throw std::invalid_argument(scalarRefusal(key));
  }
}

Value keyValue(const Key& key) {
  if (key.empty()) throw std::invalid_argument("an empty key");
  switch (key[0]) {
    case 's':
      return Value(key.substr(1));
    case 't':
      return Value(true);
    case 'f':
      return Value(false);
    case 'z':
      return Value(nullptr);
    case 'n':
      return Value::parse(key.substr(1));
    default:
      throw std::invalid_argument("not a key: " + key);
  }
}

bool Holders::contains(const Client* c) const {
  for (const auto& list : byWriter) {
    if (std::find(list.begin(), list.end(), c) != list.end()) return true;
  }
  return false;
}

std::vector<std::size_t> Client::wants(const RouteMap& routerKeys) const {
  std::vector<std::size_t> out;
  for (const auto& [key, at] : routerKeys) {
    if (key.is_array() || key.is_object()) continue;
    if (keys.contains(keyOf(key))) out.push_back(at);
  }
  return out;
}

std::optional<Request> decodeRequest(const link::WsMessage& msg) {
  Value request;
  try {
    request = link::jsonLoads(msg.data);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!request.is_object()) {
    throw std::invalid_argument("a request must be a JSON object, not " + request.dump().substr(0, 200));
  }
  Request out;
  out.binary = msg.binary;
  out.ack = msg.binary ? msg.data.substr(0, 200) : link::firstCharacters(msg.data, 200);
  bool ended = false;  // past a member that ends the connection
  for (const auto& [cmd, data] : request.items()) {
    using K = Request::Kind;
    bool sub = cmd == "subscribe", unsub = cmd == "unsubscribe";
    if ((sub || unsub) && data.is_array()) out.elements += data.size();
    if (ended) continue;
    if (cmd == "subscribe:all") {
      out.members.push_back({K::allOn, {}, {}});
    } else if (cmd == "unsubscribe:all") {
      out.members.push_back({K::allOff, {}, {}});
    } else if (sub || unsub) {
      if (!data.is_array()) {
        out.members.push_back({K::notList, {}, {}});
        continue;
      }
      if (data.empty()) continue;
      Request::Member m{sub ? K::subscribe : K::unsubscribe, {}, {}};
      m.keys.reserve(data.size());
      for (const auto& element : data) {
        if (element.is_array() || element.is_object()) {
          m.bad = scalarRefusal(element);
          ended = true;
          break;
        }
        m.keys.push_back(keyOf(element));
      }
      out.members.push_back(std::move(m));
    }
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
    if (sym->is_array() || sym->is_object()) throw std::invalid_argument(scalarRefusal(*sym));
    out[*sym] = i;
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
  ex_ = co_await asio::this_coro::executor;
  pressure_->loop = ex_;
  link::ServerWebSocket::Config c;
  c.host = listen.first;
  c.port = listen.second;
  c.settings = listenSettings;
  listener_ = link::ServerWebSocket::create(c);
  listener_->gatherWrites = true;
  queueCaps_ = listener_->settings;
  pressure_->highMessages = std::max<std::size_t>(1, queueCaps_.maxSendQueue / 2);
  pressure_->highBytes = std::max<std::size_t>(1, queueCaps_.maxConnectionBytes / 2);
  startWriterThreads();
  std::weak_ptr<RelayHub> weak = self;
  // Called on this loop for each accepted connection: the writers in turn.
  listener_->connectionExecutor = [weak, ex = ex_]() -> asio::any_io_executor {
    auto hub = weak.lock();
    if (!hub || hub->writersStopped_ || hub->writers_.empty()) return ex;
    return hub->writers_[hub->nextWriter_++ % hub->writers_.size()]->ex;
  };
  // On a writer: the client's task holds no share of the hub, which stops
  // its writers (and so every such task) before it goes.
  auto start = listener_->serveConnections([weak](Ws ws, std::string path) -> awaitable<void> {
    RelayHub* hub = nullptr;
    if (auto held = weak.lock()) hub = held.get();
    if (!hub) co_return;
    co_await hub->subscribe(std::move(ws), std::move(path));
  });
  try {
    downstream = co_await start();
    // Only once the port is bound: a port in use is the failure alone.
    logger::info("Listening on [{}]:{}", listen.first, listen.second);
    // NaN, infinity and 1e9 s or more: no limit.
    if (sendTimeout < 1e9) {
      for (auto& w : writers_) asio::co_spawn(w->ex, watchClients(this, w.get()), asio::detached);
    }
    co_await connectUpstream();
  } catch (...) {
    stopWriters();
    throw;
  }
}

void RelayHub::startWriterThreads() {
  if (!writers_.empty()) return;
  const std::size_t n = writerThreads ? writerThreads : defaultWriters();
  everyone_.assign(n, {});
  for (std::size_t i = 0; i < n; ++i) {
    auto w = std::make_unique<Writer>();
    w->io.emplace(1);
    w->work.emplace(asio::make_work_guard(*w->io));
    w->ex = w->io->get_executor();
    w->thread = std::thread([io = &*w->io] {
      for (;;) {
        try {
          io->run();
          return;
        } catch (...) {
          // A failure in one client's work must not end the others'.
          logger::error("Error? {}", link::currentErrorLine());
        }
      }
    });
    writers_.push_back(std::move(w));
  }
}

void RelayHub::stopWriters() {
  if (writersStopped_) return;
  writersStopped_ = true;
  if (downstream) downstream->close();
  for (auto& w : writers_) {
    Writer* raw = w.get();
    asio::post(w->ex, [raw] {
      // Their peers see the end at once; their tasks go with the hub.
      for (const auto& c : raw->clients) {
        boost::system::error_code ec;
        c->ws->lowestLayer().socket().close(ec);
      }
      raw->work.reset();
      raw->io->stop();
    });
  }
  for (auto& w : writers_) {
    if (!w->thread.joinable()) continue;
    if (w->thread.get_id() == std::this_thread::get_id()) {
      // The hub went from one of its own writers: that loop cannot end
      // from inside itself.
      w->thread.detach();
    } else {
      w->thread.join();
    }
  }
}

RelayHub::~RelayHub() {
  stopWriters();
  // The clients' connections belong to the writers' loops: everything here
  // that holds them goes first, then the loops with the tasks still queued
  // on them.
  clients.clear();
  deferred_.clear();
  everyone_.clear();
  subscribed.clear();
  work_.clear();
  for (auto& w : writers_) {
    if (w->thread.joinable()) continue;  // detached: it is still running
    w->clients.clear();
    w->toStart.clear();
    w->io.reset();
  }
}

std::size_t RelayHub::writerOf(const Ws& ws) const {
  auto ex = ws->lowestLayer().socket().get_executor();
  for (std::size_t i = 0; i < writers_.size(); ++i) {
    if (writers_[i]->ex == ex) return i;
  }
  return writers_.size();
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
  for (const auto& [key, holders] : subscribed) current.insert(keyValue(key));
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
  for (const auto& [key, holders] : subscribed) current.insert(keyValue(key));
  co_await server->updateSubscribe(current, added, removed);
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
  deliver(*client, std::make_shared<const std::string>(link::encodeFrame(data, binary)));
  // A reply goes out on the next turn, with whatever else is queued by then.
  if (!client->dropped) outboxOf(*client).flushSoon();
}

void RelayHub::deliver(Client& client, const std::shared_ptr<const std::string>& frame) {
  if (client.dropped) return;
  auto& box = outboxOf(client);
  if (box.failure()) {
    dropDeliveries(client);
    return;
  }
  const std::size_t maxBytes = queueCaps_.maxConnectionBytes;
  if (box.frames() >= queueCaps_.maxSendQueue ||
      (box.frames() > 0 && frame->size() > maxBytes - std::min(box.bytes(), maxBytes))) {
    // Holding more for a client that does not read only grows memory.
    logger::warning("[{} :: {}] client is not reading: {} message(s), {} byte(s) waiting; closing it",
                    client.ws->localAddress(), client.ws->remoteAddress(), box.frames(), box.bytes());
    closeClient(client);
    return;
  }
  box.push(frame);
  if (!client.lagging && overHighWater(client)) setLagging(client, true);
  if (!client.touched) {
    client.touched = true;
    client.writer->toStart.push_back(&client);
  }
}

void RelayHub::take(Writer& writer, Batch& batch) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < batch.frames.size(); ++i) {
    const auto& frame = batch.frames[i];
    for (; at < batch.ends[i]; ++at) deliver(*batch.targets[at], frame);
  }
  // The outboxes are written on the next turn of this loop, behind the
  // batches the hub has handed out meanwhile: a writer that fell behind
  // writes each client's frames of all of them with one sendmsg.
  if (!writer.writePosted) {
    writer.writePosted = true;
    asio::post(writer.ex, [this, &writer] { writeOutboxes(writer); });
  }
  if (--writer.inFlight <= kWriterCaughtUp && pressure_->waiting) wakeHub(pressure_);
}

void RelayHub::writeOutboxes(Writer& writer) {
  writer.writePosted = false;
  auto due = std::move(writer.toStart);
  writer.toStart.clear();
  for (auto* client : due) {
    client->touched = false;
    if (client->dropped) continue;
    outboxOf(*client).flush();
  }
}

void RelayHub::startWriter(std::size_t index) {
  auto& w = *writers_[index];
  if (w.pending.empty() || writersStopped_) return;
  auto batch = std::make_shared<Batch>(std::move(w.pending));
  w.pending = Batch{};
  ++w.inFlight;
  // The writers stop before the hub goes, and a batch not taken by then
  // goes with its writer's loop.
  asio::post(w.ex, [this, &w, batch] { take(w, *batch); });
}

void RelayHub::startWriters() {
  batched_ = 0;
  for (std::size_t i = 0; i < writers_.size(); ++i) startWriter(i);
}

bool RelayHub::writersBehind() const {
  return std::any_of(writers_.begin(), writers_.end(), [](const auto& w) { return w->inFlight > kWriterBehind; });
}

awaitable<void> RelayHub::watchClients(RelayHub* hub, Writer* writer) {
  // The writer's loop ends before the hub goes, and this task with it.
  for (;;) {
    double limit = 0;
    {
      limit = std::max(hub->sendTimeout, 0.0);
      auto now = clock::now();
      auto waited = std::chrono::duration_cast<clock::Duration>(std::chrono::duration<double>(limit));
      for (const auto& client : writer->clients) {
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
  // holders. Each writer is handed the frame and its clients that get it.
  std::shared_ptr<const std::string> whole;
  for (std::size_t w = 0; w < everyone_.size(); ++w) {
    const auto& mine = everyone_[w];
    if (mine.empty()) continue;
    if (!whole) whole = std::make_shared<const std::string>(link::encodeFrame(src.data, src.binary));
    auto& b = writers_[w]->pending;
    b.frames.push_back(whole);
    b.targets.insert(b.targets.end(), mine.begin(), mine.end());
    b.ends.push_back(b.targets.size());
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
    if (key.is_array() || key.is_object()) continue;
    auto holders = subscribed.find(keyOf(key));
    if (holders == subscribed.end()) continue;
    // A position outside the message: its key's holders get nothing of it.
    if (!opened.is_array() && !opened.is_object()) continue;
    if (idx >= opened.size()) continue;
    std::shared_ptr<const std::string> frame;
    const auto& byWriter = holders->second.byWriter;
    for (std::size_t w = 0; w < byWriter.size(); ++w) {
      auto& b = writers_[w]->pending;
      const std::size_t before = b.targets.size();
      for (Client* client : byWriter[w]) {
        if (!client->all) b.targets.push_back(client);
      }
      if (b.targets.size() == before) continue;
      if (!frame) {
        try {
          frame = std::make_shared<const std::string>(link::encodeFrame(opened.at(idx).dump(), /*binary=*/false));
        } catch (...) {
          b.targets.resize(before);
          break;
        }
      }
      b.frames.push_back(frame);
      b.ends.push_back(b.targets.size());
    }
  }
}

std::string RelayHub::overCap(const Client& client, const Request& request) const {
  if (request.elements > maxKeysPerRequest) {
    return "Too many keys in one request: " + std::to_string(request.elements) + ", at most " +
           std::to_string(maxKeysPerRequest);
  }
  // The request's net change: each key it touches, held or not once it has
  // run (a key unsubscribed but not held ends the request there).
  std::unordered_map<std::string_view, bool> after;
  bool stop = false;
  for (const auto& m : request.members) {
    if (m.kind != Request::Kind::subscribe && m.kind != Request::Kind::unsubscribe) continue;
    for (const auto& key : m.keys) {
      auto [it, fresh] = after.try_emplace(key, false);
      if (fresh) it->second = client.keys.contains(key);
      if (m.kind == Request::Kind::subscribe) {
        it->second = true;
      } else if (!it->second) {
        stop = true;
        break;
      } else {
        it->second = false;
      }
    }
    if (stop || !m.bad.empty()) break;
  }
  static const HostShare kNoShare;
  auto share = hosts.find(client.host);
  const HostShare& host = share == hosts.end() ? kNoShare : share->second;
  std::ptrdiff_t pairs = 0, hubKeys = 0, hostKeys = 0;
  for (const auto& [key, held] : after) {
    if (held == client.keys.contains(key)) continue;
    auto holders = subscribed.find(key);
    std::size_t inHub = holders == subscribed.end() ? 0 : holders->second.size();
    auto fromHost = host.keys.find(key);
    std::size_t inHost = fromHost == host.keys.end() ? 0 : fromHost->second;
    if (held) {
      ++pairs;
      if (inHub == 0) ++hubKeys;
      if (inHost == 0) ++hostKeys;
    } else {
      --pairs;
      if (inHub == 1) --hubKeys;
      if (inHost == 1) --hostKeys;
    }
  }
  auto past = [](std::size_t now, std::ptrdiff_t change, std::size_t cap) {
    return change > 0 && now + static_cast<std::size_t>(change) > cap;
  };
  if (past(client.keys.size(), pairs, maxKeysPerClient)) {
    return "Too many keys for one client: at most " + std::to_string(maxKeysPerClient);
  }
  if (past(subscribed.size(), hubKeys, maxKeys)) return "Too many keys in the hub: at most " + std::to_string(maxKeys);
  if (past(host.keys.size(), hostKeys, maxKeysPerHost)) {
    return "Too many keys from one host: at most " + std::to_string(maxKeysPerHost);
  }
  if (past(subscriptions, pairs, maxSubscriptions)) {
    return "Too many subscriptions in the hub: at most " + std::to_string(maxSubscriptions);
  }
  if (past(host.subscriptions, pairs, maxSubscriptionsPerHost)) {
    return "Too many subscriptions from one host: at most " + std::to_string(maxSubscriptionsPerHost);
  }
  return {};
}

bool RelayHub::hold(Client& client, const Key& key, Change& change) {
  if (!client.keys.insert(key).second) return false;
  auto [entry, fresh] = subscribed.try_emplace(key);
  auto& holders = entry->second;
  if (holders.byWriter.size() <= client.writerIndex) holders.byWriter.resize(std::max(writers_.size(), client.writerIndex + 1));
  holders.byWriter[client.writerIndex].push_back(&client);
  ++holders.count;
  ++subscriptions;
  auto& host = hosts[client.host];
  ++host.subscriptions;
  ++host.keys[key];
  if (fresh) {
    change.changed = true;
    Value v = keyValue(key);
    // A key that went earlier in this slice and came back never left.
    if (change.removed.erase(v) == 0) change.added.insert(std::move(v));
  }
  return true;
}

bool RelayHub::release(Client& client, const Key& key, Change& change) {
  auto mine = client.keys.find(key);
  if (mine == client.keys.end()) return false;
  auto entry = subscribed.find(key);
  if (entry != subscribed.end() && client.writerIndex < entry->second.byWriter.size()) {
    auto& holders = entry->second;
    auto& list = holders.byWriter[client.writerIndex];
    if (auto it = std::find(list.begin(), list.end(), &client); it != list.end()) {
      *it = list.back();
      list.pop_back();
      --holders.count;
    }
    if (holders.count == 0) {
      subscribed.erase(entry);
      change.changed = true;
      Value v = keyValue(key);
      // A key of this slice's own that went again was never there before.
      if (change.added.erase(v) == 0) change.removed.insert(std::move(v));
    }
  }
  --subscriptions;
  if (auto share = hosts.find(client.host); share != hosts.end()) {
    auto& host = share->second;
    --host.subscriptions;
    if (auto k = host.keys.find(key); k != host.keys.end() && --k->second == 0) host.keys.erase(k);
    if (host.subscriptions == 0) hosts.erase(share);
  }
  client.keys.erase(mine);
  return true;
}

awaitable<void> RelayHub::endSlice(Change& change) {
  if (change.changed) co_await tellUpstream(std::move(change.added), std::move(change.removed));
  change = Change{};
  // Deliveries and every other task go on between two slices.
  co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
}

void RelayHub::submit(Work work) {
  work_.push_back(std::move(work));
  if (working_) return;
  working_ = true;
  asio::co_spawn(ex_, workLoop(shared_from_this()), asio::detached);
}

awaitable<void> RelayHub::workLoop(std::shared_ptr<RelayHub> self) {
  while (!self->work_.empty()) {
    Work work = std::move(self->work_.front());
    self->work_.pop_front();
    auto& client = work.client;
    Outcome outcome;
    try {
      if (work.request) {
        auto request = decodeRequest(*work.request);
        if (!request) {
          outcome.replies.emplace_back("", false);
        } else {
          // Deliveries go on between the decoding and the first slice.
          co_await asio::post(self->ex_, use_awaitable);
          co_await self->runRequest(client, *request, outcome);
        }
      } else {
        co_await self->runDeparture(client);
      }
    } catch (...) {
      outcome.failure = std::current_exception();
    }
    // What was handed out before goes to the writer first, so the replies
    // queue behind it (and a departed client is in no batch after this).
    const std::size_t w = client->writerIndex;
    self->startWriter(w);
    if (!self->writersStopped_) {
      asio::post(self->writers_[w]->ex, [client, o = std::move(outcome)]() mutable {
        client->outcome = std::move(o);
        client->answered.set();
      });
    }
  }
  self->working_ = false;
}

void RelayHub::setAll(Client& client, bool on) {
  if (client.all == on) return;
  client.all = on;
  auto& mine = everyone_[client.writerIndex];
  if (on) {
    mine.push_back(&client);
  } else if (auto it = std::find(mine.begin(), mine.end(), &client); it != mine.end()) {
    *it = mine.back();
    mine.pop_back();
  }
}

awaitable<void> RelayHub::runRequest(const std::shared_ptr<Client>& client, const Request& request, Outcome& out) {
  // Past a cap: the error reply and the acknowledgement, and nothing of the
  // request is applied.
  if (auto refused = overCap(*client, request); !refused.empty()) {
    out.replies.emplace_back(Value{{"error", refused}}.dump(), true);
    out.replies.emplace_back(request.ack, request.binary);
    co_return;
  }
  const std::size_t slice = std::max<std::size_t>(1, requestSlice);
  std::size_t inSlice = 0;
  Change change;
  std::exception_ptr failed;
  for (const auto& m : request.members) {
    using K = Request::Kind;
    if (m.kind == K::allOn) {
      setAll(*client, true);
    } else if (m.kind == K::allOff) {
      setAll(*client, false);
    } else if (m.kind == K::notList) {
      out.replies.emplace_back(kListError, true);
    } else {
      for (const auto& key : m.keys) {
        if (inSlice == slice) {
          co_await endSlice(change);
          inSlice = 0;
        }
        ++inSlice;
        if (m.kind == K::subscribe) {
          hold(*client, key, change);
        } else if (!release(*client, key, change)) {
          failed = std::make_exception_ptr(
              std::invalid_argument("unsubscribe of a key not held: " + keyValue(key).dump().substr(0, 200)));
          break;
        }
      }
      if (!failed && !m.bad.empty()) failed = std::make_exception_ptr(std::invalid_argument(m.bad));
    }
    if (failed) break;
  }
  // What went before a failing member stays applied, and is told.
  if (change.changed) co_await tellUpstream(std::move(change.added), std::move(change.removed));
  if (failed) std::rethrow_exception(failed);
  out.replies.emplace_back(request.ack, request.binary);
}

awaitable<void> RelayHub::runDeparture(const std::shared_ptr<Client>& client) {
  setAll(*client, false);
  removeClient(client);
  // The departed client's keys are withdrawn, so a key nobody holds leaves
  // the table (and the upstream).
  const std::size_t slice = std::max<std::size_t>(1, withdrawSlice);
  std::size_t inSlice = 0;
  Change change;
  while (!client->keys.empty()) {
    if (inSlice == slice) {
      co_await endSlice(change);
      inSlice = 0;
    }
    ++inSlice;
    Key key = *client->keys.begin();
    release(*client, key, change);
  }
  if (change.changed) co_await tellUpstream(std::move(change.added), std::move(change.removed));
}

static std::string peerHost(const Ws& ws) {
  boost::system::error_code ec;
  auto ep = ws->lowestLayer().socket().remote_endpoint(ec);
  if (ec) return "?";
  auto addr = ep.address();
  // An IPv4 peer on a dual-stack socket is the same host as over IPv4.
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string();
  }
  return addr.to_string();
}

awaitable<void> RelayHub::subscribe(Ws ws, std::string path) {
  // On the client's writer, which owns the connection from here on.
  (void)path;
  std::weak_ptr<RelayHub> weak = weak_from_this();
  const std::size_t w = writerOf(ws);
  if (w >= writers_.size()) co_return;  // the writers have stopped
  Writer& writer = *writers_[w];
  auto client = std::make_shared<Client>();
  client->ws = ws;
  client->box = ws->outbox();
  client->host = peerHost(ws);
  client->writer = &writer;
  client->writerIndex = w;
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
  writer.clients.push_back(client);
  // What is posted to the hub's loop holds the client weakly: the client's
  // connection must go with its writer's loop, never with the hub's.
  std::weak_ptr<Client> held = client;
  asio::post(ex_, [weak, held] {
    auto hub = weak.lock();
    auto c = held.lock();
    if (hub && c) hub->addClient(c);
  });
  // One request at a time, worked on the hub's loop: the next is read once
  // this one's replies are queued.
  auto ask = [&](std::optional<link::WsMessage> request) -> awaitable<Outcome> {
    client->answered.clear();
    asio::post(ex_, [weak, held, r = std::move(request)]() mutable {
      auto hub = weak.lock();
      auto c = held.lock();
      if (hub && c) hub->submit(Work{c, std::move(r)});
    });
    co_await client->answered.wait();
    co_return std::move(client->outcome);
  };
  std::exception_ptr failure;
  try {
    for (;;) {
      auto msg = co_await ws->receive();
      if (!msg) {
        logger::info("[{} :: {}] client left", ws->localAddress(), ws->remoteAddress());
        break;
      }
      auto outcome = co_await ask(std::move(*msg));
      for (const auto& [data, binary] : outcome.replies) sendTo(client, data, binary);
      if (outcome.failure) std::rethrow_exception(outcome.failure);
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
  std::erase(writer.clients, client);
  auto withdrawn = co_await ask(std::nullopt);
  if (withdrawn.failure && !failure) failure = withdrawn.failure;
  // A reply's frame may have left it among the outboxes to write.
  std::erase(writer.toStart, client.get());
  outboxOf(*client).onProgress = nullptr;
  if (failure) std::rethrow_exception(failure);
}

awaitable<void> RelayHub::proxy() {
  auto self = shared_from_this();
  auto cs = co_await asio::this_coro::cancellation_state;
  auto ex = co_await asio::this_coro::executor;
  // However the loop ends, the clients end with it.
  struct StopWriters {
    RelayHub& hub;
    ~StopWriters() { hub.stopWriters(); }
  } stopAtEnd{*this};
  for (;;) {
    // A backlog over the high-water mark, or a writer that has not taken
    // its batches: the upstream waits until every client is back under it
    // or closed (its send time-out bounds this), and the writer caught up.
    bool cancelled = false;
    auto held = [&] { return pressure_->lagging > 0 || writersBehind(); };
    while (held() && !cancelled) {
      startWriters();
      pressure_->caughtUp.clear();
      pressure_->waiting = true;
      if (!held()) break;
      try {
        co_await pressure_->caughtUp.wait();
      } catch (...) {
        if (!isCancelled(cs)) throw;
        cancelled = true;
      }
    }
    pressure_->waiting = false;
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
