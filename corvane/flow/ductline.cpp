#include "corvane/flow/ductline.h"

#include "corvane/core/log.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>

namespace corvane::flow {

namespace {

std::system_error sysError(const char* what) { return std::system_error(errno, std::generic_category(), what); }

std::string optText(const std::optional<int>& v) { return v ? std::to_string(*v) : "None"; }

}  // namespace

// A pending write's outcome, and the timer its waiter sleeps on until then.
struct AsyncPIPE::Done {
  explicit Done(asio::any_io_executor ex) : wake(ex, asio::steady_timer::time_point::max()) {}
  bool finished = false;
  std::exception_ptr error;
  asio::steady_timer wake;
  void complete(std::exception_ptr e) {
    if (finished) return;  // a done write is never completed again
    finished = true;
    error = std::move(e);
    wake.cancel();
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
  if (!read_fd) throw std::runtime_error("the channel is closed");
  if (::fcntl(*read_fd, F_GETFD) == -1) {
    throw std::runtime_error("descriptor " + std::to_string(*read_fd) + " is not open for reading");
  }
  rsd_.emplace(ex, *read_fd);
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

void AsyncPIPE::close() {
  if (!read_fd) return;
  int r = *read_fd;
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
  failPending(std::make_exception_ptr(std::runtime_error("the channel was closed")));
  int rc = ::close(r);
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

awaitable<std::size_t> AsyncPIPE::readInto(char* into, std::size_t size) {
  if (!loop) throw std::runtime_error("the channel is not set up");
  for (;;) {
    if (!rsd_) throw std::runtime_error("the channel was closed");
    boost::system::error_code ec;
    co_await rsd_->async_wait(asio::posix::descriptor_base::wait_read,
                              asio::redirect_error(use_awaitable, ec));
    if (!read_fd) throw std::runtime_error("the channel was closed");
    if (ec) throw boost::system::system_error(ec, "waiting for the pipe");
    ssize_t n = ::read(*read_fd, into, size);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      throw sysError("reading a pipe");
    }
    co_return static_cast<std::size_t>(n);
  }
}

awaitable<std::string> AsyncPIPE::read(std::size_t size) {
  std::string buf(size, '\0');
  auto n = co_await readInto(buf.data(), size);
  buf.resize(n);
  co_return buf;
}

awaitable<void> AsyncPIPE::waitFor(std::shared_ptr<Done> done) {
  if (!done->finished) {
    boost::system::error_code ec;
    co_await done->wake.async_wait(asio::redirect_error(use_awaitable, ec));
  }
  // Woken without an outcome: the waiter itself was cancelled. The bytes
  // stay queued and are still written in full.
  if (!done->finished) throw boost::system::system_error(asio::error::operation_aborted);
  if (done->error) std::rethrow_exception(done->error);
}

awaitable<void> AsyncPIPE::queueAndWait(std::string head, std::string data) {
  if (!loop) throw std::runtime_error("the channel is not set up");
  if (!write_fd || !wsd_) throw std::runtime_error("the channel cannot write");
  auto done = std::make_shared<Done>(*loop);
  queued_ += head.size() + data.size();
  writes_.push_back(PendingWrite{std::move(head), std::move(data), 0, done});
  armWrite();
  co_await waitFor(done);
}

awaitable<void> AsyncPIPE::write(std::string data) { return queueAndWait({}, std::move(data)); }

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
  auto& front = writes_.front();
  iovec iov[2];
  int cnt = 0;
  std::size_t off = front.sent;
  if (off < front.head.size()) {
    iov[cnt++] = {front.head.data() + off, front.head.size() - off};
    off = 0;
  } else {
    off -= front.head.size();
  }
  if (off < front.data.size()) iov[cnt++] = {front.data.data() + off, front.data.size() - off};
  if (cnt > 0) {
    ssize_t n = ::writev(*write_fd, iov, cnt);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        armWrite();
        return;
      }
      // The reader has gone (EPIPE) or the pipe is unusable: nothing pending
      // can ever be delivered, so fail it all and stop watching.
      failPending(std::make_exception_ptr(sysError("writing a pipe")));
      return;
    }
    front.sent += static_cast<std::size_t>(n);
    queued_ -= static_cast<std::size_t>(n);
  }
  if (front.sent == front.head.size() + front.data.size()) {
    auto done = front.done;
    writes_.pop_front();
    done->complete(nullptr);
  }
  if (!writes_.empty()) armWrite();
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
  char head[8];
  std::size_t got = 0;
  const auto hb = static_cast<std::size_t>(headerBytes);
  while (got < hb) {
    auto n = co_await readInto(head + got, hb - got);
    if (n == 0) {
      if (got == 0) throw EndOfStream("the pipe was closed by its writer", true);
      throw EndOfStream("the pipe ended inside a frame header", false);
    }
    got += n;
  }
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < hb; ++i) total |= static_cast<std::uint64_t>(static_cast<unsigned char>(head[i])) << (8 * i);
  if (total > maxFrameBytes) {
    throw std::length_error("a frame of " + std::to_string(total) + " bytes is above the limit of " +
                            std::to_string(maxFrameBytes) + " bytes");
  }
  std::string out;
  out.resize(total);
  std::size_t have = 0;
  while (have < total) {
    auto n = co_await readInto(out.data() + have, total - have);
    if (n == 0) {
      throw EndOfStream("the pipe ended inside a frame: " + std::to_string(have) + " of " + std::to_string(total) +
                            " payload bytes arrived",
                        false);
    }
    have += n;
  }
  co_return out;
}

awaitable<void> AsyncPIPE::writePickle(const Value& p) { return writeWithHeader(p.dump()); }

awaitable<void> AsyncPIPE::writeJSONString(std::string p) { return writeWithHeader(std::move(p)); }

awaitable<Value> AsyncPIPE::readPickle() {
  auto payload = co_await readWithHeader();
  try {
    co_return Value::parse(payload);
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
