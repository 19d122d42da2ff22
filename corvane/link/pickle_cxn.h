#pragma once
// PickleCxn: one authenticated framed connection over a TCP or Unix stream.
//
// Frame format (docs/frames.md): a payload length of `headerBytes` bytes,
// unsigned little-endian, then the payload; frames follow each other with
// nothing between them. An object frame's payload is JSON text in UTF-8; a
// byte frame's payload is the caller's bytes; the reader must call the
// matching read. Before any frame both ends prove the shared key with the
// challenge-response handshake (docs/handshake.md).
//
// Write lock: every frame writer holds `writeLock` from its first byte until
// the kernel has the last one, so frames from different tasks never
// interleave; encoding and header checks happen before the lock is asked
// for, so a bad value or an oversized payload touches nothing. The handshake
// writes without the lock and must complete before frame traffic starts.
// Reads take no lock: one read at a time per connection is the caller's duty;
// a read may run beside a write.
//
// A frame that went out incomplete (a write failed after its header, a file
// shrank while it was sent) leaves the peer out of step: the connection then
// refuses further writes with ConnectionUnusableError.
//
// The record does not own the stream's lifetime beyond the shared pointer;
// closing the stream is its owner's business. Loop-bound: use it from the
// stream's executor only.
#include "corvane/core/asio.h"
#include "corvane/core/clock.h"
#include "corvane/core/value.h"
#include "corvane/link/errors.h"
#include "corvane/link/stream.h"
#include "corvane/link/write_lock.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::link {

// Protocol constants.
inline constexpr std::string_view CHALLENGE = "#CHALLENGE#";
inline constexpr std::string_view WELCOME = "#WELCOME#";
inline constexpr std::string_view FAILURE = "#FAILURE#";
inline constexpr std::string_view HASH_ALGO = "blake2b";
inline constexpr std::size_t DIGEST_LEN = 64;
inline constexpr std::size_t RANDBYTES_LEN = DIGEST_LEN * 2;
inline constexpr std::size_t CHALLENGE_SEND_LEN = CHALLENGE.size() + RANDBYTES_LEN;
inline constexpr std::size_t CHALLENGE_REPLY_LEN = DIGEST_LEN;
static_assert(WELCOME.size() == FAILURE.size(),
              "We need welcome and failure to be same length for the network processing...");
#ifdef __linux__
inline constexpr bool VM_HAS_SENDFILE = true;
#else
inline constexpr bool VM_HAS_SENDFILE = false;
#endif

// Payloads up to this size go out joined with their header in one write;
// longer ones in one gather write of header and payload, never copied. Whole
// frame reads of longer payloads take only the next header beyond them.
inline constexpr std::size_t kJoinedWriteMax = 16384;
// Piece size of the streaming read.
inline constexpr std::size_t kStreamPiece = 1048576;
// Default cap on whole-frame reads (readObj, readBytes).
inline constexpr std::uint64_t kDefaultMaxFrameBytes = 256ull << 20;
// Default time a whole-frame read gives a frame, from its first byte to its
// last, in seconds.
inline constexpr double kDefaultFrameTimeout = 60.0;

// HMAC (RFC 2104) with BLAKE2b-512 as the hash: 64 bytes.
Bytes hmacBlake2b(std::string_view key, std::string_view message);
// `n` bytes from the OS's cryptographically secure source.
Bytes randomBytes(std::size_t n);

// The JSON pair: the decoder refuses invalid JSON and nesting deeper than 512
// levels; the encoder refuses NaN and infinities (JSON has neither) and
// invalid UTF-8.
Value jsonLoads(std::string_view payload);
Bytes jsonDumps(const Value& value);

// One element of a streaming read: the frame's whole payload length and one
// piece of the payload.
struct Chunk {
  std::uint64_t dataSize = 0;
  Bytes chunk;
};

class PickleCxn;

// The pieces of one frame, read one at a time as the consumer asks for them.
// Abandoning the sequence part-way leaves the rest of the frame on the
// stream. The connection must outlive the sequence.
class StreamingRead {
 public:
  explicit StreamingRead(PickleCxn& cxn) : cxn_(&cxn) {}
  // The next piece, or nullopt once the frame is complete. The first call
  // reads the header: a stream that ends before the whole header throws
  // ConnectionClosedOK; an expired `timeoutHeader` or `timeoutBody` throws
  // TimeoutError; a stream that ends inside the payload throws
  // IncompleteReadError after the complete pieces before it.
  awaitable<std::optional<Chunk>> next();

