// Streaming reads and whole files as frames.
#include "corvane/core/log.h"
#include "corvane/core/ulid.h"
#include "corvane/link/pickle_cxn.h"
#include "corvane/link/timeout.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

namespace corvane::link {
namespace fs = std::filesystem;
namespace {

[[noreturn]] void throwErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// A descriptor closed on every way out; close() reports a failed close.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  // The source is left at -1, so just one of the two objects closes the descriptor.
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  void close() {
    // The member is cleared before the system call, so when a failed close throws, the destructor
    // does not close the same number again.
    int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0) throwErrno("close");
  }

 private:
  int fd_;
};

// A temporary file removed when it goes out of scope unless kept: failures,
// cancellation and a destroyed coroutine all leave nothing behind.
class TempFile {
 public:
  // Takes a name, not an open file. The file may not exist yet, or creating it may have failed;
  // the destructor then has nothing to unlink and ignores the result.
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (!kept_) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  void keep() { kept_ = true; }

 private:
  std::string path_;
  bool kept_ = false;
};

// write() may take fewer bytes than asked, so the loop moves on by what was taken: of 10 bytes
// with 4 written, the next call gets data + 4 and n = 6. With n = 0 it makes no call.
void writeAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      throwErrno("write");
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
}

Fd createForWriting(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throwErrno("open " + path);
  return Fd(fd);
}

void makeParentDirs(const fs::path& target) {
  // A bare file name has no parent path, so nothing is created for it.
  if (target.has_parent_path()) fs::create_directories(target.parent_path());
}

void renameOver(const std::string& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) throwErrno("rename " + from);
}

// The suffix goes after the full target path, which puts the temporary file in the target's own
// directory. rename() cannot cross file systems, so renameOver depends on this.
std::string temporaryName(const fs::path& target) { return target.string() + "." + newUlid(); }

bool isCancellation(const boost::system::system_error& e) {
  return e.code() == asio::error::operation_aborted;
}

std::array<int, 2> makePipe() {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) throwErrno("pipe2");
  return fds;
}

// A pipe for splicing socket bytes into a file.
struct Pipe {
  explicit Pipe(std::array<int, 2> fds) : r(fds[0]), w(fds[1]) {
    // A bigger pipe means fewer splice rounds; the default stays if refused.
    int got = ::fcntl(w.get(), F_SETPIPE_SZ, 1 << 20);
    // F_SETPIPE_SZ returns the capacity actually set, which may be more than asked. A refusal
    // returns -1 and leaves the 65536 below in force.
    if (got > 0) capacity = static_cast<std::size_t>(got);
  }
  // Delegation calls makePipe() once, so r and w are the two ends of the same pipe and each is
  // owned by an Fd from then on.
  Pipe() : Pipe(makePipe()) {}
  Fd r, w;
  std::size_t capacity = 65536;
};

}  // namespace

// ---------------------------------------------------------------------------
// Streaming read

awaitable<std::optional<Chunk>> StreamingRead::next() {
  // The first call reads the header and each later one continues in the payload. A payload below
  // kStreamPiece comes as one chunk; a larger one comes in pieces of at most kStreamPiece, each
  // carrying the full size. After the end or a failed body read, further calls return nullopt
  // without touching the stream.
  if (done_) co_return std::nullopt;
  Stream& s = cxn_->stream();
  const auto& opts = cxn_->opts_;
  if (!started_) {
    started_ = true;
    auto hb = static_cast<std::size_t>(opts.headerBytes);
    auto header = std::make_shared<std::array<char, 8>>();
    std::size_t got = co_await withTimeout(s.readUpTo(header->data(), hb), opts.timeoutHeader,
                                           "frame header time-out");
    if (got < hb) {
      done_ = true;
      throw ConnectionClosedOK();
    }
    dataSize_ = PickleCxn::decodeHeader(std::string_view(header->data(), hb));
  }
  // An empty frame must still yield one empty chunk: with dataSize_ = 0 and received_ = 0 both
  // sides of the || are false, so the code goes on to a read of 0 bytes. A payload of exactly
  // kStreamPiece yields its chunk first and ends here on the second call.
  if (received_ == dataSize_ && (dataSize_ >= kStreamPiece || received_ > 0)) {
    done_ = true;
    co_return std::nullopt;
  }
  auto want = static_cast<std::size_t>(std::min<std::uint64_t>(dataSize_ - received_, kStreamPiece));
  Bytes piece;
  try {
    piece = co_await withTimeout(s.readExactly(want), opts.timeoutBody, "frame body time-out");
  } catch (...) {
    // Part of the payload may already be consumed, so the reader is finished for good.
    done_ = true;
    throw;
  }
  received_ += piece.size();
  if (dataSize_ < kStreamPiece) done_ = true;
  co_return Chunk{dataSize_, std::move(piece)};
}

