// The websocket server and the reconnecting websocket client.
#include "corvane/core/log.h"
#include "corvane/core/clock.h"
#include "corvane/link/websocket.h"
#include "support.h"

#include <algorithm>

using namespace linktest;
using link::WsMessage;
using link::WebSocketConnection;
namespace logger = corvane::logger;
using Ws = std::shared_ptr<WebSocketConnection>;

namespace {

// The probing acceptor is destroyed on return, which frees the port for a server to bind. It also
// serves as a port on which nothing listens.
std::uint16_t freePort(asio::io_context& io) {
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

// The server, its clients and the test share one loop on one thread. The server therefore advances
// only while a test runs `io`, and a test can look at clients() between runs without a lock. What
// the server does after a client's last step needs another short run before it can be checked.
struct WsServer {
  asio::io_context io;
  std::uint16_t port = freePort(io);
  std::shared_ptr<link::StateHolder> state = std::make_shared<link::StateHolder>();
  std::shared_ptr<link::ServerWebSocket> server;
  std::shared_ptr<link::WebSocketServerHandle> handle;

  // An empty handler selects the default one, which echoes. The constructor runs the loop until
  // the server listens, so a test can connect as soon as it returns.
  explicit WsServer(link::WebSocketHandler forward = {}, link::WebSocketSettings settings = {}) {
    link::ServerWebSocket::Config c;
    c.host = "127.0.0.1";
    c.port = port;
    c.settings = settings;
    server = link::ServerWebSocket::create(c);
    handle = runTask(io, server->becomeWebSocket(state, std::move(forward))());
  }
  ~WsServer() { handle->close(); }
  std::string uri() const { return "ws://127.0.0.1:" + std::to_string(port) + "/"; }
  // Valid only after becomeWebSocket() has filled the state holder, which the constructor has done
  // by then.
  link::WebSocketClientSet& clients() { return *state->state->clients; }
};

// A worker that sends each text and collects the replies, then ends the loop.
awaitable<corvane::Value> exchange(std::vector<std::string> texts, std::vector<std::string>* replies,
                                   Ws ws) {
  // One message is outstanding at a time, so replies[i] belongs to texts[i]. A connection that
  // closes is recorded as "<closed>" and does not end the loop.
  for (auto& t : texts) {
    co_await ws->send(t);
    auto m = co_await ws->receive();
    replies->push_back(m ? m->data : "<closed>");
  }
  co_return corvane::Value(true);
}

// A raw client: connects, runs `body`, closes.
awaitable<void> rawClient(std::uint16_t port, std::function<awaitable<void>(Ws)> body) {
  auto ex = co_await asio::this_coro::executor;
  link::WsStream ws(ex);
  // The TCP connection is made on the lowest layer first, because the websocket handshake needs a
  // connected stream beneath it.
  co_await link::beast::get_lowest_layer(ws).async_connect(
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), corvane::use_awaitable);
  co_await ws.async_handshake("127.0.0.1", "/", corvane::use_awaitable);
  auto conn = std::make_shared<WebSocketConnection>(std::move(ws), link::WebSocketSettings{});
  co_await body(conn);
  // The closing handshake takes place only when `body` returns normally; an exception from it
  // skips this line.
  co_await conn->close();
}

}  // namespace

TEST(WebSocketServer, DefaultHandlerEchoesTheFirst64Characters) {
  logger::ScopedCapture cap;
  WsServer s;
  EXPECT_TRUE(cap.contains("Server websocket using client handler: defaultWebSocketEchoCallback"));
  std::string hundred(100, 'x');
  // The letters repeat from a to z, so a reply cut at the wrong place or shifted by one would
  // differ from the expected text.
  for (int i = 0; i < 100; ++i) hundred[static_cast<std::size_t>(i)] = static_cast<char>('a' + i % 26);
  // The text has 72 characters. Its first 64 are the two wide ones and 62 times "y", which is 67
  // bytes in UTF-8, so a cut at 64 bytes would come out three letters short.
  std::string wide = "ü€" + std::string(70, 'y');  // characters, not bytes
  std::vector<std::string> replies;
  auto client = link::ClientWebSocket::create({.uri = s.uri(), .settings = {}, .reconnectPause = 0.1});
  auto run = client->connect(std::any(), [&](std::any&, Ws ws) {
    return exchange({"hello", hundred, wide}, &replies, ws);
  });
  runTask(s.io, run());
  EXPECT_EQ(replies, (std::vector<std::string>{"Default reply: hello",
                                               "Default reply: " + hundred.substr(0, 64),
                                               "Default reply: ü€" + std::string(62, 'y')}));
  // One pass of the client loop.
  auto texts = cap.texts();
  auto count = [&](const std::string& head) {
    return std::count_if(texts.begin(), texts.end(), [&](auto& t) { return t.rfind(head, 0) == 0; });
  };
  // One line of each kind shows that the worker's true ended the client without another
  // connection.
  EXPECT_EQ(count("Connecting to: " + s.uri()), 1);
  EXPECT_EQ(count("Connected to: " + s.uri()), 1);
  EXPECT_TRUE(cap.contains("] Returning from websocket worker..."));
}

TEST(WebSocketServer, ByteMessageEndsTheConnectionsHandling) {
  logger::ScopedCapture cap;
  WsServer s;
  runTask(s.io, rawClient(s.port, [&](Ws ws) -> awaitable<void> {
    co_await ws->send("bytes", true);
    auto m = co_await ws->receive();
    // The client sees an orderly end, not an answer: the default handler does not take binary
    // messages, and its failure ends the connection.
    EXPECT_FALSE(m);
  }));
  runFor(s.io, 30ms);
  EXPECT_TRUE(cap.contains("Exception while handling client message?"));
  EXPECT_TRUE(s.clients().empty());
}

TEST(WebSocketServer, HandlerKindsGetTheirArguments) {
  logger::ScopedCapture cap;
  std::vector<std::string> seen;
  // Every handler gets a server of its own, which is closed before the next one starts, so the
  // order of `seen` is fixed.
  auto run = [&](link::WebSocketHandler h) {
    WsServer s(std::move(h));
    runTask(s.io, rawClient(s.port, [](Ws ws) -> awaitable<void> {
      co_await ws->send("m1");
      co_await ws->send("m2");
    }));
    // The client does not wait for an answer, so its messages may still be unhandled when it
    // returns. This run gives the server time for them before it is destroyed.
    runFor(s.io, 30ms);
  };
  run(link::WebSocketHandler("async2", [&](link::StateHolder& st, const WsMessage& m) -> awaitable<void> {
    seen.push_back("async2 " + m.data + (st.state ? " state" : ""));
    co_return;
  }));
  run(link::WebSocketHandler("async3", [&](link::StateHolder&, const WsMessage& m, const Ws& ws) -> awaitable<void> {
    seen.push_back("async3 " + m.data + (ws ? " ws" : ""));
    co_return;
  }));
  run(link::WebSocketHandler("plain2", [&](link::StateHolder&, const WsMessage& m) { seen.push_back("plain2 " + m.data); }));
  run(link::WebSocketHandler("plain3", [&](link::StateHolder&, const WsMessage& m, const Ws&) {
    seen.push_back("plain3 " + m.data);
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"async2 m1 state", "async2 m2 state", "async3 m1 ws",
                                            "async3 m2 ws", "plain2 m1", "plain2 m2", "plain3 m1",
                                            "plain3 m2"}));
}

