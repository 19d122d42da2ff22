// The pipe channel over real pipes: frame bytes, large and concurrent frames,
// end of stream, write errors, closing, and the pipe sizing with a
// replaced fcntl.
#include "corvane/flow/ductline.h"

#include "corvane/core/fdio.h"
#include "corvane/core/log.h"
#include "corvane/flow/wakeup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using corvane::Value;
using corvane::flow::AsyncPIPE;
using corvane::flow::EndOfStream;
using corvane::flow::ReadStopped;

namespace {

// Runs during static initialisation, before any test. With SIGPIPE ignored, a write to a pipe that
// has no reader returns EPIPE instead of ending the test process.
struct IgnoreSigpipe {
  IgnoreSigpipe() { ::signal(SIGPIPE, SIG_IGN); }
} ignoreSigpipe;

// Runs `body` to completion on `io`; rethrows its failure.
void run(asio::io_context& io, corvane::awaitable<void> body) {
  std::exception_ptr err;
  bool done = false;
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
    err = e;
    done = true;
  });
  io.run();
  // After run() has used up its work the context stays stopped, and a later run() or poll() would
  // return at once. The restart lets a test call this helper several times on the same `io`.
  io.restart();
  // False when the loop ran out of work with the body still suspended. ASSERT leaves only this
  // helper, so the calling test goes on with the failure recorded.
  ASSERT_TRUE(done);
  if (err) std::rethrow_exception(err);
}

// Every byte the pipe holds now, read past the channel.
std::string drain(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    // Relies on the read end being non-blocking: an empty pipe then gives -1 and ends the loop. On
    // a blocking descriptor whose writer is still open, this read would wait for ever.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// The loop variable is unsigned so that 0xFF prints as FF and is not sign-extended. Each byte
// takes two digits and a blank, which with the terminating zero fills `b` exactly; the last blank
// is dropped.
std::string hex(const std::string& s) {
  std::string out;
  char b[4];
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%02X ", c);
    out += b;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

}  // namespace

TEST(PipeChannel, FramesHaveALittleEndianLengthHeaderAndThePayload) {
  struct Case {
    int headerBytes;
    std::string payload;
    std::string expectedHex;  // of the first bytes
  };
  // The 300-byte payload shows the byte order: 300 is 0x012C, so the low byte 2C comes first, then
  // 01, then the first 'x' (78).
  const Case cases[] = {
      {4, "hello", "05 00 00 00 68 65 6C 6C 6F"},
      {4, "", "00 00 00 00"},
      {2, std::string(300, 'x'), "2C 01 78"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    AsyncPIPE p(std::nullopt, c.headerBytes);
    p.setup(io.get_executor(), false);
    // Nobody reads while this runs, so the write can finish only because the frame fits in the
    // pipe's buffer.
    run(io, p.writeWithHeader(c.payload));
    auto bytes = drain(*p.read_fd);
    EXPECT_EQ(bytes.size(), c.payload.size() + static_cast<std::size_t>(c.headerBytes));
    // n bytes take 3n - 1 characters of hex text, so size / 3 + 1 gives n back: "2C 01 78" has 8
    // characters, and 8 / 3 + 1 is 3 bytes.
    EXPECT_EQ(hex(bytes.substr(0, c.expectedHex.size() / 3 + 1)), c.expectedHex) << c.payload.size();
  }
}

// A 2-byte header can state at most 65535. A payload of 65536 must be refused before its header or
// any of its bytes is queued, since a partial frame would put the reader out of step for good.
TEST(PipeChannel, APayloadTooLongForTheHeaderFailsAndWritesNothing) {
  asio::io_context io;
  AsyncPIPE p(std::nullopt, 2);
  p.setup(io.get_executor(), false);
  EXPECT_THROW(run(io, p.writeWithHeader(std::string(65536, 'x'))), std::overflow_error);
  EXPECT_EQ(p.queuedBytes(), 0u);
  EXPECT_EQ(drain(*p.read_fd), "");
  // 65535 still fits.
  run(io, p.writeWithHeader(std::string(65535, 'x')));
  // FF FF is 255 + 255 * 256 = 65535, the largest length two bytes can hold.
  EXPECT_EQ(drain(*p.read_fd).substr(0, 2), "\xFF\xFF");
}

TEST(PipeChannel, AFrameManyTimesThePipeSizeArrivesWholeAndConcurrentFramesNeverInterleave) {
  asio::io_context io;
  AsyncPIPE p;
  p.setup(io.get_executor(), false);
  // Asked after setup(), which may have changed the size. Eight times this amount cannot go out in
  // one write, so the big frame is still under way when the small one is queued.
  int pipeSize = ::fcntl(*p.write_fd, F_GETPIPE_SZ);
  ASSERT_GT(pipeSize, 0);
  std::string big(static_cast<std::size_t>(pipeSize) * 8, '\0');
  // The step 31 is odd, so the bytes run through all 256 values before they repeat, and a lost,
  // doubled or swapped stretch is very likely to show in the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
  std::string small = "{\"k\":1}";
  // Two writers start one after the other; the reader runs beside them.
  asio::co_spawn(io, p.writeWithHeader(big), asio::detached);
  asio::co_spawn(io, p.writeWithHeader(small), asio::detached);
  std::vector<std::string> got;
  // The coroutine uses the captures of a temporary lambda. That is sound here because run() drives
  // it to its end within the same full expression; an awaitable kept for later would refer to a
  // lambda that no longer exists.
  run(io, [&]() -> corvane::awaitable<void> {
    got.push_back(co_await p.readActual());
    got.push_back(co_await p.readActual());
  }());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0] == big) << got[0].size();
  EXPECT_EQ(got[1], small);
  EXPECT_EQ(p.queuedBytes(), 0u);
}

