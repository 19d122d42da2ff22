#pragma once
// Reading a small text file that a user named, without trusting the name.
//
// The file is opened without blocking (a FIFO or a device cannot hold the
// caller), only a regular file is read, at most `maxBytes` bytes are taken
// (a larger file is refused, not cut), and the bytes must be valid UTF-8.
// Line ends "\r\n" and "\r" come back as "\n", as Python's text mode reads
// them. Safe from any thread; the read blocks only on the disk.
#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvane {

// Why a file was refused; what() is one line that names the path.
struct TextFileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string readTextFile(const std::filesystem::path& path, std::size_t maxBytes);

// Where the first byte that breaks UTF-8 is, or npos when the text is valid
// (overlong forms, surrogates and code points above U+10FFFF are invalid).
std::size_t firstInvalidUtf8(std::string_view text);

}  // namespace corvane