TEST(WebSocketServer, HandlersOfAnotherArityAreRefusedPerConnection) {
  struct Case {
    link::WebSocketHandler handler;
    const char* message;
  };
  // Both handlers can be constructed and the server starts with them. The number of arguments
  // matters only once a connection arrives, and the text depends on whether the handler is a
  // coroutine.
  Case cases[] = {
      {link::WebSocketHandler("one", [](link::StateHolder&) -> awaitable<void> { co_return; }),
       "Async Callback must take 2 or 3 arguments!"},
      {link::WebSocketHandler("four", [](link::StateHolder&, const WsMessage&, const Ws&, int) {}),
       "Callback must take 2 or 3 arguments!"},
  };
  for (auto& c : cases) {
    logger::ScopedCapture cap;
    WsServer s(c.handler);
    runTask(s.io, rawClient(s.port, [](Ws ws) -> awaitable<void> {
      auto m = co_await ws->receive();  // the server ends the connection
      EXPECT_FALSE(m);
    }));
    runFor(s.io, 30ms);
    EXPECT_TRUE(cap.contains(c.message));
    EXPECT_TRUE(cap.contains("Exception while handling client message?"));
    EXPECT_TRUE(s.clients().empty());
  }
}

TEST(WebSocketServer, FailingHandlerStopsThatConnectionAtTheFailure) {
  logger::ScopedCapture cap;
  std::vector<std::string> handled;
  WsServer s(link::WebSocketHandler("third fails", [&](link::StateHolder&, const WsMessage& m) {
    // The exception comes before the message is stored, and "4" is already on its way by then.
    // That only "1" and "2" are stored shows that nothing after the failure is handled.
    if (m.data == "3") throw std::runtime_error("third");
    handled.push_back(m.data);
  }));
  runTask(s.io, rawClient(s.port, [](Ws ws) -> awaitable<void> {
    for (auto t : {"1", "2", "3", "4"}) co_await ws->send(t);
    // Waits for the server to end the connection, so that the client is not the one that closes
    // first.
    co_await ws->receive();
  }));
  runFor(s.io, 30ms);
  EXPECT_EQ(handled, (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(cap.contains("Exception while handling client message?"));
}

TEST(WebSocketServer, ClientsMapHoldsLiveConnectionsInOrder) {
  logger::ScopedCapture cap;
  WsServer s(link::WebSocketHandler("quiet", [](link::StateHolder&, const WsMessage&) {}));
  std::vector<std::string> orderSeen;
  // Two raw clients, the first opened before the second.
  bool firstUp = false, release = false;
  // rawClient() closes as soon as its body returns, so the first connection is held open by a flag
  // that the body polls every 5 ms.
  asio::co_spawn(s.io, rawClient(s.port, [&](Ws) -> awaitable<void> {
    firstUp = true;
    while (!release) co_await corvane::clock::sleepSeconds(0.005);
  }), asio::detached);
  runTask(s.io, [&]() -> awaitable<void> {
    while (!firstUp) co_await corvane::clock::sleepSeconds(0.005);
  }());
  // The client's side of the handshake is complete before the server has necessarily listed the
  // connection, hence this short run before at(0).
  runFor(s.io, 20ms);
  // Address and port together identify the connection, and the order check below compares against
  // them.
  std::string firstRemote = s.clients().at(0)->remoteAddress();
  runTask(s.io, rawClient(s.port, [&](Ws) -> awaitable<void> {
    // The pause lets the server add this second connection, so that both are in the set when it is
    // copied.
    co_await corvane::clock::sleepSeconds(0.02);
    for (auto& c : s.clients()) orderSeen.push_back(c->remoteAddress());
  }));
  release = true;
  runFor(s.io, 50ms);
  ASSERT_EQ(orderSeen.size(), 2u);
  EXPECT_EQ(orderSeen[0], firstRemote);
  EXPECT_TRUE(s.clients().empty());
  // A clean close logs the end of the forward, then the removal.
  auto texts = cap.texts();
  auto ended = std::find(texts.begin(), texts.end(), "FAILED FORWARD!");
  ASSERT_NE(ended, texts.end());
  // The search starts at the line just found, so a match proves the order of the two lines and not
  // only their presence.
  EXPECT_NE(std::find_if(ended, texts.end(),
                         [](auto& t) { return t.find("] Removing websocket client...") != std::string::npos; }),
            texts.end());
}

TEST(WebSocketServer, StateHolderIsPreparedAndAnExistingSetIsEmptiedInPlace) {
  asio::io_context io;
  link::ServerWebSocket::Config c;
  c.host = "127.0.0.1";
  // No listening takes place in this test, since the function that becomeWebSocket() returns is
  // never called; the number only has to pass the check for zero.
  c.port = 1;
  auto server = link::ServerWebSocket::create(c);
  auto fresh = std::make_shared<link::StateHolder>();
  // The result is dropped on purpose: the state is prepared by the call itself, before any
  // coroutine runs.
  server->becomeWebSocket(fresh);
  ASSERT_TRUE(fresh->state && fresh->state->clients);
  EXPECT_TRUE(fresh->state->clients->empty());

  auto kept = std::make_shared<link::StateHolder>();
  kept->state.emplace();
  kept->state->clients = std::make_shared<link::WebSocketClientSet>();
  // A null entry is enough to make the set non-empty without opening a connection.
  kept->state->clients->push_back(nullptr);
  auto before = kept->state->clients;
  server->server(kept, {});
  // The pointer must be the same, so that others who share the set go on seeing the server's
  // connections. Replacing it with a new set would cut them off.
  EXPECT_EQ(kept->state->clients, before);
  EXPECT_TRUE(before->empty());
  EXPECT_THROW(server->becomeWebSocket(nullptr), link::AssertionError);
}

TEST(WebSocketServer, ConstructionNeedsHostAndPort) {
  struct Case {
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
  };
  // A missing value and an empty one count alike: no host or "", no port or 0. Each row leaves the
  // other value usable, so only one thing can be refused.
  for (const auto& c : {Case{std::nullopt, 80}, Case{"", 80}, Case{"h", std::nullopt}, Case{"h", 0}}) {
    link::ServerWebSocket::Config config;
    config.host = c.host;
    config.port = c.port;
    EXPECT_THROW(link::ServerWebSocket::create(config), link::AssertionError);
  }
}

TEST(WebSocketServer, MessageAboveTheCapClosesTheConnection) {
  logger::ScopedCapture cap;
  link::WebSocketSettings small;
  small.maxMessageBytes = 1000;
  WsServer s({}, small);
  runTask(s.io, rawClient(s.port, [](Ws ws) -> awaitable<void> {
    co_await ws->send(std::string(5000, 'x'));
    // The client may learn of the close through an empty result or through this exception, and the
    // test accepts either. What it checks is the server's log line and its empty client set.
    try {
      co_await ws->receive();
    } catch (const link::WebSocketClosedError&) {
    }
  }));
  runFor(s.io, 30ms);
  EXPECT_TRUE(cap.contains("WebSocket Client Closed Connection"));
  EXPECT_TRUE(s.clients().empty());
}

TEST(WebSocketClient, ReconnectsUntilTheWorkerReturnsExactlyTrue) {
  logger::ScopedCapture cap;
  WsServer s;
  int calls = 0;
  auto client = link::ClientWebSocket::create({.uri = s.uri(), .settings = {}, .reconnectPause = 0.01});
  std::any state = std::string("the state");
  auto run = client->connect(state, [&](std::any& st, Ws) -> awaitable<corvane::Value> {
    EXPECT_EQ(std::any_cast<std::string>(st), "the state");
    ++calls;
    // 1 and "yes" would count as true in a loose comparison, yet the client must reconnect after
    // them as it does after false. The fourth call returns the boolean true, which ends the loop
    // and keeps the index within the four entries.
    const corvane::Value results[] = {corvane::Value(1), corvane::Value("yes"), corvane::Value(false),
                                      corvane::Value(true)};
    co_return results[calls - 1];
  });
  runTask(s.io, run());
  EXPECT_EQ(calls, 4);
  auto texts = cap.texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Failed worker? <websocket worker>"), 3);
}

TEST(WebSocketClient, ServerClosingOrRefusingIsLoggedAndRetriedAfterAPause) {
  logger::ScopedCapture cap;
  // A server that closes every connection at once.
  WsServer s(link::WebSocketHandler("closer", [](link::StateHolder&, const WsMessage&, const Ws&) -> awaitable<void> {
    // Thrown on the first message, which makes the server end the connection; the worker below
    // therefore sends "hi" before it waits for the close.
    throw std::runtime_error("go away");
  }));
  int calls = 0;
  std::vector<std::chrono::steady_clock::time_point> starts;
  auto client = link::ClientWebSocket::create({.uri = s.uri(), .settings = {}, .reconnectPause = 0.1});
  auto run = client->connect(std::any(), [&](std::any&, Ws ws) -> awaitable<corvane::Value> {
    ++calls;
    starts.push_back(std::chrono::steady_clock::now());
    // The second call ends the client, so exactly one pause lies between the two recorded starts.
    if (calls >= 2) co_return corvane::Value(true);
    co_await ws->send("hi");
    auto m = co_await ws->receive();  // the server closes
    // A worker that lets the closed connection end it.
    if (!m) throw link::WebSocketClosedError(link::beast::websocket::error::closed);
    co_return corvane::Value(false);
  });
  runTask(s.io, run());
  ASSERT_EQ(calls, 2);
  EXPECT_TRUE(cap.contains("WS error: websocket closed"));
  // The time between the starts includes the first worker's own run, so only a lower bound can be
  // set: the pause of 0.1 s.
  EXPECT_GE(starts[1] - starts[0], 100ms);

  // Nothing listening: refused, pause, again, until cancelled.
  std::uint16_t closedPort = freePort(s.io);
  auto refusing = link::ClientWebSocket::create(
      {.uri = "ws://127.0.0.1:" + std::to_string(closedPort) + "/", .settings = {}, .reconnectPause = 0.1});
  asio::cancellation_signal cancel;
  bool ended = false;
  asio::co_spawn(s.io, refusing->connect(std::any(), [](std::any&, Ws) -> awaitable<corvane::Value> {
    co_return corvane::Value(true);
  })(), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { ended = true; }));
  // With a pause of 0.1 s, attempts fall at about 0, 100, 200 and 300 ms, which makes four. The
  // limits of 2 and 5 leave room for a slow machine.
  runFor(s.io, 350ms);
  cancel.emit(asio::cancellation_type::terminal);
  runFor(s.io, 50ms);
  EXPECT_TRUE(ended);
  auto texts = cap.texts();
  auto refused = std::count(texts.begin(), texts.end(),
                            "Connection refused for ws://127.0.0.1:" + std::to_string(closedPort) + "/");
  EXPECT_GE(refused, 2);
  EXPECT_LE(refused, 5);  // paced by the 0.1 s pause, not a busy loop
}

TEST(WebSocketClient, UnparsableUriIsLoggedAndPaced) {
  logger::ScopedCapture cap;
  asio::io_context io;
  auto client = link::ClientWebSocket::create({.uri = "http://nope", .settings = {}, .reconnectPause = 0.1});
  asio::cancellation_signal cancel;
  asio::co_spawn(io, client->becomeWebSocketClient({}, [](std::any&, Ws) -> awaitable<corvane::Value> {
    co_return corvane::Value(true);
  }), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  // In 250 ms the attempts come at about 0, 100 and 200 ms. A failure that skipped the pause would
  // log far more than the four lines allowed.
  runFor(io, 250ms);
  cancel.emit(asio::cancellation_type::terminal);
  runFor(io, 30ms);
  auto texts = cap.texts();
  auto n = std::count_if(texts.begin(), texts.end(),
                         [](auto& t) { return t.rfind("Websocket session exception!", 0) == 0; });
  EXPECT_GE(n, 1);
  EXPECT_LE(n, 4);  // paced, not a busy loop
  // A missing URI is refused when the client is created, whereas one that cannot be parsed only
  // shows when it tries to connect.
  EXPECT_THROW(link::ClientWebSocket::create({.uri = std::nullopt, .settings = {}, .reconnectPause = 0.1}),
               link::AssertionError);
}

// ---------------------------------------------------------------------------
// Limits against peers that misbehave.

namespace {

// An open raw connection to the server, handshake done.
// A client from the loopback address `source` (127.0.0.2 is another host).
Ws openRaw(asio::io_context& io, std::uint16_t port, std::string source = "127.0.0.1") {
  // The lambda captures nothing and takes its arguments by value, so the coroutine holds all it
  // needs in its own frame.
  auto op = [](std::uint16_t p, std::string from) -> awaitable<Ws> {
    auto ex = co_await asio::this_coro::executor;
    link::WsStream ws(ex);
    auto& sock = link::beast::get_lowest_layer(ws).socket();
    sock.open(asio::ip::tcp::v4());
    // The source address has to be bound before connecting, since the server counts connections by
    // the address it sees. Port 0 leaves the port to the system.
    sock.bind({asio::ip::make_address(from), 0});
    co_await sock.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), p),
                                corvane::use_awaitable);
    co_await ws.async_handshake("127.0.0.1", "/", corvane::use_awaitable);
    co_return std::make_shared<WebSocketConnection>(std::move(ws), link::WebSocketSettings{});
  };
  // When the server turns the connection away, the handshake error comes out of this call as an
  // exception; the tests of the caps rely on that.
  return runTask(io, op(port, std::move(source)));
}

