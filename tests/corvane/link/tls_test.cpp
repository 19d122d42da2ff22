// wss:// connections: a TLS websocket server of the tests' own on 127.0.0.1
// with a certificate made here, clients that trust it or not, and the
// subscription hub on a wss:// upstream.
#include "corvane/core/log.h"
#include "corvane/link/relayhub.h"
#include "corvane/link/websocket.h"
#include "support.h"

#include <openssl/ssl.h>

using namespace linktest;
using link::WebSocketConnection;
using link::WsMessage;
namespace logger = corvane::logger;
namespace relayhub = corvane::relayhub;
using Ws = std::shared_ptr<WebSocketConnection>;

namespace {

// receive() yields an empty optional when the peer closes, which ends the loop and lets session()
// go on to its own close. A reply keeps the kind of its message: text "hello" comes back as text
// "echo: hello", and the two binary bytes 00 ff as eight binary bytes.
awaitable<void> echo(Ws ws) {
  while (auto m = co_await ws->receive()) co_await ws->send("echo: " + m->data, m->binary);
}

// A websocket server over TLS: serves each connection with `serve` and
// records the server name (SNI) each client sent, "" for none.
struct TlsServer {
  // Port 0 lets the system choose a free port, which port() reads back. The acceptor is open once
  // this returns, but the accept loop is only queued and makes progress while the test runs `io`.
  // The loop and the sessions keep a raw pointer to this object, so it must stay in place while
  // they run.
  TlsServer(asio::io_context& io, const TestCertificate& cert, std::function<awaitable<void>(Ws)> serve_ = echo)
      : acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}), serve(std::move(serve_)) {
    ctx.use_certificate_chain(asio::buffer(cert.certPem));
    ctx.use_private_key(asio::buffer(cert.keyPem), asio::ssl::context::pem);
    asio::co_spawn(io, acceptLoop(this), asio::detached);
  }
  // The close makes the pending accept complete with an error, and that error is how acceptLoop()
  // ends. Sessions already started are not stopped by it.
  ~TlsServer() { acceptor.close(); }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
  // The host is the caller's choice because it decides what the client checks: the same listener
  // is reached by address or by name, and the certificate must carry the one used here.
  std::string uri(const std::string& host = "127.0.0.1") const {
    return "wss://" + host + ":" + std::to_string(port()) + "/";
  }

  // Each connection gets a coroutine of its own, so a client that stalls or fails in its handshake
  // does not hold up the next accept.
  static awaitable<void> acceptLoop(TlsServer* self) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      auto [ec, socket] = co_await self->acceptor.async_accept(asio::as_tuple(corvane::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(ex, session(self, std::move(socket)), asio::detached);
    }
  }
  // The layers open from the inside out: TLS on the next layer first, then the websocket accept
  // over it. The server name is recorded between the two, so `serverNames` has entries only for
  // clients that completed the TLS handshake; the tests use this to tell a refusal from a
  // connection.
  static awaitable<void> session(TlsServer* self, asio::ip::tcp::socket socket) {
    link::TlsWsStream ws(std::move(socket), self->ctx);
    auto [ec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server,
                                                         asio::as_tuple(corvane::use_awaitable));
    if (ec) co_return;  // the client refused the certificate
    // The call returns null when the client sent no name, and a std::string must not be built from
    // a null pointer, hence the "" in its place.
    const char* sni = SSL_get_servername(ws.next_layer().native_handle(), TLSEXT_NAMETYPE_host_name);
    self->serverNames.push_back(sni ? sni : "");
    co_await ws.async_accept(corvane::use_awaitable);
    auto conn = std::make_shared<WebSocketConnection>(std::move(ws), link::WebSocketSettings{});
    // Stored before `serve` runs, so a test can send through the connection from outside while
    // `serve` waits in receive().
    self->conns.push_back(conn);
    co_await self->serve(conn);
    co_await conn->close();
  }

  asio::ssl::context ctx{asio::ssl::context::tls_server};
  asio::ip::tcp::acceptor acceptor;
  std::function<awaitable<void>(Ws)> serve;
  std::vector<std::string> serverNames;
  std::vector<Ws> conns;
};

// A self-signed certificate is its own issuer, so adding it as an authority is enough for the
// chain to verify. The name check still applies: the misnamed server below is refused by a client
// that trusts its certificate.
std::shared_ptr<asio::ssl::context> trusting(const TestCertificate& cert) {
  auto ctx = link::makeClientTlsContext();
  ctx->add_certificate_authority(asio::buffer(cert.certPem));
  return ctx;
}

// Flattens a message into a pair, so that one comparison checks both content and frame kind, and a
// closed connection shows up as "<closed>" instead of an access to an empty optional.
std::pair<std::string, bool> kind(const std::optional<WsMessage>& m) {
  return m ? std::pair{m->data, m->binary} : std::pair{std::string("<closed>"), false};
}

