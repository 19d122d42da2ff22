// The frame format: headers, how frames are cut into writes, ends of stream,
// the write lock, and the JSON payloads.
#include "corvane/link/pickle_cxn.h"
#include "support.h"

#include <cmath>
#include <limits>

using namespace linktest;
using link::Bytes;
using link::PickleCxn;

namespace {

// Gives each case its own loop and a connected stream pair: end a is normally the writer, end b
// the reader or the raw peer. The members depend on their order, because p is built on io and must
// be destroyed before it. Nothing here runs a handshake, so the tests start directly with frames.
struct Fixture {
  asio::io_context io;
  StreamPair p = streamPair(io);
  std::vector<std::size_t> writes;
  // Wraps either end of the pair. Two connections made with different options don't agree on the
  // format, so tests that change the header width or the serialisers pass the same options to both
  // ends.
  std::shared_ptr<PickleCxn> make(std::shared_ptr<link::Stream> s, PickleCxn::Options o = {}) {
    return std::make_shared<PickleCxn>(std::move(s), "key", std::move(o));
  }
  // Installs the hook that fills writes, so the vector stays empty in tests that never call this.
  // The hook holds the Fixture's address, which means the Fixture must stay where it is while end
  // a can still write.
  std::shared_ptr<PickleCxn> writer(PickleCxn::Options o = {}) {
    p.a->onWrite = [this](std::size_t n) { writes.push_back(n); };
    return make(p.a, std::move(o));
  }
  // Reads below the framing, so the header bytes show up in the result. The caller must know the
  // exact count, since a larger one would wait for bytes that never come.
  Bytes peerRead(std::size_t n) { return runTask(io, p.b->readExactly(n)); }
};

}  // namespace

TEST(Frames, EveryFrameGoesOutInOneWriteJoinedOrGathered) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> writes;
  };
  // The expected write is the payload size plus the 4-byte header, as a single entry. Sizes 16384
  // and 16385 lie on either side of 16 KiB, and both must still go out as one write. Size 0 still
  // sends its header.
  const Case cases[] = {
      {0, {4}}, {5, {9}}, {16384, {16388}}, {16385, {16389}}, {100000, {100004}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Fixture f;
    auto cxn = f.writer();
    Bytes payload = pattern(c.size);
    runTask(f.io, cxn->writeBytes(payload));
    EXPECT_EQ(f.writes, c.writes);
    EXPECT_EQ(f.peerRead(4 + c.size), le32(static_cast<std::uint32_t>(c.size)) + payload);
  }
}

TEST(Frames, FiveBytePayloadIsExactlyHeaderAndPayload) {
  Fixture f;
  auto cxn = f.writer();
  runTask(f.io, cxn->writeBytes("hello"));
  // The explicit length 9 is needed because the header holds zero bytes; built from the bare
  // literal, the string would end after the first byte, 0x05.
  EXPECT_EQ(f.peerRead(9), Bytes("\x05\x00\x00\x00hello", 9));
}

TEST(Frames, TwoByteHeaderCarries65535AndRefuses65536BeforeWriting) {
  Fixture f;
  PickleCxn::Options two;
  // Two bytes can announce at most 65535. The reader needs the same width, or it would take the
  // first two payload bytes for the rest of the header.
  two.headerBytes = 2;
  auto cxn = f.writer(two);
  auto reader = f.make(f.p.b, two);
  runTask(f.io, cxn->writeBytes(pattern(65535)));
  EXPECT_EQ(runTask(f.io, reader->readBytes()), pattern(65535));
  // Forgets the write of the accepted frame, so that the emptiness check below speaks only for the
  // two refused ones.
  f.writes.clear();
  EXPECT_THROW(runTask(f.io, cxn->writeBytes(pattern(65536))), std::overflow_error);
  // As JSON text the string gains two quotes, so the payload is 70002 bytes, again over 65535.
  // This covers the object path as well as the raw one.
  EXPECT_THROW(runTask(f.io, cxn->writeObj(corvane::Value(std::string(70000, 'x')))),
               std::overflow_error);
  EXPECT_TRUE(f.writes.empty());
  // A refusal must not leave the lock taken or the connection marked broken; otherwise later
  // writes would queue behind a frame that was never sent.
  EXPECT_FALSE(cxn->isWriteLocked());
  EXPECT_TRUE(cxn->usable());
}

TEST(Frames, EmptyFrameIsAnEmptyPayloadNotTheEnd) {
  Fixture f;
  auto cxn = f.writer();
  auto reader = f.make(f.p.b);
  runTask(f.io, cxn->writeBytes(""));
  runTask(f.io, cxn->writeBytes(""));
  // An optional holding an empty string is a frame of length 0, while nullopt is how readBytes
  // reports the end of the stream. A caller that tests only for emptiness would confuse the two.
  EXPECT_EQ(runTask(f.io, reader->readBytes()), std::optional<Bytes>(""));
  // An empty payload is no JSON text.
  EXPECT_THROW(runTask(f.io, reader->readObj()), std::exception);
}