// Runs the loop until `done` holds or `limit` of real time passed.
template <class F>
bool runUntil(asio::io_context& io, F done, std::chrono::milliseconds limit = 5000ms) {
  // A condition that already holds returns at once without running the loop. A time-out is
  // reported as false, so the caller can attach its own message.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    runFor(io, 10ms);
  }
  return true;
}

std::size_t linesWith(const logger::ScopedCapture& cap, std::string_view fragment) {
  auto texts = cap.texts();
  return static_cast<std::size_t>(std::count_if(texts.begin(), texts.end(), [&](const std::string& t) {
    return t.find(fragment) != std::string::npos;
  }));
}

}  // namespace

TEST(WebSocketLimits, ConnectionsAboveTheCapAreClosedWithOneLinePerHost) {
  logger::ScopedCapture cap;
  link::WebSocketSettings settings;
  settings.maxConnections = 2;
  WsServer s({}, settings);
  auto a = openRaw(s.io, s.port);
  auto b = openRaw(s.io, s.port);
  // Five refusals come from the same host, and the log below must still have a single line for
  // them.
  for (int i = 0; i < 5; ++i) EXPECT_ANY_THROW(openRaw(s.io, s.port));
  runFor(s.io, 20ms);
  EXPECT_EQ(s.clients().size(), 2u);
  EXPECT_EQ(linesWith(cap, "refused: 2 connections open, the most allowed"), 1u);
  runTask(s.io, a->close());
  // The slot is free only when the server has removed the connection, which happens after the
  // client's close has returned. Opening the next one without this wait could be refused.
  ASSERT_TRUE(runUntil(s.io, [&] { return s.clients().size() == 1; }));
  auto c = openRaw(s.io, s.port);  // room again
  ASSERT_TRUE(runUntil(s.io, [&] { return s.clients().size() == 2; }));
  runTask(s.io, b->close());
  runTask(s.io, c->close());
}

