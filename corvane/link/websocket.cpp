/*
 * Runs websocket connections over plain TCP, TLS or a write-gathering stream, for both the
 * accepting and the dialling side. The server counts each accepted socket per host and in total,
 * performs the opening handshake under those limits, then passes the connection to a handler that
 * loops over receive(). The client dials, runs its worker and dials again until the worker returns
 * true or the loop is cancelled. Sends go through the websocket stream under a lock, or are framed
 * here and queued in an Outbox. Messages still being assembled are charged to a ByteBudget shared
 * by one server's connections, which may evict one to admit another.
 */
#include "corvane/link/websocket.h"

#include "corvane/core/errortext.h"

#include "corvane/core/clock.h"
#include "corvane/core/log.h"
#include "corvane/core/pyfmt.h"
#include "corvane/link/timeout.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <chrono>

namespace corvane::link {
namespace websocket = beast::websocket;
namespace {

std::string endpointText(const asio::ip::tcp::endpoint& ep) {
  auto addr = ep.address();
  std::string host = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  return host + ":" + std::to_string(ep.port());
}

// Capping at 1e9 seconds keeps the product at 1e12, well inside 64 bits, so a huge setting cannot
// overflow the cast. Fractions of a millisecond are cut off: 2.5 gives 2500, 0.0004 gives 0.
std::chrono::milliseconds millis(double seconds) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(seconds, 1e9) * 1000));
}

template <class Ws>
void applySettings(Ws& ws, const WebSocketSettings& s, beast::role_type role) {
  // The TCP stream's own timer is switched off because the websocket stream's timeouts, set below,
  // take over from here. Two timers on one connection would let the lower one end an idle but
  // healthy session.
  beast::get_lowest_layer(ws).expires_never();
  auto t = websocket::stream_base::timeout::suggested(role);
  t.handshake_timeout = millis(s.handshakeTimeout);
  // Beast pings after half the idle time without a byte from the peer and
  // drops the peer after the whole: a ping after pingInterval, the close
  // after as long again without a pong.
  t.idle_timeout = millis(2 * s.pingInterval);
  // Without pings the idle limit would drop a peer that is merely quiet. With pingInterval 20 the
  // limit is 40 s: a ping goes out after 20 s of silence, and only if nothing comes back by 40 s
  // is the peer dropped.
  t.keep_alive_pings = true;
  ws.set_option(t);
  // The smaller cap wins, since one message can never be allowed to exceed what the whole
  // connection may hold. Beast reports a longer message as message_too_big, which receive() turns
  // into an error naming the same minimum.
  ws.read_message_max(std::min(s.maxMessageBytes, s.maxConnectionBytes));
}

struct ParsedUri {
  std::string host, port, target;
  bool secure = false;
};

ParsedUri parseUri(const std::string& uri) {
  ParsedUri p;
  std::string defaultPort = "80";
  std::string rest;
  if (uri.compare(0, 5, "ws://") == 0) {
    rest = uri.substr(5);
  } else if (uri.compare(0, 6, "wss://") == 0) {
    rest = uri.substr(6);
    p.secure = true;
    defaultPort = "443";
  } else {
    throw std::invalid_argument("unsupported websocket URI (only ws:// and wss://): " + uri);
  }
  auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  // With no slash, `slash` is npos: the substr above then takes the whole rest as the authority,
  // and the target falls back to "/", because a request line needs a path.
  p.target = slash == std::string::npos ? "/" : rest.substr(slash);
  // An IPv6 literal contains colons itself, so its end is found by the closing bracket and not by
  // searching for a colon. The brackets are dropped because the resolver and the certificate check
  // take the bare address.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) throw std::invalid_argument("bad websocket URI: " + uri);
    p.host = authority.substr(1, close - 1);
    auto tail = authority.substr(close + 1);
    p.port = tail.size() > 1 && tail[0] == ':' ? tail.substr(1) : defaultPort;
  } else {
    auto colon = authority.rfind(':');
    p.host = authority.substr(0, colon);
    p.port = colon == std::string::npos ? defaultPort : authority.substr(colon + 1);
  }
  // Digits only, so a service name such as "http" is refused here and never reaches the resolver.
  // The range of the number is not checked.
  if (p.host.empty() || p.port.empty() ||
      !std::all_of(p.port.begin(), p.port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    throw std::invalid_argument("bad websocket URI: " + uri);
  }
  return p;
}

bool isCancelled(asio::cancellation_state st) { return st.cancelled() != asio::cancellation_type::none; }

}  // namespace

// Cuts after n UTF-8 characters without splitting one, taking each length from the lead byte. For
// "aéb" and n = 2 it steps 1 byte, then 2, and returns the 3 bytes of "aé". A stray continuation
// byte counts as one character, and the min keeps a sequence cut off at the end of the text from
// running past it.
std::string firstCharacters(const std::string& text, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    i = std::min(text.size(), i + len);
    ++count;
  }
  return text.substr(0, i);
}

std::string encodeFrame(std::string_view payload, bool binary) {
  // As the websocket layer writes a message by default: frames of at most
  // 4096 payload bytes, the first with the message's opcode, the others
  // continuations, the last with FIN; a server's frames are not masked.
  constexpr std::size_t kFragment = 4096;
  // Rounds up, with one frame for an empty payload since an empty message still needs a header.
  // 5000 bytes give (5000 + 4095) / 4096 = 2 frames, of 4096 and 904 bytes.
  std::size_t frames = payload.empty() ? 1 : (payload.size() + kFragment - 1) / kFragment;
  std::string out;
  // A piece of at most 4096 bytes needs a header of at most 4 bytes (two, plus a 16-bit length),
  // so this one reservation covers the whole result.
  out.reserve(payload.size() + frames * 4);
  std::size_t at = 0;
  for (std::size_t f = 0; f < frames; ++f) {
    std::size_t n = std::min(kFragment, payload.size() - at);
    bool fin = f + 1 == frames;
    unsigned char op = f > 0 ? 0x0 : binary ? 0x2 : 0x1;
    // FIN and the opcode share the first byte. A 5000-byte text message starts with 0x01, then
    // 126, 0x10, 0x00 for its 4096 bytes; the second frame starts with 0x80, then 126, 0x03, 0x88
    // for the remaining 904.
    out.push_back(static_cast<char>((fin ? 0x80 : 0x00) | op));
    if (n < 126) {
      out.push_back(static_cast<char>(n));
    } else if (n <= 0xffff) {
      out.push_back(static_cast<char>(126));
      out.push_back(static_cast<char>((n >> 8) & 0xff));
      out.push_back(static_cast<char>(n & 0xff));
    } else {
      out.push_back(static_cast<char>(127));
      for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> shift) & 0xff));
    }
    out.append(payload.substr(at, n));
    at += n;
  }
  return out;
}

