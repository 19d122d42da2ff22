/*
 * Formats the messages of three link errors from their byte counts; all but the frame limit also
 * stay readable through accessors, so handlers need not parse text.
 */
#include "corvane/link/errors.h"

namespace corvane::link {

// The base is initialised before the members, so partial.size() is taken before `partial` is moved
// away.
IncompleteReadError::IncompleteReadError(Bytes partial, std::uint64_t expected)
    : std::runtime_error(std::to_string(partial.size()) + " bytes read on a total of " +
                         std::to_string(expected) + " expected bytes"),
      partial_(std::move(partial)),
      expected_(expected) {}

FrameTooLargeError::FrameTooLargeError(std::uint64_t announced, std::uint64_t limit)
    : std::runtime_error("frame of " + std::to_string(announced) +
                         " bytes exceeds the limit of " + std::to_string(limit) + " bytes"),
      announced_(announced) {}

IncompleteWriteError::IncompleteWriteError(std::uint64_t remaining)
    : std::runtime_error("Incomplete write? Got EOF with " + std::to_string(remaining) +
                         " bytes remaining"),
      remaining_(remaining) {}

}  // namespace corvane::link
