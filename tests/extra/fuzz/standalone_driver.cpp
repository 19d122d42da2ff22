// A stand-in for libFuzzer where clang's is missing: runs each input of the
// corpus directories named on the command line once, then feeds the target
// random inputs (and mutations of a few seeds and of the corpus) for
// -max_total_time seconds; -runs=0 stops after the corpus, as libFuzzer does.
// Other flags of libFuzzer's are accepted and ignored.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Optional, as with libFuzzer: a target that needs set-up defines it.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

int main(int argc, char** argv) {
  double seconds = 10;
  bool corpusOnly = false;
  std::vector<std::filesystem::path> dirs;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "-max_total_time=", 16) == 0) seconds = std::atof(argv[i] + 16);
    else if (std::strcmp(argv[i], "-runs=0") == 0) corpusOnly = true;
    else if (argv[i][0] != '-') dirs.emplace_back(argv[i]);
  }
  // The corpus is read before the target's set-up, which may change the
  // working directory.
  std::vector<std::vector<std::uint8_t>> corpus;
  for (const auto& dir : dirs) {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      if (e.is_regular_file()) files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  for (const auto& in : corpus) LLVMFuzzerTestOneInput(in.data(), in.size());
  std::printf("Ran %zu corpus inputs\n", corpus.size());
  if (corpusOnly) return 0;
  std::mt19937_64 rng(12345);
  std::vector<std::vector<std::uint8_t>> seeds = {
      {0x00, 5, 0, 0, 0, 'h', 'e', 'l', 'l', 'o'},
      {0x09, 2, 0, 0, 0, '[', ']'},
      {0x01, '#', 'C', 'H', 'A', 'L', 'L', 'E', 'N', 'G', 'E', '#'}};
  seeds.insert(seeds.end(), corpus.begin(), corpus.end());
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
