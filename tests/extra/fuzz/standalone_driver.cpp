// A stand-in for libFuzzer where clang's is missing: feeds the target random
// inputs (and mutations of a few seeds) for -max_total_time seconds.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Optional, as with libFuzzer: a target that needs set-up defines it.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

int main(int argc, char** argv) {
  double seconds = 10;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "-max_total_time=", 16) == 0) seconds = std::atof(argv[i] + 16);
  }
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  std::mt19937_64 rng(12345);
  std::vector<std::vector<std::uint8_t>> seeds = {
      {0x00, 5, 0, 0, 0, 'h', 'e', 'l', 'l', 'o'},
      {0x09, 2, 0, 0, 0, '[', ']'},
      {0x01, '#', 'C', 'H', 'A', 'L', 'L', 'E', 'N', 'G', 'E', '#'}};
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  long runs = 0;
  while (std::chrono::steady_clock::now() < end) {
    std::vector<std::uint8_t> in = seeds[rng() % seeds.size()];
    std::size_t extra = rng() % 300;
    for (std::size_t i = 0; i < extra; ++i) in.push_back(static_cast<std::uint8_t>(rng()));
    for (int m = 0; m < 4 && !in.empty(); ++m) in[rng() % in.size()] = static_cast<std::uint8_t>(rng());
    LLVMFuzzerTestOneInput(in.data(), in.size());
    ++runs;
  }
  std::printf("Done %ld runs\n", runs);
  return 0;
}
