#pragma once
// The process-wide logger.
//
// Levels trace < debug < info < warning < error; `exception` logs at error
// severity and appends the text of the exception being handled (call it from
// a catch block). Messages are Python format templates filled by pyfmt; as
// with the original logger, a call without arguments logs the template
// verbatim, so literal braces need no escaping there. A template that does not
// fit its arguments never throws: the line says so instead.
//
// Each line reaches each sink whole; the default sink writes it to standard
// error with one write(2), so processes sharing the descriptor after fork
// never interleave inside a line. Thread-safe.
#include "corvane/core/pyfmt.h"

#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::logger {

enum class Level { trace, debug, info, warning, error, exception };

std::string_view levelName(Level level);  // "TRACE" ... "EXCEPTION"

// Where a line was logged: the call site of the logging call.
struct Site {
  const char* file = "";
  const char* function = "";
  unsigned line = 0;
  static Site of(const std::source_location& loc) { return {loc.file_name(), loc.function_name(), loc.line()}; }
};

// The module of a site: its source path from the project's top folder, without
// the extension and with "." between folders ("corvane.flow.ductline"); the
// file's stem when no top folder is found.
std::string siteModule(const Site& site);
// The bare function name of a site ("setup" for "void ns::AsyncPIPE::setup(bool)").
std::string siteFunction(const Site& site);

// An output. `write` gets the level and the message, without a newline.
// Sinks that show the call site override `writeAt`; by default it forwards to
// `write`.
struct Sink {
  virtual ~Sink() = default;
  virtual void write(Level level, std::string_view message) = 0;
  virtual void writeAt(Level level, std::string_view message, const Site& site) {
    (void)site;
    write(level, message);
  }
};

// The name of this process in log lines that show one. Starts as
// "MainProcess"; a forked child is given its own.
void setProcessName(std::string name);
std::string processName();

// The standard-error sink: "YYYY-MM-DD HH:MM:SS.mmm | LEVEL    | message\n".
std::shared_ptr<Sink> stderrSink();

// Replaces all outputs with `sinks` (empty silences the logger).
void setSinks(std::vector<std::shared_ptr<Sink>> sinks);
void addSink(std::shared_ptr<Sink> sink);
std::vector<std::shared_ptr<Sink>> sinks();

// Lines below `level` are dropped before they are formatted.
void setLevel(Level level);
Level level();
bool enabled(Level level);

// Sends one finished message to every sink.
void emit(Level level, std::string message, const Site& site = {});

// A message template together with the call site that logs it; built
// implicitly from any text at the call, so `logger::info("x {}", v)` records
// where it was written.
struct Template {
  std::string_view text;
  Site site;
  Template(const char* t, std::source_location l = std::source_location::current()) : text(t), site(Site::of(l)) {}
  Template(std::string_view t, std::source_location l = std::source_location::current()) : text(t), site(Site::of(l)) {}
  Template(const std::string& t, std::source_location l = std::source_location::current()) : text(t), site(Site::of(l)) {}
};

namespace detail {
std::string render(std::string_view tmpl, const std::vector<Value>& args);
std::string currentExceptionText();
}  // namespace detail

template <class... A>
void log(Level lvl, Template tmpl, A&&... args) {
  if (!enabled(lvl)) return;
  if constexpr (sizeof...(A) == 0) {
    emit(lvl, std::string(tmpl.text), tmpl.site);
  } else {
    emit(lvl, detail::render(tmpl.text, std::vector<Value>{Value(std::forward<A>(args))...}), tmpl.site);
  }
}

template <class... A> void trace(Template t, A&&... a) { log(Level::trace, t, std::forward<A>(a)...); }
template <class... A> void debug(Template t, A&&... a) { log(Level::debug, t, std::forward<A>(a)...); }
template <class... A> void info(Template t, A&&... a) { log(Level::info, t, std::forward<A>(a)...); }
template <class... A> void warning(Template t, A&&... a) { log(Level::warning, t, std::forward<A>(a)...); }
template <class... A> void error(Template t, A&&... a) { log(Level::error, t, std::forward<A>(a)...); }

// Logs at error severity with the handled exception's text on a new line.
template <class... A>
void exception(Template t, A&&... a) {
  if (!enabled(Level::exception)) return;
  std::string msg;
  if constexpr (sizeof...(A) == 0) {
    msg = std::string(t.text);
  } else {
    msg = detail::render(t.text, std::vector<Value>{Value(std::forward<A>(a))...});
  }
  emit(Level::exception, msg + "\n" + detail::currentExceptionText(), t.site);
}

// A sink that keeps every line, for tests.
class CaptureSink : public Sink {
 public:
  struct Line {
    Level level;
    std::string text;
  };
  void write(Level level, std::string_view message) override;
  std::vector<Line> lines() const;
  std::vector<std::string> texts() const;
  // True when some line holds `fragment`.
  bool contains(std::string_view fragment) const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

// Installs a CaptureSink as the only output for its lifetime, then restores
// the previous outputs and level. The level is set to trace while it lives.
class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  CaptureSink& sink() { return *sink_; }
  std::vector<std::string> texts() const { return sink_->texts(); }
  bool contains(std::string_view f) const { return sink_->contains(f); }

 private:
  std::shared_ptr<CaptureSink> sink_;
  std::vector<std::shared_ptr<Sink>> saved_;
  Level savedLevel_;
};

}  // namespace corvane::logger
