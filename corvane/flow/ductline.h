#pragma once
// A one-way channel over an operating-system pipe, driven by the event loop.
//
// `AsyncPIPE` carries frames: an unsigned little-endian length of
// `headerBytes` bytes followed by that many payload bytes, nothing between
// frames (docs/pipe-frames.md). A channel is made in one process (a fresh
// pipe, or an inherited read-only descriptor) and used after fork by exactly
// one writing and one reading process; each binds its own copy with `setup`
// on its own loop before the first read or write. Both pipe ends are
// non-blocking, so nothing here blocks the loop's thread.
//
// Writes are queued first in, first out and carried out by the loop on its
// next turn, and again each time the pipe becomes writable while bytes are
// left; every system write takes as many queued frames as fit in one
// gathered write. A frame's header and payload go out as one queued entry,
// so frames from concurrent writers in one process never interleave. A frame's bytes are written in
// full even when its waiter is cancelled, so the stream stays whole. A write
// error (the reader has gone: EPIPE) fails every pending write. `close` fails
// whatever is still pending. Reads are meant for one reading task per channel:
// the channel reads ahead into its own buffer, taking everything the pipe
// holds with one system read, and hands it out frame by frame.
//
// Threading: one channel is used only from the thread that runs its bound
// loop, and is closed or destroyed before that loop; it takes no locks.
// SIGPIPE must be ignored (the pipeline does so).
#include "corvane/core/asio.h"
#include "corvane/core/jsoncap.h"
#include "corvane/core/value.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace corvane::flow {

namespace detail {
class WakeupService;
}

// The stream ended. `atBoundary` is true when it ended where a frame would
// start (a clean end of that channel), false when it ended inside a frame.
class EndOfStream : public std::runtime_error {
 public:
  EndOfStream(const std::string& what, bool atBoundary) : std::runtime_error(what), atBoundary_(atBoundary) {}
  bool atBoundary() const { return atBoundary_; }

 private:
  bool atBoundary_;
};

// A read that `stopReads` ended; the stream is left in step for a count.
class ReadStopped : public std::runtime_error {
 public:
  ReadStopped() : std::runtime_error("the reads of the channel were stopped") {}
};

// The channel's system calls that tests replace: the pipe-size commands and
// where the system's largest pipe size is read from.
struct PipeSystem {
  std::function<int(int fd, int cmd, int arg)> fcntl;  // empty: the real fcntl
  std::string maxSizeFile = "/proc/sys/fs/pipe-max-size";
};

class AsyncPIPE {
 public:
  // Bytes queued on one channel above which an immediate (not awaited) send
  // is refused; awaited sends queue and wait for their turn.
  static constexpr std::size_t kDefaultMaxQueuedBytes = 16u << 20;
  // The largest payload a read accepts; a longer frame fails the read before
  // anything is allocated for it.
  static constexpr std::uint64_t kDefaultMaxFrameBytes = 256u << 20;

  // With `readFromFd` given the channel reads that open descriptor and cannot
  // write; otherwise it makes a new pipe. `read_fd` and `write_fd` are always
  // replaced (they exist so the record can be built with all its fields).
  explicit AsyncPIPE(std::optional<int> readFromFd = std::nullopt, int headerBytes = 4,
                     std::optional<int> read_fd = std::nullopt, std::optional<int> write_fd = std::nullopt);
  ~AsyncPIPE();
  AsyncPIPE(const AsyncPIPE&) = delete;
  AsyncPIPE& operator=(const AsyncPIPE&) = delete;

  // A new pipe (read end, write end), both non-blocking and close-on-exec.
  static std::pair<int, int> create_pipe();

  // Binds the channel to `loop` and, when it can write, enlarges the pipe's
  // buffer to the largest size the system grants (from the system maximum,
  // halving on refusal), logging the attempts when `log` is true. Throws when
  // the read descriptor is not open, or the system maximum cannot be read.
  void setup(asio::any_io_executor loop, bool log = true);

  // Drops the readiness watches, closes the descriptors and fails pending
  // reads and writes. Only the first call does anything; the destructor
  // calls it. Affects this process's descriptors only.
  void close();
  // Close one end in this process only, before `setup`: a process that
  // only writes a channel drops its read end, and one that only reads it
  // drops its write end, so the reader sees the end of the stream once
  // the last writing process has closed its end. The channel then reads
  // only, or writes only. Nothing happens when that end is not held.
  void closeReadEnd();
  void closeWriteEnd();

  // Completes once every frame queued so far has been written (at once
  // when nothing is queued); raises the write failure of one of them.
  awaitable<void> drain();

  // At most `size` bytes (at least 1), or an empty string at end of stream.
  awaitable<std::string> read(std::size_t size);
  // Completes once all of `data` has been written.
  awaitable<void> write(std::string data);

