#include "corvane/flow/ductline.h"

#include "corvane/core/log.h"
#include "corvane/flow/wakeup.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>

namespace corvane::flow {

namespace {

std::system_error sysError(const char* what) { return std::system_error(errno, std::generic_category(), what); }

std::string optText(const std::optional<int>& v) { return v ? std::to_string(*v) : "None"; }

// Read-ahead per channel: a few hundred small frames per system read, and
// large payloads (at least this long) are read straight into the frame.
constexpr std::size_t kReadAhead = 64 * 1024;
// Frames gathered into one system write (two pieces each).
constexpr int kWritePieces = std::min(IOV_MAX, 256);

}  // namespace

// A pending write's outcome, and where its waiter is parked until then.
struct AsyncPIPE::Done {
  Done(asio::any_io_executor ex, detail::WakeupService& service) : wake(std::move(ex), service) {}
  bool finished = false;
  std::exception_ptr error;
  detail::Wakeup wake;
  std::shared_ptr<Done> nextWritten;  // flush's list of writes to complete
  void complete(std::exception_ptr e) {
    if (finished) return;  // a done write is never completed again
    finished = true;
    error = std::move(e);
    wake.wake();
  }
  // Success, resuming the waiter at once (see Wakeup::wakeNow).
  void completeNow() {
    if (finished) return;
    finished = true;
    wake.wakeNow();
  }
};

AsyncPIPE::AsyncPIPE(std::optional<int> readFromFd_, int headerBytes_, std::optional<int>, std::optional<int>)
    : readFromFd(readFromFd_), headerBytes(headerBytes_) {
  if (headerBytes < 1 || headerBytes > 8) throw std::invalid_argument("headerBytes must be 1 to 8");
  if (readFromFd) {
    read_fd = *readFromFd;
  } else {
    auto [r, w] = create_pipe();
    read_fd = r;
    write_fd = w;
  }
}

AsyncPIPE::~AsyncPIPE() {
  try {
    close();
  } catch (...) {
    // a failing close(2) in a destructor has nobody to tell
  }
}

std::pair<int, int> AsyncPIPE::create_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw sysError("creating a pipe");
  for (int fd : fds) {
    if (::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
      auto e = sysError("making a pipe non-blocking");
      ::close(fds[0]);
      ::close(fds[1]);
      throw e;
    }
  }
  return {fds[0], fds[1]};
}

int AsyncPIPE::sysFcntl(int fd, int cmd, int arg) {
  if (sys.fcntl) return sys.fcntl(fd, cmd, arg);
  return ::fcntl(fd, cmd, arg);
}

void AsyncPIPE::setup(asio::any_io_executor ex, bool log) {
  loop = ex;
  wakeups_ = &asio::use_service<detail::WakeupService>(asio::query(ex, asio::execution::context));
  if (!read_fd && !write_fd) throw std::runtime_error("the channel is closed");
  if (read_fd) {
    if (::fcntl(*read_fd, F_GETFD) == -1) {
      throw std::runtime_error("descriptor " + std::to_string(*read_fd) + " is not open for reading");
    }
    rsd_.emplace(ex, *read_fd);
    int fl = ::fcntl(*read_fd, F_GETFL);
    readNonBlocking_ = fl != -1 && (fl & O_NONBLOCK) != 0;
  }
  if (!write_fd || *write_fd == 0) return;
  wsd_.emplace(ex, *write_fd);

  std::ifstream in(sys.maxSizeFile);
  if (!in) throw std::runtime_error("cannot read " + sys.maxSizeFile);
  std::stringstream text;
  text << in.rdbuf();
  long long maxSize = 0;
  {
    std::string s = text.str();
    auto b = s.find_first_not_of(" \t\r\n");
    auto e = s.find_last_not_of(" \t\r\n");
    if (b == std::string::npos) throw std::runtime_error("no number in " + sys.maxSizeFile);
    auto [p, err] = std::from_chars(s.data() + b, s.data() + e + 1, maxSize);
    if (err != std::errc() || p != s.data() + e + 1) throw std::runtime_error("no number in " + sys.maxSizeFile);
  }
  int orig = sysFcntl(*write_fd, F_GETPIPE_SZ, 0);
  if (orig < 0) throw sysError("reading the pipe size");
  long long finalSize = orig;
  if (log) {
    logger::trace("Current pipe size is: {} but system max per user is {}", orig, maxSize);
  }
  for (long long trySize = maxSize; trySize > orig; trySize /= 2) {
    if (log) logger::trace("Trying pipe size: {}...", trySize);
    if (trySize > INT32_MAX) continue;  // fcntl takes an int: the kernel could never grant it
    int got = sysFcntl(*write_fd, F_SETPIPE_SZ, static_cast<int>(trySize));
    if (got < 0) continue;
    finalSize = got;
    if (log) logger::trace("Successfully set pipe size to: {}!", finalSize);
    break;
  }
  if (log) logger::info("New pipe size is: {} MB", static_cast<double>(finalSize) / 1024 / 1024);
}

