#pragma once
// Websocket ends: a server that hands every message to one handler and keeps
// its live connections in the owner's state, and a client loop that keeps a
// connection open for a worker and reconnects when it drops. Messages are
// whole websocket messages: no framing, no handshake, no key.
//
// Limits (WebSocketSettings, generous defaults):
// - An incoming message above `maxMessageBytes` or `maxConnectionBytes`
//   closes the connection (close code 1009, too big). Incoming messages are
//   read one at a time, as the handler or worker asks for them, so no
//   incoming queue builds up.
// - A message whose first part has arrived must be complete within
//   `partialMessageTimeout` seconds, else the connection is closed
//   ("partial message time-out"); waiting for a message to begin is
//   unlimited.
// - Outgoing: the sends waiting on a connection hold at most `maxSendQueue`
//   messages and `maxConnectionBytes` bytes (one message alone may be
//   larger). A send beyond that means the peer is not reading: the
//   connection is closed at once with one warning line, and every later
//   send on it fails without logging.
// - Liveness: after `pingInterval` seconds (20 by default) without a byte
//   from the peer a ping goes out, and a peer that sends nothing (no pong)
//   for another `pingInterval` is dropped. These timers run while a
//   receive() is waiting: always on a server, for a client while its worker
//   reads.
// - A server accepts at most `maxConnections` connections at a time, and at
//   most `maxConnectionsPerHost` of them from one peer address, so one host
//   cannot take every slot; one more is closed before its handshake, logged
//   as one warning line per peer host and minute. When every slot is taken,
//   a newcomer from a host that holds fewer than another host takes the slot
//   of a connection still in its opening handshake from the host holding
//   the most (its oldest such connection is closed, one warning line per
//   host and minute), so a few hosts' idle sockets never keep another host
//   out until the handshake time-out; a connection past its handshake is
//   never closed for a newcomer, and without such a connection the newcomer
//   is refused.
// - The incoming messages being assembled on a server's connections hold at
//   most `maxServerBytesPerHost` from one peer address and `maxServerBytes`
//   over all: a read that takes its host past the host's share closes the
//   connection it came on (close code 1009), as the per-connection cap
//   does. A read that would take the total past `maxServerBytes` is paid for
//   by the host that holds the most: when that is another host than the
//   reader's, its connection holding the most is closed (as many as needed)
//   and the read goes on; when it is the reader's own host, the reader's
//   connection is closed. A small message of a host that holds little is
//   never what gives way to the bytes of a host that holds much.
// Settings are checked where they are made (server and client create()): a
// time not above 0 or a cap of 0 is refused with std::invalid_argument.
//
// TLS (wss:// addresses, clients only): the peer's certificate is verified
// against the trust of the context used (by default the system's: the
// default verify paths, which SSL_CERT_FILE and SSL_CERT_DIR can point
// elsewhere) and must name the host of the address (its IP address for a
// numeric host); the host name goes out as SNI. The TLS handshake is bounded
// by `handshakeTimeout`, like the websocket one.
//
// Loop-bound: everything runs on the loop that started the server or client.
#include "corvane/core/asio.h"
#include "corvane/core/clock.h"
#include "corvane/core/value.h"
#include "corvane/link/client.h"
#include "corvane/link/server.h"
#include "corvane/link/write_lock.h"

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <sys/uio.h>

#include <any>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

namespace corvane::link {

namespace beast = boost::beast;
using WsStream = beast::websocket::stream<beast::tcp_stream>;
// Asio's own TLS stream, not beast::ssl_stream: with Boost 1.81 clang 16 finds
// beast::ssl_stream's async_teardown friend and its definition ambiguous.
using TlsWsStream = beast::websocket::stream<boost::asio::ssl::stream<beast::tcp_stream>>;

// One received message: text, or bytes when `binary`.
struct WsMessage {
  std::string data;
  bool binary = false;
};

// A wss:// connection could not be set up: the peer's certificate was not
// trusted or does not name the host ("certificate verify failed: ..."), the
// handshake ran out of time, or the peer spoke no TLS.
class TlsHandshakeError : public std::runtime_error {
 public:
  TlsHandshakeError(boost::system::error_code ec, const std::string& why)
      : std::runtime_error(why), code_(ec) {}
  boost::system::error_code code() const { return code_; }