std::string errorLine(const std::exception& e) {
  std::string text = corvane::errorText(e);
  // One line: a multi-line text keeps its first.
  if (auto nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
  return text;
}

// Call only from inside a catch block: the bare throw re-raises the exception being handled, and
// with none active it would end the program through std::terminate.
std::string currentErrorLine() {
  try {
    throw;
  } catch (const std::exception& e) {
    return errorLine(e);
  } catch (...) {
    return "unknown error";
  }
}

// ---------------------------------------------------------------------------
// Outbox

void Outbox::push(std::shared_ptr<const std::string> bytes) {
  // Empty chunks must stay out of the queue. flush() removes a chunk only while it has sent bytes
  // to account for, so a lone empty one would never leave and its loop would not end. After a
  // failure nothing more is accepted, so the queue stays empty.
  if (failed_ || bytes->empty()) return;
  // frontSince_ is when the present front chunk became the front, so it is set when a chunk enters
  // an empty queue and again in flush() each time one leaves. It tells how long the oldest unsent
  // chunk has been stuck.
  if (queue_.empty()) frontSince_ = clock::now();
  bytes_ += bytes->size();
  queue_.push_back(std::move(bytes));
}

// Several pushes in one turn of the loop share a single posted flush and so leave in one system
// call. Nothing is posted while a writability wait is pending, because its handler flushes anyway.
// The captured shared pointer keeps the outbox alive until the handler has run.
void Outbox::flushSoon() {
  if (flushPosted_ || waiting_ || !socket_) return;
  flushPosted_ = true;
  asio::post(socket_->get_executor(), [self = shared_from_this()] {
    self->flushPosted_ = false;
    self->flush();
  });
}

// Sends as much as the kernel takes without blocking. Each round gathers chunks from the front,
// then removes what was sent; a full socket buffer leaves the rest queued behind one wait for
// writability, whose handler comes back here. Must run on the socket's loop, as the queue has no
// lock.
void Outbox::flush() {
  if (failed_ || waiting_ || !socket_) return;
  bool progressed = false;
  while (!queue_.empty()) {
    // IOV_MAX is 1024 on Linux; a few hundred chunks a call is plenty.
    constexpr std::size_t kMaxChunks = 256;
    iovec iov[kMaxChunks];
    std::size_t count = 0;
    for (auto it = queue_.begin(); it != queue_.end() && count < kMaxChunks; ++it, ++count) {
      // Only the front chunk can be partly sent, so the offset applies to the first entry alone.
      std::size_t skip = count == 0 ? offset_ : 0;
      iov[count].iov_base = const_cast<char*>((*it)->data() + skip);
      iov[count].iov_len = (*it)->size() - skip;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    // MSG_NOSIGNAL makes a closed peer show up as EPIPE rather than a SIGPIPE that could kill the
    // process. MSG_DONTWAIT keeps the loop from blocking whatever mode the descriptor is in.
    ssize_t n = ::sendmsg(socket_->native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Set before the wait starts, so that flush() and flushSoon() do nothing until the handler
        // clears it. Otherwise each new push would start another wait on the same socket.
        waiting_ = true;
        socket_->async_wait(asio::socket_base::wait_write, [self = shared_from_this()](boost::system::error_code ec) {
          self->waiting_ = false;
          if (ec) {
            self->fail(ec);
            return;
          }
          self->flush();
        });
        break;
      }
      fail(boost::system::error_code(errno, boost::system::system_category()));
      return;
    }
    progressed = true;
    auto left = static_cast<std::size_t>(n);
    const auto now = clock::now();
    // With chunks of 100 and 50 bytes and 120 sent, the first is removed and the remaining 20
    // become offset_ in the second. bytes_ drops from 150 to 50, not 30: a chunk counts in full
    // until its last byte has gone.
    while (left > 0) {
      std::size_t rest = queue_.front()->size() - offset_;
      if (left < rest) {
        offset_ += left;
        break;
      }
      left -= rest;
      bytes_ -= queue_.front()->size();
      offset_ = 0;
      queue_.pop_front();
      frontSince_ = now;
    }
  }
  if (queue_.empty()) {
    // The callbacks are moved out before any of them runs, since one may push again or register
    // another through whenDrained(), which would change the list being walked.
    auto done = std::move(drained_);
    drained_.clear();
    for (auto& d : done) d();
  }
  if (progressed && onProgress) onProgress();
}

// Ends the outbox for good: the first error is kept and later ones are ignored. Queued bytes are
// dropped, and the drain callbacks still run so that nobody waits forever. A callback therefore
// cannot take its call as proof of delivery and has to look at the failure.
void Outbox::fail(boost::system::error_code ec) {
  if (failed_) return;
  // An empty error code would leave failed_ looking unset, so a broken pipe stands in for it.
  failed_ = ec ? ec : boost::system::error_code(asio::error::broken_pipe);
  queue_.clear();
  bytes_ = 0;
  offset_ = 0;
  auto done = std::move(drained_);
  drained_.clear();
  for (auto& d : done) d();
  if (onProgress) onProgress();
}

// Runs `done` at once, inside this call, when there is nothing to wait for: an empty queue, a
// failure or no socket. Callers must be ready for it to run before whenDrained() returns.
void Outbox::whenDrained(std::function<void()> done) {
  if (queue_.empty() || failed_ || !socket_) {
    done();
    return;
  }
  drained_.push_back(std::move(done));
  flushSoon();
}

// ---------------------------------------------------------------------------
// ByteBudget

ByteBudget::Verdict ByteBudget::charge(Hold& hold, std::size_t n) {
  // Connections may be served on several loops (the hub's writers): the
  // books are kept under one lock, and an evicted connection is closed by a
  // handler of its own loop, after the lock is let go.
  std::vector<std::function<void()>> evictions;
  Verdict verdict;
  {
    std::lock_guard lock(mu_);
    verdict = chargeLocked(hold, n, evictions);
  }
  for (auto& evict : evictions)
    if (evict) evict();
  return verdict;
}

// Needs mu_ held. Say the limit is 150, host A holds 90 and host B 40, and B asks for 30: 160 is
// too much, and A's 90 exceeds B's coming 70, so A's largest message is evicted. If that was 60,
// the total falls to 70 and then rises to 100. Evictions from earlier rounds stand even if a later
// round refuses.
ByteBudget::Verdict ByteBudget::chargeLocked(Hold& hold, std::size_t n, std::vector<std::function<void()>>& evictions) {
  // This creates an entry for a host not seen before, so each refusal below erases it again if it
  // has no holds. The map then lists only hosts that hold something.
  auto& mine = hosts_[hold.host];
  if (mine.bytes + n > perHost) {
    if (mine.holds.empty()) hosts_.erase(hold.host);
    return Verdict::hostShare;
  }
  while (used_ + n > limit) {
    // The host holding the most, other than the reader's, gives way if it
    // holds more than the reader's host will.
    HostUse* top = nullptr;
    for (auto& [host, use] : hosts_) {
      if (host != hold.host && (!top || use.bytes > top->bytes)) top = &use;
    }
    // The strict comparison stops two equally loaded hosts from evicting each other in turn.
    // Testing for an empty list also protects the max_element below, whose result is dereferenced.
    if (!top || top->bytes <= mine.bytes + n || top->holds.empty()) {
      if (mine.holds.empty()) hosts_.erase(hold.host);
      return Verdict::serverBudget;
    }
    Hold* largest = *std::max_element(top->holds.begin(), top->holds.end(),
                                      [](const Hold* a, const Hold* b) { return a->bytes < b->bytes; });
    // The callback is only collected here; charge() runs it once the lock is released. The bytes
    // are taken off the books right away, so the loop sees the new total before the evicted
    // connection has actually closed.
    evictions.push_back(largest->evict);
    releaseLocked(*largest);  // may erase `top`; `mine` stays, the reader's host is not it
  }
  // A hold is in its host's list exactly while its bytes are above 0, so the first charge adds it
  // and later ones only raise the count. The list stores the address, so a Hold must not move
  // until it is released.
  if (hold.bytes == 0) mine.holds.push_back(&hold);
  hold.bytes += n;
  mine.bytes += n;
  used_ += n;
  return Verdict::taken;
}

void ByteBudget::release(Hold& hold) {
  std::lock_guard lock(mu_);
  releaseLocked(hold);
}

void ByteBudget::releaseLocked(Hold& hold) {
  // Makes a second release harmless. An evicted message is released by the eviction and again when
  // its receive() ends, and only the first may subtract.
  if (hold.bytes == 0) return;
  auto it = hosts_.find(hold.host);
  if (it != hosts_.end()) {
    it->second.bytes -= hold.bytes;
    std::erase(it->second.holds, &hold);
    if (it->second.holds.empty()) hosts_.erase(it);
  }
  used_ -= hold.bytes;
  hold.bytes = 0;
}

std::size_t ByteBudget::used() const {
  std::lock_guard lock(mu_);
  return used_;
}

std::size_t ByteBudget::usedBy(const std::string& host) const {
  std::lock_guard lock(mu_);
  auto it = hosts_.find(host);
  return it == hosts_.end() ? 0 : it->second.bytes;
}

// Beast finds this overload by argument-dependent lookup when it ends a websocket over a
// GatherStream. The flush comes first so that queued bytes the kernel will take at once go out
// ahead of the shutdown.
void teardown(beast::role_type role, GatherStream& stream, boost::system::error_code& ec) {
  stream.outbox().flush();
  beast::websocket::teardown(role, stream.next_layer().socket(), ec);
}

void checkWebSocketSettings(const WebSocketSettings& s) {
  auto positive = [](double v, const char* name) {
    // Written as !(v > 0) rather than v <= 0 so that NaN, for which every comparison is false, is
    // refused too.
    if (!(v > 0)) throw std::invalid_argument(std::string("websocket ") + name + " must be above 0 seconds");
  };
  auto nonZero = [](std::size_t v, const char* name) {
    if (v == 0) throw std::invalid_argument(std::string("websocket ") + name + " must be at least 1");
  };
  positive(s.handshakeTimeout, "handshakeTimeout");
  positive(s.pingInterval, "pingInterval");
  positive(s.partialMessageTimeout, "partialMessageTimeout");
  positive(s.closeTimeout, "closeTimeout");
  nonZero(s.maxMessageBytes, "maxMessageBytes");
  nonZero(s.maxSendQueue, "maxSendQueue");
  nonZero(s.maxConnectionBytes, "maxConnectionBytes");
  nonZero(s.maxConnections, "maxConnections");
  nonZero(s.maxConnectionsPerHost, "maxConnectionsPerHost");
  nonZero(s.maxServerBytes, "maxServerBytes");
  nonZero(s.maxServerBytesPerHost, "maxServerBytesPerHost");
}

// ---------------------------------------------------------------------------
// WebSocketConnection

WebSocketConnection::WebSocketConnection(WsStream ws, WebSocketSettings settings)
    : ws_(std::move(ws)), settings_(settings), lock_(executor()) {
  // Both addresses are stored as text now because a closed socket can no longer report them, while
  // log lines are still written after the close. A lookup that fails gives "?".
  boost::system::error_code ec;
  auto& sock = lowestLayer().socket();
  auto l = sock.local_endpoint(ec);
  local_ = ec ? "?" : endpointText(l);
  auto r = sock.remote_endpoint(ec);
  remote_ = ec ? "?" : endpointText(r);
}

// `keep` is held for as long as the connection lives; openWebSocket passes the TLS context this
// way. lock_ is built from executor(), which reads ws_, so ws_ has to be initialised before lock_.
WebSocketConnection::WebSocketConnection(TlsWsStream ws, WebSocketSettings settings, std::shared_ptr<void> keep)
    : ws_(std::move(ws)), keep_(std::move(keep)), settings_(settings), lock_(executor()) {
  boost::system::error_code ec;
  auto& sock = lowestLayer().socket();
  auto l = sock.local_endpoint(ec);
  local_ = ec ? "?" : endpointText(l);
  auto r = sock.remote_endpoint(ec);
  remote_ = ec ? "?" : endpointText(r);
}

WebSocketConnection::WebSocketConnection(GatherWsStream ws, WebSocketSettings settings)
    : ws_(std::move(ws)), settings_(settings), lock_(executor()) {
  boost::system::error_code ec;
  auto& sock = lowestLayer().socket();
  auto l = sock.local_endpoint(ec);
  local_ = ec ? "?" : endpointText(l);
  auto r = sock.remote_endpoint(ec);
  remote_ = ec ? "?" : endpointText(r);
}

Outbox* WebSocketConnection::outbox() {
  auto* gather = std::get_if<GatherWsStream>(&ws_);
  return gather ? &gather->next_layer().outbox() : nullptr;
}

// Takes a frame that is already encoded, so one shared buffer can be queued on many connections
// without a copy for each. It starts no flush and does not apply the caps that send() checks; both
// are left to the caller.
void WebSocketConnection::queueFrame(std::shared_ptr<const std::string> frame) {
  auto* box = outbox();
  if (!box) throw std::logic_error("this connection does not gather its writes");
  box->push(std::move(frame));
}

WsStream& WebSocketConnection::stream() {
  auto* plain = std::get_if<WsStream>(&ws_);
  if (!plain) throw std::logic_error("a TLS websocket connection has no plain stream");
  return *plain;
}

beast::tcp_stream& WebSocketConnection::lowestLayer() {
  return std::visit([](auto& s) -> beast::tcp_stream& { return beast::get_lowest_layer(s); }, ws_);
}

asio::any_io_executor WebSocketConnection::executor() {
  return std::visit([](auto& s) { return asio::any_io_executor(s.get_executor()); }, ws_);
}

// Each stream type is awaited in its own branch, as they have no common base. Errors come back in
// the tuple and are not thrown, so receive() can first check whether this side closed the socket
// itself. A limit of 0 lets Beast choose the read size.
awaitable<std::tuple<boost::system::error_code, std::size_t>> WebSocketConnection::readSome(beast::flat_buffer& buffer) {
  if (auto* plain = std::get_if<WsStream>(&ws_)) {
    co_return co_await plain->async_read_some(buffer, 0, asio::as_tuple(use_awaitable));
  }
  if (auto* gather = std::get_if<GatherWsStream>(&ws_)) {
    co_return co_await gather->async_read_some(buffer, 0, asio::as_tuple(use_awaitable));
  }
  co_return co_await std::get<TlsWsStream>(ws_).async_read_some(buffer, 0, asio::as_tuple(use_awaitable));
}

// Only plain and TLS streams reach this: send() puts a gathering connection's message in its
// outbox and returns earlier. `data` is a reference and must outlive the write, which holds
// because it lives in send()'s own frame.
awaitable<std::tuple<boost::system::error_code, std::size_t>> WebSocketConnection::writeMessage(const std::string& data,
                                                                                              bool binary) {
  if (auto* plain = std::get_if<WsStream>(&ws_)) {
    plain->text(!binary);
    co_return co_await plain->async_write(asio::buffer(data), asio::as_tuple(use_awaitable));
  }
  auto& tls = std::get<TlsWsStream>(ws_);
  tls.text(!binary);
  co_return co_await tls.async_write(asio::buffer(data), asio::as_tuple(use_awaitable));
}

awaitable<std::tuple<boost::system::error_code>> WebSocketConnection::closeHandshake() {
  if (auto* plain = std::get_if<WsStream>(&ws_)) {
    co_return co_await plain->async_close(websocket::close_code::normal, asio::as_tuple(use_awaitable));
  }
  if (auto* gather = std::get_if<GatherWsStream>(&ws_)) {
    co_return co_await gather->async_close(websocket::close_code::normal, asio::as_tuple(use_awaitable));
  }
  co_return co_await std::get<TlsWsStream>(ws_).async_close(websocket::close_code::normal,
                                                           asio::as_tuple(use_awaitable));
}

// Takes a weak pointer so that a sleeping watch does not keep a finished connection alive. Closing
// the socket makes the pending read fail, and partialExpired_, set first, tells receive() that the
// failure was this deadline.
awaitable<void> WebSocketConnection::watchPartial(std::weak_ptr<WebSocketConnection> weak,
                                                  std::shared_ptr<asio::cancellation_signal> signal,
                                                  double seconds) {
  (void)signal;  // kept alive while this watch may be cancelled through it
  co_await clock::sleepSeconds(seconds);  // a cancelled sleep ends the watch here
  if (auto self = weak.lock()) {
    self->partialExpired_ = true;
    boost::system::error_code ec;
    self->lowestLayer().socket().close(ec);
  }
}

void WebSocketConnection::armPartialDeadline() {
  partialSignal_ = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(executor(), watchPartial(weak_from_this(), partialSignal_, settings_.partialMessageTimeout),
                 asio::bind_cancellation_slot(partialSignal_->slot(), asio::detached));
}

// Called when the read loop ends, however it ended, and does nothing if no deadline was armed.
// Resetting the signal lets the next message arm a fresh one.
void WebSocketConnection::disarmPartialDeadline() {
  if (!partialSignal_) return;
  partialSignal_->emit(asio::cancellation_type::all);
  partialSignal_.reset();
}

// Gives the next whole message, nullopt after an ordinary close, or throws: WebSocketClosedError
// when the connection has failed, system_error when the read was cancelled. Pieces are read in a
// loop so that each is charged to the budget as it arrives and a stalled message meets its
// deadline.
awaitable<std::optional<WsMessage>> WebSocketConnection::receive() {
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  // What this message holds of the server's budget, given back however the
  // read ends.
  struct Charge {
    ByteBudget* budget;
    ByteBudget::Hold hold;
    ~Charge() {
      // Releasing from the destructor also covers the throws below and a coroutine destroyed in
      // mid-read. It does nothing if an eviction has already given the bytes back.
      if (budget) budget->release(hold);
    }
  } charge{budget_.get(), {budgetHost_, [weak = weak_from_this(), ex = lowestLayer().socket().get_executor()] {
                             // Another connection's read, maybe on another loop, needs these
                             // bytes: this connection's loop closes it.
                             asio::post(ex, [weak] {
                               if (auto self = weak.lock()) {
                                 self->budgetEvicted_ = true;
                                 boost::system::error_code ignored;
                                 self->lowestLayer().socket().close(ignored);
                               }
                             });
                           }}};
  auto verdict = ByteBudget::Verdict::taken;
  // Piece by piece, so a message that begins and then stalls is noticed.
  for (;;) {
    auto [e, n] = co_await readSome(buffer);
    ec = e;
    // The budget is null on a connection that was never given one, and its messages are then not
    // counted. The last piece is charged too, since this comes before the check for a complete
    // message.
    if (charge.budget && n > 0 && !ec && !budgetEvicted_) {
      verdict = charge.budget->charge(charge.hold, n);
      if (verdict != ByteBudget::Verdict::taken) {
        boost::system::error_code ignored;
        lowestLayer().socket().close(ignored);
        break;
      }
    }
    if (ec || std::visit([](auto& s) { return s.is_message_done(); }, ws_)) break;
    // Armed once, after the first piece that leaves a message unfinished, and not renewed by later
    // pieces. The limit therefore covers the rest of the message, and a peer that trickles single
    // bytes cannot stretch it.
    if (!partialSignal_) armPartialDeadline();
  }
  disarmPartialDeadline();
  // The reasons for which this side closed the socket are checked before `ec`. Such a close makes
  // the read fail with operation_aborted, which further down would pass for a cancellation and
  // hide the real cause.
  if (verdict == ByteBudget::Verdict::hostShare) {
    throw WebSocketClosedError(websocket::error::message_too_big,
                               "messages in assembly from " + budgetHost_ + " passed the host's " +
                                   std::to_string(charge.budget->perHost) + "-byte share of this server's budget");
  }
  if (verdict == ByteBudget::Verdict::serverBudget) {
    throw WebSocketClosedError(websocket::error::message_too_big,
                               "messages in assembly on this server passed its " +
                                   std::to_string(charge.budget->limit) + "-byte budget");
  }
  if (budgetEvicted_) {
    throw WebSocketClosedError(websocket::error::message_too_big,
                               "messages in assembly on this server passed its " +
                                   std::to_string(charge.budget->limit) + "-byte budget; " + budgetHost_ +
                                   " held the most of it and this message the most of that");
  }
  if (partialExpired_) {
    throw WebSocketClosedError(beast::error::timeout, "partial message time-out");
  }
  if (slowPeer_ && ec) throw WebSocketClosedError(ec, "the peer is not reading");
  if (ec == websocket::error::closed) {
    auto code = std::visit([](auto& s) { return s.reason().code; }, ws_);
    // A normal close, a peer going away and a close without a code count as the ordinary end of
    // the conversation. Other codes are raised as errors.
    if (code == websocket::close_code::normal || code == websocket::close_code::going_away ||
        code == websocket::close_code::none) {
      co_return std::nullopt;
    }
    throw WebSocketClosedError(ec);
  }
  // Kept apart from WebSocketClosedError so that callers can tell a cancelled read from a lost
  // connection.
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec.value(), ec.category());
  if (ec == websocket::error::message_too_big) {
    throw WebSocketClosedError(ec, "a message above the " +
                                       std::to_string(std::min(settings_.maxMessageBytes, settings_.maxConnectionBytes)) +
                                       "-byte cap");
  }
  if (ec) throw WebSocketClosedError(ec);
  bool text = std::visit([](auto& s) { return s.got_text(); }, ws_);
  co_return WsMessage{beast::buffers_to_string(buffer.data()), !text};
}