 private:
  PickleCxn* cxn_;
  bool started_ = false;
  bool done_ = false;
  std::uint64_t dataSize_ = 0;
  std::uint64_t received_ = 0;
};

class PickleCxn {
 public:
  using Loads = std::function<Value(std::string_view)>;
  using Dumps = std::function<Bytes(const Value&)>;

  struct Options {
    // Both empty: the JSON pair. Exactly one empty is refused.
    Loads loads;
    Dumps dumps;
    int headerBytes = 4;                       // 1 to 8
    std::optional<double> timeoutHeader;       // streaming read: header
    std::optional<double> timeoutBody = 5.0;   // streaming read: each piece
    std::uint64_t maxFrameBytes = kDefaultMaxFrameBytes;  // whole-frame reads
    // Whole-frame reads: seconds from a frame's first byte to its last
    // (nullopt: no limit). Waiting for the next frame to begin is unlimited.
    std::optional<double> frameTimeout = kDefaultFrameTimeout;
  };

  // Throws AssertionError for a header width outside 1..8 or exactly one of
  // loads/dumps given. `authKey` is bytes as they are (UTF-8 for text).
  PickleCxn(std::shared_ptr<Stream> stream, Bytes authKey, Options options);
  PickleCxn(std::shared_ptr<Stream> stream, Bytes authKey)
      : PickleCxn(std::move(stream), std::move(authKey), Options{}) {}
  PickleCxn(const PickleCxn&) = delete;
  PickleCxn& operator=(const PickleCxn&) = delete;

  // -- frames --------------------------------------------------------------
  bool isWriteLocked() const { return writeLock_.locked(); }
  // Header + dumps(obj) as one frame; touches neither stream nor lock.
  Bytes preparePickleWithHeader(const Value& obj) const;
  // One frame each; complete when the kernel has the bytes. The encoder's
  // error or std::overflow_error (payload too long for the header) comes
  // before the lock is taken.
  awaitable<void> writeObj(Value obj);
  awaitable<void> writeBytes(Bytes b);
  // The same frame from bytes the caller keeps, alive and unchanged, until
  // the write completes: a payload sent again, or to several connections,
  // is neither copied nor handed over.
  awaitable<void> writeBytesView(std::string_view b);
  // `b` must already be complete frames of this connection's header width.
  awaitable<void> writeEncodedBytes(Bytes b);
  // Decides now: with the lock free, the not yet started writeBytes(b); with
  // the lock held, a no-op that yields once (b is dropped).
  awaitable<void> tryWriteBytes(Bytes b);
  // The payload length in the next header; the payload stays on the stream.
  awaitable<std::uint64_t> getHeaderSize();
  // The next frame decoded. IncompleteReadError when the stream ends anywhere
  // in the frame; FrameTooLargeError above maxFrameBytes (nothing allocated).
  // Memory for the payload grows with the bytes that arrive (Stream), never
  // by the header alone. A frame not complete within `frameTimeout` seconds
  // of its first byte throws TimeoutError("incomplete frame time-out") and
  // closes the stream (part of the frame is gone, so it is out of step).
  awaitable<Value> readObj();
  // The next frame's payload; nullopt when the stream ends before a whole
  // header. IncompleteReadError when it ends inside the payload. Memory and
  // deadline as for readObj.
  awaitable<std::optional<Bytes>> readBytes();
  // The next frame's payload into `payload`, whose memory is kept from frame
  // to frame: a reader that passes the same string every time allocates only
  // for a frame longer than its capacity, and then grows as for readBytes.
  // False (and `payload` empty) when the stream ends before a whole header.
  // Errors, cap and deadline as for readBytes; after an error the content
  // of `payload` is unspecified (IncompleteReadError carries what arrived).
  awaitable<bool> readBytesInto(Bytes& payload);

