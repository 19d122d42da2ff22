#pragma once
// The name a process shows in ps and top.
#include <string>

namespace corvane {

// Sets the kernel's process name (`comm`, cut to 15 bytes) and, where the
// command-line area can be found, the command line itself to `title`. When
// the title is longer than the program's arguments, the environment strings
// that follow them are moved to the heap and their room is used too, so a
// program started without arguments still shows the whole title. A title
// that fits nowhere is cut. Call it only in a process whose other threads do
// not read the environment (a freshly forked child).
void setProcessTitle(const std::string& comm, const std::string& title);

}  // namespace corvane