void AsyncPIPE::closeReadEnd() {
  if (!read_fd || rsd_) return;
  int r = *read_fd;
  read_fd.reset();
  if (::close(r) != 0) throw sysError("closing a pipe");
}

void AsyncPIPE::closeWriteEnd() {
  if (!write_fd || *write_fd == 0 || wsd_) return;
  int w = *write_fd;
  write_fd.reset();
  if (::close(w) != 0) throw sysError("closing a pipe");
}

awaitable<void> AsyncPIPE::drain() {
  if (writes_.empty() || !wsd_) co_return;
  co_await queueAndWait({}, {});
}

void AsyncPIPE::close() {
  if (!read_fd && !write_fd) return;
  auto r = read_fd;
  auto w = write_fd;
  read_fd.reset();
  write_fd.reset();
  // The descriptors are closed below, by this record, not by the watches.
  if (rsd_) {
    rsd_->cancel();
    rsd_->release();
    rsd_.reset();
  }
  if (wsd_) {
    wsd_->cancel();
    wsd_->release();
    wsd_.reset();
  }
  writeArmed_ = false;
  readBuf_.reset();
  readPos_ = readEnd_ = 0;
  failPending(std::make_exception_ptr(std::runtime_error("the channel was closed")));
  int rc = r ? ::close(*r) : 0;
  int werr = 0;
  if (w && *w != 0 && ::close(*w) != 0) werr = errno;
  if (rc != 0) throw sysError("closing a pipe");
  if (werr != 0) throw std::system_error(werr, std::generic_category(), "closing a pipe");
}

void AsyncPIPE::failPending(std::exception_ptr e) {
  auto pending = std::move(writes_);
  writes_.clear();
  queued_ = 0;
  for (auto& w : pending) w.done->complete(e);
}

// One system read of at most `size` bytes into `into`; 0 at end of stream.
awaitable<std::size_t> AsyncPIPE::readSome(char* into, std::size_t size) {
  if (readsStopped_) throw ReadStopped();
  readPending_ = true;
  struct Settled {
    bool& pending;
    ~Settled() { pending = false; }
  } settled{readPending_};
  if (readNonBlocking_) {
    // Tries the read first and waits for readiness only when the pipe is
    // empty, without re-arming the watch each time.
    boost::system::error_code ec;
    std::size_t n = co_await rsd_->async_read_some(asio::buffer(into, size), asio::redirect_error(use_awaitable, ec));
    if (!read_fd) throw std::runtime_error("the channel was closed");
    if (readsStopped_ && (ec || n == 0)) throw ReadStopped();
    if (ec == asio::error::eof) co_return 0;
    if (ec) throw boost::system::system_error(ec, "reading a pipe");
    co_return n;
  }
  for (;;) {
    boost::system::error_code ec;
    co_await rsd_->async_wait(asio::posix::descriptor_base::wait_read, asio::redirect_error(use_awaitable, ec));
    if (!read_fd) throw std::runtime_error("the channel was closed");
    if (readsStopped_) throw ReadStopped();
    if (ec) throw boost::system::system_error(ec, "waiting for the pipe");
    ssize_t n = ::read(*read_fd, into, size);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      throw sysError("reading a pipe");
    }
    co_return static_cast<std::size_t>(n);
  }
}

void AsyncPIPE::stopReads() {
  readsStopped_ = true;
  if (rsd_) rsd_->cancel();
}

