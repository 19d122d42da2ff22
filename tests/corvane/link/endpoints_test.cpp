// Servers and clients end to end over TCP and Unix sockets.
#include "corvane/core/log.h"
#include "corvane/link/client.h"
#include "corvane/link/server.h"
#include "support.h"

using namespace linktest;
using link::Bytes;
using link::PickleCxn;
namespace logger = corvane::logger;

namespace {

enum class Kind { tcp, unixSocket };

// One server of either kind on the test loop, and clients for it.
struct Endpoint {
  // Declared first and so destroyed last: the server and the connections below hold sockets that
  // belong to this context.
  asio::io_context io;
  TempDir dir;
  Kind kind;
  std::shared_ptr<link::Server> server;
  std::uint16_t port = 0;
  std::string path;
  // Filled by the callback, which runs only for peers that passed the handshake, so its size
  // counts authenticated connections. Holding them here keeps them open after the callback has
  // ended.
  std::vector<std::shared_ptr<PickleCxn>> accepted;

  // Runs listen() to its end, so clients can connect as soon as the constructor returns.
  Endpoint(Kind k, Bytes key, int headerBytes = 4, double handshakeTimeout = 5.0) : kind(k) {
    // Captures this, so an Endpoint must stay where it was built for as long as its server can
    // accept.
    link::ConnectionCallback cb = [this](std::shared_ptr<PickleCxn> cxn) -> awaitable<void> {
      accepted.push_back(cxn);
      // Echo one object back, then keep the connection.
      auto v = co_await cxn->readObj();
      corvane::Value reply = corvane::Value::array();
      reply.push_back(std::string("echo"));
      // The reply has two elements: {"q": 1} comes back as ["echo", {"q": 1}].
      reply.push_back(v);
      co_await cxn->writeObj(reply);
    };
    if (k == Kind::tcp) {
      auto s = link::ServerTCP::create(
          {.cb = cb, .headerBytes = headerBytes, .authKey = key, .host = std::string("127.0.0.1"), .port = 0,
           .handshakeTimeout = handshakeTimeout});
      runTask(io, s->listen());
      // Port 0 lets the system choose a free port, which is known only after listen().
      port = s->boundPort();
      server = s;
    } else {
      path = (dir.path() / "link.sock").string();
      auto s = link::ServerUnix::create({.cb = cb, .headerBytes = headerBytes, .authKey = key,
                                         .path = path, .handshakeTimeout = handshakeTimeout});
      runTask(io, s->listen());
      server = s;
    }
  }

  // The key is optional so that tests can also build a client that lacks one.
  std::unique_ptr<link::Client> client(std::optional<Bytes> key, int headerBytes = 4) {
    if (kind == Kind::tcp) return std::make_unique<link::ClientTCP>(key, "127.0.0.1", port, headerBytes);
    return std::make_unique<link::ClientUnix>(key, path, headerBytes);
  }
  // connect() is reached through the concrete type. The cast holds because client() picks the type
  // by the same kind, so only pass clients made by this Endpoint.
  awaitable<void> connect(link::Client& c) {
    if (kind == Kind::tcp) return static_cast<link::ClientTCP&>(c).connect();
    return static_cast<link::ClientUnix&>(c).connect();
  }
  // A raw socket to the server.
  std::shared_ptr<link::Stream> rawConnect() {
    // A blocking connect succeeds while the loop is idle, since the kernel completes it for a
    // listening socket before the server accepts. No handshake has taken place yet.
    if (kind == Kind::tcp) {
      asio::ip::tcp::socket s(io);
      s.connect({asio::ip::make_address("127.0.0.1"), port});
      return link::Stream::fromTcp(std::move(s));
    }
    asio::local::stream_protocol::socket s(io);
    s.connect(asio::local::stream_protocol::endpoint(path));
    return link::Stream::fromUnix(std::move(s));
  }
};

// Runs each test once per transport. It holds no state, because the tests build an Endpoint with
// the key and limits they need.
class Endpoints : public ::testing::TestWithParam<Kind> {};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Both, Endpoints, ::testing::Values(Kind::tcp, Kind::unixSocket),
                         [](const auto& info) { return info.param == Kind::tcp ? "Tcp" : "Unix"; });

