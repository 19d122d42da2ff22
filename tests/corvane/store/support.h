#pragma once
// Shared fixtures of the store tests: a private temporary directory, a
// scope that makes it the working directory (the LRU cache's file lives in
// the working directory), and numbered keys.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace store_test {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-store-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// `stem` followed by the decimal digits of `n` ("k" and 7 give "k7"), made
// by appending: g++ 12 at -O3 reports the inlined insert of "k" +
// std::to_string(n) as an overlapping memcpy, a false -Wrestrict (GCC bug
// 105329).
inline std::string numbered(const char* stem, long long n) {
  std::string s(stem);
  s += std::to_string(n);
  return s;
}

class InTempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  void TearDown() override { std::filesystem::current_path(saved_); }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::filesystem::path saved_;
};

}  // namespace store_test
