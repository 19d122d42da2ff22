// The subscription hub over real websockets: a scriptable upstream of the
// tests' own, the hub, and downstream clients on 127.0.0.1.
#include "corvane/core/log.h"
#include "corvane/link/relayhub.h"
#include "support.h"

#include <algorithm>
#include <unordered_set>

using namespace linktest;
namespace relayhub = corvane::relayhub;
namespace logger = corvane::logger;
using corvane::Value;
using link::WsMessage;
using relayhub::KeySet;
using relayhub::Ws;

namespace {

// The hub's writer threads: RELAYHUB_TEST_WRITERS when set (the suite runs
// at 1 and at 4), else the hub's default.
std::size_t testWriters() {
  const char* n = std::getenv("RELAYHUB_TEST_WRITERS");
  return n ? static_cast<std::size_t>(std::strtoul(n, nullptr, 10)) : 0;
}

std::uint16_t freePort(asio::io_context& io) {
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

// The upstream: keeps every connection the hub opens, so a test can send on
// it, or close it mid-stream.
struct Upstream {
  explicit Upstream(asio::io_context& io) : port(freePort(io)) {
    link::ServerWebSocket::Config c;
    c.host = "127.0.0.1";
    c.port = port;
    server = link::ServerWebSocket::create(c);
    handle = runTask(io, server->serveConnections([conns = conns](Ws ws, std::string) {
      return serve(conns, std::move(ws));
    })());
  }
  static awaitable<void> serve(std::shared_ptr<std::vector<Ws>> conns, Ws ws) {
    conns->push_back(ws);
    for (;;) {
      auto m = co_await ws->receive();
      if (!m) break;
    }
  }
  std::string uri() const { return "ws://127.0.0.1:" + std::to_string(port); }
  Ws last() const { return conns->empty() ? nullptr : conns->back(); }

  std::uint16_t port;
  std::shared_ptr<std::vector<Ws>> conns = std::make_shared<std::vector<Ws>>();
  std::shared_ptr<link::ServerWebSocket> server;
  std::shared_ptr<link::WebSocketServerHandle> handle;
};

using Call = std::tuple<KeySet, KeySet, KeySet>;

struct RecordingServer : relayhub::Server {
  using Server::Server;
  awaitable<void> updateSubscribe(const KeySet& current, const KeySet& added, const KeySet& removed) override {
    calls.emplace_back(current, added, removed);
    co_return;
  }
  std::vector<Call> calls;
};

KeySet keys(std::initializer_list<const char*> names) {
  KeySet out;
  for (auto n : names) out.insert(Value(n));
  return out;
}

// The keys as the hub holds them.
relayhub::Key K(const char* name) { return relayhub::keyOf(Value(name)); }
relayhub::HeldKeys held(std::initializer_list<const char*> names) {
  relayhub::HeldKeys out;
  for (auto n : names) out.insert(K(n));
  return out;
}

struct Rig {
  asio::io_context io;
  Upstream up{io};
  std::shared_ptr<RecordingServer> server = std::make_shared<RecordingServer>(up.uri());
  std::uint16_t port = freePort(io);
  std::shared_ptr<relayhub::RelayHub> hub = relayhub::RelayHub::create({"127.0.0.1", port}, server);
  asio::cancellation_signal stop;
  int connects = 0;

  explicit Rig(std::function<void(relayhub::RelayHub&)> configure = {}) {
    hub->reconnectPause = 0.05;
    hub->writerThreads = testWriters();
    hub->onConnect = [this]() -> awaitable<void> {
      ++connects;
      co_return;
    };
    if (configure) configure(*hub);
    runTask(io, hub->setup());
    asio::co_spawn(io, hub->proxy(), asio::bind_cancellation_slot(stop.slot(), asio::detached));
  }
  ~Rig() {
    stop.emit(asio::cancellation_type::terminal);
    hub->downstream->close();
    up.handle->close();
    runFor(io, 50ms);
  }
  Ws client() {
    return runTask(io, link::openWebSocket("ws://127.0.0.1:" + std::to_string(port), link::WebSocketSettings{}));
  }
  std::optional<WsMessage> next(const Ws& c) { return runTask(io, c->receive(), 5000ms); }
  void send(const Ws& c, std::string data, bool binary = false) { runTask(io, c->send(std::move(data), binary)); }
  // Sends a request and returns its acknowledgement (the next message).
  std::string request(const Ws& c, const std::string& text) {
    send(c, text);
    auto m = next(c);
    return m ? m->data : "<closed>";
  }
  void upstreamSends(std::string data, bool binary = false) { runTask(io, up.last()->send(std::move(data), binary)); }
  // Runs the loop until `done` holds, at most `limit`.
  bool runUntil(std::function<bool()> done, std::chrono::milliseconds limit = 5000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      runFor(io, 10ms);
    }
    return true;
  }
  std::shared_ptr<relayhub::Client> newest() { return hub->clients.back(); }
};

std::pair<std::string, bool> kind(const WsMessage& m) { return {m.data, m.binary}; }

// True when the connection ended without another message.
bool ended(Rig& rig, const Ws& c) {
  try {
    return !rig.next(c).has_value();
  } catch (const link::WebSocketClosedError&) {
    return true;
  }
}

}  // namespace

