#include "corvane/core/proctitle.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

extern char** environ;

namespace corvane {

void setProcessTitle(const std::string& comm, const std::string& title) {
  prctl(PR_SET_NAME, comm.substr(0, 15).c_str(), 0, 0, 0);
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return;
  std::istringstream rest(stat.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  // Fields after the name start at field 3; arg_start, arg_end, env_start and
  // env_end are fields 48 to 51.
  if (fields.size() < 49) return;
  auto argStart = static_cast<std::uintptr_t>(std::stoull(fields[45]));
  auto argEnd = static_cast<std::uintptr_t>(std::stoull(fields[46]));
  auto envStart = static_cast<std::uintptr_t>(std::stoull(fields[47]));
  auto envEnd = static_cast<std::uintptr_t>(std::stoull(fields[48]));
  if (argEnd <= argStart || reinterpret_cast<std::uintptr_t>(program_invocation_name) != argStart) return;
  char* area = program_invocation_name;
  std::size_t room = argEnd - argStart;
  if (title.size() + 1 > room && envStart == argEnd && envEnd > envStart && environ) {
    // The kernel reads a command line past its end into the environment area
    // when the last argument byte is not NUL, so the environment strings can
    // lend their room once they live elsewhere.
    std::size_t n = 0;
    while (environ[n]) ++n;
    auto** moved = new char*[n + 1];  // kept for the life of the process, as environ
    for (std::size_t i = 0; i < n; ++i) moved[i] = strdup(environ[i]);
    moved[n] = nullptr;
    environ = moved;
    room = envEnd - argStart;
  }
  std::memset(area, 0, room);
  std::memcpy(area, title.data(), std::min(title.size(), room - 1));
}

}  // namespace corvane
