// reconnect: drops the gateway connection; the console reconnects unless a
// shutdown word marked it as exiting first.
#include "stravik/cmds/base.h"
#include "corvane/core/log.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace stravik::cmds::utilities::reconnect {

namespace {

// Entries must be lower case, since the typed word is lowered before the comparison and an entry
// with a capital could never match.
constexpr std::array<const char*, 5> kShutdownWords = {"stop", "true", "shutdown", "goodbye", "bye"};

struct XeqReconnect : Xeq {
  bool shutdown = false;

  std::vector<DArg> argmap() override {
    return {DArg("shutdown")
                .conv([](const Value& word) {
                  std::string w = word.get<std::string>();
                  // The cast is needed because tolower is undefined for negative values, which a
                  // plain char above 127 can have.
                  for (auto& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                  // The whole word must match: "STOP" gives true, while "stopping" or "now" gives
                  // false and leads to an ordinary reconnect instead of an error.
                  return Value(std::any_of(kShutdownWords.begin(), kShutdownWords.end(),
                                           [&](const char* s) { return w == s; }));
                })
                .def(false)
                .help("Whether to disconnect but NOT reconnect")
                .into(shutdown)};
  }

  awaitable<Value> run() override {
    // Set before the disconnect, which is when the console decides.
    if (shutdown) state->exiting = true;
    // The disconnect is all this command does itself; it neither starts the new connection nor
    // waits for it. The reply goes to the log as a warning, and the command returns null.
    Value said = ib->disconnect();
    corvane::logger::warning("{}", said);
    co_return Value();
  }
};

}  // namespace

void load() {
  static const auto& cls = command<XeqReconnect>(
      "XeqReconnect", {"reconnect"},
      "Run a full gateway reconnect cycle.\n"
      "\n"
      "    Usage:\n"
      "        reconnect [stop]\n"
      "\n"
      "    Arguments:\n"
      "        * stop: optional flag (stop, true, shutdown, goodbye or bye, any case) to disconnect\n"
      "          without reconnecting\n"
      "\n"
      "    Returns:\n"
      "        Nothing; disconnects the IB gateway, which the console then reconnects (unless stopped).\n"
      "\n"
      "    Examples:\n"
      "        reconnect           (reconnect to the gateway)\n"
      "        reconnect stop      (disconnect without reconnecting)\n"
      "    ");
  (void)cls;
}

}  // namespace stravik::cmds::utilities::reconnect