TEST(RelayHubRequests, EachRequestGetsItsRepliesAndTheConnectionStaysOpen) {
  using Replies = std::vector<std::pair<std::string, bool>>;
  const std::string listError = R"({"error":"Subscribe items must be a list"})";
  std::string wide;
  for (int i = 0; i < 242; ++i) wide += "\xc3\xbc";
  const std::string wideJson = "{\"x\":\"" + wide + "\"}";  // 250 characters, 492 bytes
  std::string longBinary = "{" + std::string(248, ' ') + "}";
  struct Row {
    const char* name;
    std::string data;
    bool binary;
    Replies replies;  // in any order
  };
  std::vector<Row> rows = {
      {"not JSON: an empty text reply, no ack", "abc", false, {{"", false}}},
      {"a text subscribe value: the error and the ack", R"({"subscribe":"AAPL"})", false,
       {{listError, true}, {R"({"subscribe":"AAPL"})", false}}},
      {"an empty list: the ack only", R"({"subscribe":[]})", false, {{R"({"subscribe":[]})", false}}},
      {"an empty object", "{}", false, {{"{}", false}}},
      {"other members are ignored", R"({"hello":1})", false, {{R"({"hello":1})", false}}},
      {"250 characters: the first 200", wideJson, false,
       {{wideJson.substr(0, 6 + 2 * 194), false}}},
      {"10 bytes binary: the same bytes, binary", R"({"x":1234})", true, {{R"({"x":1234})", true}}},
      {"250 bytes binary: the first 200", longBinary, true, {{longBinary.substr(0, 200), true}}},
      {"binary that is not UTF-8: the empty reply", std::string("\"\xff\xfe\""), true, {{"", false}}},
  };
  Rig rig;
  auto c = rig.client();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    rig.send(c, row.data, row.binary);
    Replies got;
    for (std::size_t i = 0; i < row.replies.size(); ++i) {
      auto m = rig.next(c);
      ASSERT_TRUE(m.has_value());
      got.push_back(kind(*m));
    }
    auto want = row.replies;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    // Nothing else came, and the connection still answers.
    EXPECT_EQ(rig.request(c, R"({"probe":0})"), R"({"probe":0})");
    EXPECT_TRUE(rig.newest()->keys.empty());
    EXPECT_TRUE(rig.hub->subscribed.empty());
  }
}

TEST(RelayHubRequests, TheAllSwitchIgnoresTheMemberValue) {
  Rig rig;
  auto c = rig.client();
  EXPECT_EQ(rig.request(c, R"({"subscribe:all":false})"), R"({"subscribe:all":false})");
  EXPECT_TRUE(rig.newest()->all);
  EXPECT_EQ(rig.request(c, R"({"unsubscribe:all":true})"), R"({"unsubscribe:all":true})");
  EXPECT_FALSE(rig.newest()->all);
}

TEST(RelayHubRequests, RequestsThatCannotBeProcessedEndTheConnectionWithoutAck) {
  struct Row {
    const char* name;
    std::string data;
  };
  std::vector<Row> rows = {
      {"an array", "[1,2]"},
      {"a number", "7"},
      {"unsubscribing a key not held", R"({"unsubscribe":["X"]})"},
      {"a key that is an object", R"({"subscribe":[{"k":1}]})"},
      {"a held key unsubscribed twice", R"({"subscribe":["A"]})" "\x01"},
      {"a message above the listening server's 256 KiB cap", std::string(256 * 1024 + 1, ' ')},
  };
  Rig rig;
  auto bystander = rig.client();
  ASSERT_EQ(rig.request(bystander, R"({"subscribe":["A"]})"), R"({"subscribe":["A"]})");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto c = rig.client();
    std::string data = row.data;
    if (auto cut = data.find('\x01'); cut != std::string::npos) {
      data = data.substr(0, cut);
      ASSERT_EQ(rig.request(c, data), data);
      data = R"({"unsubscribe":["A","A"]})";
    }
    try {
      rig.send(c, data);
    } catch (const link::WebSocketClosedError&) {
      // The hub stopped reading a message above its cap.
    }
    EXPECT_TRUE(ended(rig, c));
    // The departed client is out of the delivery set and holds no key.
    EXPECT_TRUE(rig.runUntil([&] { return rig.hub->clients.size() == 1; }));
    ASSERT_TRUE(rig.hub->subscribed.contains(K("A")));
    EXPECT_EQ(rig.hub->subscribed[K("A")].size(), 1u);
    // The rest goes on.
    EXPECT_EQ(rig.request(bystander, "{}"), "{}");
  }
}