  // -- handshake (docs/handshake.md) ---------------------------------------
  // Challenger: sends a fresh challenge, checks the reply in constant time,
  // sends the verdict. AuthenticationError("digest received didn't verify?")
  // after sending FAILURE.
  awaitable<void> challengeSend();
  // Responder: answers a challenge. AssertionError("message = ...") for a
  // wrong prefix (nothing written); AuthenticationError when the challenge is
  // one this process issued on another connection and has not settled (a
  // reflection; nothing written) or when the verdict is not WELCOME ("digest
  // sent was rejected").
  awaitable<void> challengeReply();

  // -- large frames and files ----------------------------------------------
  StreamingRead readBytesStreaming() { return StreamingRead(*this); }
  // Stores the next frame at `targetPath` via a temporary "<target>.<ULID>"
  // renamed over the target once complete. Never throws except on
  // cancellation: failures are logged and give 0, as does an empty frame
  // (which leaves the target as it was). The temporary file never remains.
  awaitable<std::uint64_t> readIntoFile(std::filesystem::path targetPath);
  // Like readIntoFile but the payload moves socket -> pipe -> file with
  // splice, past the read buffer. Returns the payload length. An empty frame
  // returns 0 and touches no file. Errors are raised (IncompleteReadError in
  // the header, IncompleteWriteError when the peer closes inside the
  // payload); the temporary file is removed on every failure and on
  // cancellation, and the original error is the one raised.
  awaitable<std::uint64_t> readIntoFileSendfile(std::filesystem::path targetPath);
  // Sends the file under `filefd` from offset 0 straight to the socket: up to
  // totalSize bytes, or to the end of the file when totalSize is 0. Waits for
  // writability when the socket is full. Returns the count of the last
  // sendfile call. No header, no lock: the caller frames and holds the lock.
  awaitable<std::int64_t> writeFromSendfile(int filefd, std::uint64_t totalSize = 0);
  // Sends bytes [start, end) of the file; stops early at the end of the file.
  awaitable<void> writeFromSendfileRange(int filefd, std::uint64_t start, std::uint64_t end);
  // Sends `prefix` + the file's bytes as one frame; the size is taken from
  // the opened file. A file that ends early is ConnectionUnusableError.
  awaitable<void> writeFromFile(std::string filepath, Bytes prefix = {});

  // -- record --------------------------------------------------------------
  Stream& stream() { return *stream_; }
  std::shared_ptr<Stream> streamPtr() const { return stream_; }
  const Bytes& authKey() const { return authKey_; }
  int writerfd() const { return writerfd_; }
  int headerBytes() const { return opts_.headerBytes; }
  const Options& options() const { return opts_; }
  bool usable() const { return usable_; }
  // Every field but the key.
  std::string repr() const;

  // The header bytes for a payload of `length`; std::overflow_error when it
  // does not fit `headerBytes`.
  static Bytes encodeHeader(std::uint64_t length, int headerBytes);
  static std::uint64_t decodeHeader(std::string_view header);

 private:
  friend class StreamingRead;
  awaitable<void> writeFrame(Bytes header, std::string_view payload);
  class FrameWatch;
  // One whole frame, its payload into `payload`: true once it is complete,
  // false when the stream ended before a whole header (`header` then holds
  // the header bytes that arrived).
  awaitable<bool> readFrame(Bytes& payload, Bytes& header);
  // Waits for more bytes of the frame `watch` holds to its deadline.
  awaitable<void> waitWithin(FrameWatch& watch);
  void checkUsable() const;
  void checkFrameSize(std::uint64_t size) const;
  awaitable<void> waitWritable();
  // Sends up to `total` bytes (0: to the end of the file); {sent, last count}.
  awaitable<std::pair<std::uint64_t, std::int64_t>> sendFileBody(int filefd, std::uint64_t total);

  std::shared_ptr<Stream> stream_;
  Bytes authKey_;
  int writerfd_ = -1;
  Options opts_;
  WriteLock writeLock_;
  bool usable_ = true;
  // What a whole-frame read takes beyond a header it has to read off the
  // socket: everything buffered fits after small payloads, nothing after
  // large ones (then the payload goes straight into its string).
  std::size_t headerReadAhead_ = Stream::kFullReadAhead;
};

}  // namespace corvane::link