awaitable<std::size_t> AsyncPIPE::readInto(char* into, std::size_t size) {
  if (!loop) throw std::runtime_error("the channel is not set up");
  if (!rsd_ || !read_fd) throw std::runtime_error("the channel was closed");
  if (readsStopped_) throw ReadStopped();
  if (readPos_ == readEnd_ && size < kReadAhead) {
    if (!readBuf_) readBuf_ = std::make_unique<char[]>(kReadAhead);
    readPos_ = readEnd_ = 0;
    readEnd_ = co_await readSome(readBuf_.get(), kReadAhead);
  }
  if (readPos_ == readEnd_) {
    if (size < kReadAhead) co_return 0;  // end of stream
    std::size_t n = co_await readSome(into, size);
    co_return n;
  }
  std::size_t k = std::min(size, readEnd_ - readPos_);
  std::memcpy(into, readBuf_.get() + readPos_, k);
  readPos_ += k;
  co_return k;
}

awaitable<std::string> AsyncPIPE::read(std::size_t size) {
  std::string buf(size, '\0');
  auto n = co_await readInto(buf.data(), size);
  buf.resize(n);
  co_return buf;
}

awaitable<void> AsyncPIPE::queueAndWait(std::string head, std::string data) {
  if (!loop) throw std::runtime_error("the channel is not set up");
  if (!write_fd || !wsd_) throw std::runtime_error("the channel cannot write");
  auto done = std::make_shared<Done>(*loop, *wakeups_);
  queued_ += head.size() + data.size();
  writes_.push_back(PendingWrite{std::move(head), std::move(data), 0, done});
  scheduleFlush();
  if (!done->finished) {
    boost::system::error_code ec;
    co_await done->wake.wait(asio::redirect_error(use_awaitable, ec));
  }
  // Woken without an outcome: the waiter itself was cancelled. The bytes
  // stay queued and are still written in full.
  if (!done->finished) throw boost::system::system_error(asio::error::operation_aborted);
  if (done->error) std::rethrow_exception(done->error);
}

awaitable<void> AsyncPIPE::write(std::string data) { return queueAndWait({}, std::move(data)); }

// The queue is written from a handler of its own, not by the sender, so no
// waiter's cancellation can stop the bytes. It runs once the handler that
// queued the frame has ended and the handlers already waiting in the loop
// have had their turn (the same moment a readiness wait would have
// reported, without its system calls), so frames sent meanwhile go out in
// the same system write and a frame's bytes count as queued until then.
// A sender that a flush resumes queues its next frame while that flush's
// handler is still running: that handler posts the write once it ends.
void AsyncPIPE::scheduleFlush() {
  if (writeArmed_ || flushPosted_ || flushDeferred_ || !wsd_ || !loop) return;
  if (wakeups_ && wakeups_->resuming > 0) {
    flushDeferred_ = true;
    wakeups_->deferred.push_back({&AsyncPIPE::deferredFlush, this, alive_});
    return;
  }
  flushPosted_ = true;
  std::weak_ptr<int> alive = alive_;
  auto ex = *loop;
  asio::post(ex, [this, alive, ex]() {
    if (alive.expired()) return;
    flushPosted_ = false;
    postFlush();
  });
}

void AsyncPIPE::deferredFlush(void* self) {
  auto* p = static_cast<AsyncPIPE*>(self);
  p->flushDeferred_ = false;
  p->postFlush();
}

// The second half: the write itself, on the loop's next turn.
void AsyncPIPE::postFlush() {
  if (writeArmed_ || flushPosted_ || !wsd_ || !loop || writes_.empty()) return;
  flushPosted_ = true;
  std::weak_ptr<int> alive = alive_;
  asio::post(*loop, [this, alive]() {
    if (alive.expired()) return;
    flushPosted_ = false;
    flush();
  });
}

void AsyncPIPE::armWrite() {
  if (writeArmed_ || !wsd_) return;
  writeArmed_ = true;
  std::weak_ptr<int> alive = alive_;
  wsd_->async_wait(asio::posix::descriptor_base::wait_write, [this, alive](const boost::system::error_code& ec) {
    if (alive.expired()) return;
    onWrite(ec);
  });
}