// Queues or writes one message, and closes the connection when the peer falls too far behind. A
// gathering connection returns as soon as the frame is queued, so a later failure shows up in the
// next send or receive. Otherwise the coroutine waits for its turn on the lock and then for the
// write.
awaitable<void> WebSocketConnection::send(std::string data, bool binary) {
  if (slowPeer_) throw std::length_error("websocket send queue was full; the connection is closed");
  // The byte test is arranged so it cannot wrap below zero: with a cap of 1000 and 700 waiting,
  // 400 more is refused because it exceeds 300, and with 1500 waiting the room left is 0. It
  // applies only if something is already waiting, so a single message of any size can still be
  // sent.
  if (pending_ >= settings_.maxSendQueue ||
      (pending_ > 0 && data.size() > settings_.maxConnectionBytes - std::min(pendingBytes_, settings_.maxConnectionBytes))) {
    // The peer does not take what it was sent: holding more for it only
    // grows memory, and every later send would fail the same way.
    slowPeer_ = true;
    logger::warning("[{} :: {}] peer is not reading: {} message(s), {} byte(s) waiting; closing the connection",
                    local_, remote_, pending_, pendingBytes_);
    boost::system::error_code ec;
    lowestLayer().socket().close(ec);
    throw std::length_error("websocket send queue is full (" + std::to_string(pending_) + ")");
  }
  if (auto* box = outbox()) {
    // The frame joins the outbox in order and goes out on the next turn; the
    // caps count what waits there.
    if (box->failure()) throw WebSocketClosedError(box->failure());
    if (box->frames() >= settings_.maxSendQueue ||
        (box->frames() > 0 &&
         data.size() > settings_.maxConnectionBytes - std::min(box->bytes(), settings_.maxConnectionBytes))) {
      slowPeer_ = true;
      logger::warning("[{} :: {}] peer is not reading: {} message(s), {} byte(s) waiting; closing the connection",
                      local_, remote_, box->frames(), box->bytes());
      boost::system::error_code ec;
      lowestLayer().socket().close(ec);
      throw std::length_error("websocket send queue is full (" + std::to_string(box->frames()) + ")");
    }
    box->push(std::make_shared<const std::string>(encodeFrame(data, binary)));
    box->flushSoon();
    co_return;
  }
  // Counted before waiting for the lock, so sends queued behind it are included in the caps above.
  // Done takes the message off again on every way out, including a throw or a cancelled wait.
  ++pending_;
  pendingBytes_ += data.size();
  struct Done {
    std::size_t& p;
    std::size_t& bytes;
    std::size_t size;
    ~Done() {
      --p;
      bytes -= size;
    }
  } done{pending_, pendingBytes_, data.size()};
  auto guard = co_await lock_.acquire();
  // Checked again because the connection may have been closed for a slow peer while this send
  // waited for the lock.
  if (slowPeer_) throw std::length_error("websocket send queue was full; the connection is closed");
  auto [ec, n] = co_await writeMessage(data, binary);
  (void)n;
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec.value(), ec.category());
  if (ec) throw WebSocketClosedError(ec);
}