TEST(RelayHubRouting, RowKeysAndWants) {
  auto map = relayhub::tplatKeys(Value::parse(R"([{"sym":"A"},{"sym":"B"},{"sym":"A"}])"));
  EXPECT_EQ(map, (relayhub::RouteMap{{Value("A"), 2}, {Value("B"), 1}}));
  EXPECT_TRUE(relayhub::tplatKeys(Value::array()).empty());
  for (auto bad : {R"({"sym":"A"})", R"([{"sym":"A"},{"nosym":1}])", R"([3])", R"([{"sym":[1]}])"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(relayhub::tplatKeys(Value::parse(bad)), std::invalid_argument);
  }

  relayhub::Client client;
  client.keys = held({"K1", "K2"});
  EXPECT_EQ(client.wants({{Value("K2"), 4}, {Value("K3"), 7}}), (std::vector<std::size_t>{4}));
  client.keys.clear();
  EXPECT_TRUE(client.wants({{Value("K2"), 4}}).empty());
  // Keys compare by value: the number 1 is not the text "1".
  client.keys = {relayhub::keyOf(Value(1))};
  EXPECT_TRUE(client.wants({{Value("1"), 0}}).empty());
  EXPECT_EQ(client.wants({{Value(1), 3}}), (std::vector<std::size_t>{3}));
  EXPECT_EQ(client.wants({{Value(1.0), 3}}), (std::vector<std::size_t>{3}));

  // One text per key: equal numbers share it, kinds never do, and each
  // comes back as the scalar it stands for.
  auto key = relayhub::keyOf;
  EXPECT_EQ(key(Value(1)), key(Value(1.0)));
  EXPECT_EQ(key(Value(0)), key(Value(-0.0)));
  EXPECT_EQ(key(Value(std::uint64_t{7})), key(Value(7)));
  const std::vector<Value> apart = {Value(1), Value("1"), Value(true), Value(nullptr), Value("n1"), Value(1.5),
                                    Value(""), Value("s"), Value(false), Value(-1)};
  for (std::size_t i = 0; i < apart.size(); ++i) {
    SCOPED_TRACE(apart[i].dump());
    EXPECT_EQ(relayhub::keyValue(key(apart[i])).dump(), apart[i].dump());
    for (std::size_t j = i + 1; j < apart.size(); ++j) EXPECT_NE(key(apart[i]), key(apart[j])) << apart[j].dump();
  }
  EXPECT_THROW(key(Value::array()), std::invalid_argument);
  EXPECT_THROW(key(Value::object()), std::invalid_argument);
}

TEST(RelayHubRouting, AllClientsGetMessagesUnchangedAndKeyedClientsTheirRows) {
  Rig rig([](relayhub::RelayHub& h) { h.routerKeys = relayhub::tplatKeys; });
  auto all = rig.client();
  auto byText = rig.client();
  auto byNumber = rig.client();
  ASSERT_EQ(rig.request(all, R"({"subscribe:all":true})"), R"({"subscribe:all":true})");
  ASSERT_EQ(rig.request(byText, R"({"subscribe":["B","1","END"]})"), R"({"subscribe":["B","1","END"]})");
  ASSERT_EQ(rig.request(byNumber, R"({"subscribe":[1,"END"]})"), R"({"subscribe":[1,"END"]})");

  const std::string rows = R"([{"sym":"A","z":1},{"sym":"B","z":2,"a":[1,2]},{"sym":1,"v":3}])";
  rig.upstreamSends(rows);
  rig.upstreamSends(std::string("\x00\x01\xff", 3), /*binary=*/true);  // no JSON: only `all` gets it
  rig.upstreamSends(R"([ {"sym" : "END"} ])");

  auto m = rig.next(all);
  ASSERT_TRUE(m);
  EXPECT_EQ(kind(*m), std::make_pair(rows, false));
  m = rig.next(all);
  ASSERT_TRUE(m);
  EXPECT_EQ(kind(*m), std::make_pair(std::string("\x00\x01\xff", 3), true));
  m = rig.next(all);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, R"([ {"sym" : "END"} ])");

  // Rows as compact JSON text, member order kept; "1" never matches 1.
  m = rig.next(byText);
  ASSERT_TRUE(m);
  EXPECT_EQ(kind(*m), std::make_pair(std::string(R"({"sym":"B","z":2,"a":[1,2]})"), false));
  m = rig.next(byText);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, R"({"sym":"END"})");
  m = rig.next(byNumber);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, R"({"sym":1,"v":3})");
  m = rig.next(byNumber);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, R"({"sym":"END"})");
}

TEST(RelayHubRouting, WithoutARouterKeyedClientsGetNothing) {
  Rig rig;
  auto all = rig.client();
  auto keyed = rig.client();
  ASSERT_EQ(rig.request(all, R"({"subscribe:all":1})"), R"({"subscribe:all":1})");
  ASSERT_EQ(rig.request(keyed, R"({"subscribe":["A"]})"), R"({"subscribe":["A"]})");
  rig.upstreamSends(R"([{"sym":"A"}])");
  rig.upstreamSends(R"([{"sym":"A"},{"sym":"B"}])");
  ASSERT_TRUE(rig.next(all));
  ASSERT_TRUE(rig.next(all));
  // Both passes are over: the next message to the keyed client is its ack.
  EXPECT_EQ(rig.request(keyed, "{}"), "{}");
}