void AsyncPIPE::onWrite(const boost::system::error_code& ec) {
  writeArmed_ = false;
  if (ec == asio::error::operation_aborted || !write_fd) return;
  if (writes_.empty()) return;  // nothing pending: the watch is dropped
  if (ec) {
    failPending(std::make_exception_ptr(boost::system::system_error(ec, "waiting for the pipe")));
    return;
  }
  flush();
}

// Writes the frames queued when called, until they are written or the pipe
// is full; a full pipe arms the watch, which calls back here once it has
// room. Frames queued by the waiters it resumes wait for the next flush, so
// one sender cannot keep the loop here.
void AsyncPIPE::flush() {
  if (!write_fd || !wsd_ || writeArmed_) return;
  std::size_t frames = writes_.size();
  std::shared_ptr<Done> written;  // linked through nextWritten, in order
  Done* lastWritten = nullptr;
  bool full = false;
  while (frames > 0 && !full) {
    iovec iov[kWritePieces];
    int cnt = 0;
    std::size_t want = 0;
    std::size_t k = 0;
    for (auto it = writes_.begin(); k < frames && cnt + 2 <= kWritePieces; ++it, ++k) {
      std::size_t off = it->sent;
      if (off < it->head.size()) {
        iov[cnt++] = {it->head.data() + off, it->head.size() - off};
        want += it->head.size() - off;
        off = 0;
      } else {
        off -= it->head.size();
      }
      if (off < it->data.size()) {
        iov[cnt++] = {it->data.data() + off, it->data.size() - off};
        want += it->data.size() - off;
      }
    }
    std::size_t n = 0;
    if (cnt > 0) {
      ssize_t w = ::writev(*write_fd, iov, cnt);
      if (w < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          full = true;
          break;
        }
        // The reader has gone (EPIPE) or the pipe is unusable: nothing pending
        // can ever be delivered, so fail it all and stop watching.
        for (auto d = std::move(written); d; d = std::move(d->nextWritten)) d->complete(nullptr);
        failPending(std::make_exception_ptr(sysError("writing a pipe")));
        return;
      }
      n = static_cast<std::size_t>(w);
      queued_ -= n;
    }
    std::size_t left = n;
    while (frames > 0) {
      auto& front = writes_.front();
      std::size_t rest = front.head.size() + front.data.size() - front.sent;
      std::size_t take = std::min(left, rest);
      front.sent += take;
      left -= take;
      if (take < rest) break;
      Done* d = front.done.get();
      if (lastWritten) lastWritten->nextWritten = std::move(front.done);
      else written = std::move(front.done);
      lastWritten = d;
      writes_.pop_front();
      --frames;
    }
    full = n < want;
  }
  if (full) armWrite();
  if (!written) return;
  // Last, as a resumed waiter may queue more, close or even destroy the
  // channel: nothing of `this` is touched from here on.
  auto* wakeups = wakeups_;
  ++wakeups->resuming;
  for (auto d = std::move(written); d; d = std::move(d->nextWritten)) d->completeNow();
  wakeups->endResuming();
}

awaitable<void> AsyncPIPE::writeWithHeader(std::string data) {
  if (headerBytes < 8 && data.size() >> (8 * headerBytes) != 0) {
    throw std::overflow_error("a payload of " + std::to_string(data.size()) + " bytes does not fit a " +
                              std::to_string(headerBytes) + "-byte length header");
  }
  std::string head(static_cast<std::size_t>(headerBytes), '\0');
  std::uint64_t len = data.size();
  for (int i = 0; i < headerBytes; ++i) head[i] = static_cast<char>((len >> (8 * i)) & 0xFF);
  co_await queueAndWait(std::move(head), std::move(data));
}