// ---------------------------------------------------------------------------
// Frames into files

awaitable<std::uint64_t> PickleCxn::readIntoFile(fs::path targetPath) {
  // Writes the chunks to a temporary file and renames it over the target once the frame is
  // complete, so the target never holds a partial payload. Failures other than cancellation are
  // logged and give 0, the same result as an empty frame; in both cases an existing target stays
  // as it was.
  std::uint64_t totalSize = 0;
  TempFile tmp(temporaryName(targetPath));
  try {
    makeParentDirs(targetPath);
    Fd file = createForWriting(tmp.path());
    auto pieces = readBytesStreaming();
    while (auto c = co_await pieces.next()) {
      writeAll(file.get(), c->chunk.data(), c->chunk.size());
      totalSize += c->chunk.size();
    }
    // Closing before the rename lets a failed close count as a failed write, while the old target
    // is still in place.
    file.close();
    if (totalSize > 0) {
      renameOver(tmp.path(), targetPath);
      tmp.keep();
    }
    co_return totalSize;
  } catch (const boost::system::system_error& e) {
    // A cancelled reception ends as cancelled; the temporary file still goes.
    if (isCancellation(e)) throw;
    logger::exception("Problem writing? totalSize: {} tmpFile: {}", totalSize, tmp.path());
  } catch (...) {
    logger::exception("Problem writing? totalSize: {} tmpFile: {}", totalSize, tmp.path());
  }
  co_return 0;
}

awaitable<std::uint64_t> PickleCxn::readIntoFileSendfile(fs::path targetPath) {
  // Moves the payload from socket to file through a pipe, without copying it through user memory.
  // Unlike readIntoFile, it lets errors reach the caller. An empty frame returns 0 before any
  // directory or file is made.
  std::uint64_t dataSize = co_await getHeaderSize();
  if (dataSize == 0) co_return 0;
  makeParentDirs(targetPath);
  TempFile tmp(temporaryName(targetPath));
  Fd file = createForWriting(tmp.path());
  std::uint64_t remaining = dataSize;
  // Reading the header may have pulled payload bytes into the stream's buffer, and splice() on the
  // descriptor cannot see those. They must be written first to keep the order: with dataSize = 100
  // and 30 bytes buffered, 30 are written here and 70 are spliced. The limit leaves bytes of a
  // following frame in the buffer.
  auto [bufferSize, bufferBytes] =
      stream_->flushBufferUpTo(static_cast<std::size_t>(std::min<std::uint64_t>(remaining, SIZE_MAX)));
  if (bufferSize) {
    writeAll(file.get(), bufferBytes->data(), bufferSize);
    remaining -= bufferSize;
  }
  if (remaining > 0) {
    if (writerfd_ < 0) throw AssertionError();
    Pipe pipe;
    while (remaining > 0) {
      // Capping at `remaining` keeps splice from taking bytes of the next frame off the socket.
      auto ask = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, pipe.capacity));
      ssize_t moved = ::splice(writerfd_, nullptr, pipe.w.get(), nullptr, ask,
                               SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (moved < 0) {
        // The pipe is empty at the start of each round, so this means that the socket has no data
        // yet, not that the pipe is full.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          co_await stream_->socket().async_wait(asio::socket_base::wait_read, use_awaitable);
          continue;
        }
        if (errno == EINTR) continue;
        throwErrno("splice from socket");
      }
      if (moved == 0) throw IncompleteWriteError(remaining);
      auto inPipe = static_cast<std::size_t>(moved);
      // One splice may move only part of the pipe's content. Draining it fully before the next
      // round keeps `remaining` equal to the bytes not yet in the file.
      while (inPipe > 0) {
        ssize_t out = ::splice(pipe.r.get(), nullptr, file.get(), nullptr, inPipe, SPLICE_F_MOVE);
        if (out < 0) {
          if (errno == EINTR) continue;
          throwErrno("splice into file");
        }
        if (out == 0) throw std::runtime_error("splice into file moved nothing");
        inPipe -= static_cast<std::size_t>(out);
      }
      remaining -= static_cast<std::uint64_t>(moved);
    }
  }
  file.close();
  renameOver(tmp.path(), targetPath);
  // Comes after the rename, so that a failed rename still removes the temporary file.
  tmp.keep();
  co_return dataSize;
}

// ---------------------------------------------------------------------------
// Files into frames

awaitable<void> PickleCxn::waitWritable() {
  co_await stream_->socket().async_wait(asio::socket_base::wait_write, use_awaitable);
}

