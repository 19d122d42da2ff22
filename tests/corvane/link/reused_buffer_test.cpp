// Frames read into a string the caller keeps (readBytesInto) and written from
// bytes the caller keeps (writeBytesView): the same frames as the owning
// reads and writes, whatever the string held before and however the bytes
// are cut on the way.
#include "corvane/core/clock.h"
#include "corvane/link/pickle_cxn.h"
#include "support.h"

using namespace linktest;
using link::Bytes;
using link::PickleCxn;

namespace {

// The loop is declared before the streams, so it is destroyed after them; their sockets must not
// outlive it.
struct Fixture {
  asio::io_context io;
  StreamPair p = streamPair(io);
  std::shared_ptr<PickleCxn> make(std::shared_ptr<link::Stream> s, PickleCxn::Options o = {}) {
    return std::make_shared<PickleCxn>(std::move(s), "key", std::move(o));
  }
  // Sends `bytes` raw, in pieces cut at `cuts`, each after the loop has run
  // a while, so the reader has to wait in the middle of the frame.
  awaitable<void> sendCut(Bytes bytes, std::vector<std::size_t> cuts) {
    // The views point into the by-value parameter, which lives in the coroutine frame and so stays
    // valid across each wait.
    const std::string_view all(bytes);
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
      const std::string_view piece = all.substr(at, cut - at);
      co_await p.a->write(piece);
      at = cut;
      asio::steady_timer t(io, 20ms);
      co_await t.async_wait(corvane::use_awaitable);
    }
    const std::string_view rest = all.substr(at);
    co_await p.a->write(rest);
  }
};

// The string is taken by reference and must outlive the coroutine. Each frame is copied out before
// the next read overwrites it.
awaitable<std::vector<Bytes>> readInto(std::shared_ptr<PickleCxn> r, Bytes& buf, std::size_t n) {
  std::vector<Bytes> got;
  for (std::size_t i = 0; i < n; ++i) {
    // False means the stream ended; throwing makes a missing frame fail the test instead of
    // returning a short list.
    if (!co_await r->readBytesInto(buf)) throw std::runtime_error("stream ended");
    got.push_back(buf);
  }
  co_return got;
}

// Stamps the frame's index on both ends, so that frames delivered out of order or joined wrongly
// differ from what was sent. Index 1 gives 'B' first and 'b' last; a one-byte frame gets only the
// first mark, an empty one none.
Bytes marked(std::size_t size, std::size_t i) {
  Bytes b = pattern(size);
  if (!b.empty()) b[0] = static_cast<char>('A' + i);
  if (b.size() > 1) b.back() = static_cast<char>('a' + i);
  return b;
}

}  // namespace

TEST(ReusedBuffer, FramesOfEverySizeQueuedAtOnceReadIntoOneString) {
  // Shrinking and growing past what the string holds, past the first growth
  // step, empty frames, small frames served from the read-ahead buffer and
  // large ones read straight into the string; written both ways.
  const std::size_t sizes[] = {70000, 5, 0, 16385, 3 << 20, 100, 65536, 0, 1, 200000, 16384, 7};
  for (const char* start : {"", "a string longer than some frames but shorter than others"}) {
    SCOPED_TRACE(start);
    Fixture f;
    auto w = f.make(f.p.a);
    auto r = f.make(f.p.b);
    std::vector<Bytes> sent;
    for (std::size_t i = 0; i < std::size(sizes); ++i) sent.push_back(marked(sizes[i], i));
    // The list is complete before the first writer is spawned, because writeBytesView borrows its
    // bytes and a growing vector could move a short string's characters. The writers then wait
    // together for runTask to drive the loop, and the frames must arrive in the order of spawning.
    for (std::size_t i = 0; i < sent.size(); ++i) {
      if (i % 2) {
        asio::co_spawn(f.io, w->writeBytesView(sent[i]), asio::detached);
      } else {
        asio::co_spawn(f.io, w->writeBytes(sent[i]), asio::detached);
      }
    }
    Bytes buf = start;
    auto got = runTask(f.io, readInto(r, buf, sent.size()));
    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].size(), sent[i].size());
      // A plain truth check keeps a mismatch from printing up to 3 MiB of payload.
      EXPECT_TRUE(got[i] == sent[i]);
    }
    // No bytes may be left in the read-ahead buffer once the last frame is out.
    EXPECT_EQ(f.p.b->buffered(), 0u);
  }
}