// For code that measures the peer's backlog itself. The flag is set before the close so that a
// pending receive() reports a peer that is not reading, and not a cancellation.
void WebSocketConnection::closeNotReading() {
  slowPeer_ = true;
  boost::system::error_code ec;
  lowestLayer().socket().close(ec);
}

// For callers that cannot await, such as plain callbacks. The completion handler's `self` keeps
// the connection alive until the send ends. A failure on a connection already marked slow is not
// logged.
void WebSocketConnection::sendInBackground(std::string data, bool binary) {
  auto self = shared_from_this();
  asio::co_spawn(executor(), self->send(std::move(data), binary),
                 [self](std::exception_ptr e) {
                   if (!e || self->slowPeer_) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (...) {
                     logger::exception("[{} :: {}] websocket send failed", self->local_, self->remote_);
                   }
                 });
}

// Tries a proper close handshake for at most closeTimeout, then closes the TCP stream whatever
// came of it. If the websocket is no longer open, only the TCP stream is closed.
awaitable<void> WebSocketConnection::close() {
  if (!std::visit([](auto& s) { return s.is_open(); }, ws_)) {
    lowestLayer().close();
    co_return;
  }
  auto closing = [this]() -> awaitable<void> {
    // Taking the write lock keeps the close frame from landing in the middle of a message. The
    // wait for the lock falls under the same time limit, so a stuck write cannot hold up the close
    // for good.
    auto guard = co_await lock_.acquire();
    co_await closeHandshake();
  };
  try {
    co_await withTimeout(closing(), settings_.closeTimeout, "websocket close time-out");
  } catch (const TimeoutError&) {
  }
  lowestLayer().close();
}