TEST(Frames, EndOfStreamAtABoundaryOrInsideAHeader) {
  struct Case {
    const char* name;
    Bytes sent;
  };
  const Case cases[] = {{"at a boundary", ""}, {"after two header bytes", Bytes("\x07\x00", 2)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each operation gets a new pair, because the stream is used up once its end has been read. Of
    // the three, only readBytes turns the end into a quiet nullopt, even with two header bytes
    // already received; readObj and getHeaderSize throw.
    for (int op = 0; op < 3; ++op) {
      Fixture f;
      auto reader = f.make(f.p.b);
      runTask(f.io, f.p.a->write(c.sent));
      // Closing after the write still lets the sent bytes arrive first, so the reader sees them
      // and then the end.
      f.p.a->close();
      if (op == 0) {
        EXPECT_EQ(runTask(f.io, reader->readBytes()), std::nullopt);
        EXPECT_TRUE(f.p.b->atEof());
      } else if (op == 1) {
        EXPECT_THROW(runTask(f.io, reader->readObj()), link::IncompleteReadError);
      } else {
        EXPECT_THROW(runTask(f.io, reader->getHeaderSize()), link::IncompleteReadError);
      }
    }
  }
}

TEST(Frames, IncompleteBodyCarriesWhatArrivedAndWhatWasExpected) {
  Fixture f;
  auto reader = f.make(f.p.b);
  runTask(f.io, f.p.a->write(le32(100) + pattern(60)));
  f.p.a->close();
  try {
    runTask(f.io, reader->readBytes());
    FAIL() << "no error";
  } catch (const link::IncompleteReadError& e) {
    // Both figures cover the body alone: 60 of 100 bytes, with the 4 header bytes left out of
    // each.
    EXPECT_EQ(e.partial(), pattern(60));
    EXPECT_EQ(e.expected(), 100u);
  }
}

TEST(Frames, WholeFrameReadsRefuseAHeaderAboveTheLimitBeforeAllocating) {
  Fixture f;
  PickleCxn::Options small;
  small.maxFrameBytes = 1000;
  auto reader = f.make(f.p.b, small);
  // Only a header is sent, so the error has to come from the number in it; a reader that waited
  // for the body would hang here. The next header is then read from the same stream, which works
  // because the refused read took exactly four bytes.
  runTask(f.io, f.p.a->write(le32(0xFFFFFFFF)));
  EXPECT_THROW(runTask(f.io, reader->readBytes()), link::FrameTooLargeError);
  runTask(f.io, f.p.a->write(le32(1001)));
  EXPECT_THROW(runTask(f.io, reader->readObj()), link::FrameTooLargeError);

  // At the limit is fine.
  Fixture g;
  auto r2 = g.make(g.p.b, small);
  // 1000 equals the limit and passes, while 1001 above was refused, so the limit itself is an
  // allowed size.
  runTask(g.io, g.p.a->write(le32(1000) + pattern(1000)));
  EXPECT_EQ(runTask(g.io, r2->readBytes()), pattern(1000));
}

TEST(Frames, HeaderSizeLeavesThePayloadOnTheStream) {
  Fixture f;
  auto cxn = f.writer();
  auto reader = f.make(f.p.b);
  runTask(f.io, cxn->writeBytes("abc"));
  EXPECT_EQ(runTask(f.io, reader->getHeaderSize()), 3u);
  // Reading from the raw stream works only if bytes fetched beyond the header stay in the stream's
  // buffer and not in the connection object.
  EXPECT_EQ(runTask(f.io, f.p.b->readExactly(3)), "abc");
}

TEST(Frames, ConcurrentWritesProduceWholeFramesOneAfterTheOther) {
  Fixture f;
  auto cxn = f.writer();
  auto reader = f.make(f.p.b);
  // Large enough that each frame takes several kernel writes.
  corvane::Value a = std::string(3 << 20, 'a');
  corvane::Value b = std::string(3 << 20, 'b');
  asio::co_spawn(f.io, cxn->writeObj(a), asio::detached);
  asio::co_spawn(f.io, cxn->writeObj(b), asio::detached);
  // The writers make progress only while a read drives the loop. If pieces of the two frames were
  // mixed, the texts would hold both letters or the second header would be read from payload
  // bytes.
  auto first = runTask(f.io, reader->readObj());
  auto second = runTask(f.io, reader->readObj());
  EXPECT_EQ(first, a);
  EXPECT_EQ(second, b);
}

TEST(Frames, MixedSizesQueuedAtOnceArriveWholeAndInOrder) {
  // Every writer is started before any runs: the first takes the free lock at
  // once, the rest queue and must keep their order. The reader then meets
  // headers both buffered and still on the socket, after small and large
  // payloads, and a streaming read after a large frame.
  const std::size_t sizes[] = {70000, 70000, 5, 16385, 100, 65536, 0, 200000, 3, 16384, 65537};
  Fixture f;
  auto cxn = f.writer();
  auto reader = f.make(f.p.b);
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    Bytes payload = pattern(sizes[i]);
    // Marks the frame with its index: the two payloads of 70000 bytes would otherwise be equal,
    // and a swap would go unseen. They start with 'A' and 'B'. The frame of size 0 has no byte to
    // mark.
    if (!payload.empty()) payload[0] = static_cast<char>('A' + i);
    asio::co_spawn(f.io, cxn->writeBytes(std::move(payload)), asio::detached);
  }
  const Bytes tail = pattern(1 << 21);
  // Sent as an ordinary frame of 2 MiB and read back in pieces below, which shows that streaming
  // is the reader's choice and leaves the wire format as it is.
  asio::co_spawn(f.io, cxn->writeBytes(tail), asio::detached);
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    SCOPED_TRACE(i);
    Bytes want = pattern(sizes[i]);
    if (!want.empty()) want[0] = static_cast<char>('A' + i);
    EXPECT_EQ(runTask(f.io, reader->readBytes()), std::optional<Bytes>(want));
  }
  Bytes streamed;
  // The lambda captures nothing; the reader and the output are passed as arguments, so the
  // coroutine doesn't rely on the lambda object. The loop ends when next() yields an empty result.
  runTask(f.io, [](std::shared_ptr<PickleCxn> r, Bytes& out) -> awaitable<void> {
    auto pieces = r->readBytesStreaming();
    while (auto c = co_await pieces.next()) out += c->chunk;
  }(reader, streamed));
  EXPECT_EQ(streamed, tail);
  // Reading ahead must not leave surplus bytes behind: after the last frame the buffer is empty.
  EXPECT_EQ(f.p.b->buffered(), 0u);
}