 private:
  boost::system::error_code code_;
};

// The connection ended abnormally (no clean close, a protocol error, a
// message above the size cap, a peer that stopped answering pings).
class WebSocketClosedError : public std::runtime_error {
 public:
  explicit WebSocketClosedError(boost::system::error_code ec)
      : std::runtime_error("websocket closed: " + ec.message()), code_(ec) {}
  WebSocketClosedError(boost::system::error_code ec, const std::string& why)
      : std::runtime_error("websocket closed: " + why), code_(ec) {}
  boost::system::error_code code() const { return code_; }

 private:
  boost::system::error_code code_;
};

struct WebSocketSettings {
  std::size_t maxMessageBytes = 16777216;
  std::size_t maxSendQueue = 1024;
  // Incoming message and queued outgoing bytes, each, per connection.
  std::size_t maxConnectionBytes = 16777216;
  std::size_t maxConnections = 1024;  // servers only
  std::size_t maxConnectionsPerHost = 256;  // servers only: from one peer address
  // Servers only: bytes of incoming messages not yet complete, over all
  // connections together and from one peer address.
  std::size_t maxServerBytes = 67108864;
  std::size_t maxServerBytesPerHost = 16777216;
  double pingInterval = 20.0;
  double partialMessageTimeout = 30.0;
  double handshakeTimeout = 10.0;
  double closeTimeout = 1.0;
};

// The first `n` characters (code points) of UTF-8 text; all of it when
// shorter.
std::string firstCharacters(const std::string& text, std::size_t n);

// std::invalid_argument naming the first setting that is out of range.
void checkWebSocketSettings(const WebSocketSettings& s);

// A server-to-client websocket frame, whole: header and payload, unmasked,
// split into frames of at most 4096 payload bytes as the websocket layer
// splits what it sends, so the bytes are the ones it would write. Made once,
// the same bytes can go to every client that gets the message.
std::string encodeFrame(std::string_view payload, bool binary);

// Bytes in assembly across one server's connections (maxServerBytes) and
// from each peer host (maxServerBytesPerHost). Loop-bound.
class ByteBudget {
 public:
  ByteBudget(std::size_t limit, std::size_t perHost) : limit(limit), perHost(perHost) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;
  const std::size_t limit;
  const std::size_t perHost;

  // What one message in assembly holds. `evict` closes its connection when
  // another host's read needs the bytes.
  struct Hold {
    std::string host;
    std::function<void()> evict;
    std::size_t bytes = 0;
  };
  enum class Verdict { taken, hostShare, serverBudget };
  // Adds `n` bytes to `hold`, first closing the largest holds of hosts that
  // hold more than the reader's host would (see WebSocketSettings). Anything
  // but `taken` adds nothing: the reader's connection must give up.
  Verdict charge(Hold& hold, std::size_t n);
  // Gives back what `hold` holds (nothing after an eviction).
  void release(Hold& hold);
  std::size_t used() const;
  std::size_t usedBy(const std::string& host) const;

 private:
  Verdict chargeLocked(Hold& hold, std::size_t n, std::vector<std::function<void()>>& evictions);
  void releaseLocked(Hold& hold);
  mutable std::mutex mu_;
  struct HostUse {
    std::size_t bytes = 0;
    std::vector<Hold*> holds;
  };
  std::size_t used_ = 0;
  std::map<std::string, HostUse> hosts_;
};

// What waits to be written on a connection whose writes are gathered, in
// order: finished frames shared with other connections, and the bytes the
// websocket layer writes itself (handshake, pongs, the close).
class Outbox : public std::enable_shared_from_this<Outbox> {
 public:
  explicit Outbox(asio::ip::tcp::socket* socket) : socket_(socket) {}
  // Appends; nothing is written until flush().
  void push(std::shared_ptr<const std::string> bytes);
  // Writes what the socket takes now, as many chunks per sendmsg as it
  // holds, and waits for the socket to take the rest.
  void flush();
  // flush() on the next turn of the loop, so a run of pushes goes out in
  // one write.
  void flushSoon();
  std::size_t frames() const { return queue_.size(); }
  std::size_t bytes() const { return bytes_ - offset_; }
  // When the first waiting chunk became the next to be written.
  clock::TimePoint oldestSince() const { return frontSince_; }
  boost::system::error_code failure() const { return failed_; }
  // Called after each write that took bytes, and after a failure.
  std::function<void()> onProgress;
  // `done` runs once nothing waits any more (or the writes failed).
  void whenDrained(std::function<void()> done);
  void detach() { socket_ = nullptr; }

