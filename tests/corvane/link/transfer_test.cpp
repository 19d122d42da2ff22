// Streaming reads, frames into files and files into frames.
#include "corvane/core/log.h"
#include "corvane/core/ulid.h"
#include "corvane/link/pickle_cxn.h"
#include "support.h"

#include <fcntl.h>
#include <unistd.h>

using namespace linktest;
using link::Bytes;
using link::PickleCxn;
namespace fs = std::filesystem;
namespace logger = corvane::logger;

namespace {

// The stream and the bytes are taken by value, so the coroutine owns them for the whole write even
// though its caller has returned. The close comes after the write, so the reader meets every byte
// before the end of the stream.
awaitable<void> sendRaw(std::shared_ptr<link::Stream> s, Bytes bytes, bool thenClose) {
  co_await s->write(bytes);
  if (thenClose) s->close();
}

// Reads and drops everything until the stream ends.
awaitable<void> drain(std::shared_ptr<link::Stream> s) {
  std::vector<char> sink(1 << 20);
  // Relies on readUpTo() filling the whole buffer as long as the stream is open: a count below 1
  // MiB is taken as the end.
  while (co_await s->readUpTo(sink.data(), sink.size()) == sink.size()) {
  }
}

// The members build on each other in this order: the loop, the two streams on it, then a
// connection over each end. Frames go from `sender` to `receiver`; writing to `p.a` directly
// bypasses the sender's framing, which is how the tests produce cut or incomplete frames.
struct Fixture {
  asio::io_context io;
  StreamPair p = streamPair(io);
  std::shared_ptr<PickleCxn> sender = std::make_shared<PickleCxn>(p.a, "k");
  std::shared_ptr<PickleCxn> receiver = std::make_shared<PickleCxn>(p.b, "k");
  TempDir dir;

  // Raw bytes from the peer, written in the background.
  void peerSends(Bytes bytes, bool thenClose) {
    // Spawned instead of awaited, because a payload larger than the socket's buffers is only
    // written completely once somebody reads. Nothing is sent until the test runs the loop.
    asio::co_spawn(io, sendRaw(p.a, std::move(bytes), thenClose), asio::detached);
  }
  // Returns the size of each piece in order. `dataSize`, when given, receives the announced frame
  // size from every piece. The lambda captures by reference, which holds because runTask()
  // finishes the coroutine before the closure is destroyed.
  std::vector<std::size_t> pieces(std::uint64_t* dataSize = nullptr) {
    return runTask(io, [&]() -> awaitable<std::vector<std::size_t>> {
      std::vector<std::size_t> out;
      auto s = receiver->readBytesStreaming();
      while (auto c = co_await s.next()) {
        if (dataSize) *dataSize = c->dataSize;
        out.push_back(c->chunk.size());
      }
      co_return out;
    }());
  }
};

// A temporary name is the target's name, a dot and a ULID of 26 characters, hence 27 more than the
// target: for "t" that makes 28 characters. The part after the dot must also parse as a ULID.
bool isTempName(const std::string& name, const std::string& target) {
  return name.size() == target.size() + 27 && name.rfind(target + ".", 0) == 0 &&
         corvane::Ulid::parse(name.substr(target.size() + 1)).has_value();
}

}  // namespace

TEST(StreamingRead, PiecesAreAtMostOneMebibyte) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> pieces;
  };
  // The sizes lie around the 1 MiB limit: 1048576 is still one piece, 1048577 makes a full piece
  // and one of a single byte. A frame of size 0 gives one empty piece, not none, so the caller
  // still learns its size.
  const Case cases[] = {{0, {0}},
                        {10, {10}},
                        {1048575, {1048575}},
                        {1048576, {1048576}},
                        {1048577, {1048576, 1}},
                        {3 * 1048576 + 5, {1048576, 1048576, 1048576, 5}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Fixture f;
    // The header is written by hand as four little-endian bytes. A second frame with the payload
    // "z" follows directly, so a read that took one byte too many would spoil it.
    f.peerSends(le32(static_cast<std::uint32_t>(c.size)) + pattern(c.size) + le32(1) + "z", false);
    // 99 is none of the sizes in the table, so a `dataSize` that was not written would be noticed.
    std::uint64_t dataSize = 99;
    EXPECT_EQ(f.pieces(&dataSize), c.pieces);
    EXPECT_EQ(dataSize, c.size);
    // The stream is at the next frame.
    EXPECT_EQ(runTask(f.io, f.receiver->readBytes()), std::optional<Bytes>("z"));
  }
}

