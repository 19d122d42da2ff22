// Fuzz target: the frame readers on whatever a peer sends.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the header width and the reads; the rest is the
  // peer's stream.
  int headerBytes = 1 + data[0] % 8;
  int mode = (data[0] >> 3) % 4;
  fuzzlink::runOnPeerBytes(data + 1, size - 1, [=](auto stream) -> corvane::awaitable<void> {
    fuzzlink::link::PickleCxn::Options o;
    o.headerBytes = headerBytes;
    o.maxFrameBytes = 1 << 20;
    o.timeoutBody = 1.0;
    auto cxn = std::make_shared<fuzzlink::link::PickleCxn>(stream, "k", o);
    for (int i = 0; i < 64; ++i) {
      if (mode == 0) {
        if (!co_await cxn->readBytes()) co_return;
      } else if (mode == 1) {
        try {
          co_await cxn->readObj();
        } catch (const nlohmann::json::exception&) {
        } catch (const std::invalid_argument&) {
        }
      } else if (mode == 2) {
        auto s = cxn->readBytesStreaming();
        while (co_await s.next()) {
        }
      } else {
        // A header then exactly what it announced, as a caller would.
        auto n = co_await cxn->getHeaderSize();
        if (n > (1u << 20)) co_return;
        co_await stream->readExactly(static_cast<std::size_t>(n));
      }
    }
  });
  return 0;
}
