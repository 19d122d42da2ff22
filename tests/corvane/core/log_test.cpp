#include "corvane/core/log.h"

#include "corvane/core/asio.h"
#include "corvane/core/errortext.h"

#include <gtest/gtest.h>

namespace logger = corvane::logger;

TEST(Logger, TemplatesAreFilledAndBareTextIsKept) {
  logger::ScopedCapture cap;
  logger::info("[{}] Added {} quotes", "AAPL", 3);
  logger::warning("no args keeps {braces}");
  logger::error("[{}] bad template {", "X");
  auto lines = cap.texts();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[AAPL] Added 3 quotes");
  EXPECT_EQ(lines[1], "no args keeps {braces}");
  EXPECT_NE(lines[2].find("log template error"), std::string::npos);
}

TEST(Logger, ExceptionAppendsTheFailureText) {
  logger::ScopedCapture cap;
  try {
    throw std::runtime_error("boom");
  } catch (...) {
    logger::exception("[{}] failed", "fast");
  }
  auto lines = cap.sink().lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, logger::Level::exception);
  EXPECT_EQ(lines[0].text, "[fast] failed\nboom");
}

TEST(Logger, ABoostSystemErrorIsLoggedWithoutTheLibrarysSourceLocation) {
  // What a failed bind throws: Boost appends the category, the value and
  // the place in its own headers.
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::v4());
  std::string text;
  logger::ScopedCapture cap;
  try {
    a.bind({asio::ip::make_address("192.0.2.1"), 0});
    FAIL();
  } catch (const boost::system::system_error& e) {
    EXPECT_NE(std::string(e.what()).find(" [system:"), std::string::npos) << e.what();
    text = corvane::errorText(e);
    logger::exception("listening failed");
  }
  EXPECT_EQ(text, "bind: Cannot assign requested address");
  ASSERT_EQ(cap.texts().size(), 1u);
  EXPECT_EQ(cap.texts()[0], "listening failed\nbind: Cannot assign requested address");
  EXPECT_EQ(corvane::errorText(std::runtime_error("plain [text]")), "plain [text]");
}

TEST(Logger, LevelFiltersBeforeFormatting) {
  logger::ScopedCapture cap;
  logger::setLevel(logger::Level::warning);
  logger::info("hidden {}", 1);
  logger::warning("shown");
  EXPECT_EQ(cap.texts(), std::vector<std::string>{"shown"});
}