TEST(RelayHubMerge, TheUpstreamHearsEveryChangeOfTheKeySet) {
  Rig rig([](relayhub::RelayHub& h) { h.updateSubscribe = true; });
  auto& calls = rig.server->calls;
  EXPECT_EQ(rig.connects, 1);
  ASSERT_EQ(calls, (std::vector<Call>{{{}, {}, {}}}));  // the resubscription after connecting
  calls.clear();

  auto one = rig.client();
  auto two = rig.client();
  rig.request(one, R"({"subscribe":["K"]})");
  EXPECT_EQ(calls, (std::vector<Call>{{keys({"K"}), keys({"K"}), {}}}));
  rig.request(two, R"({"subscribe":["K"]})");
  EXPECT_EQ(calls.size(), 1u) << "a second holder changes nothing upstream";
  rig.request(two, R"({"unsubscribe":["K"]})");
  EXPECT_EQ(calls.size(), 1u);
  rig.request(one, R"({"unsubscribe":["K"]})");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], (Call{{}, {}, keys({"K"})}));
  EXPECT_TRUE(rig.hub->subscribed.empty());

  calls.clear();
  rig.request(one, R"({"subscribe":["N"],"unsubscribe":["N"]})");
  EXPECT_EQ(calls, (std::vector<Call>{{{}, {}, {}}}));
  EXPECT_TRUE(rig.hub->subscribed.empty());
  EXPECT_EQ(rig.hub->subscriptions, 0u);
  EXPECT_TRUE(rig.hub->hosts.empty());

  // A departed holder's keys are withdrawn.
  calls.clear();
  rig.request(one, R"({"subscribe":["S"]})");
  rig.request(two, R"({"subscribe":["S","D"]})");
  ASSERT_EQ(calls.size(), 2u);
  runTask(rig.io, two->close());
  ASSERT_TRUE(rig.runUntil([&] { return calls.size() == 3; }));
  EXPECT_EQ(calls[2], (Call{keys({"S"}), {}, keys({"D"})}));
  EXPECT_EQ(rig.hub->subscribed[K("S")].size(), 1u);

  // An upstream that drops: connect hook, then every key as new.
  calls.clear();
  auto first = rig.up.last();
  runTask(rig.io, first->close());
  ASSERT_TRUE(rig.runUntil([&] { return calls.size() == 1; }));
  EXPECT_EQ(rig.connects, 2);
  EXPECT_EQ(calls[0], (Call{keys({"S"}), keys({"S"}), {}}));
  EXPECT_NE(rig.up.last(), first);
  // Deliveries resume on the new connection.
  rig.request(one, R"({"subscribe:all":true})");
  rig.upstreamSends("after");
  auto m = rig.next(one);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "after");
}

TEST(RelayHubMerge, WithTheSwitchOffTheTableChangesButNothingGoesUpstream) {
  Rig rig;
  auto c = rig.client();
  rig.request(c, R"({"subscribe":["K","L"]})");
  EXPECT_EQ(rig.hub->subscribed.size(), 2u);
  EXPECT_EQ(rig.newest()->keys, held({"K", "L"}));
  EXPECT_TRUE(rig.server->calls.empty());
}

TEST(RelayHubUpstream, AnUnreachableUpstreamIsRetriedWhileClientsAreServed) {
  logger::ScopedCapture cap;
  asio::io_context io;
  std::uint16_t closed = freePort(io), port = freePort(io);
  auto hub = relayhub::RelayHub::create(
      {"127.0.0.1", port}, std::make_shared<relayhub::Server>("ws://127.0.0.1:" + std::to_string(closed)));
  hub->reconnectPause = 0.05;
  hub->writerThreads = testWriters();
  asio::cancellation_signal stop;
  bool done = false;
  asio::co_spawn(io, hub->setup(), asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr) { done = true; }));
  auto count = [&](const std::string& t) {
    auto texts = cap.texts();
    return std::count_if(texts.begin(), texts.end(), [&](const std::string& s) { return s.find(t) != std::string::npos; });
  };
  // Runs the loop one handler at a time until `more` failed attempts were
  // logged; the hub is then in its pause, with no attempt under way.
  auto failAgain = [&](long more) {
    long target = count("Failed to connect?") + more;
    auto end = std::chrono::steady_clock::now() + 10000ms;
    while (count("Failed to connect?") < target && std::chrono::steady_clock::now() < end) io.run_one_for(10ms);
    return count("Failed to connect?") >= target;
  };
  ASSERT_TRUE(failAgain(3));
  auto c = runTask(io, link::openWebSocket("ws://127.0.0.1:" + std::to_string(port), {}));
  runTask(io, c->send(R"({"subscribe":["A"]})"));
  auto ack = runTask(io, c->receive());
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->data, R"({"subscribe":["A"]})");
  // Still retrying after serving the client. Stopped in a pause, every
  // attempt that named the upstream has its failure line.
  ASSERT_TRUE(failAgain(1));
  stop.emit(asio::cancellation_type::terminal);
  runFor(io, 100ms);
  EXPECT_TRUE(done);
  EXPECT_EQ(count("Listening on [127.0.0.1]:" + std::to_string(port)), 1);
  EXPECT_GE(count("Failed to connect?"), 3);
  // Each failure is one line with its reason and no library source location.
  for (const auto& t : cap.texts()) {
    if (t.find("Failed to connect?") == std::string::npos) continue;
    EXPECT_EQ(t, "Failed to connect? Connection refused") << t;
  }
  EXPECT_EQ(count("Connecting to upstream: ws://127.0.0.1:" + std::to_string(closed)), count("Failed to connect?"));
  hub->downstream->close();
  runFor(io, 50ms);
}