TEST(WebSocketLimits, APartialMessageIsDroppedAfterItsDeadline) {
  logger::ScopedCapture cap;
  link::WebSocketSettings settings;
  settings.partialMessageTimeout = 0.2;
  std::vector<std::string> got;
  WsServer s(link::WebSocketHandler("collect", [&](link::StateHolder&, const WsMessage& m) { got.push_back(m.data); }),
             settings);
  auto ws = openRaw(s.io, s.port);
  // A message in two fragments, well within the deadline, arrives whole.
  runTask(s.io, ws->stream().async_write_some(false, asio::buffer(std::string("hel")), corvane::use_awaitable));
  // The temporary string lives until runTask() returns, so the buffer is valid for the whole
  // write. The true marks the final fragment, which lets the server hand "hello" to the handler as
  // one message.
  runTask(s.io, ws->stream().async_write_some(true, asio::buffer(std::string("lo")), corvane::use_awaitable));
  ASSERT_TRUE(runUntil(s.io, [&] { return got.size() == 1; }));
  EXPECT_EQ(got[0], "hello");
  // Idle between messages is no fault; a first fragment then silence is.
  runFor(s.io, 300ms);
  // 300 ms without traffic is longer than the 0.2 s deadline and the connection is still there, so
  // the clock runs only while a message is incomplete.
  EXPECT_EQ(s.clients().size(), 1u);
  runTask(s.io, ws->stream().async_write_some(false, asio::buffer(std::string("stall")), corvane::use_awaitable));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(runUntil(s.io, [&] { return s.clients().empty(); }, 3000ms));
  // The limit is below the 0.2 s of the setting, because the clock here starts after the fragment
  // was sent and the server's may have started a little earlier.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms);
  EXPECT_EQ(linesWith(cap, "partial message time-out"), 1u);
  EXPECT_EQ(got.size(), 1u);
}

TEST(WebSocketLimits, APeerThatNeverReadsIsClosedWithOneLogLine) {
  logger::ScopedCapture cap;
  link::WebSocketSettings settings;
  settings.maxSendQueue = 16;
  settings.maxConnectionBytes = 1 << 20;
  // On its first message the handler floods the peer, far past what the
  // kernel buffers hold.
  WsServer s(link::WebSocketHandler("flood", [](link::StateHolder&, const WsMessage&, const Ws& ws) {
               // The calls do not wait, so the handler queues without giving the loop a turn: 2000
               // times 8192 bytes are about 16 MB against a limit of 1 MiB and a queue of 16.
               for (int i = 0; i < 2000; ++i) ws->sendInBackground(std::string(8192, 'f'));
             }),
             settings);
  auto peer = openRaw(s.io, s.port);
  runTask(s.io, peer->send("go"));
  ASSERT_TRUE(runUntil(s.io, [&] { return s.clients().empty(); }));
  // Time for any further lines to appear, since the test wants exactly one about this peer,
  // however many sends were still queued.
  runFor(s.io, 100ms);
  EXPECT_EQ(linesWith(cap, "peer is not reading"), 1u);
  // A peer that does not read is an expected event for a server, so nothing about it may be logged
  // as an error or with an exception.
  for (const auto& l : cap.sink().lines()) {
    EXPECT_NE(l.level, logger::Level::exception) << l.text;
    EXPECT_NE(l.level, logger::Level::error) << l.text;
  }
  EXPECT_LE(cap.texts().size(), 3u);  // the handler line, the reason, the removal
}

TEST(WebSocketLimits, APeerThatAnswersNoPingIsDroppedOneThatReadsStays) {
  logger::ScopedCapture cap;
  link::WebSocketSettings settings;
  settings.pingInterval = 0.1;
  WsServer s({}, settings);
  auto reader = openRaw(s.io, s.port);
  bool readerEnded = false;
  // The websocket layer answers pings only while a read is in progress, so this pending receive()
  // is what keeps the connection alive.
  asio::co_spawn(s.io, reader->receive(), [&](std::exception_ptr, std::optional<WsMessage>) { readerEnded = true; });
  auto silent = openRaw(s.io, s.port);  // never reads, so never answers a ping
  ASSERT_TRUE(runUntil(s.io, [&] { return s.clients().size() == 1; }, 3000ms));
  // The server's remote address is the client's local one; comparing them shows that the reader is
  // the one that stayed.
  EXPECT_EQ(s.clients()[0]->remoteAddress(), reader->localAddress());
  runFor(s.io, 500ms);  // the reader answers every ping
  EXPECT_EQ(s.clients().size(), 1u);
  EXPECT_FALSE(readerEnded);
  EXPECT_EQ(linesWith(cap, "WebSocket Client Closed Connection"), 1u);
  runTask(s.io, reader->close());
  // The completion handler writes to `readerEnded`, so it has to run before that variable goes out
  // of scope.
  runUntil(s.io, [&] { return readerEnded; });
}