// ---------------------------------------------------------------------------
// Handlers

void defaultWebSocketEchoCallback(StateHolder&, const WsMessage& msg,
                                  const std::shared_ptr<WebSocketConnection>& websocket) {
  if (msg.binary) throw std::invalid_argument("can only concatenate text (not bytes) to the reply");
  websocket->sendInBackground("Default reply: " + firstCharacters(msg.data, 64));
}

WebSocketHandler defaultWebSocketHandler() {
  return WebSocketHandler("defaultWebSocketEchoCallback", &defaultWebSocketEchoCallback);
}

// ---------------------------------------------------------------------------
// ServerWebSocket

ServerWebSocket::ServerWebSocket(Config c)
    : Server(std::move(c.cb), c.headerBytes, std::move(c.authKey), kDefaultHandshakeTimeout, /*requireKey=*/false,
             FrameLimits{}),
      host(std::move(c.host)),
      port(c.port),
      settings(c.settings) {
  if (!host || host->empty()) throw AssertionError();
  if (!port || *port == 0) throw AssertionError();
  checkWebSocketSettings(settings);
}

std::shared_ptr<ServerWebSocket> ServerWebSocket::create(Config config) {
  std::shared_ptr<ServerWebSocket> s(new ServerWebSocket(std::move(config)));
  std::weak_ptr<ServerWebSocket> weak = s;
  // The function is stored in the server it refers to, so a strong pointer here would form a cycle
  // and the server would never be freed.
  s->server = [weak](std::shared_ptr<StateHolder> state, WebSocketHandler forward) {
    auto self = weak.lock();
    if (!self) throw AssertionError("websocket server is gone");
    return self->becomeWebSocket(std::move(state), std::move(forward));
  };
  return s;
}

ServerWebSocket::DoWebSocket ServerWebSocket::becomeWebSocket(std::shared_ptr<StateHolder> state,
                                                              WebSocketHandler forward) {
  if (!state) throw AssertionError("a state holder is required");
  if (!state->state) state->state.emplace();
  // An existing client set is emptied in place and not replaced, so anyone already sharing it goes
  // on seeing the current clients.
  if (state->state->clients) {
    state->state->clients->clear();
  } else {
    state->state->clients = std::make_shared<WebSocketClientSet>();
  }
  if (forward.empty()) forward = defaultWebSocketHandler();
  logger::info("Server websocket using client handler: {}", forward.name());
  state_ = std::move(state);
  forward_ = std::move(forward);
  // The returned function holds the server strongly, and doWebSocket takes it by value into its
  // own frame, so the caller may drop its pointer before or during the start.
  auto self = shared_from_this();
  return [self]() { return doWebSocket(self); };
}

ServerWebSocket::DoWebSocket ServerWebSocket::serveConnections(ConnectionHandler handler) {
  if (!handler) throw AssertionError("a connection handler is required");
  onConnection_ = std::move(handler);
  auto self = shared_from_this();
  return [self]() { return doWebSocket(self); };
}