TEST(RelayHubDelivery, AClientThatStopsReadingIsClosedAndThePassGoesOn) {
  logger::ScopedCapture cap;
  Rig rig([](relayhub::RelayHub& h) { h.sendTimeout = 1.0; });
  auto slow = rig.client();
  auto fast = rig.client();
  rig.request(slow, R"({"subscribe:all":true})");
  rig.request(fast, R"({"subscribe:all":true})");

  constexpr int kCount = 64;
  const std::string big(512 * 1024, 'x');
  std::vector<std::string> got;
  asio::co_spawn(rig.io, [](Ws up, std::string body) -> awaitable<void> {
    for (int i = 0; i < kCount; ++i) co_await up->send(std::to_string(i) + body);
  }(rig.up.last(), big), asio::detached);
  asio::co_spawn(rig.io, [](Ws c, std::vector<std::string>* out) -> awaitable<void> {
    while (out->size() < kCount) {
      auto m = co_await c->receive();
      if (!m) co_return;
      out->push_back(m->data.substr(0, 3));
    }
  }(fast, &got), asio::detached);
  // While the pass waits on the slow client, one more client comes and goes:
  // it must never join.
  runFor(rig.io, 300ms);
  auto visitor = rig.client();
  runTask(rig.io, visitor->close());

  ASSERT_TRUE(rig.runUntil([&] { return got.size() == kCount; }, 30000ms));
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(got[i].substr(0, std::to_string(i).size()), std::to_string(i));
  EXPECT_TRUE(cap.contains("closing it"));
  ASSERT_TRUE(rig.runUntil([&] { return rig.hub->clients.size() == 1; }));
  EXPECT_EQ(rig.hub->clients.front()->ws->remoteAddress(), fast->localAddress());
}

// One client stops reading while others read everything. With a send
// time-out far beyond the wait and a backlog under half the queue caps, the
// readers must all be served while the stalled client is still open, so
// nothing of theirs waits on its socket, and its backlog is kept for it in
// order. A backlog past half the caps (8 MiB) holds the upstream, and with
// it the readers, until the stalled client's time-out closes it.
TEST(RelayHubDelivery, AClientThatStopsReadingHoldsUpNobodyElse) {
  struct Row {
    const char* name;
    int messages;  // 64 KiB each, binary
    double sendTimeout;
    bool stalledClosed;
  };
  const std::vector<Row> rows = {
      {"a backlog under half the caps stays queued for it", 128, 600.0, false},
      {"a larger backlog holds the others until the time-out closes it", 768, 1.0, true},
  };
  constexpr int kReaders = 4;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    logger::ScopedCapture cap;
    Rig rig([&](relayhub::RelayHub& h) { h.sendTimeout = row.sendTimeout; });
    auto stalled = rig.client();
    ASSERT_EQ(rig.request(stalled, R"({"subscribe:all":true})"), R"({"subscribe:all":true})");
    std::vector<Ws> readers;
    for (int i = 0; i < kReaders; ++i) {
      readers.push_back(rig.client());
      ASSERT_EQ(rig.request(readers.back(), R"({"subscribe:all":true})"), R"({"subscribe:all":true})");
    }
    auto body = [](int i) {
      std::string m = std::to_string(i) + ":";
      m.resize(64 * 1024, 'x');
      return m;
    };
    asio::co_spawn(rig.io, [](Ws up, int n, std::function<std::string(int)> make) -> awaitable<void> {
      for (int i = 0; i < n; ++i) co_await up->send(make(i), /*binary=*/true);
    }(rig.up.last(), row.messages, body), asio::detached);
    // Each reader counts the messages that arrive whole and in order.
    auto inOrder = std::make_shared<std::vector<int>>(kReaders, 0);
    for (int r = 0; r < kReaders; ++r) {
      asio::co_spawn(rig.io, [](Ws c, int n, std::function<std::string(int)> make, std::shared_ptr<std::vector<int>> counts, int r) -> awaitable<void> {
        while ((*counts)[r] < n) {
          auto m = co_await c->receive();
          if (!m || !m->binary || m->data != make((*counts)[r])) co_return;
          ++(*counts)[r];
        }
      }(readers[r], row.messages, body, inOrder, r), asio::detached);
    }
    auto allRead = [&] {
      return std::all_of(inOrder->begin(), inOrder->end(), [&](int n) { return n == row.messages; });
    };
    ASSERT_TRUE(rig.runUntil(allRead, 60000ms)) << "read in order: " << (*inOrder)[0] << ", " << (*inOrder)[1]
                                                << ", " << (*inOrder)[2] << ", " << (*inOrder)[3];
    if (row.stalledClosed) {
      EXPECT_TRUE(cap.contains("client took no message for 1.0 s; closing it"));
      ASSERT_TRUE(rig.runUntil([&] { return rig.hub->clients.size() == kReaders; }));
      continue;
    }
    // Served while the stalled client was still connected and not closed.
    EXPECT_FALSE(cap.contains("closing it"));
    ASSERT_EQ(rig.hub->clients.size(), static_cast<std::size_t>(kReaders + 1));
    EXPECT_EQ(rig.hub->clients.front()->ws->remoteAddress(), stalled->localAddress());
    // Its backlog arrives whole and in order once it reads again.
    for (int i = 0; i < row.messages; ++i) {
      auto m = rig.next(stalled);
      ASSERT_TRUE(m) << i;
      ASSERT_EQ(m->data, body(i)) << i;
    }
  }
}