TEST(WebSocketLimits, TheReconnectingClientDropsAServerThatAnswersNoPing) {
  asio::io_context io;
  // A server that completes the handshake, then never reads.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::shared_ptr<link::WsStream> held;
  // The acceptor and the result are passed as parameters, not captured, so the coroutine does not
  // depend on the closure object.
  auto serve = [](asio::ip::tcp::acceptor& acc, std::shared_ptr<link::WsStream>& out) -> awaitable<void> {
    auto sock = co_await acc.async_accept(corvane::use_awaitable);
    // Stored outside the coroutine, because the stream would otherwise be closed at its end and
    // the client would see a close instead of silence.
    out = std::make_shared<link::WsStream>(std::move(sock));
    co_await out->async_accept(corvane::use_awaitable);
  };
  asio::co_spawn(io, serve(acceptor, held), asio::detached);
  link::WebSocketSettings settings;
  settings.pingInterval = 0.1;
  auto client = link::ClientWebSocket::create(
      {.uri = "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/", .settings = settings});
  std::string ended;
  auto t0 = std::chrono::steady_clock::now();
  auto run = client->connect(std::any(), [&](std::any&, Ws ws) -> awaitable<corvane::Value> {
    // The worker catches the close itself to keep its text, then returns true, so the client ends
    // after this one connection.
    try {
      co_await ws->receive();
      ended = "message";
    } catch (const link::WebSocketClosedError& e) {
      ended = e.what();
    }
    co_return corvane::Value(true);
  });
  logger::ScopedCapture cap;
  runTask(io, run(), 5000ms);
  EXPECT_NE(ended.find("timeout"), std::string::npos) << ended;
  // The first ping goes out after a quiet time and the peer then needs a chance to answer, so a
  // drop before 150 ms would be too early for an interval of 0.1 s.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms);
}

TEST(WebSocketLimits, SettingsOutOfRangeAreRefusedWhereTheyAreMade) {
  struct Case {
    const char* name;
    // Each function changes a single field of otherwise default settings, so the refusal must be
    // about that field, and the message has to name it.
    void (*spoil)(link::WebSocketSettings&);
  };
  const Case cases[] = {
      {"handshakeTimeout", [](link::WebSocketSettings& s) { s.handshakeTimeout = 0; }},
      {"handshakeTimeout", [](link::WebSocketSettings& s) { s.handshakeTimeout = -1; }},
      {"pingInterval", [](link::WebSocketSettings& s) { s.pingInterval = 0; }},
      {"partialMessageTimeout", [](link::WebSocketSettings& s) { s.partialMessageTimeout = std::nan(""); }},
      {"maxConnections", [](link::WebSocketSettings& s) { s.maxConnections = 0; }},
      {"maxConnectionBytes", [](link::WebSocketSettings& s) { s.maxConnectionBytes = 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    link::WebSocketSettings bad;
    c.spoil(bad);
    link::ServerWebSocket::Config sc;
    sc.host = "127.0.0.1";
    sc.port = 1;
    sc.settings = bad;
    try {
      link::ServerWebSocket::create(sc);
      FAIL();
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.name), std::string::npos) << e.what();
    }
    // Client and server check the settings at creation, so neither needs a peer here and the port
    // is not contacted.
    EXPECT_THROW(link::ClientWebSocket::create({.uri = "ws://127.0.0.1:1/", .settings = bad}), std::invalid_argument);
  }
}

// ---------------------------------------------------------------------------
// Frames made once for many connections, and the server's shared limits.

namespace {

// A websocket pair over 127.0.0.1 after the opening handshake: the server
// end as `make` builds it from the accepted socket, and the client's TCP
// stream, from which the server's frames are read as raw bytes.
struct RawPair {
  asio::io_context& io;
  asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  link::WsStream client{io};
};

// Waits for exactly `n` bytes: with fewer the task runs into its time limit, and a closed stream
// makes it throw. It reads below the websocket layer, so the frame headers are still in the
// result.
std::string readRaw(asio::io_context& io, link::beast::tcp_stream& tcp, std::size_t n) {
  std::string out(n, '\0');
  runTask(io, [](link::beast::tcp_stream& s, std::string& buf) -> awaitable<void> {
    co_await asio::async_read(s, asio::buffer(buf), corvane::use_awaitable);
  }(tcp, out));
  return out;
}

}  // namespace

TEST(WebSocketFrames, AFrameMadeOnceIsTheBytesThePerConnectionWriterSends) {
  struct Row {
    std::size_t size;
    bool binary;
  };
  // The sizes lie on both sides of the points where a websocket header grows. Up to 125 bytes the
  // header of a server's frame has 2 bytes, from 126 to 65535 it has 4, and above that 10. A
  // payload of 126 thus makes a frame of 130 bytes, and one of 65536 a frame of 65546.
  const Row rows[] = {{0, false},    {1, true},     {125, false},  {126, true},   {4095, false},
                      {4096, true},  {4097, false}, {65535, true}, {65536, false}, {70001, true}};
  asio::io_context io;
  RawPair pair{io};
  // The per-connection writer: the websocket layer's own, as connections
  // that do not gather their writes use it.
  link::WsStream server(io);
  // Started before the client connects, because the client's handshake below completes only when
  // this side answers it.
  asio::co_spawn(io, [](asio::ip::tcp::acceptor& a, link::WsStream& s) -> awaitable<void> {
    // The accepted socket is moved into the stream that already exists, so the test can go on
    // writing through `server` after this coroutine has ended.
    link::beast::get_lowest_layer(s).socket() = co_await a.async_accept(corvane::use_awaitable);
    co_await s.async_accept(corvane::use_awaitable);
  }(pair.acceptor, server), asio::detached);
  runTask(io, [](link::WsStream& c, std::uint16_t port) -> awaitable<void> {
    co_await link::beast::get_lowest_layer(c).async_connect(
        asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), corvane::use_awaitable);
    co_await c.async_handshake("127.0.0.1", "/", corvane::use_awaitable);
  }(pair.client, pair.acceptor.local_endpoint().port()));
  // The client's handshake can return before the server's coroutine has finished its own, and the
  // server must not write until then.
  runFor(io, 10ms);
  // A gathering connection on a second pair: its send() queues encodeFrame's
  // bytes.
  RawPair second{io};
  std::shared_ptr<WebSocketConnection> gathered;
  asio::co_spawn(io, [](asio::ip::tcp::acceptor& a, std::shared_ptr<WebSocketConnection>& out) -> awaitable<void> {
    link::GatherWsStream s(co_await a.async_accept(corvane::use_awaitable));
    co_await s.async_accept(corvane::use_awaitable);
    out = std::make_shared<WebSocketConnection>(std::move(s), link::WebSocketSettings{});
  }(second.acceptor, gathered), asio::detached);
  runTask(io, [](link::WsStream& c, std::uint16_t port) -> awaitable<void> {
    co_await link::beast::get_lowest_layer(c).async_connect(
        asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), corvane::use_awaitable);
    co_await c.async_handshake("127.0.0.1", "/", corvane::use_awaitable);
  }(second.client, second.acceptor.local_endpoint().port()));
  ASSERT_TRUE(runUntil(io, [&] { return gathered != nullptr; }));

  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.size) + (row.binary ? " binary" : " text"));
    std::string payload = pattern(row.size);
    // Text messages must be valid UTF-8, which the pattern is not. Replacing every byte that has
    // its top bit set leaves plain ASCII of the same length.
    if (!row.binary) std::replace_if(payload.begin(), payload.end(), [](char c) { return (c & 0x80) != 0; }, 'x');
    std::string frame = link::encodeFrame(payload, row.binary);
    // The kind of message is a state of the stream, not an argument of the write, so it is set
    // anew for every row.
    server.binary(row.binary);
    runTask(io, server.async_write(asio::buffer(payload), corvane::use_awaitable));
    // The same expected frame is compared with what both writers sent, which ties the two to each
    // other as well. A surplus byte from one row would shift the next row's comparison.
    EXPECT_EQ(readRaw(io, link::beast::get_lowest_layer(pair.client), frame.size()), frame);
    runTask(io, gathered->send(payload, row.binary));
    EXPECT_EQ(readRaw(io, link::beast::get_lowest_layer(second.client), frame.size()), frame);
  }
  // Nothing more was sent on either.
  boost::system::error_code ec;
  // Catches surplus bytes after the last row, which no later comparison would notice.
  EXPECT_EQ(link::beast::get_lowest_layer(pair.client).socket().available(ec), 0u);
  EXPECT_EQ(link::beast::get_lowest_layer(second.client).socket().available(ec), 0u);
}

