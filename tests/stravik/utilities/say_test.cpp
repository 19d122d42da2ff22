// say: the phrase goes to the console's speech output as a background task
// named by the phrase; the command returns at once.
#include "stravik/sonabel.h"
#include "stravik/support.h"

#include "corvane/core/async.h"

#include <gtest/gtest.h>

using corvane::Value;
using stravik::testing::ConsoleFixture;
using namespace std::chrono_literals;

namespace {

// Records what it was asked to say; each routine stays open until released,
// so its task can be seen. Like every speaker, its routines keep it alive.
struct RecordingSpeech : brimo::Speech, std::enable_shared_from_this<RecordingSpeech> {
  std::vector<std::string> asked;   // when `say` was called
  std::vector<std::string> spoken;  // when a routine began
  corvane::async::Event release;
  corvane::awaitable<void> say(std::string text) override {
    asked.push_back(text);
    return speak(shared_from_this(), std::move(text));
  }
  static corvane::awaitable<void> speak(std::shared_ptr<RecordingSpeech> self, std::string text) {
    self->spoken.push_back(text);
    co_await self->release.wait();
  }
};

std::vector<std::string> taskNames(ConsoleFixture& f) {
  std::vector<std::string> out;
  for (const auto& t : f.state().tasks()) out.push_back(t.name);
  return out;
}

}  // namespace

TEST(Say, ThePhraseIsSpokenInATaskOfItsNameAndTheCommandReturnsAtOnce) {
  struct Case {
    std::string line, phrase;
  };
  const std::vector<Case> cases = {
      {"say Hello world", "Hello world"},
      {"say Hello   world", "Hello world"},
      {"say \tPosition  CLOSED now ", "Position CLOSED now"},
      {"say \"two  blanks\" kept", "two  blanks kept"},
      {"say", ""},
  };
  for (const auto& c : cases) {
    ConsoleFixture f;
    auto speech = std::make_shared<RecordingSpeech>();
    f.state().speak = speech;
    auto r = f.run(c.line);
    EXPECT_TRUE(r.result.is_null()) << c.line << " " << r.result.dump();
    EXPECT_EQ(speech->asked, std::vector<std::string>{c.phrase}) << c.line;
    f.advance(0s);
    EXPECT_EQ(speech->spoken, std::vector<std::string>{c.phrase}) << c.line;
    EXPECT_EQ(taskNames(f), std::vector<std::string>{c.phrase}) << c.line;
    speech->release.set();
    f.advance(0s);
    EXPECT_TRUE(f.state().tasks().empty()) << c.line;
  }
}

TEST(Say, APhraseSaidTwiceRunsTwice) {
  ConsoleFixture f;
  auto speech = std::make_shared<RecordingSpeech>();
  f.state().speak = speech;
  f.run("say Buy now");
  f.run("say Buy now");
  f.advance(0s);
  EXPECT_EQ(taskNames(f), (std::vector<std::string>{"Buy now", "Buy now"}));
  EXPECT_EQ(speech->spoken.size(), 2u);
}

TEST(Say, TheConsolesSpeechClientLogsAFailureAfterTheCommandReturned) {
  ConsoleFixture f;
  f.state().speak = std::make_shared<stravik::SonabelSpeech>(stravik::SonabelClient{.url = std::nullopt});
  corvane::logger::ScopedCapture capture;
  auto r = f.run("say Hello world");
  EXPECT_TRUE(r.result.is_null());
  f.advance(1s);
  // The task runs once the command has returned, inside or after the line's own run.
  const std::string line = "Speaking failed (no speech service address (stravik_sonabel_url is not set)) for: Hello world";
  EXPECT_TRUE(r.logged(line) || capture.contains(line));
  EXPECT_TRUE(f.state().tasks().empty());
}

TEST(Say, AConsoleWithoutSpeechSaysSo) {
  ConsoleFixture f;
  f.state().speak = nullptr;
  auto r = f.run("say Hi");
  EXPECT_EQ(r.result["error"], "This console has no speech output");
}
