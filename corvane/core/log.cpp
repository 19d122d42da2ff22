/*
 * Delivers finished log messages to a process-wide list of sinks, and turns call sites into short
 * module and function names. A logging call checks enabled() first, fills its template through
 * render(), then hands the text to emit(), which copies the sink list and writes to each sink in
 * turn. The sink list sits behind the registry's mutex, the level is an atomic read without it,
 * and the process name has its own lock. ScopedCapture swaps that shared list and level for the
 * length of a scope.
 */
#include "corvane/core/log.h"

#include "corvane/core/errortext.h"
#include "corvane/core/fdio.h"
#include "corvane/core/tzfile.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>

namespace corvane::logger {
namespace {

struct Registry {
  std::mutex mu;
  std::vector<std::shared_ptr<Sink>> sinks{stderrSink()};
};

Registry& registry() {
  // Never destroyed: logging may run during exit. The registry lock is held
  // across fork() so a child never inherits it locked by a thread that does
  // not exist there.
  static Registry* r = [] {
    auto* reg = new Registry();
    // The child may unlock because the thread that called fork() took the lock in the first
    // handler and is the one that goes on in the child. The handlers reach the lock through
    // registry() rather than a capture, since pthread_atfork takes plain function pointers.
    pthread_atfork([] { registry().mu.lock(); }, [] { registry().mu.unlock(); },
                   [] { registry().mu.unlock(); });
    return reg;
  }();
  return *r;
}

std::atomic<int> gLevel{static_cast<int>(Level::info)};

// "YYYY-MM-DD HH:MM:SS.mmm" in the local zone.
std::string localStamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto local = tz::to_local(tz::current_zone(), t);
  // Flooring to the day before subtracting leaves a time of day that is never negative, even
  // before 1970.
  auto day = date::floor<date::days>(local);
  date::year_month_day ymd(day);
  date::hh_mm_ss<microseconds> hms(local - day);
  char stamp[96];  // room for any int the fields could hold
  // Microseconds are cut, not rounded: 999999 gives .999, so the last field never needs a fourth
  // digit.
  std::snprintf(stamp, sizeof stamp, "%04d-%02u-%02u %02d:%02d:%02d.%03d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()),
                static_cast<int>(hms.subseconds().count() / 1000));
  return stamp;
}

class StderrSink : public Sink {
 public:
  void write(Level level, std::string_view message) override {
    // The local zone of the dates commands compute, so a line and a date
    // made at the same moment agree.
    const std::string stamp = localStamp(std::chrono::system_clock::now());
    std::string line;
    line.reserve(message.size() + 48);
    line += stamp;
    line += " | ";
    auto name = levelName(level);
    line += name;
    // Pads to nine columns, the length of EXCEPTION: INFO gets five blanks and EXCEPTION none, so
    // the second bar lines up.
    for (size_t i = name.size(); i < 9; ++i) line += ' ';
    line += "| ";
    line += message;
    line += '\n';
    writeAll(STDERR_FILENO, line);
  }
};

}  // namespace

std::string_view levelName(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warning: return "WARNING";
    case Level::error: return "ERROR";
    case Level::exception: return "EXCEPTION";
  }
  return "?";
}

std::shared_ptr<Sink> stderrSink() {
  static auto s = std::make_shared<StderrSink>();
  return s;
}

void setSinks(std::vector<std::shared_ptr<Sink>> sinks) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  // When the list held the last reference to an old sink, that sink is destroyed here under the
  // lock, so its destructor must not log.
  r.sinks = std::move(sinks);
}

void addSink(std::shared_ptr<Sink> sink) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  r.sinks.push_back(std::move(sink));
}

std::vector<std::shared_ptr<Sink>> sinks() {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  return r.sinks;
}

void setLevel(Level level) { gLevel.store(static_cast<int>(level)); }
Level level() { return static_cast<Level>(gLevel.load()); }
bool enabled(Level level) {
  // exception lines have error severity
  int l = level == Level::exception ? static_cast<int>(Level::error) : static_cast<int>(level);
  return l >= gLevel.load();
}

void emit(Level level, std::string message, const Site& site) {
  // The zone's first use logs its warning, if any: here, before a sink runs
  // (a sink may hold a lock while it writes).
  tz::current_zone();
  // Sinks run on a copy, with the lock released, so a sink may itself log or change the list
  // without deadlock. The copied pointers keep a sink alive if another thread removes it
  // meanwhile; it may still get this line.
  std::vector<std::shared_ptr<Sink>> out;
  {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    out = r.sinks;
  }
  for (auto& s : out) s->writeAt(level, message, site);
}

namespace {
std::mutex gNameMu;
std::string& nameSlot() {
  static auto* n = new std::string("MainProcess");  // never destroyed: logging may run during exit
  return *n;
}
}  // namespace

void setProcessName(std::string name) {
  std::lock_guard lk(gNameMu);
  nameSlot() = std::move(name);
}