TEST(PipeChannel, ValueFramesRoundTripAndRawJsonBytesReadAsValues) {
  asio::io_context io;
  AsyncPIPE p;
  p.setup(io.get_executor(), false);
  Value v = Value::parse(R"({"a":[1,2.5,"x",true,false,null],"b":{}})");
  Value first, second;
  std::string raw;
  run(io, [&]() -> corvane::awaitable<void> {
    // One coroutine writes and then reads, so each frame has to fit in the pipe: the write is
    // awaited to its end before the read begins.
    co_await p.writePickle(v);
    first = co_await p.readPickle();
    co_await p.writeJSONString(R"({"sym":"AAPL"})");
    second = co_await p.readPickle();
    co_await p.writePickle(v);
    raw = co_await p.readActual();
  }());
  EXPECT_EQ(first, v);
  EXPECT_EQ(second["sym"], "AAPL");
  EXPECT_EQ(raw, v.dump());  // compact JSON text on the wire
}

// The stream ends at three places: before any byte, after two of the four header bytes, and after
// a header announcing 5 bytes with only "he" behind it. Only the first is a boundary, and
// atBoundary() lets a caller tell a normal end from a cut frame.
TEST(PipeChannel, EndOfStreamAtABoundaryInsideAFrameAndNonJson) {
  struct Case {
    std::string bytes;  // what the writer put in before closing
    bool boundary;
  };
  // The lengths are given explicitly because the texts contain zero bytes, at which a plain
  // literal would be cut off.
  const Case cases[] = {{"", true}, {std::string("\x05\x00", 2), false}, {std::string("\x05\x00\x00\x00he", 6), false}};
  for (const auto& c : cases) {
    asio::io_context io;
    AsyncPIPE p;
    ASSERT_EQ(::write(*p.write_fd, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    ::close(*p.write_fd);
    // The descriptor was closed behind the channel's back. Clearing the field keeps the channel
    // from using a number the system may hand out again.
    p.write_fd.reset();  // the writer has gone
    p.setup(io.get_executor(), false);
    try {
      run(io, [&]() -> corvane::awaitable<void> { co_await p.readActual(); }());
      ADD_FAILURE() << "no end of stream";
    } catch (const EndOfStream& e) {
      EXPECT_EQ(e.atBoundary(), c.boundary) << e.what();
    }
  }
  // A payload that is not JSON fails the value read; the next frame is intact.
  asio::io_context io;
  AsyncPIPE p;
  p.setup(io.get_executor(), false);
  Value next;
  run(io, [&]() -> corvane::awaitable<void> {
    // The bad payload has to be consumed whole before parsing fails; only then does the next read
    // begin at a header and return the 7.
    co_await p.writeJSONString("not json");
    co_await p.writePickle(Value(7));
    EXPECT_THROW(co_await p.readPickle(), std::runtime_error);
    next = co_await p.readPickle();
  }());
  EXPECT_EQ(next, 7);
}

TEST(PipeChannel, AValueFrameNestedPastTheCapFailsAsTooDeepAndTheNextFrameIsIntact) {
  // nested(3) gives [[[1]]]: the number sits inside `levels` arrays.
  auto nested = [](int levels) {
    return std::string(static_cast<std::size_t>(levels), '[') + "1" + std::string(static_cast<std::size_t>(levels), ']');
  };
  struct Case {
    int maxDepth;
    int levels;
    bool tooDeep;
  };
  // A depth equal to the cap is accepted and one more is refused, for the default as well as for a
  // cap of 4 set on the channel. The longest text has 200001 bytes and is written in full before
  // the same coroutine reads, so the pipe must be able to hold it.
  const Case cases[] = {{corvane::kDefaultMaxJsonDepth, 512, false},
                        {corvane::kDefaultMaxJsonDepth, 513, true},
                        {corvane::kDefaultMaxJsonDepth, 100000, true},
                        {4, 4, false},
                        {4, 5, true}};
  for (const auto& c : cases) {
    asio::io_context io;
    AsyncPIPE p;
    p.maxJsonDepth = c.maxDepth;
    p.setup(io.get_executor(), false);
    bool tooDeep = false;
    Value next;
    run(io, [&]() -> corvane::awaitable<void> {
      co_await p.writeJSONString(nested(c.levels));
      co_await p.writePickle(Value(7));
      try {
        co_await p.readPickle();
      } catch (const corvane::JsonTooDeep&) {
        // Only sets a flag, because co_await is not allowed inside a catch handler. The read of
        // the following frame therefore stands after the try block.
        tooDeep = true;
      }
      next = co_await p.readPickle();
    }());
    EXPECT_EQ(tooDeep, c.tooDeep) << c.maxDepth << " " << c.levels;
    EXPECT_EQ(next, 7);
  }
}

TEST(PipeChannel, AWriteToAPipeWithoutReaderFailsEveryPendingWrite) {
  asio::io_context io;
  AsyncPIPE p;
  p.setup(io.get_executor(), false);
  ::close(*p.read_fd);
  ::dup2(::open("/dev/null", O_RDONLY), *p.read_fd);  // keep the number valid for close()
  int failures = 0;
  // Replacing the read end removed the pipe's last reader, so writing fails with EPIPE. All three
  // waiters must be told, not just the one whose bytes were tried, and the queue must end up
  // empty; a forgotten waiter would leave `failures` below 3.
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(io, p.writeWithHeader("x"), [&](std::exception_ptr e) {
      if (e) ++failures;
    });
  }
  io.run();
  EXPECT_EQ(failures, 3);
  EXPECT_EQ(p.queuedBytes(), 0u);
}

TEST(PipeChannel, CloseIsOnceOnlyAndFailsPendingWrites) {
  asio::io_context io;
  AsyncPIPE p;
  p.setup(io.get_executor(), false);
  // Kept as a plain number because close() clears the field, and the test still has to ask the
  // system about the descriptor afterwards.
  int wfd = *p.write_fd;
  // Fill the pipe so a further write has to wait.
  std::string fill(static_cast<std::size_t>(::fcntl(wfd, F_GETPIPE_SZ)), 'f');
  // Written straight to the descriptor, past the channel's queue. The write end is non-blocking,
  // so a full count proves that exactly one pipe's worth went in and no room is left.
  ASSERT_EQ(::write(wfd, fill.data(), fill.size()), static_cast<ssize_t>(fill.size()));
  std::exception_ptr err;
  bool done = false;
  asio::co_spawn(io, p.writeWithHeader("late"), [&](std::exception_ptr e) {
    err = e;
    done = true;
  });
  // Runs what is ready without blocking: the write starts, finds the pipe full and parks. Its
  // pending wait still counts as work, so the later run() needs no restart.
  io.poll();
  EXPECT_FALSE(done);
  p.close();
  io.run();
  EXPECT_TRUE(done);
  EXPECT_TRUE(err);
  // F_GETFD fails on a number that is not open, which shows that the descriptor itself was closed
  // and not merely forgotten by the channel.
  EXPECT_EQ(::fcntl(wfd, F_GETFD), -1);
  EXPECT_FALSE(p.read_fd);
  EXPECT_NO_THROW(p.close());
  EXPECT_EQ(p.repr(), "AsyncPIPE(readFromFd=None, headerBytes=4, read_fd=None, write_fd=None)");
}

TEST(PipeChannel, ConstructionAndTextForm) {
  AsyncPIPE fresh;
  ASSERT_TRUE(fresh.read_fd && fresh.write_fd);
  EXPECT_NE(*fresh.read_fd, *fresh.write_fd);
  // Both ends are non-blocking from construction on, before any setup().
  EXPECT_TRUE(::fcntl(*fresh.read_fd, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(::fcntl(*fresh.write_fd, F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(fresh.repr(), "AsyncPIPE(readFromFd=None, headerBytes=4, read_fd=" + std::to_string(*fresh.read_fd) +
                              ", write_fd=" + std::to_string(*fresh.write_fd) + ")");
  // An inherited descriptor, 0 included, is read as it is: no new pipe.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    // With a descriptor to read from, the values 100 and 101 do not become ends of this channel:
    // it reads fds[0] and has no write end.
    AsyncPIPE given(fds[0], 4, 100, 101);
    EXPECT_EQ(given.read_fd, fds[0]);
    EXPECT_FALSE(given.write_fd);
  }
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);  // closed with its channel
  ::close(fds[1]);
  int saved = ::dup(0);
  {
    // Descriptor 0 is a real one, so "given" must be decided by presence and not by a value other
    // than zero.
    AsyncPIPE stdinChannel(0);
    EXPECT_EQ(stdinChannel.read_fd, 0);
    EXPECT_FALSE(stdinChannel.write_fd);
    stdinChannel.read_fd.reset();  // leave this process's standard input open
  }
  ::close(saved);
}

TEST(PipeChannel, SetupOfAClosedDescriptorFailsClearly) {
  asio::io_context io;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  ::close(fds[1]);
  // Construction takes the closed number without complaint; setup() is the step that finds out and
  // names the descriptor in its error.
  AsyncPIPE gone(fds[0]);
  try {
    gone.setup(io.get_executor());
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "descriptor " + std::to_string(fds[0]) + " is not open for reading");
  }
  // The number is not this channel's to close, and by now it may belong to something else in the
  // process.
  gone.read_fd.reset();
}

namespace {

// A pipe-size command set: the current size, and which sizes it refuses.
struct FakeSizer {
  int current;
  std::vector<int> refused;
  std::vector<int> tried;
  // Stands in for fcntl. A size query returns `current`; any other command counts as an attempt to
  // set the size and is recorded even when refused. A `refused` list of just -1 turns down every
  // size. Success returns the size, as the real call does.
  int operator()(int, int cmd, int arg) {
    if (cmd == F_GETPIPE_SZ) return current;
    tried.push_back(arg);
    if (std::find(refused.begin(), refused.end(), arg) != refused.end() || refused == std::vector<int>{-1}) {
      errno = EPERM;
      return -1;
    }
    current = arg;
    return arg;
  }
};

// Runs setup() against a fake fcntl and a file holding `maxSize`, and returns the lines logged.
// `orig` is the size the pipe claims to have at the start, and `tried`, if not null, receives the
// sizes asked for, in order.
std::vector<std::string> sizingLines(int orig, long long maxSize, std::vector<int> refused, std::vector<int>* tried,
                                     bool log = true) {
  // The process id keeps test processes that run side by side from sharing the file.
  auto file = std::filesystem::temp_directory_path() / ("pipe-max-" + std::to_string(::getpid()));
  std::ofstream(file) << maxSize << "\n";
  asio::io_context io;
  AsyncPIPE p;
  // Shared so that the lambda stored in the channel and this function see the same object. With a
  // copy, the attempts would be recorded where the function could not read them.
  auto sizer = std::make_shared<FakeSizer>(FakeSizer{orig, std::move(refused), {}});
  p.sys.fcntl = [sizer](int fd, int cmd, int arg) { return (*sizer)(fd, cmd, arg); };
  p.sys.maxSizeFile = file.string();
  // Has to exist before setup() runs, since it collects the lines that setup() logs.
  corvane::logger::ScopedCapture cap;
  p.setup(io.get_executor(), log);
  std::filesystem::remove(file);
  if (tried) *tried = sizer->tried;
  return cap.texts();
}

}  // namespace

TEST(PipeChannel, SizingTriesFromTheSystemMaximumHalvingOnRefusal) {
  std::vector<int> tried;
  EXPECT_EQ(sizingLines(65536, 1048576, {}, &tried),
            (std::vector<std::string>{"Current pipe size is: 65536 but system max per user is 1048576",
                                      "Trying pipe size: 1048576...", "Successfully set pipe size to: 1048576!",
                                      "New pipe size is: 1.0 MB"}));
  // Two refusals give three attempts, each half the one before. The six lines are the current
  // size, three attempts, the success and the new size, hence the indexes 4 and 5; 262144 /
  // 1048576 is 0.25 MB.
  auto twoRefused = sizingLines(65536, 1048576, {1048576, 524288}, &tried);
  EXPECT_EQ(tried, (std::vector<int>{1048576, 524288, 262144}));
  ASSERT_EQ(twoRefused.size(), 6u);
  EXPECT_EQ(twoRefused[4], "Successfully set pipe size to: 262144!");
  EXPECT_EQ(twoRefused[5], "New pipe size is: 0.25 MB");
  // Halving stops before going below the current size: after 125000 would come 62500, less than
  // the 65536 the pipe already has. The size stays as it was, and 65536 / 1048576 is 0.0625 MB.
  auto allRefused = sizingLines(65536, 1000000, {-1}, &tried);
  EXPECT_EQ(tried, (std::vector<int>{1000000, 500000, 250000, 125000}));
  EXPECT_EQ(allRefused.back(), "New pipe size is: 0.0625 MB");
  // The pipe is already at the maximum, so there is nothing to try and only the first and last
  // lines are logged.
  EXPECT_EQ(sizingLines(1048576, 1048576, {}, &tried),
            (std::vector<std::string>{"Current pipe size is: 1048576 but system max per user is 1048576",
                                      "New pipe size is: 1.0 MB"}));
  EXPECT_TRUE(tried.empty());
  // The log flag silences the text only. The sizes are still tried: 1048576 is refused and 524288
  // accepted.
  EXPECT_TRUE(sizingLines(65536, 1048576, {1048576}, &tried, false).empty());
  EXPECT_EQ(tried, (std::vector<int>{1048576, 524288}));
}

TEST(PipeChannel, SetupOfAReadOnlyChannelReadsNoFileAndLogsNothing) {
  asio::io_context io;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  AsyncPIPE ro(fds[0]);
  // A path that does not exist: setup() of a channel without a write end must get by without
  // opening it, since there is no pipe of its own to enlarge.
  ro.sys.maxSizeFile = "/nonexistent/pipe-max-size";
  corvane::logger::ScopedCapture cap;
  EXPECT_NO_THROW(ro.setup(io.get_executor()));
  EXPECT_TRUE(cap.texts().empty());
  EXPECT_THROW(run(io, ro.write("x")), std::runtime_error);
  ::close(fds[1]);
}

TEST(PipeChannel, ReadAheadHandsOutFramesWholeAcrossReadsAndMixedWithRawReads) {
  // Several frames reach the reader in one system read, a frame longer than
  // the read-ahead straddles it, and plain reads take bytes in stream order.
  asio::io_context io;
  AsyncPIPE p;
  p.setup(io.get_executor(), false);
  // Copies the length as it lies in memory, which matches the channel's little-endian header on a
  // little-endian machine.
  auto frame = [](const std::string& payload) {
    std::uint32_t n = static_cast<std::uint32_t>(payload.size());
    return std::string(reinterpret_cast<const char*>(&n), 4) + payload;
  };
  std::string big(200000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 3);
  std::vector<std::string> small;
  std::string stream;
  for (int i = 0; i < 300; ++i) {
    small.push_back("{\"i\":" + std::to_string(i) + "}");
    stream += frame(small.back());
  }
  stream += frame("");
  // Three bytes without a header. They may already sit in the read-ahead when the frames before
  // them are taken, so read() has to serve from there before it turns to the pipe.
  stream += "RAW";
  std::vector<std::string> got;
  std::string raw, afterRaw, bigGot;
  bool endAtBoundary = false;
  // The writer runs beside the reader: small frames and the raw bytes in one
  // go, then the big frame and one more.
  auto writer = [&]() -> corvane::awaitable<void> {
    co_await p.write(stream);
    co_await p.writeWithHeader(big);
    co_await p.writePickle(Value(5));
  };
  // `writer` is a named lambda that lives until the test ends, because the detached coroutine goes
  // on using its captures after this statement.
  asio::co_spawn(io, writer(), asio::detached);
  run(io, [&]() -> corvane::awaitable<void> {
    // 300 numbered frames and the empty one. An empty payload is still a frame and must come back
    // as an empty string, not as an end of stream.
    for (int i = 0; i < 301; ++i) got.push_back(co_await p.readActual());
    while (raw.size() < 3) raw += co_await p.read(3 - raw.size());
    bigGot = co_await p.readActual();
    afterRaw = co_await p.readActual();
    ::close(*p.write_fd);
    ::dup2(::open("/dev/null", O_WRONLY), *p.write_fd);  // the writer is gone; the number stays valid
    // With its last writer gone the pipe reports its end. The frame before was taken whole and the
    // read-ahead is empty, so this counts as an end at a boundary.
    try {
      co_await p.readActual();
    } catch (const EndOfStream& e) {
      endAtBoundary = e.atBoundary();
    }
  }());
  ASSERT_EQ(got.size(), 301u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(got[i], small[i]);
  EXPECT_EQ(got[300], "");
  EXPECT_EQ(raw, "RAW");
  EXPECT_TRUE(bigGot == big) << bigGot.size();
  EXPECT_EQ(afterRaw, "5");
  EXPECT_TRUE(endAtBoundary);
}

TEST(PipeChannel, ManyQueuedFramesGoOutInOrderAndACancelledWaiterStillGetsItsFrameWritten) {
  asio::io_context io;
  AsyncPIPE p;
  p.setup(io.get_executor(), false);
  int wfd = *p.write_fd;
  // Fill the pipe so the queue builds up behind it.
  std::string fill(static_cast<std::size_t>(::fcntl(wfd, F_GETPIPE_SZ)), 'f');
  ASSERT_EQ(::write(wfd, fill.data(), fill.size()), static_cast<ssize_t>(fill.size()));
  constexpr int kFrames = 700;  // more than one gathered write takes
  int ok = 0;
  for (int i = 0; i < kFrames; ++i) {
    asio::co_spawn(io, p.writePickle(Value(i)), [&](std::exception_ptr e) {
      if (!e) ++ok;
    });
  }
  asio::cancellation_signal cancel;
  std::exception_ptr cancelled;
  bool cancelledDone = false;
  // The slot is bound to this one completion handler, so the signal reaches only the write of
  // "last" and leaves the 700 others waiting.
  asio::co_spawn(io, p.writeJSONString("\"last\""), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                   cancelled = e;
                   cancelledDone = true;
                 }));
  io.poll();
  EXPECT_GT(p.queuedBytes(), 0u);
  cancel.emit(asio::cancellation_type::all);
  io.poll();
  EXPECT_TRUE(cancelledDone);
  ASSERT_TRUE(cancelled);
  // Cancelling ends the wait and not the frame. Once queued, the frame must still go out in its
  // turn, which is why it is read back below after all the others.
  EXPECT_THROW(std::rethrow_exception(cancelled), boost::system::system_error);
  std::vector<Value> got;
  std::string leftover;
  run(io, [&]() -> corvane::awaitable<void> {
    while (leftover.size() < fill.size()) leftover += co_await p.read(fill.size() - leftover.size());
    // One round more than kFrames: 700 numbered frames and then the cancelled one. The fill bytes
    // are taken off first because they carry no headers and would be read as a frame length.
    for (int i = 0; i <= kFrames; ++i) got.push_back(co_await p.readPickle());
  }());
  EXPECT_EQ(leftover, fill);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kFrames + 1));
  for (int i = 0; i < kFrames; ++i) EXPECT_EQ(got[i], i);
  EXPECT_EQ(got[kFrames], "last");
  EXPECT_EQ(ok, kFrames);
  EXPECT_EQ(p.queuedBytes(), 0u);
}

