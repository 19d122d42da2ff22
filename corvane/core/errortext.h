#pragma once
// An exception's text as a user should read it.
#include <exception>
#include <string>

namespace corvane {

// A Boost system error loses the " [system:98 at /usr/include/boost/...]"
// that Boost appends to its message (the library's source location); every
// other exception's text is what() unchanged. Log lines of exceptions
// (logger::exception) use it.
std::string errorText(const std::exception& e);

}  // namespace corvane
