#pragma once
// The websocket subscription proxy: one upstream websocket fanned out to many
// downstream clients by the keys they subscribe to. The client protocol is in
// docs/relayhub-protocol.md.
//
// Shape: RelayHub listens for clients (ServerWebSocket) and serves each one in
// subscribe(); proxy() reads the upstream one message at a time and hands it
// to every client before it reads the next, so every client sees upstream
// order. A client with `all` gets each upstream message unchanged (same
// kind); the others get, as one compact JSON text message each, the elements
// of the decoded message that the hub's `routerKeys` maps to keys they hold.
//
// Each upstream message is encoded once into finished websocket frames (the
// whole message for `all` clients, each routed row for its key's holders),
// which every client that gets them shares. Handing a frame to a client puts
// it on the client's connection outbox; the outboxes of a batch are written
// on its writer's next turn, behind the batches already handed to it, each
// with as few sendmsg calls as it holds frames.
// Keyed rows reach their clients through the subscription table (key →
// holders), not through a look-up per client. A pass never waits for a
// client's socket, so a client that reads slowly or not at all delays nobody
// else while its backlog is under half the listening server's send caps
// (maxSendQueue messages, maxConnectionBytes bytes). Beyond that the hub
// reads the upstream only once every backlog is back under it: a client
// that reads, however slowly, is never dropped for a burst, and one that
// stops holds the others up at most until it is closed, which happens when
// its oldest queued message has waited `sendTimeout` (or at once should its
// queue reach the caps).
//
// Caps (settings of the hub): keys per request, keys per client, distinct
// keys in the hub, (client, key) subscriptions in the hub, and each peer
// host's share of the last two. A request past one of them gets the error
// reply {"error": "..."} naming the cap, then its acknowledgement, and
// changes nothing. A request is counted by its net change, so one that
// swaps keys at a cap (unsubscribe and subscribe in one) passes.
//
// Request work runs one request at a time, `requestSlice` keys between two
// turns of the loop, and a departing client's keys are withdrawn
// `withdrawSlice` at a time the same way: upstream messages wait at most one
// slice behind subscription work.
//
// Keys are JSON scalars compared by value and kind: the number 1 and the
// text "1" are two keys, 1 and 1.0 are one. The hub holds each as a plain
// string (keyOf).
//
// Threads: the key table, the requests' work and the upstream live on the
// loop that runs setup() and proxy() (the hub's loop); the clients are
// spread over `writerThreads` writer threads, each with a loop of its own
// that owns its clients' connections: their reads, their queues and the
// writes of their frames. A pass hands each writer, in one post per batch,
// the frames its clients get and which of them get each; a client's frames
// are queued and written by its writer alone, in the order the hub handed
// them out, so per-client order holds. A request is read by its client's
// writer and decoded and worked on the hub's loop; its replies are queued
// by the writer after everything handed out before it. A writer that falls more
// than a few batches behind holds the upstream as a lagging client does.
// Nothing else is shared: each field of a Client belongs to one side (see
// Client).
#include "corvane/core/asio.h"
#include "corvane/core/async.h"
#include "corvane/core/clock.h"
#include "corvane/core/value.h"
#include "corvane/link/websocket.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace corvane::relayhub {

using Ws = std::shared_ptr<link::WebSocketConnection>;
// Keys as the upstream side is told them.
using KeySet = std::set<Value>;
// key → index position of its element in one decoded upstream message.
using RouteMap = std::map<Value, std::size_t>;

// A key as the hub holds it: its kind and value in one string, equal for
// keys that compare equal (1 and 1.0 alike, "1" apart).
using Key = std::string;
// std::invalid_argument for an array or an object.
Key keyOf(const Value& scalar);
// Hashes keys and the views of them alike, so a look-up makes no string.
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};
using HeldKeys = std::unordered_set<Key, KeyHash, std::equal_to<>>;
template <class T>
using KeyMap = std::unordered_map<Key, T, KeyHash, std::equal_to<>>;
// The scalar a key stands for (1.0 comes back as 1).
Value keyValue(const Key& key);

// The options of the upstream connection, in this order: ping_interval 300,
// ping_timeout 300, close_timeout 1, max_queue 256, read_limit 1048576.
extern const Value DEFAULT_WS_PARAMS;
// DEFAULT_WS_PARAMS as connection settings: a ping after 300 s without a byte
// from the upstream and the close after 300 s more, a 1 s closing handshake,
// 16 MiB per message. The connection reads only when the hub asks for the
// next message, so nothing is read ahead: at most one message is held, well
// inside max_queue and read_limit.
link::WebSocketSettings upstreamSettings();