TEST(PipeChannel, AWaiterStillParkedWhenItsLoopIsDestroyedIsDestroyedWithTheLoop) {
  using corvane::flow::detail::Wakeup;
  // Moved into the coroutine below, which then holds the only strong reference. `seen` expires
  // exactly when the coroutine's frame is destroyed, and that makes the frame's lifetime visible
  // from outside.
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> seen = held;
  {
    asio::io_context io;
    auto w = std::make_shared<Wakeup>(io.get_executor());
    // Parameters taken by value live in the coroutine's frame, so the unnamed shared_ptr is there
    // only to be held as long as the frame exists.
    auto park = [](std::shared_ptr<Wakeup> w, std::shared_ptr<int>) -> corvane::awaitable<void> { co_await w->wait(); };
    asio::co_spawn(io, park(w, std::move(held)), asio::detached);
    io.poll();
    EXPECT_TRUE(w->waiting());
  }
  EXPECT_TRUE(seen.expired());  // the frame went with the loop, as with a pending timer
}

TEST(PipeChannel, TheCountOfWhatAStoppedReaderLeftStartsWhereItsReadStopped) {
  // A reader stopped while a frame is under way (in its header, in a
  // payload served from the read-ahead, in a payload read straight into
  // place) or between frames: the count takes up the parse there, so the
  // frames after it are counted one by one, not read as one huge frame.
  auto frame = [](int hb, std::size_t size) {
    std::string out(static_cast<std::size_t>(hb), '\0');
    // The low byte goes first, in 4 or 8 bytes: 70000 is 0x011170, so a 4-byte header reads 70 11
    // 01 00.
    for (int i = 0; i < hb; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((size >> (8 * i)) & 0xFF);
    return out + std::string(size, 'x');
  };
  struct Stop {
    const char* where;
    std::size_t payload;  // of the frame under way
    std::size_t given;    // its bytes in the pipe when the reader is stopped
  };
  for (int hb : {4, 8}) {
    // `given` counts from the start of the header, so hb + 10 means the complete header and 10 of
    // the 100 payload bytes. With 0 nothing of a second frame has arrived, and the reader waits
    // between frames.
    const Stop stops[] = {{"in the header", 100, 2},
                          {"in a payload from the read-ahead", 100, static_cast<std::size_t>(hb) + 10},
                          {"in a payload read into place", 200000, static_cast<std::size_t>(hb) + 100},
                          {"between frames", 0, 0}};
    for (const auto& stop : stops) {
      for (bool nonBlocking : {false, true}) {
        SCOPED_TRACE(std::string(stop.where) + ", header of " + std::to_string(hb) + " bytes" +
                     (nonBlocking ? ", non-blocking descriptor" : ""));
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        if (nonBlocking) {
          ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
        }
        asio::io_context io;
        AsyncPIPE p(fds[0], hb);
        p.setup(io.get_executor(), false);
        const std::string begun = stop.given ? frame(hb, stop.payload) : std::string();
        // A complete 5-byte frame comes first so that the reader has demonstrably taken one. At
        // most 121 bytes go in here, which fit in the pipe, so this blocking write returns.
        std::string first = frame(hb, 5) + begun.substr(0, stop.given);
        corvane::writeAll(fds[1], first);
        int taken = 0;
        bool stopped = false;
        asio::co_spawn(
            io,
            [&]() -> corvane::awaitable<void> {
              try {
                for (;;) {
                  co_await p.readWithHeader();
                  ++taken;
                }
              } catch (const ReadStopped&) {
                stopped = true;
              }
            },
            asio::detached);
        // Until the reader has taken every byte given and waits for more.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Both conditions are needed: an empty pipe alone could mean that bytes were read but not
        // yet parsed, and a pending read alone that more is still to come. inPipe starts at 1 so
        // that the loop is run at least once, and the deadline turns a hang into a failed
        // assertion.
        for (int inPipe = 1; (inPipe > 0 || !p.readPending()) && std::chrono::steady_clock::now() < until;) {
          io.poll();
          ::usleep(1000);
          ASSERT_EQ(::ioctl(fds[0], FIONREAD, &inPipe), 0);
        }
        io.poll();
        ASSERT_TRUE(p.readPending());
        EXPECT_EQ(taken, 1);
        // The parked read ends with ReadStopped, which the reader above takes as its signal to
        // leave the loop. The parse position stays in the channel for countUnread.
        p.stopReads();
        io.poll();
        ASSERT_TRUE(stopped);
        // Needs its own thread: the remaining bytes can exceed what the pipe holds, so the
        // blocking write finishes only while countUnread is draining the other end. Closing the
        // descriptor afterwards lets the count reach the end of the stream.
        std::thread writer([&] {
          corvane::writeAll(fds[1], begun.substr(stop.given) + frame(hb, 70000) + frame(hb, 3));
          ::close(fds[1]);
        });
        auto left = p.countUnread(std::chrono::steady_clock::now() + std::chrono::seconds(30), std::chrono::seconds(20));
        writer.join();
        // The frame that was under way counts as one, followed by those of 70000 and 3 bytes: 3 in
        // all, or 2 when the reader stopped between frames. Taking up the parse at the wrong byte
        // would read payload as a length and give another number.
        EXPECT_EQ(left.frames, stop.given ? 3u : 2u);
        EXPECT_TRUE(left.whole);
      }
    }
  }
}