TEST(StreamingRead, PiecesCarryThePayloadInOrder) {
  Fixture f;
  Bytes payload = pattern(2 * 1048576 + 17);
  // The writer runs in the background, because 2 MiB may not fit the socket's buffers and would
  // then wait for the reader started below.
  asio::co_spawn(f.io, f.sender->writeBytes(payload), asio::detached);
  Bytes got = runTask(f.io, [&]() -> awaitable<Bytes> {
    Bytes all;
    auto s = f.receiver->readBytesStreaming();
    while (auto c = co_await s.next()) all += c->chunk;
    co_return all;
  }());
  EXPECT_EQ(got, payload);
}

TEST(StreamingRead, EndOfStreamBeforeAWholeHeaderIsACleanClose) {
  // The two inputs are no byte at all and two of the four header bytes. Both count as a normal
  // close here, whereas readIntoFileSendfile() reports a header cut short as an incomplete read.
  for (Bytes sent : {Bytes(), Bytes("\x01\x02", 2)}) {
    Fixture f;
    f.peerSends(sent, true);
    EXPECT_THROW(f.pieces(), link::ConnectionClosedOK);
  }
}

TEST(StreamingRead, EndInsideThePayloadComesAfterTheCompletePieces) {
  Fixture f;
  f.peerSends(le32(3 << 20) + pattern(5 << 19), true);  // 3 MiB announced, 2.5 sent
  // Declared outside the coroutine, so the pieces handed over before the exception can still be
  // checked. Of the 2621440 bytes sent, two full pieces arrive; the remaining 524288 do not make a
  // piece and are not delivered.
  std::vector<std::size_t> handed;
  EXPECT_THROW(runTask(f.io, [&]() -> awaitable<void> {
    auto s = f.receiver->readBytesStreaming();
    while (auto c = co_await s.next()) handed.push_back(c->chunk.size());
  }()), link::IncompleteReadError);
  EXPECT_EQ(handed, (std::vector<std::size_t>{1048576, 1048576}));
}

TEST(StreamingRead, HeaderAndBodyTimeLimits) {
  {
    Fixture f;
    PickleCxn::Options o;
    // Nothing is sent in this block, so the wait for the header is what expires. In the next block
    // the header is complete and five of ten payload bytes are there, so only the body limit can
    // fire.
    o.timeoutHeader = 0.05;
    f.receiver = std::make_shared<PickleCxn>(f.p.b, "k", o);
    EXPECT_THROW(f.pieces(), link::TimeoutError);
  }
  {
    Fixture f;
    PickleCxn::Options o;
    o.timeoutBody = 0.05;
    f.receiver = std::make_shared<PickleCxn>(f.p.b, "k", o);
    f.peerSends(le32(10) + "12345", false);
    EXPECT_THROW(f.pieces(), link::TimeoutError);
  }
}

TEST(ReadBuffer, FlushTakesOnlyWhatIsBuffered) {
  Fixture f;
  EXPECT_EQ(f.p.b->flushBufferUpTo(5), (std::pair<std::size_t, std::optional<Bytes>>{0, std::nullopt}));
  runTask(f.io, f.p.a->write("abcdefghijkl"));
  // Reading two bytes pulls all twelve into the buffer, which leaves ten. From there, 4 are taken
  // ("cdef"), 6 remain, and a request for 100 gets just those 6.
  EXPECT_EQ(runTask(f.io, f.p.b->readExactly(2)), "ab");
  ASSERT_EQ(f.p.b->buffered(), 10u);
  // A request for zero bytes from a filled buffer gives an empty string; the missing value in the
  // first check means that nothing was buffered.
  EXPECT_EQ(f.p.b->flushBufferUpTo(0).second, std::optional<Bytes>(""));
  EXPECT_EQ(f.p.b->flushBufferUpTo(4).second, std::optional<Bytes>("cdef"));
  EXPECT_EQ(f.p.b->buffered(), 6u);
  EXPECT_EQ(f.p.b->flushBufferUpTo(100), (std::pair<std::size_t, std::optional<Bytes>>{6, "ghijkl"}));
  EXPECT_EQ(f.p.b->buffered(), 0u);
}