TEST(Frames, TryWriteDropsTheFrameWhileTheLockIsHeld) {
  Fixture f;
  auto cxn = f.writer();
  auto reader = f.make(f.p.b);
  // Nobody reads yet, so this write waits for the socket with the lock held.
  Bytes big = pattern(8 << 20);
  bool bigDone = false;
  asio::co_spawn(f.io, cxn->writeBytes(big), [&](std::exception_ptr) { bigDone = true; });
  // Gives the big write time to fill the socket and stop. The assertion that follows matters,
  // because with a free lock the small frame would simply be sent and the test would prove
  // nothing.
  runFor(f.io, 50ms);
  ASSERT_TRUE(cxn->isWriteLocked());
  runTask(f.io, cxn->tryWriteBytes("dropped"));
  EXPECT_EQ(runTask(f.io, reader->readBytes()), big);
  // Receiving the last byte doesn't mean that the writer's coroutine has finished. Posting gives
  // the loop further turns until the completion handler sets the flag; checking the lock earlier
  // could find it still held.
  runTask(f.io, [&]() -> awaitable<void> {
    while (!bigDone) co_await asio::post(f.io, corvane::use_awaitable);
  }());
  EXPECT_FALSE(cxn->isWriteLocked());
  runTask(f.io, cxn->tryWriteBytes("sent"));
  // The frame right after the big one is "sent", so "dropped" was neither written nor kept for
  // later.
  EXPECT_EQ(runTask(f.io, reader->readBytes()), std::optional<Bytes>("sent"));
}

TEST(Frames, ObjectsRoundTripAsJsonText) {
  const corvane::Value values[] = {
      corvane::Value::parse(R"({"b": 1, "a": [1, 2.5, "x"], "n": null, "t": true})"),
      corvane::Value::array({1, "two", false}),
      corvane::Value("text with ü"),
      corvane::Value(-3.25),
      corvane::Value(0),
      corvane::Value(nullptr),
      corvane::makeSet({1, 2}),
  };
  for (const auto& v : values) {
    Fixture f;
    auto cxn = f.writer();
    auto reader = f.make(f.p.b);
    runTask(f.io, cxn->writeObj(v));
    // The value is written twice: this copy is read raw to see the text, the next one through
    // readObj. For null the text has 4 characters, so 8 bytes are read here.
    auto raw = runTask(f.io, f.p.b->readExactly(4 + v.dump().size()));
    EXPECT_EQ(raw.substr(4), v.dump());  // the payload is JSON text
    runTask(f.io, cxn->writeObj(v));
    auto back = runTask(f.io, reader->readObj());
    EXPECT_EQ(back, v);
    EXPECT_EQ(back.dump(), v.dump());  // key order and number kinds kept
  }
}

