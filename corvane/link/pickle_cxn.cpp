#include "corvane/link/pickle_cxn.h"

#include "corvane/core/jsoncap.h"
#include "corvane/core/pyfmt.h"

#include <boost/asio/system_timer.hpp>

#include <algorithm>
#include <chrono>

#include <cmath>
#include <memory>
#include <optional>
#include <stdexcept>

namespace corvane::link {
namespace {

void refuseNonFinite(const Value& v) {
  switch (v.type()) {
    case Value::value_t::number_float:
      if (!std::isfinite(v.get<double>())) {
        throw std::invalid_argument("Out of range float values are not JSON compliant");
      }
      break;
    case Value::value_t::array:
    case Value::value_t::object:
      for (const auto& item : v) refuseNonFinite(item);
      break;
    default:
      break;
  }
}

// How much a whole-frame payload read may take off the socket beyond the
// payload. After a large payload the one thing known to come next is the
// next header: taking just that keeps the next large payload out of the
// read-ahead buffer (a copy of nearly every byte in a stream of large frames)
// while the payload and the next header still arrive in one read.
bool isLargePayload(std::uint64_t size) { return size > kJoinedWriteMax; }

}  // namespace

Value jsonLoads(std::string_view payload) { return parseJsonCapped(payload); }

Bytes jsonDumps(const Value& value) {
  refuseNonFinite(value);
  return value.dump();
}

Bytes PickleCxn::encodeHeader(std::uint64_t length, int headerBytes) {
  if (headerBytes < 8 && (length >> (8 * headerBytes)) != 0) {
    throw std::overflow_error("payload of " + std::to_string(length) +
                              " bytes does not fit a " + std::to_string(headerBytes) +
                              "-byte header");
  }
  Bytes h(static_cast<std::size_t>(headerBytes), '\0');
  for (int i = 0; i < headerBytes; ++i) {
    h[static_cast<std::size_t>(i)] = static_cast<char>((length >> (8 * i)) & 0xFF);
  }
  return h;
}

std::uint64_t PickleCxn::decodeHeader(std::string_view header) {
  std::uint64_t v = 0;
  for (std::size_t i = header.size(); i-- > 0;) {
    v = (v << 8) | static_cast<unsigned char>(header[i]);
  }
  return v;
}

PickleCxn::PickleCxn(std::shared_ptr<Stream> stream, Bytes authKey, Options options)
    : stream_(std::move(stream)),
      authKey_(std::move(authKey)),
      opts_(std::move(options)),
      writeLock_(stream_->executor()) {
  if (opts_.headerBytes < 1 || opts_.headerBytes > 8) {
    throw AssertionError("headerBytes must be 1 to 8");
  }
  if (opts_.frameTimeout && !(*opts_.frameTimeout > 0)) {
    throw AssertionError("frameTimeout must be above 0 seconds");
  }
  if (static_cast<bool>(opts_.loads) != static_cast<bool>(opts_.dumps)) {
    throw AssertionError("loads and dumps must be given together");
  }
  if (!opts_.loads) {
    opts_.loads = jsonLoads;
    opts_.dumps = jsonDumps;
  }
  writerfd_ = stream_->fd();
}

std::string PickleCxn::repr() const {
  auto opt = [](const std::optional<double>& d) {
    return d ? py::repr(Value(*d)) : std::string("None");
  };
  return "PickleCxn(reader=" + stream_->remoteAddress() + ", writer=" + stream_->remoteAddress() +
         ", writerfd=" + std::to_string(writerfd_) + ", writeLock=" +
         (isWriteLocked() ? "<locked>" : "<unlocked>") +
         ", headerBytes=" + std::to_string(opts_.headerBytes) +
         ", timeoutHeader=" + opt(opts_.timeoutHeader) + ", timeoutBody=" + opt(opts_.timeoutBody) +
         ", frameTimeout=" + opt(opts_.frameTimeout) +
         ", maxFrameBytes=" + std::to_string(opts_.maxFrameBytes) + ")";
}

void PickleCxn::checkUsable() const {
  if (!usable_) {
    throw ConnectionUnusableError("connection is out of step after an incomplete frame");
  }
}

void PickleCxn::checkFrameSize(std::uint64_t size) const {
  if (size > opts_.maxFrameBytes) throw FrameTooLargeError(size, opts_.maxFrameBytes);
}

Bytes PickleCxn::preparePickleWithHeader(const Value& obj) const {
  Bytes payload = opts_.dumps(obj);
  Bytes frame = encodeHeader(payload.size(), opts_.headerBytes);
  frame += payload;
  return frame;
}

awaitable<void> PickleCxn::writeFrame(Bytes header, std::string_view payload) {
  checkUsable();
  auto guard = co_await writeLock_.acquire();
  try {
    if (payload.size() <= kJoinedWriteMax) {
      header += payload;
      co_await stream_->write(header);
    } else {
      co_await stream_->write(header, payload);
    }
  } catch (...) {
    usable_ = false;
    throw;
  }
}

awaitable<void> PickleCxn::writeObj(Value obj) {
  Bytes payload = opts_.dumps(obj);
  Bytes header = encodeHeader(payload.size(), opts_.headerBytes);
  co_await writeFrame(std::move(header), payload);
}

awaitable<void> PickleCxn::writeBytes(Bytes b) {
  Bytes header = encodeHeader(b.size(), opts_.headerBytes);
  co_await writeFrame(std::move(header), b);
}

awaitable<void> PickleCxn::writeBytesView(std::string_view b) {
  Bytes header = encodeHeader(b.size(), opts_.headerBytes);
  co_await writeFrame(std::move(header), b);
}

awaitable<void> PickleCxn::writeEncodedBytes(Bytes b) {
  checkUsable();
  auto guard = co_await writeLock_.acquire();
  try {
    co_await stream_->write(b);
  } catch (...) {
    usable_ = false;
    throw;
  }
}

namespace {
awaitable<void> yieldOnce() {
  co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
}
}  // namespace

awaitable<void> PickleCxn::tryWriteBytes(Bytes b) {
  if (isWriteLocked()) return yieldOnce();
  return writeBytes(std::move(b));
}

awaitable<std::uint64_t> PickleCxn::getHeaderSize() {
  Bytes header =
      co_await stream_->readExactly(static_cast<std::size_t>(opts_.headerBytes), headerReadAhead_);
  co_return decodeHeader(header);
}

// Holds one frame to its deadline while its reader waits for bytes. The
// first wait of a frame starts one timer until the deadline, so a frame
// already in the kernel starts none; when the timer ends first, the stream is
// closed, which ends the pending wait, and the reader reports the time-out.
// Leaving the frame in any way stops the timer. Its state is shared with the
// timer's completion, which may run after the frame (and the connection) is
// gone. On real time the timer is a plain Asio timer, whose stop is no
// exception; on virtual time it is the clock facility's sleep.
class PickleCxn::FrameWatch {
 public:
  FrameWatch(std::optional<clock::TimePoint> deadline, std::weak_ptr<Stream> stream)
      : deadline_(deadline), stream_(std::move(stream)) {}
  FrameWatch(const FrameWatch&) = delete;
  FrameWatch& operator=(const FrameWatch&) = delete;
  ~FrameWatch() {
    if (!state_) return;
    state_->over = true;
    if (state_->timer) {
      state_->timer->cancel();
    } else {
      state_->stop.emit(asio::cancellation_type::terminal);
    }
  }