 private:
  void fail(boost::system::error_code ec);
  asio::ip::tcp::socket* socket_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  std::size_t offset_ = 0;  // bytes of the front chunk already written
  std::size_t bytes_ = 0;   // queued, the front chunk's written part included
  clock::TimePoint frontSince_{};
  bool waiting_ = false;
  bool flushPosted_ = false;
  boost::system::error_code failed_;
  std::vector<std::function<void()>> drained_;
};

// The TCP layer under a connection whose writes are gathered: reads go to
// the socket; every write, also the websocket layer's own, goes through one
// Outbox, so frames queued from outside and the layer's control frames never
// interleave.
class GatherStream {
 public:
  using executor_type = beast::tcp_stream::executor_type;
  explicit GatherStream(asio::ip::tcp::socket socket)
      : inner_(std::move(socket)), outbox_(std::make_shared<Outbox>(&inner_.socket())) {}
  GatherStream(GatherStream&&) = delete;
  ~GatherStream() { outbox_->detach(); }

  executor_type get_executor() { return inner_.get_executor(); }
  beast::tcp_stream& next_layer() { return inner_; }
  Outbox& outbox() { return *outbox_; }
  const std::shared_ptr<Outbox>& outboxPtr() { return outbox_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return inner_.async_read_some(buffers, std::forward<Token>(token));
  }
  // Takes the bytes into the outbox at once; they go out on the next turn.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          auto ec = outbox_->failure();
          std::size_t n = 0;
          if (!ec) {
            auto copy = std::make_shared<std::string>();
            copy->resize(asio::buffer_size(b));
            n = asio::buffer_copy(asio::buffer(*copy), b);
            outbox_->push(std::move(copy));
            outbox_->flushSoon();
          }
          auto ex = asio::get_associated_executor(handler, inner_.get_executor());
          asio::post(ex, beast::bind_front_handler(std::move(handler), ec, n));
        },
        token, buffers);
  }

 private:
  beast::tcp_stream inner_;
  std::shared_ptr<Outbox> outbox_;
};

// The closing handshake's end: once the outbox is written, the socket's own
// teardown.
template <class Handler>
void async_teardown(beast::role_type role, GatherStream& stream, Handler&& handler) {
  auto h = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
  auto* tcp = &stream.next_layer();
  stream.outbox().whenDrained([role, tcp, h]() {
    using beast::websocket::async_teardown;
    async_teardown(role, *tcp, std::move(*h));
  });
}
void teardown(beast::role_type role, GatherStream& stream, boost::system::error_code& ec);

using GatherWsStream = beast::websocket::stream<GatherStream>;

// One open websocket connection. receive() and close() from one task at a
// time; send() from any number of tasks (a lock orders them).
class WebSocketConnection : public std::enable_shared_from_this<WebSocketConnection> {
 public:
  WebSocketConnection(WsStream ws, WebSocketSettings settings);
  // `keep` is held for the connection's life (the TLS context it was made
  // from).
  WebSocketConnection(TlsWsStream ws, WebSocketSettings settings, std::shared_ptr<void> keep = {});
  // A connection whose writes are gathered (see Outbox): send() queues the
  // message's frame and returns; queueFrame() adds a finished frame.
  WebSocketConnection(GatherWsStream ws, WebSocketSettings settings);

  // The next message; nullopt when the peer closed cleanly (code 1000 or
  // 1001, or none). WebSocketClosedError for any other end, among them the
  // partial-message deadline, a missing pong and a close for a full send
  // queue.
  awaitable<std::optional<WsMessage>> receive();
  // Sends one message. Throws std::length_error when the send queue is full
  // (which also closes the connection: the peer is not reading) or was full
  // before.
  awaitable<void> send(std::string data, bool binary = false);
  // send() as a task of its own; a failure is logged, never raised, except
  // after a full send queue closed the connection (its one line said it).
  void sendInBackground(std::string data, bool binary = false);
  // True once a full send queue closed the connection.
  bool closedForSlowPeer() const { return slowPeer_; }
  // The outbox of a connection whose writes are gathered, else null.
  Outbox* outbox();
  // Appends a frame made by encodeFrame (not written before flush()).
  void queueFrame(std::shared_ptr<const std::string> frame);
  // Incoming bytes count against `budget`, as bytes of peer host `host`,
  // while a message is assembled.
  void setBudget(std::shared_ptr<ByteBudget> budget, std::string host) {
    budget_ = std::move(budget);
    budgetHost_ = std::move(host);
  }
  // Closes the connection for a peer that does not take what it is sent (an
  // owner's own queue noticed): one line is the owner's, so the connection's
  // end logs nothing more (closedForSlowPeer() turns true).
  void closeNotReading();
  // Closing handshake, at most `closeTimeout` seconds, then the socket goes.
  awaitable<void> close();