TEST(ReusedBuffer, AFrameCutAnywhereArrivesWhole) {
  struct Case {
    const char* name;
    std::size_t size;
    std::vector<std::size_t> cuts;  // offsets into header + payload
  };
  const Case cases[] = {
      {"inside the header", 300, {1, 3}},
      {"after the header", 300, {4}},
      {"inside a small payload", 300, {4, 150, 299}},
      {"inside a large payload", 200000, {2, 70000, 70004, 199000}},
      {"every byte of the header apart", 20000, {1, 2, 3, 4, 5}},
  };
  for (const auto& c : cases) {
    // The string starts empty, half as long as the frame, exactly as long and twice as long, so
    // the read has to grow it, keep its length or shrink it.
    for (std::size_t held : {std::size_t{0}, c.size / 2, c.size, 2 * c.size}) {
      SCOPED_TRACE(std::string(c.name) + ", string of " + std::to_string(held));
      Fixture f;
      auto r = f.make(f.p.b);
      Bytes payload = marked(c.size, 1);
      Bytes next = marked(10, 2);
      // A second frame follows directly, to show that the first read takes no more than its own
      // bytes. With 300 bytes cut at 299, the last piece holds the final five bytes of the first
      // frame and all 14 of the second.
      Bytes wire = le32(static_cast<std::uint32_t>(c.size)) + payload + le32(10) + next;
      asio::co_spawn(f.io, f.sendCut(wire, c.cuts), asio::detached);
      Bytes buf(held, '?');
      auto got = runTask(f.io, readInto(r, buf, 2));
      EXPECT_TRUE(got[0] == payload);
      EXPECT_EQ(got[1], next);
    }
  }
}