// The failure text of one connection attempt, "" when it connected.
std::string attempt(asio::io_context& io, const std::string& uri, std::shared_ptr<asio::ssl::context> tls,
                    link::WebSocketSettings settings = {}) {
  // Only a TLS handshake failure becomes text. Anything else, such as the time-out of runTask(),
  // leaves this function and fails the test.
  try {
    auto conn = runTask(io, link::openWebSocket(uri, settings, std::move(tls)));
    runTask(io, conn->close());
    return "";
  } catch (const link::TlsHandshakeError& e) {
    return e.what();
  }
}

// The accepted sockets are kept in `held`, because a dropped socket would close and the client
// would see an end of stream instead of silence.
awaitable<void> holdConnections(asio::ip::tcp::acceptor* acceptor, std::vector<asio::ip::tcp::socket>* held) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(corvane::use_awaitable));
    if (ec) co_return;
    held->push_back(std::move(socket));
  }
}

// Reads and discards, so that session() does not reach its closing step while the test sends
// through `conns`.
awaitable<void> holdOpen(Ws ws) {
  for (;;) {
    auto m = co_await ws->receive();
    if (!m) break;
  }
}

// Both steps run in one coroutine, so a single cancellation slot stops whichever of them is
// active.
awaitable<void> runHub(std::shared_ptr<relayhub::RelayHub> hub) {
  co_await hub->setup();
  co_await hub->proxy();
}

}  // namespace

TEST(WebSocketTls, AClientTrustingTheCertificateExchangesWholeMessages) {
  auto cert = makeTestCertificate("IP:127.0.0.1,DNS:localhost");
  asio::io_context io;
  TlsServer server(io, cert);
  auto tls = trusting(cert);
  const std::string big = pattern(3 << 20);  // many TLS records; not UTF-8, so binary
  for (auto host : {"127.0.0.1", "localhost"}) {
    auto conn = runTask(io, link::openWebSocket(server.uri(host), {}, tls));
    EXPECT_TRUE(conn->secure());
    runTask(io, conn->send("hello"));
    EXPECT_EQ(kind(runTask(io, conn->receive())), (std::pair<std::string, bool>{"echo: hello", false}));
    // The length is given because the data begins with a zero byte; built from the bare literal,
    // the string would be empty.
    runTask(io, conn->send(std::string("\x00\xff", 2), true));
    EXPECT_EQ(kind(runTask(io, conn->receive())), (std::pair<std::string, bool>{std::string("echo: \x00\xff", 8), true}));
    // A TLS record carries at most 16 KiB, so these 3 MiB take at least 192 records, and the
    // receiver has to join them into one message again.
    runTask(io, conn->send(big, true));
    EXPECT_EQ(kind(runTask(io, conn->receive())), (std::pair<std::string, bool>{"echo: " + big, true})) << host;
    runTask(io, conn->close());
  }
  // SNI carries a host name, never an address.
  EXPECT_EQ(server.serverNames, (std::vector<std::string>{"", "localhost"}));
}

TEST(WebSocketTls, AHandshakeThatCannotSucceedFailsClearlyWithinItsBound) {
  asio::io_context io;
  auto ours = makeTestCertificate("IP:127.0.0.1,DNS:localhost");
  auto elsewhere = makeTestCertificate("IP:127.0.0.2,DNS:example.invalid");
  TlsServer good(io, ours), misnamed(io, elsewhere);
  // Takes connections and never answers.
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::vector<asio::ip::tcp::socket> held;
  asio::co_spawn(io, holdConnections(&silent, &held), asio::detached);
  // Speaks websocket without TLS.
  link::ServerWebSocket::Config c;
  c.host = "127.0.0.1";
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  c.port = probe.local_endpoint().port();
  // The probe only finds a free port. It has to be closed before the plain server listens there,
  // or that bind would fail.
  probe.close();
  auto plain = link::ServerWebSocket::create(c);
  auto plainHandle = runTask(io, plain->becomeWebSocket(std::make_shared<link::StateHolder>())());

  link::WebSocketSettings quick;
  // The expected text "no answer within 0.3 s" contains this value, so the two change together.
  quick.handshakeTimeout = 0.3;
  auto wss = [](std::uint16_t port, const char* host = "127.0.0.1") {
    return "wss://" + std::string(host) + ":" + std::to_string(port) + "/";
  };
  struct Case {
    const char* name;
    std::string uri;
    std::shared_ptr<asio::ssl::context> tls;
    std::string says;
  };
  const Case cases[] = {
      {"system trust only", good.uri(), nullptr, "certificate verify failed: self-signed certificate"},
      {"trusted, for another address", misnamed.uri(), trusting(elsewhere), "certificate verify failed: IP address mismatch"},
      {"trusted, for another name", misnamed.uri("localhost"), trusting(elsewhere),
       "certificate verify failed: hostname mismatch"},
      {"a peer that never answers", wss(silent.local_endpoint().port()), trusting(ours), "no answer within 0.3 s"},
      {"a peer without TLS", wss(plainHandle->port()), trusting(ours), "failed: "},
  };
  for (const auto& k : cases) {
    auto why = attempt(io, k.uri, k.tls, quick);
    auto port = k.uri.substr(k.uri.rfind(':') + 1, k.uri.size() - k.uri.rfind(':') - 2);
    EXPECT_EQ(why.rfind("TLS handshake with ", 0), 0u) << k.name << ": " << why;
    EXPECT_NE(why.find(":" + port + " failed: "), std::string::npos) << k.name << ": " << why;
    EXPECT_NE(why.find(k.says), std::string::npos) << k.name << ": " << why;
  }
  // session() records a name only after a completed handshake, so an empty list shows that the
  // refusal came before any websocket traffic. The next attempt then shows that the refused
  // handshake did not stop the accept loop.
  EXPECT_TRUE(good.serverNames.empty());
  EXPECT_EQ(attempt(io, "wss://127.0.0.1:" + std::to_string(good.port()), trusting(ours)), "");
  plainHandle->close();
}

