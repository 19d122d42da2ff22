// The challenge-response handshake: the six messages, the digest, rejections
// and the refusal of a reflected challenge.
#include "corvane/link/pickle_cxn.h"
#include "support.h"

#include <functional>
#include <set>

using namespace linktest;
using link::Bytes;
using link::PickleCxn;
using namespace asio::experimental::awaitable_operators;

namespace {

// Takes two digits per byte, so "6303" becomes 0x63 and 0x03. A single digit left at the end is
// ignored, and a pair that doesn't start with a hex digit makes std::stoi throw.
Bytes unhex(const std::string& h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  }
  return out;
}

// Byte i has the value i, so 128 bytes run from 0x00 to 0x7f. The zero byte at the front would
// expose code that treats the message as a C string.
Bytes counting(std::size_t n) {
  Bytes b(n, '\0');
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<char>(i);
  return b;
}

// Both ends of one handshake on a single loop. The two write hooks append to the same vector, so
// wire shows the order across the sides and not just within each. The hooks hold this object's
// address, so it must not be moved or copied while in use.
struct Ends {
  asio::io_context io;
  StreamPair p = streamPair(io);
  std::vector<std::pair<char, std::size_t>> wire;  // (side, bytes) in write order
  std::shared_ptr<PickleCxn> client, server;
  Ends(Bytes clientKey, Bytes serverKey) {
    p.a->onWrite = [this](std::size_t n) { wire.emplace_back('c', n); };
    p.b->onWrite = [this](std::size_t n) { wire.emplace_back('s', n); };
    client = std::make_shared<PickleCxn>(p.a, std::move(clientKey));
    server = std::make_shared<PickleCxn>(p.b, std::move(serverKey));
  }
  // Each side's outcome: "" or the error text.
  std::pair<std::string, std::string> run() {
    // Starting from "unfinished" keeps three results apart: a side that still waits when the time
    // is up, one that succeeded (empty text) and one that failed (the error's text).
    std::string c = "unfinished", s = "unfinished";
    auto outcome = [](std::string& out) {
      return [&out](std::exception_ptr e) {
        out.clear();
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          out = x.what();
        }
      };
    };
    // The client challenges first and then replies, while the server does the reverse. The order
    // has to be opposite: if both began with challengeReply, each would wait for a challenge that
    // nobody sends.
    asio::co_spawn(io, [this]() -> awaitable<void> {
      co_await client->challengeSend();
      co_await client->challengeReply();
    }, outcome(c));
    asio::co_spawn(io, [this]() -> awaitable<void> {
      co_await server->challengeReply();
      co_await server->challengeSend();
    }, outcome(s));
    // Runs for a fixed time and not until both sides finish, because after a rejection or a fault
    // one side could wait without end.
    runFor(io, 300ms);
    return {c, s};
  }
};

}  // namespace

// The first message is 128 bytes long, like the random part of a challenge. Each expected value
// has 128 hex digits, so 64 bytes, the length that the tests below read as the reply.
TEST(HandshakeDigest, IsRfc2104HmacWithBlake2b512) {
  // Reference values from an independent HMAC implementation.
  EXPECT_EQ(link::hmacBlake2b("secret", counting(128)),
            unhex("630305571a5d451d4eef5f4b552372238042dfd61d708f125890ff42bae20e33"
                  "966f93b411d8ba01f3c7dbf74b124a5e718a115580e7b0d1d61f36ab72bbc7f5"));
  EXPECT_EQ(link::hmacBlake2b("", "abc"),
            unhex("c23d7eb81509be346bab43f60e2b889e86301b0c029b3843ebbccac591a047e7"
                  "04566cddda2f068c3ca504182a25e11ca9933911cd696eebe0f1df7ca8d98158"));
  // A key longer than the 128-byte block is hashed first.
  EXPECT_EQ(link::hmacBlake2b(Bytes(200, 'k'), "abc"),
            unhex("047f6ef3d5b3c31b5d2d1a987e4ac9261d92541cab6a0906b85934f5ca6e4090"
                  "d514d6a86455931e7c35094b86857777fa968eaac0d1a65a6416f6dd0cf096dd"));
}