TEST(ReadIntoFile, StoresTheFrameThroughATemporaryName) {
  Fixture f;
  // Neither "new" nor "deeper" exists yet, so the reception has to create both before it can place
  // the file.
  fs::path target = f.dir.path() / "new" / "deeper" / "data.bin";
  Bytes payload = pattern(1048576 + 99);
  asio::co_spawn(f.io, f.sender->writeBytes(payload), asio::detached);
  EXPECT_EQ(runTask(f.io, f.receiver->readIntoFile(target)), payload.size());
  EXPECT_EQ(readFile(target), payload);
  EXPECT_EQ(TempDir().names().size(), 0u);
  std::vector<std::string> names;
  // Lists the target's own directory: a temporary file left behind would appear there as a second
  // name.
  for (auto& e : fs::directory_iterator(target.parent_path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"data.bin"});
}

TEST(ReadIntoFile, EmptyFrameOrFailureLeavesTheTargetAsItWas) {
  struct Case {
    const char* name;
    Bytes sent;
    bool logged;
  };
  const Case cases[] = {
      {"empty frame", le32(0), false},
      {"closed at the boundary", "", true},
      {"closed inside the payload", le32(3 << 20) + pattern(5 << 19), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // A fresh capture for each case, so that lines logged by an earlier case are not counted.
    logger::ScopedCapture cap;
    fs::path target = f.dir.path() / "keep.txt";
    writeFile(target, "old content");
    f.peerSends(c.sent, true);
    // This reader reports failure by returning 0 and logging, not by an exception. An empty frame
    // also returns 0, and only the log tells the two apart.
    EXPECT_EQ(runTask(f.io, f.receiver->readIntoFile(target)), 0u);
    EXPECT_EQ(readFile(target), "old content");
    EXPECT_EQ(f.dir.names(), std::vector<std::string>{"keep.txt"});
    bool sawProblem = false;
    for (const auto& line : cap.texts()) {
      const std::string head = "Problem writing? totalSize: ";
      if (line.rfind(head, 0) != 0) continue;
      sawProblem = true;
      // "tmpFile: " is nine characters long. The name ends at the line break if there is one;
      // otherwise the rest of the text is the name.
      auto tmp = line.substr(line.find("tmpFile: ") + 9);
      tmp = tmp.substr(0, tmp.find('\n'));
      EXPECT_TRUE(isTempName(fs::path(tmp).filename(), "keep.txt")) << tmp;
      // With the stream closed before any header, no size was ever known, so the line reports 0.
      if (std::string(c.name) == "closed at the boundary") {
        EXPECT_EQ(line.rfind(head + "0 tmpFile: ", 0), 0u) << line;
      }
    }
    EXPECT_EQ(sawProblem, c.logged);
  }
}

TEST(ReadIntoFile, BareNameLandsInTheCurrentDirectory) {
  Fixture f;
  auto cwd = fs::current_path();
  // The current directory belongs to the whole process, so it is set back right after the
  // reception and before any check.
  fs::current_path(f.dir.path());
  asio::co_spawn(f.io, f.sender->writeBytes("here"), asio::detached);
  auto n = runTask(f.io, f.receiver->readIntoFile("bare.txt"));
  fs::current_path(cwd);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(readFile(f.dir.path() / "bare.txt"), "here");
}

TEST(FileFrames, WriteFromFileSendsPrefixThenFileAsOneFrame) {
  struct Case {
    const char* name;
    Bytes file, prefix;
  };
  const Case cases[] = {
      {"prefix and file", pattern(5000), "PFX:"},
      {"file only", pattern(3 << 20), ""},
      {"prefix only", "", "just the prefix"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    fs::path src = f.dir.path() / "src";
    writeFile(src, c.file);
    asio::co_spawn(f.io, f.sender->writeFromFile(src.string(), c.prefix), asio::detached);
    // The frame's one header covers both parts: 4 bytes of prefix and 5000 of file arrive as a
    // single payload of 5004.
    EXPECT_EQ(runTask(f.io, f.receiver->readBytes()), c.prefix + c.file);
    // And straight into a file, socket to file.
    asio::co_spawn(f.io, f.sender->writeFromFile(src.string(), c.prefix), asio::detached);
    fs::path target = f.dir.path() / "out" / "copy";
    EXPECT_EQ(runTask(f.io, f.receiver->readIntoFileSendfile(target)), c.prefix.size() + c.file.size());
    EXPECT_EQ(readFile(target), c.prefix + c.file);
    EXPECT_EQ(fs::directory_iterator(target.parent_path())->path().filename(), "copy");
  }
}

TEST(FileFrames, EmptyFileIsAZeroHeaderAndCreatesNothing) {
  Fixture f;
  fs::path src = f.dir.path() / "empty";
  writeFile(src, "");
  runTask(f.io, f.sender->writeFromFile(src.string()));
  // Read from the stream itself, below the framing, to see that exactly four zero bytes were sent.
  EXPECT_EQ(runTask(f.io, f.p.b->readExactly(4)), le32(0));
  runTask(f.io, f.sender->writeFromFile(src.string()));
  fs::path target = f.dir.path() / "nodir" / "t";
  EXPECT_EQ(runTask(f.io, f.receiver->readIntoFileSendfile(target)), 0u);
  // The missing directory stays missing, so an empty frame ends the reception before anything is
  // created on disk.
  EXPECT_FALSE(fs::exists(target.parent_path()));
}

TEST(FileFrames, BufferedPayloadAndTheNextFrameAreKeptApart) {
  // Both frames arrive together, so the first lies wholly in the read
  // buffer with the start of the second behind it.
  Fixture g;
  runTask(g.io, g.p.a->write(le32(5) + "first" + le32(6) + "second"));
  fs::path target = g.dir.path() / "first.txt";
  // Bytes already pulled into the read buffer are no longer in the socket, so the file must be
  // filled from the buffer, and with exactly five of them. One more would take the start of the
  // next header.
  EXPECT_EQ(runTask(g.io, g.receiver->readIntoFileSendfile(target)), 5u);
  EXPECT_EQ(readFile(target), "first");
  EXPECT_EQ(runTask(g.io, g.receiver->readBytes()), std::optional<Bytes>("second"));
}

TEST(FileFrames, PeerClosingInsideThePayloadRaisesAndKeepsTheOldTarget) {
  Fixture f;
  fs::path target = f.dir.path() / "t";
  writeFile(target, "old");
  // 1048576 bytes are announced and 524288 sent, so 524288 remain. Unlike readIntoFile(), this
  // reader throws.
  f.peerSends(le32(1 << 20) + pattern(1 << 19), true);
  try {
    runTask(f.io, f.receiver->readIntoFileSendfile(target));
    FAIL() << "no error";
  } catch (const link::IncompleteWriteError& e) {
    EXPECT_EQ(e.remaining(), 1u << 19);
    EXPECT_STREQ(e.what(), "Incomplete write? Got EOF with 524288 bytes remaining");
  }
  EXPECT_EQ(readFile(target), "old");
  EXPECT_EQ(f.dir.names(), std::vector<std::string>{"t"});
}

TEST(FileFrames, HeaderCutShortTouchesNoFile) {
  Fixture f;
  f.peerSends(Bytes("\x01", 1), true);
  fs::path target = f.dir.path() / "sub" / "t";
  EXPECT_THROW(runTask(f.io, f.receiver->readIntoFileSendfile(target)), link::IncompleteReadError);
  EXPECT_TRUE(f.dir.names().empty());
}

TEST(FileFrames, CancelledReceptionRemovesItsTemporaryFile) {
  Fixture f;
  fs::path target = f.dir.path() / "t";
  // The stream stays open with 990 bytes outstanding, so the reception is waiting, its temporary
  // file already created, when the cancellation arrives.
  f.peerSends(le32(1000) + pattern(10), false);
  asio::cancellation_signal cancel;
  std::exception_ptr failure;
  bool done = false;
  asio::co_spawn(f.io, f.receiver->readIntoFileSendfile(target),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, std::uint64_t) {
                   failure = e;
                   done = true;
                 }));
  runFor(f.io, 30ms);
  ASSERT_EQ(f.dir.names().size(), 1u);
  EXPECT_TRUE(isTempName(f.dir.names()[0], "t"));
  cancel.emit(asio::cancellation_type::terminal);
  runFor(f.io, 30ms);
  ASSERT_TRUE(done);
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  EXPECT_TRUE(f.dir.names().empty());
}

