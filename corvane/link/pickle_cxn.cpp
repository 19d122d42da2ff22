#include "corvane/link/pickle_cxn.h"

#include "corvane/core/pyfmt.h"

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

awaitable<Bytes> PickleCxn::readPayload(std::uint64_t size) {
  checkFrameSize(size);
  bool large = isLargePayload(size);
  // A header that must come off the socket after a large payload is read
  // alone, for the same reason: large frames tend to follow large frames.
  headerReadAhead_ = large ? 0 : Stream::kFullReadAhead;
  return stream_->readExactly(static_cast<std::size_t>(size),
                              large ? static_cast<std::size_t>(opts_.headerBytes)
                                    : Stream::kFullReadAhead);
}

awaitable<Value> PickleCxn::readObj() {
  std::uint64_t size = co_await getHeaderSize();
  Bytes payload = co_await readPayload(size);
  co_return opts_.loads(payload);
}

awaitable<std::optional<Bytes>> PickleCxn::readBytes() {
  char header[8];
  auto hb = static_cast<std::size_t>(opts_.headerBytes);
  std::size_t got = co_await stream_->readUpTo(header, hb, headerReadAhead_);
  if (got < hb) co_return std::nullopt;
  co_return co_await readPayload(decodeHeader(std::string_view(header, hb)));
}

}  // namespace corvane::link