TEST(Handshake, SameKeyCompletesSixMessagesInOrder) {
  // A text key and the same characters as UTF-8 bytes are one key.
  Ends e("schlüssel", Bytes("schl\xc3\xbc" "ssel"));
  auto [c, s] = e.run();
  EXPECT_EQ(c, "");
  EXPECT_EQ(s, "");
  using W = std::vector<std::pair<char, std::size_t>>;
  // A challenge is the 11-byte prefix plus 128 random bytes, 139 in total; then come the 64-byte
  // digest and a 9-byte verdict. The second half repeats this with the sides swapped. Both
  // verdicts have 9 bytes, so only the empty outcomes above show that they were welcomes.
  EXPECT_EQ(e.wire, (W{{'c', 139}, {'s', 64}, {'c', 9}, {'s', 139}, {'c', 64}, {'s', 9}}));
}

TEST(Handshake, WrongKeyFailsOnBothSidesWhicheverSideHoldsIt) {
  const std::pair<Bytes, Bytes> cases[] = {{"right", "wrong"}, {"wrong", "right"}};
  for (const auto& [ck, sk] : cases) {
    Ends e(ck, sk);
    auto [c, s] = e.run();
    // The client challenges first, so it is the side that finds the mismatch in both cases, no
    // matter which key is called wrong. The server learns of it from the verdict.
    EXPECT_EQ(c, "digest received didn't verify?");
    EXPECT_EQ(s, "digest sent was rejected");
    // The verdict FAILURE went out before the challenger raised; the
    // accepting side never challenged.
    using W = std::vector<std::pair<char, std::size_t>>;
    EXPECT_EQ(e.wire, (W{{'c', 139}, {'s', 64}, {'c', 9}}));
  }
}

TEST(Handshake, ResponderAnswersWithTheDigestOfTheRandomBytesAlone) {
  asio::io_context io;
  auto p = streamPair(io);
  auto responder = std::make_shared<PickleCxn>(p.b, "secret");
  bool done = false;
  // The flag becomes true only on completion without an error, so a reply that fails or never ends
  // leaves it false.
  asio::co_spawn(io, responder->challengeReply(), [&](std::exception_ptr e) { done = !e; });
  runTask(io, p.a->write(Bytes("#CHALLENGE#") + counting(128)));
  // The prefix is not part of the digest's input. A peer that hashed all 139 bytes would get a
  // different result, which the first case of the next test sends on purpose.
  EXPECT_EQ(runTask(io, p.a->readExactly(64)), link::hmacBlake2b("secret", counting(128)));
  runTask(io, p.a->write("#WELCOME#"));
  runFor(io, 20ms);
  EXPECT_TRUE(done);
}