TEST_P(Endpoints, ClientAndServerAuthenticateThenExchangeFrames) {
  // Both ends are given the same header size; a fresh Endpoint for each size keeps the accepted
  // count at one.
  for (int headerBytes : {4, 2}) {
    Endpoint e(GetParam(), "shared", headerBytes);
    auto c = e.client(Bytes("shared"), headerBytes);
    runTask(e.io, e.connect(*c));
    runTask(e.io, c->writeObj(corvane::Value{{"q", 1}}));
    EXPECT_EQ(runTask(e.io, c->cxn->readObj()), corvane::Value::parse(R"(["echo", {"q": 1}])"));
    ASSERT_EQ(e.accepted.size(), 1u);
    EXPECT_EQ(e.accepted[0]->authKey(), "shared");
    EXPECT_EQ(e.accepted[0]->headerBytes(), headerBytes);
    EXPECT_EQ(c->cxn->headerBytes(), headerBytes);
  }
}

TEST_P(Endpoints, WrongKeyFailsTheConnectAndNeverReachesTheCallback) {
  Endpoint e(GetParam(), "server-key");
  logger::ScopedCapture cap;
  auto c = e.client(Bytes("other-key"));
  try {
    runTask(e.io, e.connect(*c));
    FAIL() << "connected";
  } catch (const link::AuthenticationError& err) {
    EXPECT_STREQ(err.what(), "digest received didn't verify?");
  }
  EXPECT_TRUE(c->cxn);  // set, but unusable
  // The client fails first; the extra time lets the server's task finish its side and write its
  // record.
  runFor(e.io, 30ms);
  EXPECT_TRUE(e.accepted.empty());
  EXPECT_TRUE(cap.contains("digest sent was rejected"));
}

TEST_P(Endpoints, ClientWithoutAKeyIsRefusedAfterConnecting) {
  Endpoint e(GetParam(), "k");
  for (std::optional<Bytes> key : {std::optional<Bytes>(), std::optional<Bytes>("")}) {
    auto c = e.client(key);
    EXPECT_THROW(runTask(e.io, e.connect(*c)), link::AssertionError);
    // Unlike a wrong key, a missing one leaves no connection object behind.
    EXPECT_FALSE(c->cxn);
  }
}

TEST_P(Endpoints, ClosedTurnsTrueOnceThePeerClosedAndEverythingWasRead) {
  Endpoint e(GetParam(), "k");
  auto c = e.client(Bytes("k"));
  // Before a connection exists the question itself is refused, not answered with true or false.
  EXPECT_THROW(c->closed(), link::AssertionError);
  runTask(e.io, e.connect(*c));
  EXPECT_FALSE(c->closed());
  runTask(e.io, c->writeObj(1));
  // Gives the server time to read the object and send the echo before its end is closed.
  runFor(e.io, 20ms);
  ASSERT_EQ(e.accepted.size(), 1u);
  e.accepted[0]->stream().close();
  runFor(e.io, 20ms);
  // Bytes that have arrived count as open, so a reader that loops until closed() does not lose the
  // last object.
  EXPECT_FALSE(c->closed());  // the echo is still unread
  EXPECT_TRUE(runTask(e.io, c->cxn->readObj()).is_array());
  EXPECT_TRUE(c->closed());
}

TEST_P(Endpoints, SecondConnectReplacesTheConnection) {
  Endpoint e(GetParam(), "k");
  auto c = e.client(Bytes("k"));
  runTask(e.io, e.connect(*c));
  // Holding the first connection also keeps its address from being reused, so the pointer
  // comparison below is meaningful.
  auto first = c->cxn;
  runTask(e.io, e.connect(*c));
  EXPECT_NE(c->cxn, first);
  runTask(e.io, c->writeObj("to the second"));
  // Element 0 is the word echo and element 1 the object sent.
  EXPECT_EQ(runTask(e.io, c->cxn->readObj())[1], "to the second");
}

TEST_P(Endpoints, SilentPeerHoldsOnlyItsOwnTaskAndIsDroppedAfterTheTimeLimit) {
  // The handshake limit is 0.2 seconds, far below the 3 seconds allowed for the read further down.
  Endpoint e(GetParam(), "k", 4, 0.2);
  logger::ScopedCapture cap;
  // Connects first and sends nothing, so the client after it shows that a stalled handshake does
  // not block others.
  auto silent = e.rawConnect();
  auto c = e.client(Bytes("k"));
  runTask(e.io, e.connect(*c));  // served meanwhile
  char byte;
  // The server gives up on the silent peer: its end sees the close.
  EXPECT_EQ(runTask(e.io, silent->readUpTo(&byte, 1), 3000ms), 0u);
  EXPECT_TRUE(cap.contains("handshake time-out"));
}

