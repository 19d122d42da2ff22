/*
 * Builds each log line from the local time, the calling process's id and the call site, and hands
 * it to a descriptor as one string. configureLogging opens that descriptor, wraps it in a sink and
 * installs the sink in the process-wide logger. From then on a logged message passes through the
 * sink to formatLogLine and out. The clock is read afresh for each line, and the log file's name
 * comes from the same clock helper.
 */
#include "corvane/flow/logsetup.h"

#include "corvane/core/fdio.h"
#include "corvane/core/log.h"
#include "corvane/core/tzfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <system_error>

namespace corvane::flow {

namespace {

// The width is a minimum: "42" at width 5 with `right` set gives three spaces and 42, while a
// longer value is kept whole and shifts the columns after it.
std::string pad(std::string s, std::size_t width, bool right) {
  if (s.size() >= width) return s;
  std::string fill(width - s.size(), ' ');
  return right ? fill + s : s + fill;
}

struct LocalStamp {
  std::tm tm{};
  long us = 0;
};

// Now in the local zone, the one the console's dates and log lines use.
LocalStamp localNow() {
  using namespace std::chrono;
  auto local = tz::to_local(tz::current_zone(), system_clock::now());
  auto day = date::floor<date::days>(local);
  date::year_month_day ymd(day);
  date::hh_mm_ss<microseconds> hms(local - day);
  LocalStamp s;
  // Fields follow the C convention (2024 is stored as 124, May as 4), so callers add 1900 and 1
  // back. The weekday and day of year stay zero; don't format them.
  s.tm.tm_year = static_cast<int>(ymd.year()) - 1900;
  s.tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  s.tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  s.tm.tm_hour = static_cast<int>(hms.hours().count());
  s.tm.tm_min = static_cast<int>(hms.minutes().count());
  s.tm.tm_sec = static_cast<int>(hms.seconds().count());
  s.us = static_cast<long>(hms.subseconds().count());
  return s;
}

class LineSink : public logger::Sink {
 public:
  explicit LineSink(int fd) : fd_(fd) {}
  void write(logger::Level level, std::string_view message) override { writeAt(level, message, {}); }
  void writeAt(logger::Level level, std::string_view message, const logger::Site& site) override {
    auto now = localNow();
    char stamp[96];
    // Milliseconds are cut, not rounded: 123999 us prints as .123.
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03ld", now.tm.tm_year + 1900, now.tm.tm_mon + 1,
                  now.tm.tm_mday, now.tm.tm_hour, now.tm.tm_min, now.tm.tm_sec, now.us / 1000);
    // An exception line has error severity and shows as ERROR.
    std::string lvl(level == logger::Level::exception ? "ERROR" : logger::levelName(level));
    auto line = formatLogLine(static_cast<int>(::getpid()), logger::processName(), stamp, lvl, logger::siteModule(site),
                              logger::siteFunction(site), site.line, std::string(message));
    // Joined before the write; sent separately, the newline could land after another process's
    // line.
    line += '\n';
    writeAll(fd_, line);
  }

 private:
  // Not owned: nothing here closes it, so standard error can be passed too.
  int fd_;
};

}  // namespace

std::string formatLogLine(int pid, const std::string& name, const std::string& stamp, const std::string& level,
                          const std::string& module, const std::string& function, unsigned line,
                          const std::string& message) {
  return pad(std::to_string(pid), 5, true) + ":" + pad(name, 12, false) + " " + stamp + " | " + pad(level, 8, false) +
         " | " + module + ":" + function + ":" + std::to_string(line) + " - " + message;
}

std::string configureLogging() {
#ifdef __linux__
  auto now = localNow();
  char name[128];
  std::snprintf(name, sizeof name, "generation-%04d-%02d-%02d_%02d-%02d-%02d_%06ld.log", now.tm.tm_year + 1900,
                now.tm.tm_mon + 1, now.tm.tm_mday, now.tm.tm_hour, now.tm.tm_min, now.tm.tm_sec, now.us);
  // O_CLOEXEC acts on exec, not on fork, so forked workers keep the descriptor. A failure throws
  // before the logger's existing sinks are replaced.
  int fd = ::open(name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), std::string("opening the log file ") + name);
  logger::setSinks({std::make_shared<LineSink>(fd)});  // the descriptor lives as long as the process
  logger::setLevel(logger::Level::info);
  return name;
#else
  logger::setSinks({std::make_shared<LineSink>(STDERR_FILENO)});
  logger::setLevel(logger::Level::info);
  return "";
#endif
}

}  // namespace corvane::flow
