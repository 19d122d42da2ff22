#include "corvane/link/pickle_cxn.h"

#include "corvane/core/pyfmt.h"
#include "corvane/link/timeout.h"

#include <algorithm>
#include <chrono>

#include <cmath>
#include <stdexcept>

namespace corvane::link {
namespace {

constexpr int kMaxJsonDepth = 512;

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

Value jsonLoads(std::string_view payload) {
  // The parser itself is iterative; the cap keeps later recursive walks
  // (copies, dumps) of a peer's value bounded.
  Value::parser_callback_t depthCap = [](int depth, Value::parse_event_t, Value&) {
    if (depth > kMaxJsonDepth) throw std::invalid_argument("JSON nested too deeply");
    return true;
  };
  return Value::parse(payload.begin(), payload.end(), depthCap);
}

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

awaitable<void> PickleCxn::writeFrame(Bytes header, Bytes payload) {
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
  co_await writeFrame(std::move(header), std::move(payload));
}

awaitable<void> PickleCxn::writeBytes(Bytes b) {
  Bytes header = encodeHeader(b.size(), opts_.headerBytes);
  co_await writeFrame(std::move(header), std::move(b));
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

awaitable<std::size_t> PickleCxn::readWithin(char* dst, std::size_t n, std::size_t readAhead,
                                             clock::TimePoint deadline) {
  // Bytes already buffered need no deadline (and no timer on the fast path).
  if (!opts_.frameTimeout || stream_->buffered() >= n) {
    co_return co_await stream_->readUpTo(dst, n, readAhead);
  }
  double left = std::chrono::duration<double>(deadline - clock::now()).count();
  co_return co_await withTimeout(stream_->readUpTo(dst, n, readAhead), std::max(left, 0.0),
                                 "incomplete frame time-out");
}

awaitable<Bytes> PickleCxn::readExactlyWithin(std::size_t n, std::size_t readAhead,
                                              clock::TimePoint deadline) {
  if (!opts_.frameTimeout || stream_->buffered() >= n) {
    co_return co_await stream_->readExactly(n, readAhead);
  }
  double left = std::chrono::duration<double>(deadline - clock::now()).count();
  co_return co_await withTimeout(stream_->readExactly(n, readAhead), std::max(left, 0.0),
                                 "incomplete frame time-out");
}

awaitable<PickleCxn::Frame> PickleCxn::readFrame() {
  Frame f;
  auto hb = static_cast<std::size_t>(opts_.headerBytes);
  char header[8];
  // Waiting for a frame to begin has no limit; once its first byte is here,
  // the whole frame must arrive within frameTimeout.
  f.headerGot = co_await stream_->readUpTo(header, 1, headerReadAhead_);
  if (f.headerGot == 0) co_return f;
  auto deadline = clock::now();
  if (opts_.frameTimeout) {
    deadline += std::chrono::duration_cast<clock::Duration>(
        std::chrono::duration<double>(std::min(*opts_.frameTimeout, 1e9)));
  }
  try {
    if (hb > 1) f.headerGot += co_await readWithin(header + 1, hb - 1, headerReadAhead_, deadline);
    f.header.assign(header, f.headerGot);
    if (f.headerGot < hb) co_return f;
    std::uint64_t size = decodeHeader(f.header);
    checkFrameSize(size);
    bool large = isLargePayload(size);
    // A header that must come off the socket after a large payload is read
    // alone, for the same reason: large frames tend to follow large frames.
    headerReadAhead_ = large ? 0 : Stream::kFullReadAhead;
    f.payload = co_await readExactlyWithin(
        static_cast<std::size_t>(size),
        large ? static_cast<std::size_t>(opts_.headerBytes) : Stream::kFullReadAhead, deadline);
  } catch (const TimeoutError&) {
    // Part of a frame was consumed: the stream is out of step for good.
    stream_->close();
    throw;
  }
  co_return f;
}

awaitable<Value> PickleCxn::readObj() {
  Frame f = co_await readFrame();
  if (!f.payload) throw IncompleteReadError(std::move(f.header), static_cast<std::size_t>(opts_.headerBytes));
  co_return opts_.loads(*f.payload);
}

awaitable<std::optional<Bytes>> PickleCxn::readBytes() {
  Frame f = co_await readFrame();
  co_return std::move(f.payload);
}

}  // namespace corvane::link