// Resolves the host, listens on the first address found and starts the accept loop in the
// background. Any failing step throws ListenError with the step's name. The returned handle gives
// access to the acceptor, and closing that ends the loop.
awaitable<std::shared_ptr<WebSocketServerHandle>> ServerWebSocket::doWebSocket(
    std::shared_ptr<ServerWebSocket> self) {
  auto ex = co_await asio::this_coro::executor;
  std::string where = "[" + *self->host + "]:" + std::to_string(*self->port);
  asio::ip::tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(*self->host, std::to_string(*self->port),
                                                       asio::as_tuple(use_awaitable));
  if (rec) throw ListenError(rec, "cannot listen on " + where);
  auto ep = results.begin()->endpoint();
  asio::ip::tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  auto step = [&](const char* what) {
    if (ec) throw ListenError(ec, "cannot listen on " + where + ": " + what);
  };
  acceptor.open(ep.protocol(), ec);
  step("socket");
  // Lets a restarted server bind its port again while connections of the previous run are still in
  // TIME_WAIT.
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  step("setsockopt");
  acceptor.bind(ep, ec);
  step("bind");
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  step("listen");
  // Must exist before the accept loop starts, since serveSocket gives it to every connection. Each
  // start gets a new budget, counted from zero.
  self->budget_ = std::make_shared<ByteBudget>(self->settings.maxServerBytes, self->settings.maxServerBytesPerHost);
  auto handle = std::make_shared<WebSocketServerHandle>(std::move(acceptor));
  handle->port_ = handle->acceptor().local_endpoint().port();
  asio::co_spawn(ex, acceptLoop(self, handle), asio::detached);
  co_return handle;
}

awaitable<void> ServerWebSocket::acceptLoop(std::shared_ptr<ServerWebSocket> self,
                                            std::shared_ptr<WebSocketServerHandle> handle) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, socket] = co_await handle->acceptor().async_accept(asio::as_tuple(use_awaitable));
    // These two errors mean the acceptor was cancelled or closed, so the loop ends. Other errors
    // are treated as passing.
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
    if (ec) {
      logger::error("websocket accept failed: {}", ec.message());
      // An error such as running out of descriptors would come back at once, so the pause keeps
      // the loop from spinning and filling the log.
      co_await clock::sleepSeconds(0.1);
      continue;
    }
    if (self->connectionExecutor) {
      // Served on its owner's loop from here on, so its socket must belong
      // to that loop's reactor.
      auto home = self->connectionExecutor();
      boost::system::error_code hec;
      auto protocol = socket.local_endpoint(hec).protocol();
      asio::ip::tcp::socket moved(home);
      if (!hec) {
        // A socket object cannot change its executor, so the bare descriptor is released from this
        // one and assigned to a new one built on the other loop.
        auto fd = socket.release(hec);
        if (!hec) moved.assign(protocol, fd, hec);
      }
      if (hec) {
        logger::error("websocket accept failed: {}", hec.message());
        continue;
      }
      asio::co_spawn(home, serveSocket(self, std::move(moved)), asio::detached);
      continue;
    }
    asio::co_spawn(ex, serveSocket(self, std::move(socket)), asio::detached);
  }
}

// Runs one accepted socket from admission to close: checks the limits, registers the handshake as
// evictable, performs it, then lets the handler work until it returns. A refusal or a failed
// handshake is reported per host.
awaitable<void> ServerWebSocket::serveSocket(std::shared_ptr<ServerWebSocket> self,
                                             asio::ip::tcp::socket socket) {
  boost::system::error_code pec;
  auto peerEp = socket.remote_endpoint(pec);
  std::string peer = pec ? "?" : endpointText(peerEp);
  std::string peerHost = pec ? "?" : peerEp.address().to_string();
  auto home = co_await asio::this_coro::executor;
  // Connections served on other loops (connectionExecutor) count here too.
  std::unique_lock counting(self->countsMu_);
  auto held = self->openPerHost_.find(peerHost);
  std::size_t fromHost = held == self->openPerHost_.end() ? 0 : held->second;
  if (fromHost >= self->settings.maxConnectionsPerHost) {
    self->reportPerHost("websocket-host-cap", peer,
                        "websocket connection from " + peer + " refused: " + std::to_string(fromHost) +
                            " connections open from " + peerHost + ", the most allowed from one address");
    socket.close(pec);
    co_return;
  }
  // At the total cap a newcomer gets in only if makeRoomLocked() can evict a handshake from a
  // busier host. That call has already lowered open_, so with a cap of 100 the count goes to 99
  // and back to 100.
  if (self->open_ >= self->settings.maxConnections && !self->makeRoomLocked(peerHost)) {
    self->reportPerHost("websocket-cap", peer,
                        "websocket connection from " + peer + " refused: " + std::to_string(self->open_) +
                            " connections open, the most allowed");
    socket.close(pec);
    co_return;
  }
  ++self->open_;
  ++self->openPerHost_[peerHost];
  auto opening = std::make_shared<OpeningHandshake>();
  opening->ex = home;
  self->opening_[peerHost].push_back(opening);
  // The lock must be released before the first co_await, since a suspended coroutine would keep
  // every other connection out and might resume on another thread.
  counting.unlock();
  struct Open {
    ServerWebSocket& server;
    std::string host;
    std::shared_ptr<OpeningHandshake> opening;
    // The handshake is over (either way): no newcomer may close it now.
    // Gives whether another host's newcomer closed it first.
    bool handshakeOver() {
      // Cleared before the stream is moved into the connection or destroyed, because the pointer
      // leads into that stream. An eviction handler that runs later on this loop finds null and
      // does nothing.
      opening->socket = nullptr;
      std::lock_guard counted(server.countsMu_);
      if (opening->counted) {
        auto it = server.opening_.find(host);
        if (it != server.opening_.end()) {
          it->second.remove(opening);
          if (it->second.empty()) server.opening_.erase(it);
        }
      }
      return opening->evicted;
    }
    // Runs when the coroutine ends, so a connection counts towards the limits for its whole life
    // and not just its handshake. If makeRoomLocked() evicted it, `counted` is false and the
    // numbers were already lowered there; doing it again would free a place twice.
    ~Open() {
      opening->socket = nullptr;
      std::lock_guard counted(server.countsMu_);
      if (!opening->counted) return;
      auto op = server.opening_.find(host);
      if (op != server.opening_.end()) {
        op->second.remove(opening);
        if (op->second.empty()) server.opening_.erase(op);
      }
      --server.open_;
      auto it = server.openPerHost_.find(host);
      if (it != server.openPerHost_.end() && --it->second == 0) server.openPerHost_.erase(it);
    }
  } open{*self, peerHost, opening};
  std::shared_ptr<WebSocketConnection> ws;
  std::optional<std::string> failed;
  bool over = false, evicted = false;
  try {
    // Whole messages go out as they are written: Nagle's algorithm would hold
    // back a small frame until the peer's delayed acknowledgement arrives.
    socket.set_option(asio::ip::tcp::no_delay(true), pec);
    if (self->gatherWrites) {
      GatherWsStream stream(std::move(socket));
      applySettings(stream, self->settings, beast::role_type::server);
      opening->socket = &stream.next_layer().next_layer().socket();
      auto [aec] = co_await stream.async_accept(asio::as_tuple(use_awaitable));
      over = true;
      evicted = open.handshakeOver();
      // Only jumps to the catch block; the text is replaced further down. It comes before the
      // check of `aec` so that an eviction is not taken for a handshake error.
      if (evicted) throw std::runtime_error("evicted");
      if (aec) throw boost::system::system_error(aec);
      ws = std::make_shared<WebSocketConnection>(std::move(stream), self->settings);
    } else {
      WsStream stream(std::move(socket));
      applySettings(stream, self->settings, beast::role_type::server);
      opening->socket = &stream.next_layer().socket();
      auto [aec] = co_await stream.async_accept(asio::as_tuple(use_awaitable));
      over = true;
      evicted = open.handshakeOver();
      if (evicted) throw std::runtime_error("evicted");
      if (aec) throw boost::system::system_error(aec);
      ws = std::make_shared<WebSocketConnection>(std::move(stream), self->settings);
    }
    ws->setBudget(self->budget_, peerHost);
  } catch (const std::exception& e) {
    failed = errorLine(e);
  } catch (...) {
    failed = "unknown error";
  }
  // Reached with `over` false when something threw before the handshake finished; the entry still
  // has to leave the evictable list.
  if (!over) evicted = open.handshakeOver();
  if (evicted) {
    // Also when its handshake had just completed: it was chosen while open.
    failed = "closed to make room for a connection from another host (the server's limits)";
    ws.reset();
  }
  if (failed) {
    // A scan of the port must not fill the log: one line per host a minute.
    std::lock_guard counted(self->countsMu_);
    self->reportPerHost("websocket-handshake", peer,
                        "websocket opening handshake with " + peer + " failed: " + *failed);
    co_return;
  }
  if (self->onConnection_) {
    try {
      co_await self->onConnection_(ws, "");
    } catch (...) {
      logger::error("[{} :: {}] Exception while handling client message? {}", ws->localAddress(),
                    ws->remoteAddress(), currentErrorLine());
    }
  } else {
    co_await self->customOnConnectCallback(ws, "");
  }
  co_await ws->close();
}