  const std::string& localAddress() const { return local_; }
  const std::string& remoteAddress() const { return remote_; }
  bool secure() const { return std::holds_alternative<TlsWsStream>(ws_); }
  // The websocket stream of a plain connection; std::logic_error for a TLS
  // one.
  WsStream& stream();
  // The TCP stream under the websocket (and TLS): closing its socket ends
  // the connection at once.
  beast::tcp_stream& lowestLayer();

 private:
  // The partial-message deadline: a watcher task per incomplete message,
  // cancelled when the message completes; on expiry it closes the socket.
  void armPartialDeadline();
  void disarmPartialDeadline();
  static awaitable<void> watchPartial(std::weak_ptr<WebSocketConnection> weak,
                                      std::shared_ptr<asio::cancellation_signal> signal, double seconds);

  asio::any_io_executor executor();
  awaitable<std::tuple<boost::system::error_code, std::size_t>> readSome(beast::flat_buffer& buffer);
  awaitable<std::tuple<boost::system::error_code, std::size_t>> writeMessage(const std::string& data, bool binary);
  awaitable<std::tuple<boost::system::error_code>> closeHandshake();

  std::variant<WsStream, TlsWsStream, GatherWsStream> ws_;
  std::shared_ptr<ByteBudget> budget_;
  std::string budgetHost_;
  bool budgetEvicted_ = false;  // another host's read needed this message's bytes
  std::shared_ptr<void> keep_;
  WebSocketSettings settings_;
  WriteLock lock_;
  std::size_t pending_ = 0;       // sends waiting or writing
  std::size_t pendingBytes_ = 0;  // their bytes
  bool slowPeer_ = false;
  bool partialExpired_ = false;
  std::shared_ptr<asio::cancellation_signal> partialSignal_;
  std::string local_, remote_;
};

using WebSocketClientSet = std::vector<std::shared_ptr<WebSocketConnection>>;

// The owner's state as the server sees it: "clients" holds the live
// connections of the server in the order they connected.
struct WebSocketState {
  std::shared_ptr<WebSocketClientSet> clients;
  Value values = Value::object();  // the owner's own entries
};
struct StateHolder {
  std::optional<WebSocketState> state;
};

// A message handler: asynchronous or plain, taking (state, msg) or
// (state, msg, websocket). Built from any callable; one of another arity is
// accepted here and refused when a connection starts, with "Async Callback
// must take 2 or 3 arguments!" or "Callback must take 2 or 3 arguments!".
class WebSocketHandler {
 public:
  using Ws = std::shared_ptr<WebSocketConnection>;
  using AsyncFn = std::function<awaitable<void>(StateHolder&, const WsMessage&, const Ws&)>;
  using PlainFn = std::function<void(StateHolder&, const WsMessage&, const Ws&)>;

  WebSocketHandler() = default;
  template <class F>
  WebSocketHandler(std::string name, F f);

  bool empty() const { return !asyncFn_ && !plainFn_ && arity_ < 0; }
  bool isAsync() const { return async_; }
  int arity() const { return arity_; }
  const std::string& name() const { return name_; }
  const AsyncFn& asyncFn() const { return asyncFn_; }
  const PlainFn& plainFn() const { return plainFn_; }

 private:
  std::string name_;
  bool async_ = false;
  int arity_ = -1;
  AsyncFn asyncFn_;
  PlainFn plainFn_;
};

// Sends "Default reply: " + the first 64 characters of a text message from a
// task of its own. A byte message is refused (std::invalid_argument).
void defaultWebSocketEchoCallback(StateHolder& state, const WsMessage& msg,
                                  const std::shared_ptr<WebSocketConnection>& websocket);
WebSocketHandler defaultWebSocketHandler();

// A started websocket server; close() stops accepting (live connections go
// on until they end).
class WebSocketServerHandle {
 public:
  explicit WebSocketServerHandle(asio::ip::tcp::acceptor acceptor) : acceptor_(std::move(acceptor)) {}
  std::uint16_t port() const { return port_; }
  void close() {
    boost::system::error_code ec;
    acceptor_.close(ec);
  }
  asio::ip::tcp::acceptor& acceptor() { return acceptor_; }
  std::uint16_t port_ = 0;

 private:
  asio::ip::tcp::acceptor acceptor_;
};