  void arm(const asio::any_io_executor& ex) {
    if (!deadline_ || state_) return;
    state_ = std::make_shared<State>();
    if (!clock::isVirtual()) {
      state_->timer.emplace(ex, *deadline_);
      state_->timer->async_wait([state = state_, stream = stream_](boost::system::error_code ec) {
        if (!ec) expire(*state, stream);
      });
      return;
    }
    auto done = [state = state_, stream = stream_](std::exception_ptr e) {
      if (!e) expire(*state, stream);
    };
    asio::co_spawn(ex, clock::sleepUntil(*deadline_),
                   asio::bind_cancellation_slot(state_->stop.slot(), std::move(done)));
  }
  bool fired() const { return state_ && state_->fired; }

 private:
  struct State {
    bool over = false;
    bool fired = false;
    std::optional<asio::system_timer> timer;
    asio::cancellation_signal stop;
  };
  static void expire(State& state, const std::weak_ptr<Stream>& stream) {
    if (state.over) return;
    state.fired = true;
    if (auto s = stream.lock()) s->close();
  }

  std::optional<clock::TimePoint> deadline_;
  std::weak_ptr<Stream> stream_;
  std::shared_ptr<State> state_;
};

awaitable<void> PickleCxn::waitWithin(FrameWatch& watch) {
  watch.arm(stream_->executor());
  bool failed = false;
  try {
    co_await stream_->waitReadable();
  } catch (...) {
    if (!watch.fired()) throw;
    failed = true;
  }
  if (failed || watch.fired()) throw TimeoutError("incomplete frame time-out");
}

awaitable<bool> PickleCxn::readFrame(Bytes& payload, Bytes& header) {
  Stream& s = *stream_;
  const auto hb = static_cast<std::size_t>(opts_.headerBytes);
  char head[8];
  // Waiting for a frame to begin has no limit; once its first byte is here,
  // the whole frame must arrive within frameTimeout.
  std::size_t headerGot = s.readAvailable(head, hb, headerReadAhead_);
  while (headerGot == 0 && !s.ended()) {
    co_await s.waitReadable();
    headerGot = s.readAvailable(head, hb, headerReadAhead_);
  }
  if (headerGot == 0) {
    header.clear();
    co_return false;
  }
  std::optional<clock::TimePoint> deadline;
  if (opts_.frameTimeout) {
    deadline = clock::now() + std::chrono::duration_cast<clock::Duration>(
                                  std::chrono::duration<double>(std::min(*opts_.frameTimeout, 1e9)));
  }
  FrameWatch watch(deadline, stream_);
  try {
    while (headerGot < hb && !s.ended()) {
      co_await waitWithin(watch);
      headerGot += s.readAvailable(head + headerGot, hb - headerGot, headerReadAhead_);
    }
    if (headerGot < hb) {
      header.assign(head, headerGot);
      co_return false;
    }
    const std::uint64_t size = decodeHeader(std::string_view(head, hb));
    checkFrameSize(size);
    const bool large = isLargePayload(size);
    // A header that must come off the socket after a large payload is read
    // alone, for the same reason: large frames tend to follow large frames.
    headerReadAhead_ = large ? 0 : Stream::kFullReadAhead;
    const std::size_t lastAhead = large ? hb : Stream::kFullReadAhead;
    const auto n = static_cast<std::size_t>(size);
    // The announced size is a promise of the peer, not bytes in hand: the
    // payload grows past the memory it already has only with what arrives
    // (first to Stream::kFirstReadStep, then at most doubling).
    std::size_t got = 0;
    std::size_t target = std::min(n, std::max(Stream::kFirstReadStep, payload.capacity()));
    payload.resize(target);
    for (;;) {
      // Until the last piece nothing goes to the read-ahead buffer: the next
      // bytes belong to this payload and should land in it directly.
      got += s.readAvailable(payload.data() + got, target - got, target == n ? lastAhead : 0);
      if (got == target) {
        if (target == n) break;
        target = std::min(n, std::max(2 * got, payload.capacity()));
        payload.resize(target);
        continue;
      }
      if (s.ended()) {
        payload.resize(got);
        throw IncompleteReadError(std::move(payload), n);
      }
      co_await waitWithin(watch);
    }
  } catch (const TimeoutError&) {
    // Part of a frame was consumed: the stream is out of step for good.
    s.close();
    throw;
  }
  co_return true;
}

awaitable<Value> PickleCxn::readObj() {
  Bytes payload, header;
  if (!co_await readFrame(payload, header)) {
    throw IncompleteReadError(std::move(header), static_cast<std::size_t>(opts_.headerBytes));
  }
  co_return opts_.loads(payload);
}

awaitable<std::optional<Bytes>> PickleCxn::readBytes() {
  Bytes payload, header;
  if (!co_await readFrame(payload, header)) co_return std::nullopt;
  co_return std::optional<Bytes>(std::move(payload));
}

awaitable<bool> PickleCxn::readBytesInto(Bytes& payload) {
  Bytes header;
  bool whole = co_await readFrame(payload, header);
  if (!whole) payload.clear();
  co_return whole;
}

}  // namespace corvane::link