// Caps on subscriptions: a request past one gets the error reply naming it
// and its acknowledgement, and changes nothing; a bystander subscribed
// before loses none of its rows.
TEST(RelayHubCaps, ARequestPastACapIsRefusedWholeAndChangesNothing) {
  Rig rig([](relayhub::RelayHub& h) {
    h.routerKeys = relayhub::tplatKeys;
    h.maxKeysPerRequest = 5;
    h.maxKeysPerClient = 6;
    h.maxKeys = 8;
  });
  auto bystander = rig.client();
  ASSERT_EQ(rig.request(bystander, R"({"subscribe":["B1","B2","B3"]})"), R"({"subscribe":["B1","B2","B3"]})");
  auto c = rig.client();
  ASSERT_EQ(rig.request(c, R"({"subscribe":["K1","K2","K3","K4"]})"), R"({"subscribe":["K1","K2","K3","K4"]})");
  struct Row {
    const char* name;
    std::string request;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"six keys in one request", R"({"subscribe:all":1,"subscribe":["N1","N2","N3"],"unsubscribe":["K1","K2","K3"]})",
       "Too many keys in one request: 6, at most 5"},
      {"seven keys for one client", R"({"subscribe:all":1,"subscribe":["K1","N1","N2","N3"]})",
       "Too many keys for one client: at most 6"},
      {"nine keys in the hub", R"({"subscribe":["N1","N2"]})", "Too many keys in the hub: at most 8"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    rig.send(c, row.request);
    std::vector<std::pair<std::string, bool>> got;
    for (int i = 0; i < 2; ++i) {
      auto m = rig.next(c);
      ASSERT_TRUE(m);
      got.push_back(kind(*m));
    }
    std::sort(got.begin(), got.end());
    std::vector<std::pair<std::string, bool>> want = {{Value{{"error", row.error}}.dump(), true}, {row.request, false}};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    auto& client = *rig.hub->clients.back();
    EXPECT_FALSE(client.all);
    EXPECT_EQ(client.keys, held({"K1", "K2", "K3", "K4"}));
    EXPECT_EQ(rig.hub->subscribed.size(), 7u);
  }
  // Within the caps: keys the hub holds already do not count against it.
  EXPECT_EQ(rig.request(c, R"({"subscribe":["B1","N1"]})"), R"({"subscribe":["B1","N1"]})");
  EXPECT_EQ(rig.hub->subscribed.size(), 8u);
  // The bystander got every row of its keys throughout.
  rig.upstreamSends(R"([{"sym":"B1","n":1},{"sym":"K1"},{"sym":"B3","n":3}])");
  std::vector<std::string> rows2;
  for (int i = 0; i < 2; ++i) {
    auto m = rig.next(bystander);
    ASSERT_TRUE(m);
    rows2.push_back(m->data);
  }
  std::sort(rows2.begin(), rows2.end());
  EXPECT_EQ(rows2, (std::vector<std::string>{R"({"sym":"B1","n":1})", R"({"sym":"B3","n":3})"}));
}

// A client from another address, so the hub counts it against another
// host's share.
Ws clientFrom(Rig& rig, const char* address) {
  return runTask(rig.io, [](std::uint16_t port, std::string from) -> awaitable<Ws> {
    auto ex = co_await asio::this_coro::executor;
    link::WsStream ws(ex);
    auto& sock = link::beast::get_lowest_layer(ws).socket();
    sock.open(asio::ip::tcp::v4());
    sock.bind({asio::ip::make_address(from), 0});
    co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), port}, corvane::use_awaitable);
    co_await ws.async_handshake("127.0.0.1", "/", corvane::use_awaitable);
    co_return std::make_shared<link::WebSocketConnection>(std::move(ws), link::WebSocketSettings{});
  }(rig.port, address));
}

