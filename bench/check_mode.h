#pragma once
// The check mode every benchmark program offers: `PROGRAM --check` runs each
// comparison once at a small size (one iteration of each side), compares
// our results with the peer's and prints one line per comparison,
//
//   check <name>: ok
//   check <name>: MISMATCH <what differs>
//
// exiting 0 when all agree and 1 otherwise. A peer that cannot run (a Python
// module missing) is a mismatch line too, so CI never passes a comparison it
// did not make.
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

namespace bench_check {

// True when the program was started as `PROGRAM --check`.
inline bool requested(int argc, char** argv) { return argc > 1 && std::string_view(argv[1]) == "--check"; }

// Before Google Benchmark prints its own help: the line for --check.
inline void usageOnHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--help") {
      std::printf("usage: %s --check   run every comparison once at a small size, check that both sides "
                  "computed the same results (exit 1 on a mismatch)\n",
                  argv[0]);
      return;
    }
  }
}

class Checks {
 public:
  // `difference` empty: the two sides agree.
  void report(std::string_view name, const std::string& difference) {
    if (difference.empty()) {
      std::printf("check %.*s: ok\n", static_cast<int>(name.size()), name.data());
    } else {
      ++failed_;
      std::printf("check %.*s: MISMATCH %s\n", static_cast<int>(name.size()), name.data(), difference.c_str());
    }
    std::fflush(stdout);
  }

  // Runs one comparison; an exception from either side is its mismatch.
  template <class F>
  void run(std::string_view name, F&& compare) {
    std::string difference;
    try {
      difference = compare();
    } catch (const std::exception& e) {
      difference = std::string("failed: ") + e.what();
    }
    report(name, difference);
  }

  int status() const { return failed_ == 0 ? 0 : 1; }

 private:
  int failed_ = 0;
};

}  // namespace bench_check