TEST(Handshake, ChallengerRejectsBadRepliesAndSendsFailure) {
  struct Case {
    const char* name;
    // Receives the whole 139-byte challenge, prefix included, and returns the 64 bytes to send
    // back.
    std::function<Bytes(const Bytes& challenge)> reply;
  };
  const Case cases[] = {
      {"digest over the whole message", [](const Bytes& m) { return link::hmacBlake2b("k", m); }},
      {"blake2b keyed mode is not hmac", [](const Bytes&) { return Bytes(64, '\0'); }},
      {"one bit off",
       [](const Bytes& m) {
         Bytes d = link::hmacBlake2b("k", m.substr(11));
         // Starts from the correct digest, computed after dropping the 11-byte prefix, and flips
         // the lowest bit of the last byte. A comparison that stopped before byte 63 would accept
         // it.
         d[63] ^= 1;
         return d;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto p = streamPair(io);
    auto challenger = std::make_shared<PickleCxn>(p.a, "k");
    std::string err = "unfinished";
    asio::co_spawn(io, challenger->challengeSend(), [&](std::exception_ptr e) {
      try {
        if (e) std::rethrow_exception(e);
        err = "";
      } catch (const link::AuthenticationError& x) {
        err = x.what();
      }
    });
    Bytes challenge = runTask(io, p.b->readExactly(139));
    EXPECT_EQ(challenge.substr(0, 11), "#CHALLENGE#");
    runTask(io, p.b->write(c.reply(challenge)));
    // The peer must be able to read the verdict even though the challenger ends with an error, so
    // the verdict has to be sent before the error is raised.
    EXPECT_EQ(runTask(io, p.b->readExactly(9)), "#FAILURE#");
    runFor(io, 20ms);
    EXPECT_EQ(err, "digest received didn't verify?");
  }
}

TEST(Handshake, ResponderCountsAnyVerdictButWelcomeAsRejection) {
  // Each verdict has the 9 bytes that the responder waits for, so its content decides and not its
  // length. The second one differs from the welcome in a single letter.
  for (Bytes verdict : {Bytes("#FAILURE#"), Bytes("#WELCOMX#"), Bytes("         ")}) {
    asio::io_context io;
    auto p = streamPair(io);
    auto responder = std::make_shared<PickleCxn>(p.b, "k");
    auto reply = asio::co_spawn(io, responder->challengeReply(), asio::use_future);
    runTask(io, p.a->write(Bytes("#CHALLENGE#") + link::randomBytes(128)));
    runTask(io, p.a->readExactly(64));
    runTask(io, p.a->write(verdict));
    runFor(io, 20ms);
    try {
      // The loop has to run before this call: get() blocks the thread, and no other thread would
      // run the coroutine it waits for.
      reply.get();
      ADD_FAILURE() << "accepted " << verdict;
    } catch (const link::AuthenticationError& e) {
      EXPECT_STREQ(e.what(), "digest sent was rejected");
    }
  }
}

TEST(Handshake, WrongPrefixIsRefusedAndNothingIsWritten) {
  asio::io_context io;
  auto p = streamPair(io);
  std::size_t written = 0;
  p.b->onWrite = [&](std::size_t n) { written += n; };
  auto responder = std::make_shared<PickleCxn>(p.b, "k");
  // The message has the full 139 bytes with one letter of the prefix changed, so it is refused for
  // the prefix and not as a short read.
  runTask(io, p.a->write(Bytes("#CHALLENGX#") + Bytes(128, 'z')));
  try {
    runTask(io, responder->challengeReply());
    FAIL() << "accepted";
  } catch (const link::AssertionError& e) {
    // Searching backwards from position 0 can match only at the start, so this checks how the text
    // begins and leaves its end open.
    EXPECT_EQ(std::string(e.what()).rfind("message = b'#CHALLENGX#zzz", 0), 0u) << e.what();
  }
  EXPECT_EQ(written, 0u);
}

TEST(Handshake, ChallengeCutShortIsAnIncompleteRead) {
  asio::io_context io;
  auto p = streamPair(io);
  auto responder = std::make_shared<PickleCxn>(p.b, "k");
  runTask(io, p.a->write(Bytes("#CHALLENGE#") + Bytes(127, 'z')));
  p.a->close();
  try {
    runTask(io, responder->challengeReply());
    FAIL() << "accepted";
  } catch (const link::IncompleteReadError& e) {
    // 11 + 127 = 138 bytes arrived of 139. The prefix counts here, so the challenge is read as one
    // message and not as a prefix followed by a body.
    EXPECT_EQ(e.partial().size(), 138u);
    EXPECT_EQ(e.expected(), 139u);
  }
}

TEST(Handshake, ReflectedChallengeIsRefusedWhileItIsOutstanding) {
  // A peer without the key takes the challenge this process sent on one
  // connection and offers it as its own on another, hoping to get it
  // answered. The responder must refuse it and write nothing.
  asio::io_context io;
  TcpListener server(io);
  auto first = server.connect();
  // A separate connection within the same process: the refusal therefore needs knowledge shared
  // between connection objects, since the responder itself never sent this challenge.
  auto second = server.connect();
  auto victim = std::make_shared<PickleCxn>(first.b, "k");
  auto responder = std::make_shared<PickleCxn>(second.b, "k");
  std::size_t written = 0;
  second.b->onWrite = [&](std::size_t n) { written += n; };
  // Stays pending, because no digest is sent on the first connection. That keeps the challenge
  // outstanding while it is offered on the second.
  auto sent = asio::co_spawn(io, victim->challengeSend(), asio::use_future);
  Bytes challenge = runTask(io, first.a->readExactly(139));
  runTask(io, second.a->write(challenge));
  try {
    runTask(io, responder->challengeReply());
    FAIL() << "reflected challenge answered";
  } catch (const link::AuthenticationError&) {
  }
  EXPECT_EQ(written, 0u);

  // Once settled, the challenge is forgotten; a fresh one is answered.
  first.a->close();
  // Lets the victim notice the closed peer. Its wait for the digest then ends as an incomplete
  // read, and its future is ready before get() is called.
  runFor(io, 20ms);
  EXPECT_THROW(sent.get(), link::IncompleteReadError);
  auto third = server.connect();
  auto fresh = std::make_shared<PickleCxn>(third.b, "k");
  auto answered = asio::co_spawn(io, fresh->challengeReply(), asio::use_future);
  runTask(io, third.a->write(Bytes("#CHALLENGE#") + link::randomBytes(128)));
  // Shows that the refusal above was aimed at the reflected bytes and that new ones still get a
  // digest. No verdict follows, so this reply is still waiting when the test ends.
  EXPECT_EQ(runTask(io, third.a->readExactly(64)).size(), 64u);
}

TEST(Handshake, OwnChallengeIsAnsweredOnTheFarEndOfTheSameConnection) {
  // Client and server in one process, over TCP and over a Unix socket.
  asio::io_context io;
  TcpListener server(io);
  // Both kinds of socket are tried, since recognising the far end of the same connection must work
  // for each.
  for (auto p : {server.connect(), streamPair(io)}) {
    auto client = std::make_shared<PickleCxn>(p.a, "k");
    auto accepted = std::make_shared<PickleCxn>(p.b, "k");
    auto sent = asio::co_spawn(io, client->challengeSend(), asio::use_future);
    // This challenge is also outstanding in the same process, yet it must be answered, because it
    // arrives over the connection it was sent on. A check that compared only the random bytes
    // would refuse it.
    runTask(io, accepted->challengeReply());
    // The responder is done once it has read the verdict, but the challenger may need another turn
    // of the loop before its future is ready.
    runFor(io, 5ms);
    EXPECT_NO_THROW(sent.get());
  }
}

TEST(Handshake, EveryChallengeCarriesFreshRandomBytes) {
  asio::io_context io;
  std::set<Bytes> seen;
  for (int i = 0; i < 4; ++i) {
    auto p = streamPair(io);
    auto c = std::make_shared<PickleCxn>(p.a, "k");
    // The error is ignored on purpose: the peer closes without answering, so this call can't
    // succeed.
    asio::co_spawn(io, c->challengeSend(), [](std::exception_ptr) {});
    // Drops the prefix that the challenges share. The set keeps equal values once, so it reaches 4
    // entries only if the four random parts differ.
    seen.insert(runTask(io, p.b->readExactly(139)).substr(11));
    p.b->close();
    // Gives the abandoned challenge time to end before the next round replaces the streams.
    runFor(io, 5ms);
  }
  EXPECT_EQ(seen.size(), 4u);
}