TEST(WebSocketFrames, GatheredFramesAndTheLayersOwnControlFramesNeverInterleave) {
  // Queued frames and the pongs the websocket layer writes for the peer's
  // pings share one outbox: a peer that pings while a burst goes out reads
  // every message whole and in order.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::shared_ptr<WebSocketConnection> server;
  asio::co_spawn(io, [](asio::ip::tcp::acceptor& a, std::shared_ptr<WebSocketConnection>& out) -> awaitable<void> {
    link::GatherWsStream s(co_await a.async_accept(corvane::use_awaitable));
    co_await s.async_accept(corvane::use_awaitable);
    out = std::make_shared<WebSocketConnection>(std::move(s), link::WebSocketSettings{});
    // The server reads, so it sees the pings and answers them.
    try {
      // Control frames are handled only during a read, so without this loop no pong would be
      // written and the test would have nothing to interleave.
      while (co_await out->receive()) {
      }
    } catch (const std::exception&) {
    }
  }(acceptor, server), asio::detached);
  auto client = openRaw(io, acceptor.local_endpoint().port());
  ASSERT_TRUE(runUntil(io, [&] { return server != nullptr; }));
  constexpr int kCount = 400;
  for (int i = 0; i < kCount; ++i) {
    // The number in front and the growing size make each message different: the first carries 3000
    // pattern bytes, the last 3000 + 399 * 37 = 17763. A lost, swapped or mixed frame cannot
    // match.
    std::string body = std::to_string(i) + ":" + pattern(static_cast<std::size_t>(3000 + i * 37));
    server->queueFrame(std::make_shared<const std::string>(link::encodeFrame(body, true)));
    // Flushing at 0, 50 and so on up to 350 splits the burst over several writes, which gives
    // pongs a chance to fall between them.
    if (i % 50 == 0) server->outbox()->flush();
  }
  // Sends what was queued after the last flush in the loop, that is the frames from 351 on.
  server->outbox()->flushSoon();
  int got = 0;
  bool inOrder = true;
  runTask(io, [](Ws c, int* n, bool* ok) -> awaitable<void> {
    while (*n < kCount) {
      // One ping for every 20 messages received, 20 in all, so pongs are requested throughout the
      // burst and not only at its start.
      if (*n % 20 == 0) co_await c->stream().async_ping({}, corvane::use_awaitable);
      auto m = co_await c->receive();
      if (!m) break;
      // The expected message is built again from its number by the same rule as in the sending
      // loop; the two must change together.
      std::string want = std::to_string(*n) + ":" + pattern(static_cast<std::size_t>(3000 + *n * 37));
      if (m->data != want || !m->binary) *ok = false;
      ++*n;
    }
  }(client, &got, &inOrder), 20000ms);
  EXPECT_EQ(got, kCount);
  EXPECT_TRUE(inOrder);
  runTask(io, client->close());
  runFor(io, 20ms);
}

TEST(WebSocketLimits, OneAddressGetsItsShareOfTheSlotsAndAnotherIsStillServed) {
  logger::ScopedCapture cap;
  link::WebSocketSettings settings;
  settings.maxConnections = 8;
  // Two slots of eight for one host: the three refusals below come while six are free, so only the
  // host's share can be the reason.
  settings.maxConnectionsPerHost = 2;
  WsServer s({}, settings);
  auto a = openRaw(s.io, s.port);
  auto b = openRaw(s.io, s.port);
  for (int i = 0; i < 3; ++i) EXPECT_ANY_THROW(openRaw(s.io, s.port));
  runFor(s.io, 20ms);
  EXPECT_EQ(s.clients().size(), 2u);
  EXPECT_EQ(linesWith(cap, "connections open from 127.0.0.1, the most allowed from one address"), 1u);
  // A client from another address is served normally.
  auto other = runTask(s.io, [](std::uint16_t port) -> awaitable<Ws> {
    auto ex = co_await asio::this_coro::executor;
    link::WsStream ws(ex);
    auto& sock = link::beast::get_lowest_layer(ws).socket();
    sock.open(asio::ip::tcp::v4());
    sock.bind({asio::ip::make_address("127.0.0.2"), 0});
    co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), port}, corvane::use_awaitable);
    co_await ws.async_handshake("127.0.0.1", "/", corvane::use_awaitable);
    co_return std::make_shared<WebSocketConnection>(std::move(ws), link::WebSocketSettings{});
  }(s.port));
  runTask(s.io, other->send("hello"));
  auto reply = runTask(s.io, other->receive());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data, "Default reply: hello");
  // A slot of the first address that frees is its again.
  runTask(s.io, a->close());
  // Two remain when the first connection is gone: the second one and the one from the other
  // address.
  ASSERT_TRUE(runUntil(s.io, [&] { return s.clients().size() == 2; }));
  auto c = openRaw(s.io, s.port);
  ASSERT_TRUE(runUntil(s.io, [&] { return s.clients().size() == 3; }));
  for (auto& ws : {b, c, other}) runTask(s.io, ws->close());
}