// Needs countsMu_ held. Frees one place by dropping an unfinished handshake of the host with the
// most connections; established connections are never touched. Returns false if no host qualifies,
// and the newcomer is then refused.
bool ServerWebSocket::makeRoomLocked(const std::string& host) {
  auto own = openPerHost_.find(host);
  const std::size_t mine = own == openPerHost_.end() ? 0 : own->second;
  auto victim = opening_.end();
  std::size_t victimHolds = 0;
  for (auto it = opening_.begin(); it != opening_.end(); ++it) {
    if (it->first == host || it->second.empty()) continue;
    auto count = openPerHost_.find(it->first);
    std::size_t holds = count == openPerHost_.end() ? 0 : count->second;
    // The other host must still hold at least as many as the newcomer's host once the swap is
    // done. If the newcomer's host has 1 open, a host with 2 is spared and one with 3 qualifies,
    // leaving 2 and 2.
    if (holds <= mine + 1) continue;
    if (victim == opening_.end() || holds > victimHolds) {
      victim = it;
      victimHolds = holds;
    }
  }
  if (victim == opening_.end()) return false;
  // Its oldest: the nearest to the handshake time-out, the likeliest idle.
  auto opening = victim->second.front();
  victim->second.pop_front();
  // Copied because the erase on the next line destroys the key it comes from, and the name is
  // needed again for the per-host count.
  const std::string victimHost = victim->first;
  if (victim->second.empty()) opening_.erase(victim);
  // Taken off the books here, so the place is free at once; the flag stops the Open destructor
  // from subtracting it again.
  opening->counted = false;
  opening->evicted = true;
  --open_;
  auto count = openPerHost_.find(victimHost);
  if (count != openPerHost_.end() && --count->second == 0) openPerHost_.erase(count);
  // The socket belongs to its own loop: closed there, which ends the
  // handshake's wait at once.
  asio::post(opening->ex, [opening]() {
    if (opening->socket) {
      boost::system::error_code ec;
      opening->socket->close(ec);
    }
  });
  return true;
}

// Registers the connection as a client and passes it each message until it closes or something
// throws. The next message is read only after the callback is done with the last, so messages are
// handled one at a time and in order. An exception from the callback ends the connection.
awaitable<void> ServerWebSocket::customOnConnectCallback(std::shared_ptr<WebSocketConnection> websocket,
                                                         std::string path) {
  (void)path;
  auto self = shared_from_this();
  auto state = state_;
  auto clients = state->state->clients;
  clients->push_back(websocket);
  const WebSocketHandler& forward = forward_;
  try {
    if (forward.isAsync()) {
      // Checked inside the try, so a callback with the wrong number of arguments is logged and its
      // connection removed like any other failure.
      if (forward.arity() != 2 && forward.arity() != 3) {
        throw std::invalid_argument("Async Callback must take 2 or 3 arguments!");
      }
      while (auto msg = co_await websocket->receive()) {
        co_await forward.asyncFn()(*state, *msg, websocket);
      }
    } else {
      if (forward.arity() != 2 && forward.arity() != 3) {
        throw std::invalid_argument("Callback must take 2 or 3 arguments!");
      }
      while (auto msg = co_await websocket->receive()) {
        // A plain callback runs on the connection's loop, so a slow one holds up everything else
        // that loop serves.
        forward.plainFn()(*state, *msg, websocket);
      }
    }
    // Reached when receive() returns nullopt, that is, after an ordinary close by the peer.
    logger::info("FAILED FORWARD!");
  } catch (const WebSocketClosedError& e) {
    // A peer closed for not reading had its line when the queue overflowed.
    if (!websocket->closedForSlowPeer()) {
      logger::warning("[{} :: {}] WebSocket Client Closed Connection: {}", websocket->localAddress(),
                      websocket->remoteAddress(), e.what());
    }
  } catch (...) {
    if (!websocket->closedForSlowPeer()) {
      logger::error("[{} :: {}] Exception while handling client message? {}", websocket->localAddress(),
                    websocket->remoteAddress(), currentErrorLine());
    }
  }
  logger::warning("[{} :: {}] Removing websocket client...", websocket->localAddress(),
                  websocket->remoteAddress());
  // Runs on every path, since both handlers above swallow what they catch. The set holds a strong
  // pointer, so a connection left in it would stay in memory after its close.
  std::erase(*clients, websocket);
}

std::string ServerWebSocket::repr() const {
  return "ServerWebSocket(cb=" + std::string(cb ? "<callback>" : "None") +
         ", headerBytes=" + std::to_string(headerBytes) + ", host=" + (host ? *host : "None") +
         ", port=" + (port ? std::to_string(*port) : "None") + ")";
}

// ---------------------------------------------------------------------------
// ClientWebSocket

ClientWebSocket::ClientWebSocket(Config c)
    : uri(std::move(c.uri)), settings(c.settings), reconnectPause(c.reconnectPause) {
  if (!uri) throw AssertionError();
  checkWebSocketSettings(settings);
}

std::shared_ptr<ClientWebSocket> ClientWebSocket::create(Config config) {
  std::shared_ptr<ClientWebSocket> c(new ClientWebSocket(std::move(config)));
  // Weak for the same reason as in the server: `connect` is stored in the client itself. The
  // function it returns is weak too, so running it after the client is gone throws instead of
  // keeping it alive.
  std::weak_ptr<ClientWebSocket> weak = c;
  c->connect = [weak](std::any p, Worker worker) -> Run {
    return [weak, p = std::move(p), worker = std::move(worker)]() {
      return runLoop(weak, p, worker);
    };
  };
  return c;
}