TEST(ReusedBuffer, EndOfStreamAtABoundaryInsideAHeaderOrInsideThePayload) {
  struct Case {
    const char* name;
    Bytes sent;
    bool incomplete;    // IncompleteReadError rather than false
    Bytes partial;      // what it carries
    std::size_t expected;
  };
  // An end inside the header counts as a plain end of stream; only once the length is known does a
  // missing payload raise the error. The explicit length 2 keeps the zero byte in the two-byte
  // case.
  const Case cases[] = {
      {"at a boundary", "", false, "", 0},
      {"after two header bytes", Bytes("\x07\x00", 2), false, "", 0},
      {"after the header", le32(100), true, "", 100},
      {"inside the payload", le32(100) + pattern(60), true, pattern(60), 100},
      {"inside a large payload", le32(300000) + pattern(200000), true, pattern(200000), 300000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto r = f.make(f.p.b);
    // Both values are parameters, not captures: the lambda object is a temporary, and captures
    // would be gone when the coroutine resumes. The bytes are copied into the coroutine frame.
    asio::co_spawn(f.io, [](Fixture& f, Bytes sent) -> awaitable<void> {
      co_await f.p.a->write(sent);
      f.p.a->close();
    }(f, c.sent), asio::detached);
    Bytes buf = "left over from an earlier frame";
    if (!c.incomplete) {
      EXPECT_FALSE(runTask(f.io, r->readBytesInto(buf)));
      // The string is emptied at the end of the stream, so an earlier frame cannot pass for a new
      // one.
      EXPECT_EQ(buf, "");
      continue;
    }
    try {
      runTask(f.io, r->readBytesInto(buf));
      ADD_FAILURE() << "no error";
    } catch (const link::IncompleteReadError& e) {
      // The partial data leaves out the header: 60 of 100 payload bytes give a partial of 60 and
      // an expected size of 100.
      EXPECT_TRUE(e.partial() == c.partial);
      EXPECT_EQ(e.expected(), c.expected);
    }
  }
}

TEST(ReusedBuffer, AFrameAboveTheCapIsRefusedBeforeTheStringGrows) {
  Fixture f;
  PickleCxn::Options small;
  // The cap counts payload only, so 1000 bytes pass although they take 1004 on the wire.
  small.maxFrameBytes = 1000;
  auto r = f.make(f.p.b, small);
  runTask(f.io, f.p.a->write(le32(1001) + pattern(1001)));
  Bytes buf = "kept";
  const std::size_t capacity = buf.capacity();
  EXPECT_THROW(runTask(f.io, r->readBytesInto(buf)), link::FrameTooLargeError);
  // An unchanged capacity shows that the announced length was checked before any space was
  // reserved for it.
  EXPECT_EQ(buf.capacity(), capacity);

  // At the cap is fine.
  Fixture g;
  auto r2 = g.make(g.p.b, small);
  runTask(g.io, g.p.a->write(le32(1000) + pattern(1000)));
  EXPECT_TRUE(runTask(g.io, r2->readBytesInto(buf)));
  EXPECT_EQ(buf, pattern(1000));
}

TEST(ReusedBuffer, AViewWriteIsCutIntoWritesAndRefusedLikeAnOwningOne) {
  for (std::size_t size : {std::size_t{5}, std::size_t{16384}, std::size_t{16385}, std::size_t{100000}}) {
    SCOPED_TRACE(size);
    Fixture f;
    std::vector<std::size_t> writes;
    f.p.a->onWrite = [&](std::size_t n) { writes.push_back(n); };
    auto w = f.make(f.p.a);
    const Bytes payload = pattern(size);
    runTask(f.io, w->writeBytesView(payload));
    // Header and payload leave in a single write at each size, so 16384 bytes are seen as one
    // write of 16388.
    EXPECT_EQ(writes, std::vector<std::size_t>{size + 4});
    EXPECT_TRUE(runTask(f.io, f.p.b->readExactly(4 + size)) ==
                le32(static_cast<std::uint32_t>(size)) + payload);
  }
  Fixture f;
  PickleCxn::Options two;
  // Two header bytes can state at most 65535, so a payload of 65536 is one too long.
  two.headerBytes = 2;
  std::vector<std::size_t> writes;
  f.p.a->onWrite = [&](std::size_t n) { writes.push_back(n); };
  auto w = f.make(f.p.a, two);
  const Bytes tooLong = pattern(65536);
  EXPECT_THROW(runTask(f.io, w->writeBytesView(tooLong)), std::overflow_error);
  EXPECT_TRUE(writes.empty());
  // The refusal must not leave the write lock held, or later writers would wait on it.
  EXPECT_FALSE(w->isWriteLocked());
}

TEST(ReusedBuffer, AFrameThatWaitedLeavesNoTimerOnTheLoop) {
  // A pending deadline would keep the loop busy after the read, for as long
  // as the frame time-out.
  Fixture f;
  auto r = f.make(f.p.b);
  Bytes wire = le32(50000) + pattern(50000);
  asio::co_spawn(f.io, f.sendCut(wire, {2, 30000}), asio::detached);
  Bytes buf;
  runTask(f.io, readInto(r, buf, 1));
  EXPECT_TRUE(buf == pattern(50000));
  // The loop stopped when the read finished and needs a restart to run again. With no work left,
  // run_for returns early and the loop counts as stopped; a pending deadline would use up the
  // three seconds and leave it unstopped.
  f.io.restart();
  f.io.run_for(3s);
  EXPECT_TRUE(f.io.stopped());
}

TEST(ReusedBuffer, OnVirtualTimeAStalledFrameTimesOutAtItsDeadline) {
  corvane::clock::VirtualTime vt;
  Fixture f;
  auto r = f.make(f.p.b);  // frameTimeout 60 s
  runTask(f.io, f.p.a->write(le32(100) + pattern(10)));
  std::string outcome;
  Bytes buf;
  // Spawned with a handler instead of runTask, because this read can end only after virtual time
  // has been moved on. The handler keeps the error text for the check below.
  asio::co_spawn(f.io, r->readBytesInto(buf), [&](std::exception_ptr e, bool) {
    try {
      if (e) std::rethrow_exception(e);
      outcome = "read";
    } catch (const std::exception& x) {
      outcome = x.what();
    }
  });
  const auto start = vt.now();
  EXPECT_TRUE(vt.run(f.io, std::chrono::hours(1)));
  EXPECT_EQ(outcome, "incomplete frame time-out");
  // The clock stands exactly at the deadline, not at the end of the hour that was allowed.
  EXPECT_EQ(vt.now() - start, std::chrono::seconds(60));
  EXPECT_EQ(vt.sleepers(), 0u);
  char byte;
  EXPECT_EQ(runTask(f.io, f.p.a->readUpTo(&byte, 1)), 0u);  // the reader closed its end

  // A frame completed before its deadline leaves no sleeper behind.
  Fixture g;
  auto r2 = g.make(g.p.b);
  runTask(g.io, g.p.a->write(le32(100) + pattern(10)));
  bool whole = false;
  asio::co_spawn(g.io, r2->readBytesInto(buf), [&](std::exception_ptr e, bool ok) { whole = !e && ok; });
  runFor(g.io, 100ms);
  // The one sleeper is the deadline of the frame still short of 90 bytes.
  EXPECT_EQ(vt.sleepers(), 1u);
  runTask(g.io, g.p.a->write(pattern(100).substr(10)));
  runFor(g.io, 100ms);
  EXPECT_TRUE(whole);
  EXPECT_TRUE(buf == pattern(100));
  EXPECT_EQ(vt.sleepers(), 0u);
}