namespace {

// A TCP connection from `source` that never sends a byte.
asio::ip::tcp::socket silentFrom(asio::io_context& io, std::uint16_t port, const std::string& source) {
  // A blocking connect works here although the server shares this thread: the system completes the
  // TCP connection from the listening queue before the server's accept has run.
  asio::ip::tcp::socket sock(io);
  sock.open(asio::ip::tcp::v4());
  sock.bind({asio::ip::make_address(source), 0});
  sock.connect({asio::ip::make_address("127.0.0.1"), port});
  return sock;
}

// Whether the server has closed the socket by now.
bool closedByServer(asio::ip::tcp::socket& s) {
  // A blocking read would wait forever on a connection that is still open. Without blocking, such
  // a socket reports that nothing is there yet, and only an end of stream or a reset counts as
  // closed.
  s.non_blocking(true);
  char byte;
  boost::system::error_code ec;
  s.read_some(asio::buffer(&byte, 1), ec);
  s.non_blocking(false);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

}  // namespace

// Five hosts' silent sockets and one host's live clients fill every slot
// (the cap scaled down from 1,024 to 60). A client of a sixth host takes the
// slot of the oldest silent handshake of a host holding the most, and is
// served long before the handshake time-out (120 s here) would free one;
// the live clients, past their handshake, are never what gives way, though
// their host holds the most. The time to be served is the figure: asserted
// below 10 s.
TEST(WebSocketLimits, SilentHandshakesOfAFewHostsGiveWayToANewcomerOfAnotherHost) {
  logger::ScopedCapture cap;
  link::WebSocketSettings settings;
  settings.maxConnections = 60;
  // No host reaches 20 here: the live one has 16 and each silent one tries 12. The total of 60 is
  // therefore the only cap in play.
  settings.maxConnectionsPerHost = 20;
  settings.handshakeTimeout = 120;
  WsServer s({}, settings);
  std::vector<Ws> live;
  for (int i = 0; i < 16; ++i) live.push_back(openRaw(s.io, s.port, "127.0.0.8"));
  ASSERT_TRUE(runUntil(s.io, [&] { return s.clients().size() == 16; }));
  std::vector<asio::ip::tcp::socket> silent;
  // The hosts alternate only after 12 sockets each, so the early ones take more than an even share
  // at first. With 16 live clients, the 60 silent sockets make 76 connections for 60 slots, hence
  // the 16 that must be closed.
  for (const char* host : {"127.0.0.1", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"}) {
    for (int i = 0; i < 12; ++i) silent.push_back(silentFrom(s.io, s.port, host));
  }
  // 44 of them hold slots at a time: the later ones of hosts holding less
  // take slots of hosts holding more, the others are refused; 16 closed in
  // all.
  auto closedCount = [&] {
    return std::count_if(silent.begin(), silent.end(), [](auto& sock) { return closedByServer(sock); });
  };
  ASSERT_TRUE(runUntil(s.io, [&] { return closedCount() == 16; }, 30000ms));
  // A second look after a pause: the number must have settled, not merely have passed through 16.
  runFor(s.io, 100ms);
  ASSERT_EQ(closedCount(), 16);
  // Counted before the newcomer arrives. As these lines are limited per host, giving way once more
  // need not add one, so the later check asks only for this number and at least one.
  const std::size_t madeRoom = linesWith(cap, "failed: closed to make room for a connection from another host");

  // The time covers opening the connection, the handshake and one message each way, which is what
  // a client would notice.
  auto started = std::chrono::steady_clock::now();
  auto newcomer = openRaw(s.io, s.port, "127.0.0.2");
  runTask(s.io, newcomer->send("hello"));
  auto reply = runTask(s.io, newcomer->receive());
  const double served = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data, "Default reply: hello");
  std::printf("sixth host's client served after %.3f s\n", served);
  ::testing::Test::RecordProperty("served_s", std::to_string(served));
  EXPECT_LT(served, 10.0);
  // One silent socket gave way, and the live clients are all still served.
  ASSERT_TRUE(runUntil(s.io, [&] { return closedCount() == 17; }));
  runFor(s.io, 100ms);
  EXPECT_EQ(closedCount(), 17);
  // Logged for a silent host, at most once a minute each; never for the
  // live clients' host or the newcomer's.
  EXPECT_LE(linesWith(cap, "failed: closed to make room for a connection from another host"), 5u);
  EXPECT_GE(linesWith(cap, "failed: closed to make room for a connection from another host"), std::max<std::size_t>(madeRoom, 1));
  EXPECT_EQ(linesWith(cap, "127.0.0.8"), 0u);
  EXPECT_EQ(linesWith(cap, "127.0.0.2"), 0u);
  // Sixteen live clients and the newcomer. The 43 silent sockets that still hold slots are not in
  // this set, since their handshake was never completed.
  EXPECT_EQ(s.clients().size(), 17u);
  // Each live client is asked once more, since a place in the server's set alone would not show
  // that it still answers.
  for (auto& ws : live) {
    runTask(s.io, ws->send("still"));
    auto r = runTask(s.io, ws->receive());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data, "Default reply: still");
  }
  for (auto& ws : live) runTask(s.io, ws->close());
  runTask(s.io, newcomer->close());
}

TEST(WebSocketLimits, TheServersByteBudgetClosesTheMessageThatPassesIt) {
  logger::ScopedCapture cap;
  link::WebSocketSettings settings;
  settings.maxServerBytes = 100000;
  std::vector<std::string> got;
  WsServer s(link::WebSocketHandler("collect", [&](link::StateHolder&, const WsMessage& m) { got.push_back(m.data); }),
             settings);
  auto first = openRaw(s.io, s.port);
  auto second = openRaw(s.io, s.port);
  auto bystander = openRaw(s.io, s.port);
  ASSERT_TRUE(runUntil(s.io, [&] { return s.clients().size() == 3; }));
  // Two messages in assembly: the first holds 60,000 bytes of the budget,
  // the second's 60,000 pass it and close the second connection only.
  const std::string part(60000, 'p');
  runTask(s.io, first->stream().async_write_some(false, asio::buffer(part), corvane::use_awaitable));
  // The server has to read and count the first part before the second is sent; otherwise either
  // connection could be the one that passes the budget.
  runFor(s.io, 50ms);
  runTask(s.io, second->stream().async_write_some(false, asio::buffer(part), corvane::use_awaitable));
  ASSERT_TRUE(runUntil(s.io, [&] { return s.clients().size() == 2; }));
  EXPECT_EQ(linesWith(cap, "passed its 100000-byte budget"), 1u);
  // 60,000 and 60,000 make 120,000 against 100,000. The first connection must be the survivor, and
  // its address shows that it is.
  EXPECT_EQ(s.clients()[0]->remoteAddress(), first->localAddress());
  // The first completes its message; the budget it held is free again.
  runTask(s.io, first->stream().async_write_some(true, asio::buffer(std::string("!")), corvane::use_awaitable));
  ASSERT_TRUE(runUntil(s.io, [&] { return got.size() == 1; }));
  EXPECT_EQ(got[0], part + "!");
  // These 90,000 bytes fit into the 100,000 only if the first message's share was given back; with
  // its 60,000 still counted, the sum would be 150,000.
  runTask(s.io, bystander->send(std::string(90000, 'b')));
  ASSERT_TRUE(runUntil(s.io, [&] { return got.size() == 2; }));
  EXPECT_EQ(got[1].size(), 90000u);
  runTask(s.io, first->close());
  runTask(s.io, bystander->close());
}

namespace {

// Sends `bytes` bytes of a text message that never ends (no final frame).
// The server may close the connection while they go out.
void holdPartial(asio::io_context& io, const Ws& ws, std::size_t bytes) {
  const std::string part(bytes, 'p');
  // Only a transport error is ignored, since the server may close during the write. A time-out of
  // the task still leaves this function and fails the test.
  try {
    runTask(io, ws->stream().async_write_some(false, asio::buffer(part), corvane::use_awaitable));
  } catch (const boost::system::system_error&) {
  }
}

// Whether the server has closed `ws` (its receive ends).
bool endedByServer(asio::io_context& io, const Ws& ws) {
  // A close can show up in three ways: as an empty result, as the closed error or as an error of
  // the transport, such as a reset. A message that arrives instead gives false, and a silent
  // connection raises the time-out after 5 s.
  try {
    return !runTask(io, ws->receive(), 5000ms);
  } catch (const link::WebSocketClosedError&) {
    return true;
  } catch (const boost::system::system_error&) {
    return true;
  }
}

}  // namespace