  // One frame. Throws std::overflow_error before queueing anything when the
  // payload's length does not fit in `headerBytes` bytes.
  awaitable<void> writeWithHeader(std::string data);
  // The next frame's payload. Throws EndOfStream at end of stream (at a
  // frame boundary or inside a frame), std::length_error for a frame above
  // `maxFrameBytes`.
  awaitable<std::string> readWithHeader();

  // Value frames: compact JSON text.
  awaitable<void> writePickle(const Value& p);
  // A raw frame of ready-made JSON bytes, passed through unchanged.
  awaitable<void> writeJSONString(std::string p);
  // The next frame decoded as JSON; a payload that is not JSON throws, one
  // nested deeper than `maxJsonDepth` throws JsonTooDeep (the frame is
  // consumed either way).
  awaitable<Value> readPickle();
  // The next frame's payload unchanged.
  awaitable<std::string> readActual();

  // What a reader that stops leaves behind, counted rather than handed out.
  struct Unread {
    std::uint64_t frames = 0;  // the frame a read had begun, those waiting after it
    bool whole = false;        // the input ended, or went quiet, before `deadline`
  };
  // Counts the frames this channel's reader has not taken: the one a read
  // had begun, those in the read-ahead, and those the descriptor yields
  // until its end, until no byte has come for `quiet`, or until `deadline`
  // (then `whole` is false: more was still arriving). Blocks the calling
  // thread meanwhile; what it reads is consumed. Call it on the loop's
  // thread, then `close` the channel: a pending read would find the
  // stream out of step.
  Unread countUnread(std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds quiet);
  // True while a system read (or the wait for one) is under way. Its bytes
  // may already be taken from the descriptor, its completion still queued.
  bool readPending() const { return readPending_; }
  // Ends reading: the read under way gives what it got (or throws
  // ReadStopped when it got nothing), and every later read throws
  // ReadStopped, before it takes any byte, the read-ahead included.
  void stopReads();

  // Bytes queued and not yet written.
  std::size_t queuedBytes() const { return queued_; }
  // True when a frame of `payloadBytes` may still be queued by an immediate send.
  bool roomFor(std::size_t payloadBytes) const {
    return queued_ + payloadBytes + static_cast<std::size_t>(headerBytes) <= maxQueuedBytes;
  }

  // "AsyncPIPE(readFromFd=None, headerBytes=4, read_fd=7, write_fd=8)"
  std::string repr() const;

  std::optional<int> readFromFd;
  int headerBytes = 4;
  std::optional<int> read_fd;
  std::optional<int> write_fd;
  std::optional<asio::any_io_executor> loop;
  std::size_t maxQueuedBytes = kDefaultMaxQueuedBytes;
  std::uint64_t maxFrameBytes = kDefaultMaxFrameBytes;
  int maxJsonDepth = kDefaultMaxJsonDepth;
  PipeSystem sys;

 private:
  struct Done;
  struct PendingWrite {
    std::string head;
    std::string data;
    std::size_t sent = 0;
    std::shared_ptr<Done> done;
  };
  awaitable<void> queueAndWait(std::string head, std::string data);
  awaitable<std::size_t> readInto(char* into, std::size_t size);
  awaitable<std::size_t> readSome(char* into, std::size_t size);
  void scheduleFlush();
  void postFlush();
  static void deferredFlush(void* self);
  void flush();
  void armWrite();
  void onWrite(const boost::system::error_code& ec);
  void failPending(std::exception_ptr e);
  int sysFcntl(int fd, int cmd, int arg);

  std::deque<PendingWrite> writes_;
  std::size_t queued_ = 0;
  bool writeArmed_ = false;
  bool flushPosted_ = false;
  bool flushDeferred_ = false;
  detail::WakeupService* wakeups_ = nullptr;  // of the bound loop
  // Read-ahead: bytes [readPos_, readEnd_) of readBuf_ are read from the
  // pipe and not yet handed out.
  std::unique_ptr<char[]> readBuf_;
  std::size_t readPos_ = 0;
  std::size_t readEnd_ = 0;
  // The frame a read is under way on: header bytes so far, then payload
  // bytes still to come, so a count of what is left starts in step.
  char frameHead_[8] = {};
  std::size_t frameHeadGot_ = 0;
  std::uint64_t framePayloadLeft_ = 0;
  bool frameBegun_ = false;
  bool readPending_ = false;
  bool readsStopped_ = false;
  // The read descriptor was non-blocking when set up: it may be read before
  // the loop reports it readable. An inherited blocking descriptor is left
  // as it is (its mode is shared with other processes) and read only once
  // readable.
  bool readNonBlocking_ = false;
  std::optional<asio::posix::stream_descriptor> rsd_;
  std::optional<asio::posix::stream_descriptor> wsd_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace corvane::flow