TEST(WebSocketTls, TheReconnectingClientLogsTheVerifyErrorAndTriesAgain) {
  logger::ScopedCapture cap;
  asio::io_context io;
  TlsServer server(io, makeTestCertificate("IP:127.0.0.1"));
  auto client = link::ClientWebSocket::create({.uri = server.uri(), .settings = {}, .reconnectPause = 0.05});
  asio::cancellation_signal stop;
  bool ended = false;
  // A worker that returns true ends the client, so one successful connection would stop the
  // attempts this test counts.
  auto run = client->connect(std::any(), [](std::any&, Ws) -> awaitable<corvane::Value> { co_return true; });
  asio::co_spawn(io, run(), asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr) { ended = true; }));
  auto attempts = [&] {
    auto texts = cap.texts();
    return std::count_if(texts.begin(), texts.end(), [](const std::string& t) {
      return t.find("certificate verify failed: self-signed certificate") != std::string::npos;
    });
  };
  auto end = std::chrono::steady_clock::now() + 5s;
  while (attempts() < 2 && std::chrono::steady_clock::now() < end) runFor(io, 20ms);
  EXPECT_GE(attempts(), 2);
  EXPECT_TRUE(cap.contains("Websocket session exception!"));
  EXPECT_FALSE(cap.contains("Connected to: "));
  // emit() only requests the stop. The loop has to run once more for the client to unwind and for
  // the handler to set `ended`.
  stop.emit(asio::cancellation_type::terminal);
  runFor(io, 50ms);
  EXPECT_TRUE(ended);
}

TEST(RelayHubTls, AWssUpstreamReachesClientsAndAnUntrustedOneIsRetried) {
  logger::ScopedCapture cap;
  asio::io_context io;
  auto cert = makeTestCertificate("IP:127.0.0.1");
  TlsServer upstream(io, cert, holdOpen);
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::uint16_t port = probe.local_endpoint().port();
  probe.close();
  auto server = std::make_shared<relayhub::Server>(upstream.uri());
  auto hub = relayhub::RelayHub::create({"127.0.0.1", port}, server);
  hub->reconnectPause = 0.05;
  asio::cancellation_signal stop;
  asio::co_spawn(io, runHub(hub), asio::bind_cancellation_slot(stop.slot(), asio::detached));

  // Not trusted: the hub keeps trying and still serves its clients.
  auto end = std::chrono::steady_clock::now() + 5s;
  while (!cap.contains("certificate verify failed: self-signed certificate") && std::chrono::steady_clock::now() < end) {
    runFor(io, 20ms);
  }
  EXPECT_TRUE(cap.contains("Failed to connect?"));
  EXPECT_TRUE(cap.contains("certificate verify failed: self-signed certificate"));
  auto client = runTask(io, link::openWebSocket("ws://127.0.0.1:" + std::to_string(port), {}));
  runTask(io, client->send(R"({"subscribe:all": true})"));
  // The answer is awaited before the upstream sends anything, so the hub has dealt with the
  // subscription by the time "m1" arrives.
  EXPECT_EQ(runTask(io, client->receive())->data, R"({"subscribe:all": true})");

  // Trusted from the next attempt on.
  server->tls = trusting(cert);
  end = std::chrono::steady_clock::now() + 5s;
  while (upstream.conns.empty() && std::chrono::steady_clock::now() < end) runFor(io, 20ms);
  // An assertion that stops the test, because conns[0] is used next.
  ASSERT_EQ(upstream.conns.size(), 1u);
  runTask(io, upstream.conns[0]->send("m1"));
  runTask(io, upstream.conns[0]->send("m2", true));
  EXPECT_EQ(kind(runTask(io, client->receive())), (std::pair<std::string, bool>{"m1", false}));
  EXPECT_EQ(kind(runTask(io, client->receive())), (std::pair<std::string, bool>{"m2", true}));
  // The hub is stopped first, then its listening side and the client are closed. The last run of
  // the loop lets their coroutines finish while the hub and the upstream still exist.
  stop.emit(asio::cancellation_type::terminal);
  hub->downstream->close();
  runTask(io, client->close());
  runFor(io, 50ms);
}
