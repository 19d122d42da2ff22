// Fuzz target: the responder side of the handshake, and the challenger
// reading a reply, on whatever a peer sends.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  bool responder = data[0] & 1;
  fuzzlink::runOnPeerBytes(data + 1, size - 1, [=](auto stream) -> corvane::awaitable<void> {
    auto cxn = std::make_shared<fuzzlink::link::PickleCxn>(stream, "fuzz-key");
    try {
      if (responder) {
        co_await cxn->challengeReply();
        co_await cxn->challengeSend();
      } else {
        co_await cxn->challengeSend();
        co_await cxn->challengeReply();
      }
    } catch (const boost::system::system_error&) {
      // Writes to the closed peer fail: expected.
    }
  });
  return 0;
}