// The replies to one request, sorted: the cap reply (when refused) and the
// acknowledgement.
std::vector<std::string> replies(Rig& rig, const Ws& c, const std::string& request, std::size_t count) {
  rig.send(c, request);
  std::vector<std::string> got;
  for (std::size_t i = 0; i < count; ++i) {
    auto m = rig.next(c);
    got.push_back(m ? m->data : "<closed>");
  }
  std::sort(got.begin(), got.end());
  return got;
}

std::vector<std::string> refusal(const std::string& request, const std::string& error) {
  std::vector<std::string> out = {Value{{"error", error}}.dump(), request};
  std::sort(out.begin(), out.end());
  return out;
}

// One host's clients fill its shares (distinct keys and pairs); a client of
// another host is served all the same, and a host's room comes back as its
// clients leave.
TEST(RelayHubCaps, EachHostHasItsShareAndAnotherHostIsServed) {
  Rig rig([](relayhub::RelayHub& h) {
    h.routerKeys = relayhub::tplatKeys;
    h.maxKeysPerHost = 4;
    h.maxSubscriptionsPerHost = 6;
    h.maxSubscriptions = 10;
  });
  auto a = rig.client();
  auto b = rig.client();
  ASSERT_EQ(rig.request(a, R"({"subscribe":["K1","K2","K3","K4"]})"), R"({"subscribe":["K1","K2","K3","K4"]})");
  struct Row {
    const char* name;
    Ws* who;
    std::string request;
    std::string error;  // empty: accepted
  };
  auto c = clientFrom(rig, "127.0.0.2");
  auto d = clientFrom(rig, "127.0.0.3");
  const std::vector<Row> rows = {
      {"a fifth distinct key of the host", &b, R"({"subscribe":["K5"]})", "Too many keys from one host: at most 4"},
      {"keys the host holds already", &b, R"({"subscribe":["K1","K2"]})", ""},
      {"a seventh pair of the host", &b, R"({"subscribe":["K3"]})", "Too many subscriptions from one host: at most 6"},
      {"another host: its own share", &c, R"({"subscribe":["K1","K5","K6","K7"]})", ""},
      {"a third host: the hub's eleventh pair", &d, R"({"subscribe":["K1"]})",
       "Too many subscriptions in the hub: at most 10"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.error.empty()) {
      EXPECT_EQ(rig.request(*row.who, row.request), row.request);
    } else {
      EXPECT_EQ(replies(rig, *row.who, row.request, 2), refusal(row.request, row.error));
    }
  }
  EXPECT_EQ(rig.hub->subscriptions, 10u);
  EXPECT_EQ(rig.hub->hosts["127.0.0.1"].subscriptions, 6u);
  EXPECT_EQ(rig.hub->hosts["127.0.0.1"].keys.size(), 4u);
  EXPECT_EQ(rig.hub->hosts["127.0.0.2"].subscriptions, 4u);
  // The other host's client gets its rows.
  rig.upstreamSends(R"([{"sym":"K5","n":5}])");
  auto m = rig.next(c);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, R"({"sym":"K5","n":5})");
  // Once a leaves, its host's room is free again.
  runTask(rig.io, a->close());
  ASSERT_TRUE(rig.runUntil([&] { return rig.hub->hosts["127.0.0.1"].subscriptions == 2; }));
  EXPECT_EQ(rig.request(b, R"({"subscribe":["K9","K10"]})"), R"({"subscribe":["K9","K10"]})");
  EXPECT_EQ(rig.hub->hosts["127.0.0.1"].keys.size(), 4u);
}

// At every cap at once, a request that takes keys back as it adds others is
// counted by its net change, in whichever order its members come.
TEST(RelayHubCaps, ASwapAtTheCapsIsCountedByItsNetChange) {
  Rig rig([](relayhub::RelayHub& h) {
    h.maxKeysPerClient = 3;
    h.maxKeys = 3;
    h.maxKeysPerHost = 3;
    h.maxSubscriptions = 3;
    h.maxSubscriptionsPerHost = 3;
  });
  auto c = rig.client();
  ASSERT_EQ(rig.request(c, R"({"subscribe":["A","B","C"]})"), R"({"subscribe":["A","B","C"]})");
  struct Row {
    const char* name;
    std::string request;
    std::string error;  // empty: accepted
    relayhub::HeldKeys after;
  };
  const std::vector<Row> rows = {
      {"unsubscribe, then subscribe", R"({"unsubscribe":["A"],"subscribe":["D"]})", "", held({"B", "C", "D"})},
      {"subscribe, then unsubscribe", R"({"subscribe":["E"],"unsubscribe":["B"]})", "", held({"C", "D", "E"})},
      {"a key taken back in its own request", R"({"subscribe":["F","C"],"unsubscribe":["F"]})", "",
       held({"C", "D", "E"})},
      {"one more than it gives back", R"({"subscribe":["F","G"],"unsubscribe":["C"]})",
       "Too many keys for one client: at most 3", held({"C", "D", "E"})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.error.empty()) {
      EXPECT_EQ(rig.request(c, row.request), row.request);
    } else {
      EXPECT_EQ(replies(rig, c, row.request, 2), refusal(row.request, row.error));
    }
    EXPECT_EQ(rig.newest()->keys, row.after);
    EXPECT_EQ(rig.hub->subscribed.size(), row.after.size());
    EXPECT_EQ(rig.hub->subscriptions, row.after.size());
  }
}

