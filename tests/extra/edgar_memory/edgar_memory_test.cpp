// The data clients' memory bound against the tests' HTTP server: an answer
// past its cap (a gzip bomb, a body without end) costs the process at most a
// quarter of the cap more than the cap, in the SEC EDGAR client's own reader
// and in the shared transport's kept body (the Yahoo Finance, Tradier and
// fetch cache clients).
//
// Its own program, because it counts the heap of the whole process: every
// allocation through operator new (where the client's bodies, the
// transport's and the parsers' buffers live) is counted live, with its peak.
#include "stravik/edgar.h"
#include "stravik/yahoo.h"

#include "corvane/core/http.h"
#include "stravik/support_http_server.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

namespace {

std::atomic<std::size_t> gLive{0};
std::atomic<std::size_t> gPeak{0};

void* counted(void* p) {
  if (!p) throw std::bad_alloc();
  const std::size_t live = gLive.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t peak = gPeak.load();
  while (live > peak && !gPeak.compare_exchange_weak(peak, live)) {
  }
  return p;
}

void released(void* p) noexcept {
  if (!p) return;
  gLive.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

void* alignedBlock(std::size_t n, std::align_val_t a) {
  const auto align = static_cast<std::size_t>(a);
  return std::aligned_alloc(align, (n + align - 1) / align * align);
}

}  // namespace

void* operator new(std::size_t n) { return counted(std::malloc(n ? n : 1)); }
void* operator new[](std::size_t n) { return counted(std::malloc(n ? n : 1)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  void* p = std::malloc(n ? n : 1);
  return p ? counted(p) : nullptr;
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  void* p = std::malloc(n ? n : 1);
  return p ? counted(p) : nullptr;
}
void* operator new(std::size_t n, std::align_val_t a) { return counted(alignedBlock(n ? n : 1, a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return counted(alignedBlock(n ? n : 1, a)); }
void operator delete(void* p) noexcept { released(p); }
void operator delete[](void* p) noexcept { released(p); }
void operator delete(void* p, std::size_t) noexcept { released(p); }
void operator delete[](void* p, std::size_t) noexcept { released(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { released(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { released(p); }
void operator delete(void* p, std::align_val_t) noexcept { released(p); }
void operator delete[](void* p, std::align_val_t) noexcept { released(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { released(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { released(p); }

namespace {

using stravik::testing::CannedResponse;
using stravik::testing::HttpTestServer;
namespace edgar = stravik::edgar;

// `size` blanks, gzipped as they are made: about a thousandth of the size.
std::string gzippedBlanks(std::size_t size) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  const std::string piece(1 << 20, ' ');
  std::string out;
  char buf[1 << 16];
  for (std::size_t left = size;;) {
    const std::size_t n = std::min(left, piece.size());
    left -= n;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    zs.avail_in = static_cast<uInt>(n);
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      deflate(&zs, flush);
      out.append(buf, sizeof buf - zs.avail_out);
    } while (zs.avail_out == 0);
    if (left == 0) break;
  }
  deflateEnd(&zs);
  return out;
}

TEST(EdgarMemory, AnAnswerPastItsCapCostsAtMostAQuarterOfTheCapMore) {
  constexpr std::size_t kCap = std::size_t{8} << 20;
  HttpTestServer server;
  edgar::Settings settings;
  settings.baseUrl = server.baseUrl();
  settings.identity = "Jane Doe jane@example.com";
  settings.maxSubmissionsBytes = kCap;
  settings.firstPause = settings.secondPause = std::chrono::milliseconds(1);

  CannedResponse bomb{200, "application/json", gzippedBlanks(std::size_t{256} << 20), {{"Content-Encoding", "gzip"}}};
  CannedResponse endless{200, "application/json", std::string(std::size_t{64} << 10, ' '), {}};
  endless.endless = true;
  struct Case {
    const char* what;
    CannedResponse answer;
  };
  for (const Case& c : {Case{"gzip bomb", bomb}, Case{"endless body", endless}}) {
    server.setFor("/submissions/CIK0000320193.json", c.answer);
    edgar::Client client(settings);
    const std::size_t before = gLive.load();
    gPeak = before;
    try {
      edgar::Company company(client, std::int64_t{320193});
      ADD_FAILURE() << c.what << ": no error";
    } catch (const edgar::EdgarError& e) {
      EXPECT_EQ(std::string(e.what()),
                "SEC EDGAR response larger than 8388608 bytes (/submissions/CIK0000320193.json)")
          << c.what;
    }
    const std::size_t grew = gPeak.load() - before;
    std::printf("%s: peak %.2f MiB over a cap of %.2f MiB (%.3f x)\n", c.what, grew / 1048576.0,
                kCap / 1048576.0, static_cast<double>(grew) / kCap);
    EXPECT_LE(grew, kCap + kCap / 4) << c.what;
    // The cap was reached: the bound is not met by stopping early.
    EXPECT_GE(grew, kCap) << c.what;
  }
}

// The kept body of the transport, straight and through the Yahoo Finance
// client, against a body without end.
TEST(TransportMemory, AKeptBodyPastItsCapCostsAtMostAQuarterOfTheCapMore) {
  constexpr std::size_t kCap = std::size_t{8} << 20;
  HttpTestServer server;
  CannedResponse endless{200, "application/json", std::string(std::size_t{64} << 10, ' '), {}};
  endless.endless = true;
  server.setFor("/endless", endless);
  server.setFor("/v8/finance/chart/ENDL", endless);
  struct Case {
    const char* what;
    std::function<void()> read;
    std::string error;
  };
  auto straight = [&server](const std::string& path) {
    return [&server, path] {
      corvane::http::Request r;
      r.url = server.baseUrl() + path;
      r.maxBodyBytes = kCap;
      corvane::http::perform(r);
    };
  };
  stravik::yahoo::Settings yahoo;
  yahoo.baseUrl = server.baseUrl();
  yahoo.maxBodyBytes = kCap;
  const std::vector<Case> cases = {
      {"endless body", straight("/endless"), "response larger than 8388608 bytes"},
      {"Yahoo Finance, endless body", [&yahoo] { stravik::yahoo::Ticker("ENDL", yahoo).history(); },
       "Yahoo Finance response larger than 8388608 bytes"},
  };
  for (const Case& c : cases) {
    const std::size_t before = gLive.load();
    gPeak = before;
    try {
      c.read();
      ADD_FAILURE() << c.what << ": no error";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.what;
    }
    const std::size_t grew = gPeak.load() - before;
    std::printf("%s: peak %.2f MiB over a cap of %.2f MiB (%.3f x)\n", c.what, grew / 1048576.0, kCap / 1048576.0,
                static_cast<double>(grew) / kCap);
    EXPECT_LE(grew, kCap + kCap / 4) << c.what;
    EXPECT_GE(grew, kCap) << c.what;  // the cap was reached
  }
}

}  // namespace