std::string processName() {
  std::lock_guard lk(gNameMu);
  return nameSlot();
}

// "/src/corvane/core/log.cpp" gives "corvane.core.log"; "/tmp/a.cpp", with no known top folder,
// gives "a".
std::string siteModule(const Site& site) {
  std::string_view path = site.file ? site.file : "";
  std::size_t from = std::string_view::npos;
  for (std::string_view top : {"corvane/", "brimo/", "stravik/", "tests/", "bench/"}) {
    for (auto at = path.find(top); at != std::string_view::npos; at = path.find(top, at + 1)) {
      // A match counts only at the start of a path component, so "mytests/" is passed over. The
      // leftmost match among the names wins, whatever their order in the list.
      if (at == 0 || path[at - 1] == '/') {
        if (from == std::string_view::npos || at < from) from = at;
      }
    }
  }
  if (from == std::string_view::npos) {
    auto slash = path.rfind('/');
    from = slash == std::string_view::npos ? 0 : slash + 1;
  }
  std::string mod(path.substr(from));
  auto dot = mod.rfind('.');
  // A dot with a slash after it belongs to a folder name and is no extension.
  if (dot != std::string::npos && mod.find('/', dot) == std::string::npos) mod.resize(dot);
  for (auto& c : mod) {
    if (c == '/') c = '.';
  }
  return mod;
}

std::string siteFunction(const Site& site) {
  std::string_view f = site.function ? site.function : "";
  if (f.empty()) return "";
  // A lambda shows as "...::<lambda(args)>" under g++.
  if (auto l = f.rfind("<lambda"); l != std::string_view::npos) return "<lambda>";
  // Cut the parameter list: the first '(' at template depth 0 after the name.
  int depth = 0;
  std::size_t end = f.size();
  for (std::size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (c == '<') ++depth;
    else if (c == '>') --depth;
    else if (c == '(' && depth == 0) {
      end = i;
      break;
    }
  }
  std::string_view head = f.substr(0, end);
  // Drop the return type (the last blank at depth 0) and the qualifiers.
  depth = 0;
  // Depth keeps blanks and colons inside template arguments from moving the start: "std::map<int,
  // a::B> ns::f" ends with the start at "f".
  std::size_t start = 0;
  for (std::size_t i = 0; i < head.size(); ++i) {
    char c = head[i];
    if (c == '<') ++depth;
    else if (c == '>') --depth;
    else if (depth == 0 && (c == ' ' || (c == ':' && i + 1 < head.size() && head[i + 1] == ':'))) {
      start = c == ' ' ? i + 1 : i + 2;
    }
  }
  std::string name(head.substr(start));
  // Drops the function's own template arguments: "run<int>" becomes "run".
  if (auto t = name.find('<'); t != std::string::npos && name.rfind("operator", 0) != 0) name.resize(t);
  return name;
}

namespace detail {

std::string render(std::string_view tmpl, const std::vector<Value>& args) {
  try {
    return py::format(tmpl, args);
  } catch (const std::exception& e) {
    // A failed format still yields a line, the raw template followed by the reason, so a bad log
    // call does not throw into its caller.
    std::string s(tmpl);
    s += " [log template error: ";
    s += e.what();
    s += "]";
    return s;
  }
}

std::string currentExceptionText() {
  auto ep = std::current_exception();
  if (!ep) return "(no exception)";
  try {
    // Rethrowing is how the handled exception's type is recovered from the opaque pointer; both
    // handlers below keep it from leaving this function.
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return errorText(e);
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace detail

void CaptureSink::write(Level level, std::string_view message) {
  std::lock_guard lk(mu_);
  lines_.push_back({level, std::string(message)});
}

std::vector<CaptureSink::Line> CaptureSink::lines() const {
  std::lock_guard lk(mu_);
  // Returns a copy, so the caller can walk it while other threads keep logging.
  return lines_;
}

std::vector<std::string> CaptureSink::texts() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  out.reserve(lines_.size());
  for (auto& l : lines_) out.push_back(l.text);
  return out;
}

bool CaptureSink::contains(std::string_view fragment) const {
  std::lock_guard lk(mu_);
  for (auto& l : lines_) {
    if (l.text.find(fragment) != std::string::npos) return true;
  }
  return false;
}

void CaptureSink::clear() {
  std::lock_guard lk(mu_);
  lines_.clear();
}

ScopedCapture::ScopedCapture()
    : sink_(std::make_shared<CaptureSink>()), saved_(sinks()), savedLevel_(level()) {
  setSinks({sink_});
  setLevel(Level::trace);
}

ScopedCapture::~ScopedCapture() {
  // Puts back the list saved at construction, so sinks added during the scope are dropped. Nested
  // captures must therefore end in reverse order of their creation.
  setSinks(saved_);
  setLevel(savedLevel_);
}

}  // namespace corvane::logger