class ServerWebSocket : public Server, public std::enable_shared_from_this<ServerWebSocket> {
 public:
  using DoWebSocket = std::function<awaitable<std::shared_ptr<WebSocketServerHandle>>()>;
  struct Config {
    ConnectionCallback cb;  // carried, not used
    int headerBytes = 4;    // carried, not used
    Bytes authKey;          // carried, not used
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    WebSocketSettings settings;
  };
  // AssertionError (no message) when host is absent or empty or port absent
  // or 0; std::invalid_argument for settings out of range. No key is needed.
  static std::shared_ptr<ServerWebSocket> create(Config config);

  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  WebSocketSettings settings;
  // On: connections gather their writes (WebSocketConnection::outbox()).
  // Set before the server starts.
  bool gatherWrites = false;
  // Set before the server starts: the loop each accepted connection is then
  // served on, handshake, handler and close (called on the listening loop,
  // once per connection); unset, the listening loop. The caps count every
  // loop's connections together.
  std::function<asio::any_io_executor()> connectionExecutor;
  // becomeWebSocket itself, for owners that reach it through this member.
  std::function<DoWebSocket(std::shared_ptr<StateHolder>, WebSocketHandler)> server;

  // Resets state->state's "clients" (creating the state and the set when
  // missing, emptying an existing set in place) and returns the start
  // operation. An empty handler means the default echo. AssertionError
  // without a state holder.
  DoWebSocket becomeWebSocket(std::shared_ptr<StateHolder> state, WebSocketHandler forward = {});
  // Serves one connection: registers it, hands its messages to `forward`,
  // unregisters it. Never raises.
  awaitable<void> customOnConnectCallback(std::shared_ptr<WebSocketConnection> websocket,
                                          std::string path);
  // The start operation for an owner that serves each connection itself:
  // `handler(websocket, path)` runs once per accepted connection in place of
  // customOnConnectCallback, and the connection is closed when it returns.
  // Nothing is registered in a state and nothing is logged here.
  using ConnectionHandler = std::function<awaitable<void>(std::shared_ptr<WebSocketConnection>, std::string)>;
  DoWebSocket serveConnections(ConnectionHandler handler);
  std::string repr() const override;

 private:
  explicit ServerWebSocket(Config config);
  static awaitable<std::shared_ptr<WebSocketServerHandle>> doWebSocket(
      std::shared_ptr<ServerWebSocket> self);
  static awaitable<void> acceptLoop(std::shared_ptr<ServerWebSocket> self,
                                    std::shared_ptr<WebSocketServerHandle> handle);
  static awaitable<void> serveSocket(std::shared_ptr<ServerWebSocket> self,
                                     asio::ip::tcp::socket socket);

  std::shared_ptr<StateHolder> state_;
  WebSocketHandler forward_;
  ConnectionHandler onConnection_;
  // A connection in its opening handshake, which a newcomer of another host
  // may close to take its slot. `socket` is set and read on the
  // connection's own loop only; the flags under countsMu_.
  struct OpeningHandshake {
    asio::any_io_executor ex;
    asio::ip::tcp::socket* socket = nullptr;
    bool counted = true;   // in open_ and openPerHost_
    bool evicted = false;  // closed for another host's newcomer
  };
  // With every slot taken, closes the oldest opening handshake of the host
  // holding the most, when that host holds more than `host` would; true
  // when a slot is free now. Under countsMu_.
  bool makeRoomLocked(const std::string& host);
  std::size_t open_ = 0;  // connections being served, handshakes included
  std::map<std::string, std::size_t> openPerHost_;
  std::map<std::string, std::list<std::shared_ptr<OpeningHandshake>>> opening_;  // per host, oldest first
  std::mutex countsMu_;  // open_, openPerHost_, opening_ and the per-host reports
  std::shared_ptr<ByteBudget> budget_;
};

// One line for a failure shown to a user: the exception's text without the
// library's source location ("bind: Address already in use", not "... [system:98
// at /usr/include/...]").
std::string errorLine(const std::exception& e);
// The same for the exception being handled.
std::string currentErrorLine();

// A TLS client context that verifies peers against the system's trust (the
// default verify paths). Add a certificate authority to it to trust more.
std::shared_ptr<asio::ssl::context> makeClientTlsContext();

// Refuses what openWebSocket would refuse before connecting: another scheme
// than ws:// or wss://, or a malformed address (std::invalid_argument, with
// openWebSocket's text). A program checks its address with it at start.
void checkWebSocketUri(const std::string& uri);

