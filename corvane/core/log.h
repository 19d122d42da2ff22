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
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::logger {

enum class Level { trace, debug, info, warning, error, exception };

std::string_view levelName(Level level);  // "TRACE" ... "EXCEPTION"

// An output. `write` gets the level and the message, without a newline.
struct Sink {
  virtual ~Sink() = default;
  virtual void write(Level level, std::string_view message) = 0;
};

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
void emit(Level level, std::string message);

namespace detail {
std::string render(std::string_view tmpl, const std::vector<Value>& args);
std::string currentExceptionText();
}  // namespace detail

template <class... A>
void log(Level lvl, std::string_view tmpl, A&&... args) {
  if (!enabled(lvl)) return;
  if constexpr (sizeof...(A) == 0) {
    emit(lvl, std::string(tmpl));
  } else {
    emit(lvl, detail::render(tmpl, std::vector<Value>{Value(std::forward<A>(args))...}));
  }
}

template <class... A> void trace(std::string_view t, A&&... a) { log(Level::trace, t, std::forward<A>(a)...); }
template <class... A> void debug(std::string_view t, A&&... a) { log(Level::debug, t, std::forward<A>(a)...); }
template <class... A> void info(std::string_view t, A&&... a) { log(Level::info, t, std::forward<A>(a)...); }
template <class... A> void warning(std::string_view t, A&&... a) { log(Level::warning, t, std::forward<A>(a)...); }
template <class... A> void error(std::string_view t, A&&... a) { log(Level::error, t, std::forward<A>(a)...); }

// Logs at error severity with the handled exception's text on a new line.
template <class... A>
void exception(std::string_view t, A&&... a) {
  if (!enabled(Level::exception)) return;
  std::string msg;
  if constexpr (sizeof...(A) == 0) {
    msg = std::string(t);
  } else {
    msg = detail::render(t, std::vector<Value>{Value(std::forward<A>(a))...});
  }
  emit(Level::exception, msg + "\n" + detail::currentExceptionText());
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