awaitable<std::string> AsyncPIPE::readWithHeader() {
  const auto hb = static_cast<std::size_t>(headerBytes);
  frameHeadGot_ = 0;
  framePayloadLeft_ = 0;
  frameBegun_ = false;
  while (frameHeadGot_ < hb) {
    auto n = co_await readInto(frameHead_ + frameHeadGot_, hb - frameHeadGot_);
    if (n == 0) {
      // A broken last frame is the failure itself, not a frame left unread.
      frameBegun_ = false;
      if (frameHeadGot_ == 0) throw EndOfStream("the pipe was closed by its writer", true);
      throw EndOfStream("the pipe ended inside a frame header", false);
    }
    frameHeadGot_ += n;
    frameBegun_ = true;
  }
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < hb; ++i) {
    total |= static_cast<std::uint64_t>(static_cast<unsigned char>(frameHead_[i])) << (8 * i);
  }
  if (total > maxFrameBytes) {
    frameBegun_ = false;
    throw std::length_error("a frame of " + std::to_string(total) + " bytes is above the limit of " +
                            std::to_string(maxFrameBytes) + " bytes");
  }
  std::string out;
  out.resize(total);
  std::size_t have = 0;
  framePayloadLeft_ = total;
  while (have < total) {
    auto n = co_await readInto(out.data() + have, total - have);
    if (n == 0) {
      frameBegun_ = false;
      throw EndOfStream("the pipe ended inside a frame: " + std::to_string(have) + " of " + std::to_string(total) +
                            " payload bytes arrived",
                        false);
    }
    have += n;
    framePayloadLeft_ = total - have;
  }
  frameBegun_ = false;
  co_return out;
}

AsyncPIPE::Unread AsyncPIPE::countUnread(std::chrono::steady_clock::time_point deadline,
                                         std::chrono::milliseconds quiet) {
  Unread out;
  const auto hb = static_cast<std::size_t>(headerBytes);
  // The parse picks up where the read under way stopped: inside a header,
  // or past a whole header and inside that frame's payload, where the next
  // byte after the payload starts a new header.
  const bool inHeader = frameBegun_ && frameHeadGot_ < hb;
  std::size_t headGot = inHeader ? frameHeadGot_ : 0;
  std::uint64_t need = frameBegun_ && !inHeader ? framePayloadLeft_ : 0;
  char head[8];
  std::memcpy(head, frameHead_, sizeof head);
  if (frameBegun_) out.frames = 1;
  auto feed = [&](const char* p, std::size_t n) {
    for (std::size_t at = 0; at < n;) {
      if (need > 0) {
        auto step = static_cast<std::size_t>(std::min<std::uint64_t>(need, n - at));
        need -= step;
        at += step;
        continue;
      }
      if (headGot == 0) ++out.frames;
      head[headGot++] = p[at++];
      if (headGot < hb) continue;
      headGot = 0;
      need = 0;
      for (std::size_t i = 0; i < hb; ++i) need |= static_cast<std::uint64_t>(static_cast<unsigned char>(head[i])) << (8 * i);
    }
  };
  if (readBuf_) feed(readBuf_.get() + readPos_, readEnd_ - readPos_);
  readPos_ = readEnd_ = 0;
  if (!read_fd) {
    out.whole = true;
    return out;
  }
  std::string buf(kReadAhead, '\0');
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return out;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    const bool bounded = left <= quiet;
    pollfd pfd{*read_fd, POLLIN, 0};
    int r = ::poll(&pfd, 1, static_cast<int>(std::max<std::int64_t>(1, std::min(left, quiet).count())));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw sysError("waiting for the pipe");
    if (r == 0) {
      out.whole = !bounded;
      return out;
    }
    ssize_t n = ::read(*read_fd, buf.data(), buf.size());
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n < 0) throw sysError("reading a pipe");
    if (n == 0) {
      out.whole = true;
      return out;
    }
    feed(buf.data(), static_cast<std::size_t>(n));
  }
}

awaitable<void> AsyncPIPE::writePickle(const Value& p) { return writeWithHeader(p.dump()); }

awaitable<void> AsyncPIPE::writeJSONString(std::string p) { return writeWithHeader(std::move(p)); }

awaitable<Value> AsyncPIPE::readPickle() {
  auto payload = co_await readWithHeader();
  try {
    co_return parseJsonCapped(payload, maxJsonDepth);
  } catch (const JsonTooDeep&) {
    throw;
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("a frame that is not JSON: ") + e.what());
  }
}

awaitable<std::string> AsyncPIPE::readActual() { return readWithHeader(); }

std::string AsyncPIPE::repr() const {
  return "AsyncPIPE(readFromFd=" + optText(readFromFd) + ", headerBytes=" + std::to_string(headerBytes) +
         ", read_fd=" + optText(read_fd) + ", write_fd=" + optText(write_fd) + ")";
}

}  // namespace corvane::flow