awaitable<void> ClientWebSocket::runLoop(std::weak_ptr<ClientWebSocket> weak, std::any p,
                                         Worker worker) {
  // The strong pointer taken here stays in the coroutine's frame, so the client lives at least as
  // long as its loop runs.
  auto self = weak.lock();
  if (!self) throw AssertionError("websocket client is gone");
  co_await self->becomeWebSocketClient(std::move(p), std::move(worker));
}

std::shared_ptr<asio::ssl::context> makeClientTlsContext() {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  ctx->set_default_verify_paths();
  ctx->set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

namespace {

// The peer's certificate must name the address's host: its IP address when
// the host is numeric, else its DNS name (which also goes out as SNI).
void expectPeerName(asio::ssl::stream<beast::tcp_stream>& tls, const std::string& host) {
  SSL* ssl = tls.native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  boost::system::error_code notAddress;
  asio::ip::make_address(host, notAddress);
  bool named = notAddress ? X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1 &&
                                SSL_set_tlsext_host_name(ssl, host.c_str()) == 1
                          : X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  if (!named) throw std::invalid_argument("cannot verify a TLS peer named " + host);
  // Set on the stream itself, so the peer is verified even when the caller's context does not ask
  // for it.
  tls.set_verify_mode(asio::ssl::verify_peer);
}

awaitable<void> tlsHandshake(asio::ssl::stream<beast::tcp_stream>& tls, const ParsedUri& parts, double limit) {
  auto& tcp = beast::get_lowest_layer(tls);
  tcp.expires_after(millis(limit));
  auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(use_awaitable));
  // Without this the handshake's deadline would stay on the TCP stream and cut off a later
  // operation.
  tcp.expires_never();
  if (!ec) co_return;
  std::string where = "TLS handshake with " + parts.host + ":" + parts.port + " failed: ";
  if (ec == beast::error::timeout) {
    throw TlsHandshakeError(ec, where + "no answer within " + py::fmt("{}", limit) + " s");
  }
  // The verify result names the cause, such as an expired certificate, where `ec` only says that
  // verification failed. If it is X509_V_OK the trouble lies elsewhere and the plain error text is
  // used.
  long verdict = SSL_get_verify_result(tls.native_handle());
  if (verdict != X509_V_OK) {
    throw TlsHandshakeError(ec, where + "certificate verify failed: " + X509_verify_cert_error_string(verdict));
  }
  throw TlsHandshakeError(ec, where + ec.message());
}

}  // namespace

void checkWebSocketUri(const std::string& uri) { (void)parseUri(uri); }

// Resolves, connects, adds TLS for wss, then performs the websocket handshake; failures are
// thrown. Settings and address are checked first, so a bad value costs no network traffic.
// `target` is a reference but is not read after the first suspension.
awaitable<std::shared_ptr<WebSocketConnection>> openWebSocket(const std::string& target, WebSocketSettings settings,
                                                              std::shared_ptr<asio::ssl::context> tls) {
  checkWebSocketSettings(settings);
  auto parts = parseUri(target);
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  auto results = co_await resolver.async_resolve(parts.host, parts.port, use_awaitable);
  std::string hostHeader = parts.host + ":" + parts.port;
  if (!parts.secure) {
    WsStream ws(ex);
    co_await beast::get_lowest_layer(ws).async_connect(results, use_awaitable);
    beast::get_lowest_layer(ws).socket().set_option(asio::ip::tcp::no_delay(true));
    applySettings(ws, settings, beast::role_type::client);
    co_await ws.async_handshake(hostHeader, parts.target, use_awaitable);
    co_return std::make_shared<WebSocketConnection>(std::move(ws), settings);
  }
  if (!tls) tls = makeClientTlsContext();
  TlsWsStream ws(ex, *tls);
  co_await beast::get_lowest_layer(ws).async_connect(results, use_awaitable);
  beast::get_lowest_layer(ws).socket().set_option(asio::ip::tcp::no_delay(true));
  expectPeerName(ws.next_layer(), parts.host);
  co_await tlsHandshake(ws.next_layer(), parts, settings.handshakeTimeout);
  // Comes after the TLS handshake because that one uses the TCP stream's timer. From here the
  // websocket's own timeouts apply, beginning with the opening handshake.
  applySettings(ws, settings, beast::role_type::client);
  co_await ws.async_handshake(hostHeader, parts.target, use_awaitable);
  co_return std::make_shared<WebSocketConnection>(std::move(ws), settings, tls);
}

// Connects, runs the worker and closes, over and over. Only a worker result of boolean true ends
// the loop normally; any other value, or an error, leads to a new attempt after reconnectPause.
// Cancellation leaves by an exception.
awaitable<void> ClientWebSocket::becomeWebSocketClient(std::any state, Worker worker) {
  auto self = shared_from_this();
  auto cancelState = co_await asio::this_coro::cancellation_state;
  for (;;) {
    // Declared outside the try because C++ does not allow co_await in a catch block: the handlers
    // only log, and the close is awaited after them.
    std::shared_ptr<WebSocketConnection> conn;
    bool finished = false;
    try {
      logger::info("Connecting to: {}", *uri);
      conn = co_await openWebSocket(*uri, settings);
      logger::info("Connected to: {}", *uri);
      Value result = co_await worker(state, conn);
      if (result.is_boolean() && result.get<bool>()) {
        logger::warning("[{} :: {}] Returning from websocket worker...", conn->localAddress(),
                        conn->remoteAddress());
        finished = true;
      } else {
        logger::info("Failed worker? {}", "<websocket worker>");
      }
    } catch (...) {
      // Checked before the errors are sorted, because a cancellation can surface as different
      // exceptions depending on what was being awaited. Logging it as a failure and reconnecting
      // would make the loop impossible to stop.
      if (isCancelled(cancelState)) throw;
      try {
        throw;
      } catch (const WebSocketClosedError& e) {
        logger::error("WS error: {}", e.what());
      } catch (const TimeoutError& e) {
        logger::error("WS error: {}", e.what());
      } catch (const boost::system::system_error& e) {
        auto code = e.code();
        if (code == asio::error::operation_aborted) throw;
        if (code == beast::error::timeout || code == websocket::error::closed) {
          logger::error("WS error: {}", code.message());
        } else if (code.category() == asio::error::get_netdb_category() ||
                   code.category() == asio::error::get_addrinfo_category()) {
          logger::error("Socket error: {}", code.message());
        } else if (code == asio::error::connection_refused) {
          logger::error("Connection refused for {}", *uri);
        } else {
          logger::exception("Websocket session exception!");
        }
      } catch (...) {
        logger::exception("Websocket session exception!");
      }
    }
    if (conn) co_await conn->close();
    // Catches a cancellation that arrived without an exception reaching this loop, for instance
    // while the worker was finishing, before another attempt starts.
    if (isCancelled(cancelState)) throw boost::system::system_error(asio::error::operation_aborted);
    if (finished) co_return;
    // A short pause before every new attempt, so a failure that repeats at
    // once cannot turn the loop into a busy one.
    co_await clock::sleepSeconds(reconnectPause);
  }
}

std::string ClientWebSocket::repr() const {
  return "ClientWebSocket(cxn=None, headerBytes=" + std::to_string(headerBytes) +
         ", uri=" + (uri ? *uri : "None") + ")";
}

}  // namespace corvane::link