// Opens one client connection to a ws:// or wss://host[:port][/path] address
// with `settings` (std::invalid_argument for another scheme or a malformed
// address; TlsHandshakeError for a wss:// peer that fails verification or
// the TLS handshake; the resolver's, the socket's or the websocket
// handshake's error otherwise). A wss:// address uses `tls`, or
// makeClientTlsContext() when it is null.
awaitable<std::shared_ptr<WebSocketConnection>> openWebSocket(const std::string& uri, WebSocketSettings settings,
                                                              std::shared_ptr<asio::ssl::context> tls = {});

// The reconnecting websocket client. `connect(p, worker)` opens nothing: it
// returns the operation that runs becomeWebSocketClient(p, worker).
class ClientWebSocket : public Client, public std::enable_shared_from_this<ClientWebSocket> {
 public:
  // The worker's result decides: exactly `true` ends the loop; anything else
  // means "connect again".
  using Worker = std::function<awaitable<Value>(std::any& state, std::shared_ptr<WebSocketConnection>)>;
  using Run = std::function<awaitable<void>()>;
  struct Config {
    std::optional<std::string> uri;  // ws:// or wss://host[:port][/path]
    WebSocketSettings settings;
    double reconnectPause = 0.1;
  };
  // AssertionError (no message) without uri; std::invalid_argument for
  // settings out of range.
  static std::shared_ptr<ClientWebSocket> create(Config config);

  std::optional<std::string> uri;
  WebSocketSettings settings;
  double reconnectPause = 0.1;
  std::function<Run(std::any p, Worker worker)> connect;

  // Connects, awaits the worker, reconnects after a pause of reconnectPause
  // seconds, until the worker returns true. Failures are logged, never
  // raised; cancellation ends the loop at once.
  awaitable<void> becomeWebSocketClient(std::any state, Worker worker);
  std::string repr() const override;

 private:
  explicit ClientWebSocket(Config config);
  static awaitable<void> runLoop(std::weak_ptr<ClientWebSocket> weak, std::any p, Worker worker);
};

// ---------------------------------------------------------------------------
// WebSocketHandler's classification of callables.

namespace detail {
template <class T> struct IsAwaitable : std::false_type {};
template <class T, class E> struct IsAwaitable<asio::awaitable<T, E>> : std::true_type {};

template <class F> struct CallableTraits : CallableTraits<decltype(&F::operator())> {};
template <class R, class... A> struct CallableTraits<R (*)(A...)> {
  using Ret = R;
  static constexpr int arity = sizeof...(A);
};
template <class R, class... A> struct CallableTraits<R(A...)> : CallableTraits<R (*)(A...)> {};
template <class C, class R, class... A> struct CallableTraits<R (C::*)(A...) const>
    : CallableTraits<R (*)(A...)> {};
template <class C, class R, class... A> struct CallableTraits<R (C::*)(A...)>
    : CallableTraits<R (*)(A...)> {};

template <class F>
awaitable<void> awaitDiscarding2(F f, StateHolder& s, const WsMessage& m) {
  co_await f(s, m);
}
template <class F>
awaitable<void> awaitDiscarding3(F f, StateHolder& s, const WsMessage& m,
                                 std::shared_ptr<WebSocketConnection> ws) {
  co_await f(s, m, ws);
}
}  // namespace detail

template <class F>
WebSocketHandler::WebSocketHandler(std::string name, F f) : name_(std::move(name)) {
  using Traits = detail::CallableTraits<std::decay_t<F>>;
  async_ = detail::IsAwaitable<typename Traits::Ret>::value;
  arity_ = Traits::arity;
  if constexpr (detail::IsAwaitable<typename Traits::Ret>::value) {
    if constexpr (Traits::arity == 2) {
      asyncFn_ = [f](StateHolder& s, const WsMessage& m, const Ws&) {
        return detail::awaitDiscarding2(f, s, m);
      };
    } else if constexpr (Traits::arity == 3) {
      asyncFn_ = [f](StateHolder& s, const WsMessage& m, const Ws& ws) {
        return detail::awaitDiscarding3(f, s, m, ws);
      };
    }
  } else {
    if constexpr (Traits::arity == 2) {
      plainFn_ = [f](StateHolder& s, const WsMessage& m, const Ws&) { f(s, m); };
    } else if constexpr (Traits::arity == 3) {
      plainFn_ = [f](StateHolder& s, const WsMessage& m, const Ws& ws) { f(s, m, ws); };
    }
  }
}

}  // namespace corvane::link
