// A user-named text file is read only when it is a regular, small, UTF-8
// file; anything else is refused at once with a line naming the path.
#include "corvane/core/textfile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using corvane::readTextFile;
using corvane::TextFileError;

namespace {

struct Dir {
  fs::path path = fs::temp_directory_path() / ("textfile-" + std::to_string(::getpid()));
  Dir() { fs::create_directories(path); }
  ~Dir() { fs::remove_all(path); }
  fs::path write(const std::string& name, const std::string& bytes) {
    std::ofstream(path / name, std::ios::binary) << bytes;
    return path / name;
  }
};

std::string refusal(const fs::path& p, std::size_t cap = 1 << 20) {
  try {
    readTextFile(p, cap);
  } catch (const TextFileError& e) {
    return e.what();
  }
  return "read";
}

// The expected "[path] why" line, appended piece by piece: g++ 12 at -O3
// reports "[" + a temporary string (the inlined insert) as an overlapping
// memcpy, a false -Wrestrict (GCC bug 105329).
std::string refused(const fs::path& p, const std::string& why) {
  std::string s = "[";
  s += p.string();
  s += "] ";
  s += why;
  return s;
}

}  // namespace

TEST(TextFile, ReadsRegularUtf8FilesWithLineEndsNormalised) {
  Dir d;
  EXPECT_EQ(readTextFile(d.write("a.txt", "one\r\ntwo\rthree\n\xc3\xa9\n"), 100), "one\ntwo\nthree\n\xc3\xa9\n");
  EXPECT_EQ(readTextFile(d.write("empty", ""), 0), "");
  // exactly at the cap is fine
  EXPECT_EQ(readTextFile(d.write("ten", "0123456789"), 10), "0123456789");
}

TEST(TextFile, RefusesWhatIsNotASmallRegularTextFile) {
  Dir d;
  auto fifo = d.path / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(refusal(fifo), refused(fifo, "not a regular file"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));  // no writer, no hang
  EXPECT_EQ(refusal("/dev/zero"), "[/dev/zero] not a regular file");
  EXPECT_EQ(refusal(d.path), refused(d.path, "not a regular file"));
  EXPECT_EQ(refusal(d.write("big", std::string(11, 'x')), 10), refused(d.path / "big", "larger than 10 bytes"));
  EXPECT_EQ(refusal(d.write("latin1", "caf\xe9\n")), refused(d.path / "latin1", "not UTF-8 text (invalid byte at offset 3)"));
  EXPECT_EQ(refusal(d.path / "missing"), refused(d.path / "missing", "cannot open: No such file or directory"));
}

TEST(TextFile, Utf8CheckRefusesOverlongSurrogatesAndCutSequences) {
  struct Case {
    std::string bytes;
    std::size_t bad;
  };
  const Case cases[] = {
      {"plain", std::string::npos},
      {"\xe2\x82\xac \xf0\x9f\x98\x80", std::string::npos},  // euro sign, emoji
      {"a\xc0\xaf", 1},                                      // overlong "/"
      {"ab\xed\xa0\x80", 2},                                 // a surrogate
      {"\xf4\x90\x80\x80", 0},                               // above U+10FFFF
      {"xyz\xe2\x82", 3},                                    // cut short
      {"\x80", 0},                                           // a lone continuation byte
  };
  for (const auto& c : cases) EXPECT_EQ(corvane::firstInvalidUtf8(c.bytes), c.bad) << c.bytes;
}