// Sends from the start of the file whatever the descriptor's own position is, because sendfile()
// reads at `offset` and advances it. A total of 0 means until the end of the file. The result
// pairs the bytes sent with the count of the last call; a file shorter than `total` ends the loop
// with a last count of 0 and no exception.
awaitable<std::pair<std::uint64_t, std::int64_t>> PickleCxn::sendFileBody(int filefd,
                                                                          std::uint64_t total) {
  off_t offset = 0;
  std::int64_t last = 0;
  for (;;) {
    std::size_t count = total ? static_cast<std::size_t>(total - static_cast<std::uint64_t>(offset))
                              : std::size_t{0x7ffff000};
    ssize_t n = ::sendfile(writerfd_, filefd, &offset, count);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        co_await waitWritable();
        continue;
      }
      if (errno == EINTR) continue;
      try {
        throwErrno("sendfile");
      } catch (...) {
        logger::exception("Other error?");
        throw;
      }
    }
    last = n;
    if (n == 0 || (total && static_cast<std::uint64_t>(offset) == total)) break;
  }
  co_return std::pair<std::uint64_t, std::int64_t>{static_cast<std::uint64_t>(offset), last};
}

// Returns the count of the last sendfile() call, not the sum: 1000 bytes sent as 600 and 400 give
// 400. It is 0 when the file ended early or totalSize is 0.
awaitable<std::int64_t> PickleCxn::writeFromSendfile(int filefd, std::uint64_t totalSize) {
  auto [sent, last] = co_await sendFileBody(filefd, totalSize);
  (void)sent;
  co_return last;
}

awaitable<void> PickleCxn::writeFromSendfileRange(int filefd, std::uint64_t start,
                                                  std::uint64_t end) {
  logger::debug("Sending sendfile: {} {} {}", filefd, start, end);
  // An empty or reversed range becomes 0, where the unsigned subtraction would wrap to a huge
  // count.
  std::uint64_t remaining = end > start ? end - start : 0;
  if (writerfd_ < 0) throw AssertionError();
  auto offset = static_cast<off_t>(start);
  while (remaining > 0) {
    ssize_t n = ::sendfile(writerfd_, filefd, &offset, static_cast<std::size_t>(remaining));
    if (n < 0) {
      // A full socket is waited out: failing here would leave a part-sent
      // range on the stream.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        co_await waitWritable();
        continue;
      }
      throwErrno("sendfile");
    }
    logger::debug("OS sendfile returned: {}", static_cast<std::int64_t>(n));
    if (n == 0) co_return;
    remaining -= static_cast<std::uint64_t>(n);
    // sendfile() advances `offset` itself; `start` is moved along only for the warning. For the
    // range 100 to 300 with 150 bytes sent, it reports 250 out of 300 and the loop sends the other
    // 50.
    start += static_cast<std::uint64_t>(n);
    if (remaining > 0) {
      logger::warning("Didn't send complete file? Sent " + std::to_string(start) + " out of " +
                      std::to_string(end) + " bytes");
    }
  }
}

awaitable<void> PickleCxn::writeFromFile(std::string filepath, Bytes prefix) {
  int raw = ::open(filepath.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) throwErrno("open " + filepath);
  Fd file(raw);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) throwErrno("fstat " + filepath);
  // The header needs the length in advance, and st_size gives the content length only for a
  // regular file.
  if (!S_ISREG(st.st_mode)) throw AssertionError(filepath + " is not a regular file");
  auto fileSize = static_cast<std::uint64_t>(st.st_size);
  // The prefix counts as payload: 3 prefix bytes and a 10-byte file announce 13. A length too big
  // for the header throws here, before anything is sent, so the connection stays usable.
  Bytes head = encodeHeader(fileSize + prefix.size(), opts_.headerBytes);
  head += prefix;
  checkUsable();
  auto guard = co_await writeLock_.acquire();
  try {
    co_await stream_->write(head);
    std::uint64_t sent = 0;
    if constexpr (VM_HAS_SENDFILE) {
      sent = (co_await sendFileBody(file.get(), fileSize)).first;
    } else {
      Bytes body(static_cast<std::size_t>(fileSize), '\0');
      ssize_t r = ::pread(file.get(), body.data(), body.size(), 0);
      if (r < 0) throwErrno("read " + filepath);
      body.resize(static_cast<std::size_t>(r));
      co_await stream_->write(body);
      sent = body.size();
    }
    // The header has already promised fileSize bytes. If the file shrank after fstat, the peer
    // would take the next frame's bytes as the rest of this one, so the mismatch is an error and
    // the handler below bars further writes.
    if (sent != fileSize) {
      throw ConnectionUnusableError("file " + filepath + " ended after " + std::to_string(sent) +
                                    " of " + std::to_string(fileSize) + " bytes");
    }
  } catch (...) {
    usable_ = false;
    throw;
  }
}

}  // namespace corvane::link