TEST(FileFrames, WriteFromFileRefusalsComeBeforeAnyByte) {
  Fixture f;
  std::size_t written = 0;
  // The counter sits on the stream that both connections below write to, so a single check covers
  // both.
  f.p.a->onWrite = [&](std::size_t n) { written += n; };
  EXPECT_THROW(runTask(f.io, f.sender->writeFromFile((f.dir.path() / "missing").string())),
               std::system_error);
  PickleCxn::Options two;
  two.headerBytes = 2;
  auto narrow = std::make_shared<PickleCxn>(f.p.a, "k", two);
  fs::path src = f.dir.path() / "big";
  // With the one-byte prefix the frame would have 65536 bytes, one more than the 65535 that a
  // two-byte header can express. The write lock must also be free again after the refusal.
  writeFile(src, pattern(65535));
  EXPECT_THROW(runTask(f.io, narrow->writeFromFile(src.string(), "x")), std::overflow_error);
  EXPECT_EQ(written, 0u);
  EXPECT_FALSE(narrow->isWriteLocked());
}

TEST(FileFrames, FileThatShrinksWhileSentMarksTheConnectionUnusable) {
  Fixture f;
  fs::path src = f.dir.path() / "shrinks";
  writeFile(src, pattern(16 << 20));
  std::exception_ptr failure;
  bool done = false;
  asio::co_spawn(f.io, f.sender->writeFromFile(src.string()), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  runFor(f.io, 50ms);  // the socket fills up; the sender waits for room
  ASSERT_FALSE(done);
  // The header has already promised 16 MiB and the file now ends at 1 MiB, so the announced frame
  // can no longer be completed.
  ASSERT_EQ(::truncate(src.c_str(), 1 << 20), 0);
  asio::co_spawn(f.io, drain(f.p.b), asio::detached);
  // The coroutine goes back to the loop after each look at `done`, which gives the drain and the
  // sender their turns.
  runTask(f.io, [&]() -> awaitable<void> {
    while (!done) co_await asio::post(f.io, corvane::use_awaitable);
  }());
  EXPECT_THROW(std::rethrow_exception(failure), link::ConnectionUnusableError);
  EXPECT_FALSE(f.sender->usable());
  // Further bytes would be read by the peer as the rest of the unfinished frame, so later writes
  // are refused as well.
  EXPECT_THROW(runTask(f.io, f.sender->writeBytes("more")), link::ConnectionUnusableError);
}

TEST(Sendfile, WholeFileStopsAtTheSizeOrAtTheEnd) {
  Fixture f;
  fs::path src = f.dir.path() / "s";
  writeFile(src, pattern(300000));
  int fd = ::open(src.c_str(), O_RDONLY);
  asio::co_spawn(f.io, drain(f.p.b), asio::detached);
  // Only a positive count is asked for, which leaves room for a call that sends part of the range.
  EXPECT_GT(runTask(f.io, f.sender->writeFromSendfile(fd, 300000)), 0);
  EXPECT_EQ(runTask(f.io, f.sender->writeFromSendfile(fd, 0)), 0);
  ::close(fd);
}

TEST(Sendfile, RangesLogWhatTheySend) {
  struct Case {
    std::uint64_t start, end;
    std::size_t bytes;
    std::vector<std::string> warnings;
  };
  // The last range begins 10 bytes before the end of the 1000-byte file, so 10 bytes are sent. The
  // warning counts from the start of the file, which is why it says 1000 out of 2000.
  const Case cases[] = {
      {5, 5, 0, {}},
      {10, 20, 10, {}},
      {990, 2000, 10, {"Didn't send complete file? Sent 1000 out of 2000 bytes"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    logger::ScopedCapture cap;
    fs::path src = f.dir.path() / "r";
    writeFile(src, pattern(1000));
    int fd = ::open(src.c_str(), O_RDONLY);
    runTask(f.io, f.sender->writeFromSendfileRange(fd, c.start, c.end));
    ::close(fd);
    std::vector<std::string> warnings;
    for (const auto& l : cap.sink().lines()) {
      if (l.level == logger::Level::warning) warnings.push_back(l.text);
    }
    EXPECT_EQ(warnings, c.warnings);
    EXPECT_EQ(cap.texts().at(0), "Sending sendfile: " + std::to_string(fd) + " " +
                                     std::to_string(c.start) + " " + std::to_string(c.end));
    if (c.bytes) {
      EXPECT_EQ(runTask(f.io, f.p.b->readExactly(c.bytes)), pattern(1000).substr(c.start, c.bytes));
    } else {
      // An empty range logs the opening line and nothing else.
      EXPECT_EQ(cap.texts().size(), 1u);
    }
  }
}
