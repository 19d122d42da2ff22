#include "corvane/core/log.h"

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

TEST(Logger, LevelFiltersBeforeFormatting) {
  logger::ScopedCapture cap;
  logger::setLevel(logger::Level::warning);
  logger::info("hidden {}", 1);
  logger::warning("shown");
  EXPECT_EQ(cap.texts(), std::vector<std::string>{"shown"});
}
