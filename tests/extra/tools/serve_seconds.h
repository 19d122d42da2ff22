#pragma once
// The SECONDS word of the test servers (yahoo-serve, edgar-serve): how long
// they serve. A whole number of seconds from 1 to a year; anything else is
// refused, so a typo never turns into a server that quits at once or runs
// for ten minutes unasked.
#include <cstdio>
#include <optional>
#include <string>

namespace servetools {

inline constexpr long kDefaultServeSeconds = 600;
inline constexpr long kMaxServeSeconds = 365L * 24 * 3600;

// The seconds to serve for the command line; nullopt after one line on
// standard error saying what is wrong (the caller exits 2).
inline std::optional<long> serveSeconds(int argc, char** argv) {
  const char* prog = argc > 0 && argv[0] ? argv[0] : "serve";
  if (argc > 2) {
    std::fprintf(stderr, "%s: too many arguments (usage: %s [SECONDS])\n", prog, prog);
    return std::nullopt;
  }
  if (argc < 2) return kDefaultServeSeconds;
  const std::string word = argv[1];
  long value = 0;
  bool ok = !word.empty();
  for (char c : word) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    value = value * 10 + (c - '0');
    if (value > kMaxServeSeconds) {
      ok = false;
      break;
    }
  }
  if (!ok || value < 1) {
    std::fprintf(stderr, "%s: SECONDS must be a whole number from 1 to %ld (a year), not '%s'\n", prog,
                 kMaxServeSeconds, word.c_str());
    return std::nullopt;
  }
  return value;
}

}  // namespace servetools