// The clients whose backlog is over the hub's high-water mark; the hub
// waits for `caughtUp` before reading the upstream while there are any.
// Lagging clients count from their writers; the event belongs to the hub's
// loop and is set there.
struct Backpressure {
  std::size_t highMessages = 512;
  std::size_t highBytes = 8388608;
  std::atomic<std::size_t> lagging{0};
  async::Event caughtUp;
  // The hub's loop waits for caughtUp (a writer that catches up wakes it).
  std::atomic<bool> waiting{false};
  asio::any_io_executor loop;  // the hub's
};

struct Client;

// What a pass hands one writer: frames, and for each the clients (of that
// writer) that get it, in `targets` from the end of the previous span.
struct Batch {
  std::vector<std::shared_ptr<const std::string>> frames;
  std::vector<std::size_t> ends;
  std::vector<Client*> targets;
  bool empty() const { return frames.empty(); }
};

// A thread that owns some of the clients, with its loop.
struct Writer {
  std::optional<asio::io_context> io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  asio::any_io_executor ex;
  // The writer's side: its clients, and those whose outbox got frames.
  std::vector<std::shared_ptr<Client>> clients;
  std::vector<Client*> toStart;
  // A write of the outboxes in toStart is queued on the loop.
  bool writePosted = false;
  // The hub's loop's side: the batch being handed out.
  Batch pending;
  // Batches posted and not yet taken.
  std::atomic<std::size_t> inFlight{0};
};

// One request, decoded: its members in message order.
struct Request {
  enum class Kind { allOn, allOff, subscribe, unsubscribe, notList };
  struct Member {
    Kind kind;
    std::vector<Key> keys;
    // Why the element after `keys` cannot be a key (empty: none such); the
    // request ends the connection there.
    std::string bad;
  };
  std::vector<Member> members;
  // Elements of every "subscribe" and "unsubscribe" list.
  std::size_t elements = 0;
  std::string ack;
  bool binary = false;
};

// A request's result for its client: the replies to send, in order, and the
// failure that ends the connection (none: it stays open).
struct Outcome {
  std::vector<std::pair<std::string, bool>> replies;  // (data, binary)
  std::exception_ptr failure;
};

// One connected downstream client. Sets of clients hold them by identity.
struct Client {
  // Set when it joins, then read-only.
  Ws ws;
  // The outbox of `ws` (a hub's connections gather their writes).
  link::Outbox* box = nullptr;
  // The peer's address: the shares of the caps are per host.
  std::string host;
  Writer* writer = nullptr;  // the thread that owns it
  std::size_t writerIndex = 0;

  // The hub's loop's side.
  HeldKeys keys;
  bool all = false;

  // The positions of `routerKeys` whose key this client holds (order not
  // meaningful). Does not look at `all`.
  std::vector<std::size_t> wants(const RouteMap& routerKeys) const;

  // Its writer's side from here on.
  // Its outbox got frames in the batch being handed out.
  bool touched = false;
  // Closed for not reading, or its connection failed or ended: it gets
  // nothing more.
  bool dropped = false;
  // The hub closed it for not reading (and said so in the log).
  bool shutOut = false;
  // Its backlog is over the high-water mark of `pressure` (its hub's).
  bool lagging = false;
  std::shared_ptr<Backpressure> pressure;

  // Its request being worked on, and the wake-up once it is done.
  Outcome outcome;
  async::Event answered;
};

// The clients that hold one key, by writer.
struct Holders {
  std::vector<std::vector<Client*>> byWriter;
  std::size_t count = 0;
  std::size_t size() const { return count; }
  bool contains(const Client* c) const;
};

// The subscriptions of one peer host: its (client, key) pairs and how many
// of its clients hold each key.
struct HostShare {
  std::size_t subscriptions = 0;
  KeyMap<std::size_t> keys;
};

// The decoded request of `msg`. nullopt when it is not JSON (or not UTF-8,
// or nested deeper than 512): it gets the empty reply. std::invalid_argument
// when it is JSON but not an object.
std::optional<Request> decodeRequest(const link::WsMessage& msg);

// True for a non-empty JSON array. A value that is not an array sends the
// binary error reply {"error":"Subscribe items must be a list"} on `ws` from a
// task of its own (not awaited) and gives false; an empty array gives false
// and sends nothing.
bool subFormatPasses(const Value& data, const Ws& ws);

// The routing map of the row form: each element's "sym" value → its index;
// a repeated value maps to its last element. std::invalid_argument when
// `rows` is not an array or an element is not an object with a scalar "sym".
RouteMap tplatKeys(const Value& rows);

// The upstream: its address and its one open connection. Derive to talk to
// an upstream that wants subscription messages (override updateSubscribe)
// or is reached differently (override connect).
class Server {
 public:
  explicit Server(std::string uri) : uri(std::move(uri)) {}
  virtual ~Server() = default;