TEST(Frames, PreparedFrameWritesUnchangedToSeveralConnections) {
  Fixture f;
  auto cxn = f.writer();
  auto reader = f.make(f.p.b);
  corvane::Value v = {{"k", 1}};
  Bytes frame = cxn->preparePickleWithHeader(v);
  EXPECT_EQ(frame, le32(7) + R"({"k":1})");
  // Adds no header of its own, so frames joined in one buffer, here two of 11 bytes each, are read
  // as separate objects.
  runTask(f.io, cxn->writeEncodedBytes(frame + frame));
  EXPECT_EQ(runTask(f.io, reader->readObj()), v);
  EXPECT_EQ(runTask(f.io, reader->readObj()), v);
}

TEST(Frames, EncoderRefusesNonFiniteNumbersAndWritesNothing) {
  const double bad[] = {std::nan(""), std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity()};
  for (double d : bad) {
    Fixture f;
    auto cxn = f.writer();
    // The bad number sits in an array inside an object, so the check has to descend into the value
    // and can't stop at the top level.
    corvane::Value v = {{"ok", 1}, {"deep", corvane::Value::array({1, d})}};
    EXPECT_THROW(runTask(f.io, cxn->writeObj(v)), std::invalid_argument);
    EXPECT_THROW(cxn->preparePickleWithHeader(v), std::invalid_argument);
    EXPECT_TRUE(f.writes.empty());
  }
}

TEST(Frames, DecoderRefusesDeepNestingAndBadJsonButTheNextFrameReads) {
  Fixture f;
  auto cxn = f.writer();
  auto reader = f.make(f.p.b);
  // The brackets balance, so depth alone makes this text unacceptable. The frame is taken off the
  // stream whole before decoding fails, which is why the later reads start at a proper header.
  runTask(f.io, cxn->writeBytes(std::string(5000, '[') + std::string(5000, ']')));
  runTask(f.io, cxn->writeBytes("{not json"));
  runTask(f.io, cxn->writeObj(corvane::Value(42)));
  EXPECT_THROW(runTask(f.io, reader->readObj()), std::exception);
  EXPECT_THROW(runTask(f.io, reader->readObj()), std::exception);
  EXPECT_EQ(runTask(f.io, reader->readObj()), corvane::Value(42));
}

TEST(Frames, RecordTakesTheSocketDescriptorAndHidesTheKey) {
  Fixture f;
  auto cxn = std::make_shared<PickleCxn>(f.p.a, "top-secret-key");
  EXPECT_EQ(cxn->writerfd(), f.p.a->fd());
  EXPECT_EQ(cxn->authKey(), "top-secret-key");
  EXPECT_EQ(cxn->repr().find("top-secret-key"), std::string::npos);
  EXPECT_NE(cxn->repr().find("headerBytes=4"), std::string::npos);
}

TEST(Frames, RecordRefusesHalfASerialiserPairAndBadHeaderWidths) {
  Fixture f;
  PickleCxn::Options half;
  half.dumps = corvane::link::jsonDumps;
  EXPECT_THROW(f.make(f.p.a, half), link::AssertionError);
  // A width of 0 leaves no room for a length, and 9 is more than the eight bytes of a 64-bit size.
  for (int width : {0, 9}) {
    PickleCxn::Options o;
    o.headerBytes = width;
    EXPECT_THROW(f.make(f.p.a, o), link::AssertionError);
  }
}

TEST(Frames, CustomSerialisersAreUsedBothWays) {
  Fixture f;
  PickleCxn::Options o;
  // Appended, not "<" + v.dump(): g++ 12 at -O3 reports that inlined insert
  // as an overlapping memcpy, a false -Wrestrict (GCC bug 105329).
  o.dumps = [](const corvane::Value& v) {
    std::string s = "<";
    s += v.dump();
    s += '>';
    return s;
  };
  // Cuts off the two markers: "<7>" has length 3, so substr(1, 1) gives "7". The marked text isn't
  // JSON, so the round trip succeeds only if the reader uses this function.
  o.loads = [](std::string_view s) { return corvane::Value::parse(s.substr(1, s.size() - 2)); };
  auto cxn = f.writer(o);
  auto reader = f.make(f.p.b, o);
  runTask(f.io, cxn->writeObj(corvane::Value(7)));
  EXPECT_EQ(runTask(f.io, reader->readObj()), corvane::Value(7));
}