// A departing client's keys leave the table a slice at a time, each slice
// its own merge, and the table ends with the bystander's keys only.
TEST(RelayHubCaps, ADepartingClientsKeysAreWithdrawnInSlices) {
  Rig rig([](relayhub::RelayHub& h) {
    h.updateSubscribe = true;
    h.withdrawSlice = 100;
    h.routerKeys = relayhub::tplatKeys;
  });
  auto bystander = rig.client();
  ASSERT_EQ(rig.request(bystander, R"({"subscribe":["K7","KEEP"]})"), R"({"subscribe":["K7","KEEP"]})");
  auto big = rig.client();
  Value many = Value::array();
  for (int i = 0; i < 2500; ++i) many.push_back(std::string("K").append(std::to_string(i)));
  std::string request = Value{{"subscribe", many}}.dump();
  rig.send(big, request);
  ASSERT_TRUE(rig.next(big));
  EXPECT_EQ(rig.hub->subscribed.size(), 2501u);
  auto& calls = rig.server->calls;
  calls.clear();
  runTask(rig.io, big->close());
  ASSERT_TRUE(rig.runUntil([&] { return rig.hub->subscribed.size() == 2; }));
  EXPECT_EQ(rig.hub->subscribed.count(K("K7")), 1u);
  EXPECT_EQ(rig.hub->subscribed.count(K("KEEP")), 1u);
  ASSERT_EQ(calls.size(), 25u);
  std::size_t removed = 0;
  for (const auto& [current, added, gone] : calls) {
    EXPECT_TRUE(added.empty());
    EXPECT_LE(gone.size(), 100u);
    removed += gone.size();
  }
  EXPECT_EQ(removed, 2499u);  // K7 is still the bystander's
  rig.upstreamSends(R"([{"sym":"K7","n":1}])");
  auto m = rig.next(bystander);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, R"({"sym":"K7","n":1})");
}

TEST(RelayHubLogs, AClientThatResetsItsConnectionIsOneInfoLine) {
  logger::ScopedCapture cap;
  Rig rig;
  auto bystander = rig.client();
  ASSERT_EQ(rig.request(bystander, R"({"subscribe:all":true})"), R"({"subscribe:all":true})");
  for (int i = 0; i < 3; ++i) {
    auto c = rig.client();
    ASSERT_EQ(rig.request(c, R"({"subscribe":["A"]})"), R"({"subscribe":["A"]})");
    // An abortive close: the peer's socket goes with a reset.
    auto& sock = c->lowestLayer().socket();
    sock.set_option(asio::socket_base::linger(true, 0));
    sock.close();
  }
  ASSERT_TRUE(rig.runUntil([&] { return rig.hub->clients.size() == 1; }));
  EXPECT_TRUE(rig.hub->subscribed.empty());
  std::size_t left = 0;
  for (const auto& line : cap.sink().lines()) {
    EXPECT_NE(line.level, logger::Level::exception) << line.text;
    EXPECT_EQ(line.text.find("/usr/include"), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find('\n'), std::string::npos) << line.text;
    if (line.text.find("client left") != std::string::npos) {
      EXPECT_EQ(line.level, logger::Level::info) << line.text;
      ++left;
    }
  }
  EXPECT_EQ(left, 3u);
  rig.upstreamSends("still here");
  auto m = rig.next(bystander);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "still here");
}

TEST(RelayHubLogs, AnUpstreamMessageOverTheCapSaysWhyTheUpstreamWasDropped) {
  logger::ScopedCapture cap;
  Rig rig([](relayhub::RelayHub& h) {
    h.server->settings.maxMessageBytes = 1000;
    h.reconnectPause = 0.05;
  });
  auto c = rig.client();
  ASSERT_EQ(rig.request(c, R"({"subscribe:all":true})"), R"({"subscribe:all":true})");
  auto first = rig.up.last();
  rig.upstreamSends(std::string(2000, 'x'));
  ASSERT_TRUE(rig.runUntil([&] { return rig.connects == 2 && rig.up.last() != first; }));
  EXPECT_TRUE(cap.contains("Upstream lost: websocket closed: a message above the 1000-byte cap; reconnecting"));
  rig.upstreamSends("after");
  auto m = rig.next(c);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "after");
}