TEST_P(Endpoints, ReflectedChallengeIsRefusedByTheServer) {
  // Without the key: answer the server's challenge by feeding it back to the
  // server on a second connection.
  Endpoint e(GetParam(), "k");
  logger::ScopedCapture cap;
  auto first = e.rawConnect();
  // A challenge is the 11-byte prefix followed by 128 random bytes, 139 in all, which is the
  // length read back below.
  runTask(e.io, first->write(Bytes("#CHALLENGE#") + link::randomBytes(128)));
  runTask(e.io, first->readExactly(64));  // the server's answer, unverifiable
  // Accepts the answer unchecked, which moves the server on to sending its own challenge.
  runTask(e.io, first->write("#WELCOME#"));
  Bytes serverChallenge = runTask(e.io, first->readExactly(139));
  auto second = e.rawConnect();
  // If the server answered here, its digest would be the right reply on the first connection, and
  // the key would not be needed.
  runTask(e.io, second->write(serverChallenge));
  char byte;
  EXPECT_EQ(runTask(e.io, second->readUpTo(&byte, 1)), 0u);  // closed, no digest
  EXPECT_TRUE(e.accepted.empty());
}

TEST_P(Endpoints, SecondListenFailsAndTheFirstListenerGoesOn) {
  Endpoint e(GetParam(), "k");
  // listen() is called on the concrete type, so the cast finds out which transport this run uses.
  if (auto tcp = std::dynamic_pointer_cast<link::ServerTCP>(e.server)) {
    EXPECT_THROW(runTask(e.io, tcp->listen()), link::AssertionError);
  } else {
    EXPECT_THROW(runTask(e.io, std::static_pointer_cast<link::ServerUnix>(e.server)->listen()),
                 link::AssertionError);
  }
  e.server->shutdown();
  auto c = e.client(Bytes("k"));
  EXPECT_NO_THROW(runTask(e.io, e.connect(*c)));
}

TEST(Endpoints, ConstructionRefusals) {
  auto cb = [](std::shared_ptr<PickleCxn>) -> awaitable<void> { co_return; };
  link::ServerTCP::Config tcp;
  tcp.cb = cb;
  tcp.host = "127.0.0.1";
  tcp.port = 0;
  try {
    link::ServerTCP::create(tcp);
    FAIL();
  } catch (const link::AssertionError& e) {
    EXPECT_STREQ(e.what(), "Need an auth key to auth!");
  }
  struct Case {
    // Says which fields of the configuration are filled in. Each row leaves out at least one, so
    // every create() must throw.
    bool key, cb, path;
    const char* message;
  };
  const Case cases[] = {{false, true, true, "Need an auth key to auth!"},
                        {true, false, false, ""},  // path is checked first
                        {true, true, false, ""},
                        {true, false, true, ""}};
  for (const auto& c : cases) {
    link::ServerUnix::Config u;
    if (c.key) u.authKey = "k";
    if (c.cb) u.cb = cb;
    if (c.path) u.path = "/tmp/x.sock";
    try {
      link::ServerUnix::create(u);
      FAIL();
    } catch (const link::AssertionError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(Endpoints, ClientAddressChecksAndRefusedConnections) {
  asio::io_context io;
  // The constructor accepts a missing port or path; the check comes with connect().
  link::ClientTCP noPort(Bytes("k"), "127.0.0.1", std::nullopt);
  EXPECT_THROW(runTask(io, noPort.connect()), link::AssertionError);
  link::ClientUnix noPath(Bytes("k"), std::nullopt);
  EXPECT_THROW(runTask(io, noPath.connect()), link::AssertionError);

  // Binds to a port chosen by the system, notes its number and closes again, which gives a port
  // with no listener.
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto freePort = probe.local_endpoint().port();
  probe.close();
  link::ClientTCP refused(Bytes("k"), "127.0.0.1", freePort);
  try {
    runTask(io, refused.connect());
    FAIL();
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::connection_refused);
  }
  EXPECT_FALSE(refused.cxn);
  // The call is not handed to runTask: the refusal comes from writeObj itself, before any
  // coroutine is run.
  EXPECT_THROW(refused.writeObj(1), link::AssertionError);
}

TEST(Endpoints, PrintableFormsLeaveTheKeyOut) {
  asio::io_context io;
  auto cb = [](std::shared_ptr<PickleCxn>) -> awaitable<void> { co_return; };
  link::ServerTCP::Config config;
  config.cb = cb;
  config.authKey = "hush-hush";
  config.host = "127.0.0.1";
  // The server never listens here, so the port is not bound; it serves to show that the printed
  // form does include other settings.
  config.port = 1;
  auto s = link::ServerTCP::create(config);
  link::ClientTCP c(Bytes("hush-hush"), "127.0.0.1", 1);
  EXPECT_EQ(s->repr().find("hush"), std::string::npos);
  EXPECT_NE(s->repr().find("port=1"), std::string::npos);
  EXPECT_EQ(c.repr().find("hush"), std::string::npos);
}