  // Logs "Connecting to upstream: {uri}", opens the connection (ws:// or
  // wss://; std::invalid_argument for other schemes) and keeps it as
  // `upstream`. On failure `upstream` keeps what it held.
  virtual awaitable<void> connect();
  // Told the key set after each change (when the hub's switch is on). The
  // base form sends nothing.
  virtual awaitable<void> updateSubscribe(const KeySet& currentKeys, const KeySet& newKeys,
                                          const KeySet& removedKeys);
  // The next upstream message, whole. A close by the upstream, clean or not,
  // is an error (link::WebSocketClosedError). One receive at a time.
  virtual awaitable<link::WsMessage> recv();
  // Closing handshake (at most 1 s); a closed or absent connection completes.
  virtual awaitable<void> close();

  std::string uri;
  // The connection's settings: upstreamSettings() (a message above 16 MiB
  // drops the upstream, which is then reconnected).
  link::WebSocketSettings settings = upstreamSettings();
  // The trust for a wss:// upstream; null means the system's
  // (link::makeClientTlsContext()).
  std::shared_ptr<asio::ssl::context> tls;
  Ws upstream;
};

// The hub. Build with create(), set the optional fields, await setup(), then
// await proxy() (runs until cancelled). The hub must be kept alive (the
// shared pointer) while its tasks run.
//
// Invariants:
// - `clients` changes only while `sending` is false. Joins and departures
//   that happen during a delivery pass are queued and applied in their order
//   when the pass ends, so a client that leaves before its queued join never
//   joins.
// - Each key of `subscribed` has at least one client, and a key is in a
//   client's `keys` exactly when the client is among the key's holders;
//   `subscriptions` and `hosts` count the same pairs. The key set of
//   `subscribed` is what the upstream is told (when `updateSubscribe` is
//   on).
// - A client that leaves withdraws every key it holds, so `subscribed`
//   names connected clients only once its withdrawal is through.
class RelayHub : public std::enable_shared_from_this<RelayHub> {
 public:
  using Table = KeyMap<Holders>;

  static std::shared_ptr<RelayHub> create(std::pair<std::string, std::uint16_t> listen,
                                          std::shared_ptr<Server> server);

  std::pair<std::string, std::uint16_t> listen;
  std::shared_ptr<Server> server;
  // Awaited after every successful upstream connect.
  std::function<awaitable<void>()> onConnect;
  // Maps a decoded upstream message to its routing map (e.g. tplatKeys);
  // without it only `all` clients receive anything.
  std::function<RouteMap(const Value&)> routerKeys;
  // On: key set changes go to server->updateSubscribe.
  bool updateSubscribe = false;
  // A client whose oldest queued delivery has waited this long (seconds) is
  // closed; the others are served on.
  double sendTimeout = 5.0;
  // Pause between upstream connect attempts (seconds).
  double reconnectPause = 3.0;
  // Caps on subscriptions; see the top of this file.
  std::size_t maxKeysPerRequest = 10000;
  std::size_t maxKeysPerClient = 10000;
  std::size_t maxKeys = 100000;
  std::size_t maxSubscriptions = 1000000;
  // One peer host's share: distinct keys its clients hold, and their
  // (client, key) pairs.
  std::size_t maxKeysPerHost = 25000;
  std::size_t maxSubscriptionsPerHost = 250000;
  // Keys of request and withdrawal work between two turns of the loop.
  std::size_t requestSlice = 1000;
  std::size_t withdrawSlice = 1000;
  // Writer threads for the clients; 0: the smaller of 4 and the cores
  // available.
  std::size_t writerThreads = 0;
  // The listening server's settings. Requests are small JSON: a message cap
  // of 256 KiB holds 10,000 keys of 20 characters.
  link::WebSocketSettings listenSettings = defaultListenSettings();
  static link::WebSocketSettings defaultListenSettings();

  std::vector<std::shared_ptr<Client>> clients;  // in the order they joined
  bool sending = false;
  Table subscribed;
  // (client, key) pairs over all clients, and per peer host.
  std::size_t subscriptions = 0;
  std::unordered_map<std::string, HostShare> hosts;
  std::shared_ptr<link::WebSocketServerHandle> downstream;