TEST(WebSocketLimits, OneHostHoldingTheByteBudgetNeverClosesAnotherHostsSmallRequest) {
  // As on a server with the default budget: 256 raw peers of one host each
  // hold 262,143 bytes of a 256 KiB message (64 MiB in all, the whole
  // budget); the host keeps its share, the peers past it are closed, and a
  // client of another host is served its 23-byte request.
  logger::ScopedCapture cap;
  const link::WebSocketSettings defaults;
  WsServer s({}, defaults);
  // One byte below 256 KiB. All 256 peers together would hold 67108608 bytes, 256 fewer than 64
  // MiB, so the server's whole budget alone would not close any of them.
  constexpr std::size_t kHeld = 262143;
  std::vector<Ws> peers;
  for (int i = 0; i < 256; ++i) peers.push_back(openRaw(s.io, s.port));
  ASSERT_TRUE(runUntil(s.io, [&] { return s.clients().size() == 256; }, 30000ms));
  for (auto& p : peers) holdPartial(s.io, p, kHeld);
  // 16777216 / 262143 rounds down to 64: that many parts come to 16777152 bytes and fit, and a
  // 65th does not. The other 192 peers are closed, with one line for each.
  const std::size_t share = defaults.maxServerBytesPerHost / kHeld;  // 64 peers' worth
  ASSERT_TRUE(runUntil(s.io, [&] { return s.clients().size() == share; }, 30000ms)) << s.clients().size();
  EXPECT_EQ(linesWith(cap, "messages in assembly from 127.0.0.1 passed the host's 16777216-byte share of this "
                           "server's budget"),
            256 - share);
  auto other = openRaw(s.io, s.port, "127.0.0.2");
  const std::string request = R"({"subscribe": ["AAPL"]})";
  ASSERT_EQ(request.size(), 23u);
  runTask(s.io, other->send(request));
  auto reply = runTask(s.io, other->receive());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data, "Default reply: " + request);
  // The lines about a host's share end in "-byte share" and do not match this fragment, so a count
  // of 0 shows that the server-wide budget was not passed.
  EXPECT_EQ(linesWith(cap, "-byte budget"), 0u);
  EXPECT_EQ(s.clients().size(), share + 1);
  runTask(s.io, other->close());
}

TEST(WebSocketLimits, PastTheServersBudgetTheHostHoldingTheMostPaysWithItsLargestMessage) {
  logger::ScopedCapture cap;
  link::WebSocketSettings settings;
  settings.maxServerBytes = 300000;
  settings.maxServerBytesPerHost = 200000;
  std::vector<std::string> got;
  WsServer s(link::WebSocketHandler("collect", [&](link::StateHolder&, const WsMessage& m) { got.push_back(m.data); }),
             settings);
  auto a1 = openRaw(s.io, s.port, "127.0.0.1");
  auto a2 = openRaw(s.io, s.port, "127.0.0.1");
  auto c = openRaw(s.io, s.port, "127.0.0.3");
  auto b = openRaw(s.io, s.port, "127.0.0.2");
  ASSERT_TRUE(runUntil(s.io, [&] { return s.clients().size() == 4; }));
  // 127.0.0.1 holds 80,000 + 100,000, 127.0.0.3 holds 100,000: 280,000 of 300,000.
  holdPartial(s.io, a1, 80000);
  holdPartial(s.io, a2, 100000);
  holdPartial(s.io, c, 100000);
  // All three parts must be counted before the fourth client sends, since the choice of who gives
  // way depends on the totals at that moment.
  runFor(s.io, 100ms);
  ASSERT_EQ(s.clients().size(), 4u);
  // Another host's whole message of 30,000 needs 10,000 more than is free:
  // the largest message of the host holding the most gives way.
  runTask(s.io, b->send(std::string(30000, 'b')));
  ASSERT_TRUE(runUntil(s.io, [&] { return got.size() == 1; }));
  EXPECT_EQ(got[0].size(), 30000u);
  EXPECT_TRUE(endedByServer(s.io, a2));
  EXPECT_EQ(linesWith(cap, "passed its 300000-byte budget; 127.0.0.1 held the most of it and this message the most "
                           "of that"),
            1u);
  ASSERT_TRUE(runUntil(s.io, [&] { return s.clients().size() == 3; }));
  // The others still hold their parts and complete them.
  for (auto* w : {&a1, &c}) {
    // The single final byte completes each message, which is why the sizes checked next are 80,001
    // and 100,001.
    runTask(s.io, (*w)->stream().async_write_some(true, asio::buffer(std::string("!")), corvane::use_awaitable));
  }
  ASSERT_TRUE(runUntil(s.io, [&] { return got.size() == 3; }));
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const std::string& m) { return m.size() == 80001; }), 1);
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const std::string& m) { return m.size() == 100001; }), 1);
  // A host past its own share pays with the read that passes it, whatever
  // the server's budget holds.
  holdPartial(s.io, c, 150000);
  // The second part continues the same message: 150,000 and 60,000 make 210,000, above the host's
  // 200,000 but far below the server's 300,000.
  holdPartial(s.io, c, 60000);
  EXPECT_TRUE(endedByServer(s.io, c));
  EXPECT_EQ(linesWith(cap, "messages in assembly from 127.0.0.3 passed the host's 200000-byte share"), 1u);
  // Only these two are closed here; the server has already ended the other two.
  for (auto* w : {&a1, &b}) runTask(s.io, (*w)->close());
}

TEST(WebSocketServer, AnAddressInUseIsOneLineWithoutLibraryLocations) {
  asio::io_context io;
  asio::ip::tcp::acceptor busy(io, {asio::ip::make_address("127.0.0.1"), 0});
  busy.listen();
  link::ServerWebSocket::Config c;
  c.host = "127.0.0.1";
  c.port = busy.local_endpoint().port();
  auto server = link::ServerWebSocket::create(c);
  try {
    runTask(io, server->becomeWebSocket(std::make_shared<link::StateHolder>())());
    FAIL() << "listened on a port in use";
  } catch (const link::ListenError& e) {
    std::string text = e.what();
    // The whole text is compared, not a part of it, so any addition such as a source position or a
    // second line would fail. The address is put in brackets to keep it apart from the port.
    EXPECT_EQ(text, "cannot listen on [127.0.0.1]:" + std::to_string(*c.port) + ": bind: Address already in use");
  }
  // Any library error shown to a user loses its source location.
  boost::system::system_error located(asio::error::connection_refused, "connect");
  // The exception's own text may also carry the error's category, number and source position; only
  // the operation and the plain message are to remain.
  EXPECT_EQ(link::errorLine(located), "connect: Connection refused");
}