  // Listens, logs "Listening on [{host}]:{port}" once the port is bound,
  // then connectUpstream().
  awaitable<void> setup();
  // Connects with endless retry ("Connecting to upstream...", on failure
  // "Failed to connect?" and a pause of reconnectPause), then onConnect and
  // a full resubscription. Cancellation ends it.
  awaitable<void> connectUpstream();
  // Tells the upstream the key set (when `updateSubscribe` is on): against
  // `prev` when given and not empty, else every key as new.
  awaitable<void> upstreamResubscribe(std::optional<KeySet> prev = std::nullopt);
  // Serves one downstream connection until it ends. A request that cannot
  // be processed (not an object, unsubscribing a key not held, a key that is
  // an array or an object) ends it with that error.
  awaitable<void> subscribe(Ws ws, std::string path);
  // The delivery loop; returns when cancelled, and then ends the writer
  // threads and every client with them.
  awaitable<void> proxy();
  // Ends the writer threads, closing their clients' sockets first; what is
  // left of the clients goes with the hub. From the hub's loop; setup() or
  // proxy() ending does it too.
  void stopWriters();
  ~RelayHub();

 private:
  RelayHub() = default;
  // One unit of subscription work: a client's request, or its departure.
  struct Work {
    std::shared_ptr<Client> client;
    // The request, decoded here one at a time so that decoding is
    // subscription work too; none: the client left.
    std::optional<link::WsMessage> request;
  };
  // The `all` switch of a client, kept in everyone_.
  void setAll(Client& client, bool on);
  // The keys a slice of work made appear in the table and go from it.
  struct Change {
    KeySet added, removed;
    bool changed = false;
  };

  void addClient(const std::shared_ptr<Client>& client);
  void removeClient(const std::shared_ptr<Client>& client);
  void applyDeferred();
  // Queues the work; the worker takes it in order.
  void submit(Work work);
  static awaitable<void> workLoop(std::shared_ptr<RelayHub> self);
  awaitable<void> runRequest(const std::shared_ptr<Client>& client, const Request& request, Outcome& out);
  awaitable<void> runDeparture(const std::shared_ptr<Client>& client);
  // The text of the cap `request` would pass, or empty when it stays within
  // them all.
  std::string overCap(const Client& client, const Request& request) const;
  // One pair in or out of the table; false when there was nothing to do.
  bool hold(Client& client, const Key& key, Change& change);
  bool release(Client& client, const Key& key, Change& change);
  // Tells the upstream a slice's change, then gives the loop a turn.
  awaitable<void> endSlice(Change& change);
  // On a client's writer: queues a reply behind its deliveries.
  void sendTo(const std::shared_ptr<Client>& client, const std::string& data, bool binary);
  // On a client's writer: queues one frame for it. Never waits.
  void deliver(Client& client, const std::shared_ptr<const std::string>& frame);
  // On a writer: queues a batch's frames; their outboxes are written on the
  // loop's next turn (writeOutboxes), after the batches queued by then.
  void take(Writer& writer, Batch& batch);
  // On a writer: writes the outboxes that got frames.
  void writeOutboxes(Writer& writer);
  // Hands one upstream message to every client (no waiting point).
  void pass(link::WsMessage src);
  // Posts each writer the batch handed out since the last one.
  void startWriters();
  void startWriter(std::size_t index);
  // A writer more than a few batches behind.
  bool writersBehind() const;
  void startWriterThreads();
  // The writer whose loop `ws` lives on.
  std::size_t writerOf(const Ws& ws) const;
  // True when the upstream socket holds bytes not read yet (the next
  // message is, most likely, already on its way).
  bool upstreamHasMore();
  // Starts the batch's writers shortly even when no further message comes
  // whole (an upstream that stalls mid-message).
  void startWritersSoon(const asio::any_io_executor& ex);
  static awaitable<void> startWritersLater(std::weak_ptr<RelayHub> weak);
  // On a writer: closes its clients whose oldest queued frame has waited
  // sendTimeout.
  static awaitable<void> watchClients(RelayHub* hub, Writer* writer);
  // The change, told upstream when the switch is on.
  awaitable<void> tellUpstream(KeySet added, KeySet removed);

  std::shared_ptr<link::ServerWebSocket> listener_;
  std::vector<std::pair<bool, std::shared_ptr<Client>>> deferred_;  // (join?, client)
  // A client's queue is bounded as the connections' own send queues are.
  link::WebSocketSettings queueCaps_;
  std::shared_ptr<Backpressure> pressure_ = std::make_shared<Backpressure>();
  std::vector<std::unique_ptr<Writer>> writers_;
  bool writersStopped_ = false;
  std::size_t nextWriter_ = 0;  // round robin, on the listening loop
  // The `all` clients, by writer.
  std::vector<std::vector<Client*>> everyone_;
  std::size_t batched_ = 0;  // messages handed out since the writers last started
  bool startArmed_ = false;
  std::deque<Work> work_;
  bool working_ = false;
  asio::any_io_executor ex_;  // the hub's loop
};

}  // namespace corvane::relayhub
