// brimo: the trading console. Starts on the simulated broker and runs command
// lines through the command index: the -c lines in order, else the lines of
// standard input (a pipe or a file), else what the trader types at the
// terminal. Everything runs on one loop: background jobs, schedules and quote
// updates go on between keystrokes and while a line is read.
//
// `exit` or `quit` ends it in every mode (`exit N` with the status N, 0 to
// 255), as does the end of the input (Ctrl-D, also typed while a command
// runs), SIGTERM, SIGHUP and SIGQUIT, and in a -c or piped run SIGINT. A -c
// or piped run exits 1 when any line failed (the router refused it, or its
// result says it did not do what was asked: an error record, false, a
// non-empty "failed" list, in the command's own reading), a scheduled line
// failed the same way, speech it asked for failed, or anything logged at
// ERROR level while it ran; else 0.
#include "corvane/core/arenas.h"
#include "corvane/core/async.h"
#include "corvane/core/clock.h"
#include "corvane/core/fdio.h"
#include "corvane/core/log.h"
#include "corvane/core/output.h"
#include "corvane/core/pprint.h"
#include "corvane/core/settings.h"
#include "corvane/core/shown.h"
#include "brimo/history.h"
#include "corvane/dispatch/dispatch.h"
#include "stravik/cmds/quotes/financial.h"
#include "stravik/cmds/quotes/fundamental.h"
#include "stravik/cmds/verdict.h"
#include "stravik/session.h"
#include "stravik/sonabel.h"

#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <poll.h>
#include <readline/history.h>
#include <readline/readline.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

// Readline's own disposal of a pending key sequence (not in its headers).
extern "C" void _rl_keyseq_chain_dispose(void) __attribute__((weak));

namespace {

using corvane::Value;

// The terminal while readline owns its input line. Log lines and console
// output made meanwhile (a background job's, a fill's, a line logged on a
// worker thread) must not land in the middle of the prompt: the line being
// typed is wiped, the text written, and the prompt with what was typed drawn
// again below it. Readline is not thread-safe, so one lock covers every
// readline call and every whole wipe-write-redraw, from any thread; it is
// recursive because the loop thread logs while it holds it (inside readline's
// own callbacks, say).
struct Terminal {
  std::recursive_mutex mu;
  bool lineActive = false;  // a readline prompt is on the screen; guarded by mu

  template <class F>
  void around(F&& write) {
    std::lock_guard lock(mu);
    if (lineActive) rl_clear_visible_line();
    write();
    if (lineActive) {
      rl_on_new_line();
      rl_redisplay();
    }
  }
};
Terminal g_terminal;

// Log lines and console text written so far: a line whose command showed
// nothing at all gets its result shown instead.
std::atomic<std::uint64_t> g_shown{0};
// Log lines at ERROR level so far (exceptions' included): a line that logged
// one while it ran failed, whatever its result.
std::atomic<std::uint64_t> g_errors{0};

// Console text and log lines share a terminal (or one pipe, 2>&1). Every
// log line and every corvane::output text first flushes std::cout (which
// nothing of ours writes to, but a library might), so they all appear in the
// order they were made. A message keeps its own line breaks, each
// continuation indented under the message; control bytes and bytes that are
// not UTF-8 are written as \xNN, so no log line can drive the terminal.
class InOrderLogSink : public corvane::logger::Sink {
 public:
  void write(corvane::logger::Level level, std::string_view message) override {
    const std::string text = corvane::shownLines(message, indent_);
    g_terminal.around([&] {
      std::cout.flush();
      stderr_->write(level, text);
    });
    g_shown.fetch_add(1, std::memory_order_relaxed);
    if (level == corvane::logger::Level::error || level == corvane::logger::Level::exception)
      g_errors.fetch_add(1, std::memory_order_relaxed);
  }

 private:
  std::shared_ptr<corvane::logger::Sink> stderr_ = corvane::logger::stderrSink();
  // The standard-error sink puts "YYYY-MM-DD HH:MM:SS.mmm | LEVEL    | "
  // before a message: a continuation starts under the message.
  const std::string indent_ = std::string(37, ' ');
};

// The one way console text reaches standard output: tables, command lines'
// text, results, prompts' menus. At the terminal it goes above the prompt,
// which is drawn again below it with what was typed.
void writeInOrder(std::string_view text) {
  g_terminal.around([&] {
    std::cout.flush();
    corvane::writeAll(STDOUT_FILENO, text);
  });
  g_shown.fetch_add(1, std::memory_order_relaxed);
}

bool readableNow(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// Where the lines come from. `readLine` yields the next line without its
// newline, nullopt at the end of input.
class Input {
 public:
  virtual ~Input() = default;
  // A line kept in the history (`remember`) is a command line; answers to a
  // command's prompt are not.
  virtual corvane::awaitable<std::optional<std::string>> readLine(std::string prompt, bool remember) = 0;
  // Ctrl-C while no command runs.
  virtual void interrupt() {}
  virtual bool interactive() const { return false; }
};

// The -c lines.
class GivenLines : public Input {
 public:
  explicit GivenLines(std::vector<std::string> lines) : lines_(std::move(lines)) {}
  corvane::awaitable<std::optional<std::string>> readLine(std::string, bool) override {
    if (next_ >= lines_.size()) co_return std::nullopt;
    co_return lines_[next_++];
  }

 private:
  std::vector<std::string> lines_;
  std::size_t next_ = 0;
};

// Standard input that is not a terminal: a pipe is read as it becomes
// readable (the loop runs on meanwhile), a file at once. The descriptor's
// flags are put back at the end, since a pipe's are shared with the writer's
// side of the shell.
class PipeLines : public Input {
 public:
  explicit PipeLines(asio::io_context& io) : in_(io), flags_(::fcntl(STDIN_FILENO, F_GETFL)) {
    boost::system::error_code ec;
    in_.assign(::dup(STDIN_FILENO), ec);
    if (ec) eof_ = true;
  }
  ~PipeLines() override {
    boost::system::error_code ec;
    in_.close(ec);
    if (flags_ >= 0) ::fcntl(STDIN_FILENO, F_SETFL, flags_);
  }

  corvane::awaitable<std::optional<std::string>> readLine(std::string, bool) override {
    for (;;) {
      auto nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        co_return line;
      }
      scanned_ = buf_.size();
      if (eof_) {
        if (buf_.empty()) co_return std::nullopt;
        scanned_ = 0;
        co_return std::exchange(buf_, {});
      }
      char chunk[65536];
      auto [ec, n] = co_await in_.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      buf_.append(chunk, n);
      // the console is ending (a signal): what is not read yet stays unread
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
      if (ec) {
        if (ec != asio::error::eof) corvane::logger::error("Console input failed: {}", ec.message());
        eof_ = true;
      }
    }
  }

 private:
  asio::posix::stream_descriptor in_;
  int flags_;
  std::string buf_;
  std::size_t scanned_ = 0;
  bool eof_ = false;
};

// The terminal: readline's callback interface, fed one key at a time when an
// Asio wait says the terminal has input. The descriptor is registered
// edge-triggered, so every wake-up reads all that is there, and a read that
// starts while keys already wait (typed during a command) reads them at once.
class TerminalLines : public Input {
 public:
  explicit TerminalLines(asio::io_context& io, brimo::HistoryLimits history = brimo::HistoryLimits::fromEnvironment())
      : in_(io), limits_(history) {
    // Asio makes a descriptor it waits on non-blocking. Standard input,
    // output and error share one open terminal, and a non-blocking one would
    // cut long output short (and be left so for the shell), so the wait runs
    // on a descriptor of its own for the same terminal; readline reads
    // standard input, only when the wait says a key is there.
    const char* name = ::ttyname(STDIN_FILENO);
    int fd = name ? ::open(name, O_RDONLY | O_NOCTTY | O_CLOEXEC) : -1;
    in_.assign(fd >= 0 ? fd : ::dup(STDIN_FILENO));
    // Only the character type, and only at the terminal (loading a locale
    // costs every start its files): readline needs it to take typed UTF-8
    // as text. Numbers and messages keep the C locale.
    std::setlocale(LC_CTYPE, "");
    std::lock_guard lock(g_terminal.mu);
    rl_catch_signals = 0;
    rl_catch_sigwinch = 1;
    rl_getc_function = &TerminalLines::nextKey;
    rl_initialize();
    // Bytes above 0x7f are text (UTF-8), not Meta keys, whatever the locale.
    rl_variable_bind("input-meta", "on");
    rl_variable_bind("output-meta", "on");
    rl_variable_bind("convert-meta", "off");
    // Tab completes the command word (commands and aliases); other words
    // have nothing to complete, not even file names.
    rl_attempted_completion_function = &TerminalLines::complete;
    history_ = brimo::defaultDataDir() / "history";
    try {
      for (const auto& line : brimo::readHistoryFile(history_, limits_)) add_history(line.c_str());
    } catch (const std::exception&) {
      // an unreadable history recalls nothing; the lines typed now are
      // still added to it at the end
    }
    stifle_history(static_cast<int>(std::min<std::size_t>(limits_.lines, INT_MAX)));
  }
  ~TerminalLines() override {
    {
      std::lock_guard lock(g_terminal.mu);
      if (g_terminal.lineActive) rl_callback_handler_remove();
      g_terminal.lineActive = false;
      current_ = nullptr;
    }
    // Other consoles on this data directory may have ended meanwhile: this
    // session's lines go after what the file holds now, not over it.
    if (!added_.empty()) {
      try {
        brimo::appendHistory(history_, added_, limits_);
      } catch (const std::exception& e) {
        corvane::logger::warning("This session's {} command line(s) were not added to the history: {}",
                                 added_.size(), e.what());
      }
    }
    boost::system::error_code ec;
    in_.close(ec);
  }
  bool interactive() const override { return true; }

  corvane::awaitable<std::optional<std::string>> readLine(std::string prompt, bool remember) override {
    takeTypedAhead();
    // Ctrl-D typed while a command ran (or a prompt's command): the console
    // ends now, as it would have at the prompt.
    if (endTyped_ && typedAhead_.empty()) co_return std::nullopt;
    done_ = false;
    got_.reset();
    current_ = this;
    {
      std::lock_guard lock(g_terminal.mu);
      rl_callback_handler_install(prompt.c_str(), &TerminalLines::onLine);
      g_terminal.lineActive = true;
    }
    try {
      while (!done_) {
        if (!keyWaiting()) {
          auto [ec] = co_await in_.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
          if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
          if (ec) break;
        }
        std::lock_guard lock(g_terminal.mu);
        while (!done_ && keyWaiting()) rl_callback_read_char();
      }
    } catch (...) {
      // The command that asked was cancelled (Ctrl-C): the prompt goes away.
      std::lock_guard lock(g_terminal.mu);
      abandonLine();
      rl_callback_handler_remove();
      g_terminal.lineActive = false;
      throw;
    }
    {
      std::lock_guard lock(g_terminal.mu);
      if (!done_) rl_callback_handler_remove();
      g_terminal.lineActive = false;
      if (remember && got_ && !got_->empty() && got_->size() <= limits_.lineBytes) {
        add_history(got_->c_str());
        added_.push_back(*got_);
        // Only the last `lines` can stay in the file. One is always kept, so
        // a session under a limit of 0 still rewrites (empties) the file.
        const std::size_t keep = std::max<std::size_t>(limits_.lines, 1);
        if (added_.size() >= 2 * keep) added_.erase(added_.begin(), added_.end() - static_cast<std::ptrdiff_t>(keep));
      }
    }
    co_return got_;
  }

  // Ctrl-C at the prompt: what was typed is dropped and a fresh prompt shown.
  void interrupt() override {
    std::lock_guard lock(g_terminal.mu);
    if (!g_terminal.lineActive) return;
    abandonLine();
    rl_on_new_line();
    rl_redisplay();
  }

 private:
  bool keyWaiting() { return !typedAhead_.empty() || readableNow(in_.native_handle()); }

  // Between lines readline gives the terminal back in line mode, so what is
  // typed while a command runs waits there as finished lines, and a Ctrl-D
  // on an empty line as an end of input (a read of 0 bytes). Once readline
  // takes the terminal again that end would come out as a NUL byte and be
  // lost, so the finished lines are read first, in line mode: they become
  // readline's first keys (`nextKey`), and an end of input after them ends
  // the console once they are done.
  void takeTypedAhead() {
    const int fd = in_.native_handle();  // non-blocking: a read never waits
    while (!endTyped_ && readableNow(fd)) {
      char chunk[4096];
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n == 0) endTyped_ = true;
      if (n <= 0) break;
      typedAhead_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  static int nextKey(FILE* stream) {
    if (TerminalLines* self = current_; self && !self->typedAhead_.empty()) {
      const auto key = static_cast<unsigned char>(self->typedAhead_.front());
      self->typedAhead_.erase(0, 1);
      return key;
    }
    return rl_getc(stream);
  }

  static void abandonLine() {
    // Nothing here is a mistake of the user's, so the bell readline rings
    // when it finds nothing to undo or restore is off meanwhile.
    const char* bellNow = rl_variable_value("bell-style");
    const std::string bell = bellNow ? bellNow : "audible";
    rl_variable_bind("bell-style", "none");
    // Whatever readline is in the middle of ends first, as at a shell's
    // Ctrl-C: an incremental search (which would otherwise go on taking the
    // keys typed next and hand its find to Enter), a numeric argument (which
    // would repeat the next key), a prefix key such as a lone Esc (which
    // would swallow the next key).
    const bool argument = RL_ISSTATE(RL_STATE_NUMERICARG);
    rl_callback_sigcleanup();
    // A numeric argument shows "(arg: N)" in the prompt's place, the prompt
    // kept aside until the argument ends; the clean-up does not bring it back.
    if (argument) rl_restore_prompt();
    // That clean-up only lowers the prefix key's flag and keeps the pending
    // key sequence, which a later sequence that is not bound would fall back
    // into (its next key read as Meta-key). Readline has no public call
    // for it; its own, where this readline has it, drops the sequence.
    if (_rl_keyseq_chain_dispose) _rl_keyseq_chain_dispose();
    // A recalled history line that was edited gets its own text back first,
    // and the next line starts past the last entry: clearing the buffer while
    // it still stood for the entry would blank that entry for good.
    if (rl_undo_list) rl_revert_line(1, 0);
    rl_maybe_unsave_line();
    using_history();
    rl_replace_line("", 1);
    rl_point = rl_end = 0;
    // The count of a numeric argument, a keyboard macro being recorded and a
    // search's message outlive the state ended above; this drops them (the
    // line stands for no history entry now, so no entry loses its undo list).
    rl_free_line_state();
    rl_variable_bind("bell-style", bell.c_str());
    rl_crlf();
  }
  // Called by readline inside rl_callback_read_char, under the terminal's lock.
  static void onLine(char* raw) {
    TerminalLines* self = current_;
    rl_callback_handler_remove();
    g_terminal.lineActive = false;
    if (raw) {
      self->got_ = std::string(raw);
      std::free(raw);
    } else {
      rl_crlf();
    }
    self->done_ = true;
  }

  // The command words starting with what was typed, ASCII letters compared
  // case-blind; only the line's first word completes.
  static char** complete(const char* text, int start, int) {
    rl_attempted_completion_over = 1;
    for (int i = 0; i < start; ++i)
      if (rl_line_buffer[i] != ' ' && rl_line_buffer[i] != '\t') return nullptr;
    return rl_completion_matches(text, &TerminalLines::nextWord);
  }
  static char* nextWord(const char* text, int state) {
    static std::vector<std::string> words;
    static std::size_t next = 0;
    if (state == 0) {
      next = 0;
      if (words.empty()) {
        for (const auto& [category, index] : stravik::cmds::CMD_INDEX)
          for (const auto& [word, cls] : index) words.push_back(word);
        std::sort(words.begin(), words.end());
        words.erase(std::unique(words.begin(), words.end()), words.end());
      }
    }
    const std::string typed = lowered(text);
    while (next < words.size()) {
      const std::string& w = words[next++];
      if (w.compare(0, typed.size(), typed) == 0) return strdup(w.c_str());
    }
    return nullptr;
  }
  static std::string lowered(std::string s) {
    for (auto& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
  }

  static inline TerminalLines* current_ = nullptr;
  asio::posix::stream_descriptor in_;
  brimo::HistoryLimits limits_;
  std::filesystem::path history_;
  std::vector<std::string> added_;  // the command lines typed in this session, oldest first
  bool done_ = false;
  std::optional<std::string> got_;
  std::string typedAhead_;  // keys read in line mode, not yet given to readline
  bool endTyped_ = false;   // an end of input came after them
};

// The numbered prompt of qask at the terminal: each question in turn; a
// choice is answered by its number (several numbers, blank- or
// comma-separated, where several may be marked), a text by the typed text
// (empty: its default). Q (or Ctrl-D) abandons the whole prompt.
corvane::awaitable<std::optional<Value>> askAtTerminal(Input& in, std::vector<brimo::Question> questions) {
  Value answers = Value::object();
  for (const auto& q : questions) {
    if (q.kind == brimo::Question::Kind::text) {
      std::string prompt = q.text + (q.fallback.empty() ? "" : " [" + q.fallback + "]") + ": ";
      auto line = co_await in.readLine(prompt, false);
      if (!line) co_return std::nullopt;
      answers[q.text] = line->empty() ? q.fallback : *line;
      continue;
    }
    std::string menu = q.text + ":\n";
    for (std::size_t i = 0; i < q.choices.size(); ++i)
      menu += "  " + std::to_string(i + 1) + ". " + q.choices[i] + "\n";
    if (q.choices.empty()) menu += "  (nothing to choose)\n";
    corvane::output::out(menu);
    const std::string prompt = q.multiple ? "Numbers (Q to abandon): " : "Number (Q to abandon): ";
    for (;;) {
      auto line = co_await in.readLine(prompt, false);
      if (!line) co_return std::nullopt;
      std::string text = *line;
      for (auto& c : text)
        if (c == ',') c = ' ';
      std::istringstream words(text);
      std::vector<std::string> picks;
      for (std::string w; words >> w;) picks.push_back(w);
      if (picks.size() == 1 && (picks[0] == "Q" || picks[0] == "q")) co_return std::nullopt;
      Value chosen = Value::array();
      bool ok = !picks.empty() && (q.multiple || picks.size() == 1);
      for (const auto& w : picks) {
        auto n = corvane::py::parseInt(w);
        if (!ok || !n || *n < 1 || static_cast<std::size_t>(*n) > q.choices.size() ||
            w.find_first_not_of("0123456789") != std::string::npos) {
          ok = false;
          break;
        }
        chosen.push_back(q.choices[static_cast<std::size_t>(*n - 1)]);
      }
      if (!ok) {
        corvane::output::out(q.choices.empty() ? std::string("Nothing to choose: Q abandons.\n")
                                                 : "Type " + std::string(q.multiple ? "numbers" : "a number") +
                                                       " from 1 to " + std::to_string(q.choices.size()) +
                                                       ", or Q to abandon.\n");
        continue;
      }
      answers[q.text] = q.multiple ? chosen : chosen[0];
      break;
    }
  }
  co_return answers;
}

// The prompt in the toolbar colour style of paletteset/paletteload. The
// escapes sit between readline's \001 and \002 markers, so it does not count
// them as columns. A style not in the table, and none, give the plain prompt.
std::string styledPrompt(const std::optional<std::string>& style) {
  static const std::map<std::string, std::string> kStyles = {
      {"dark", "\033[1;97;40m"},
      {"light", "\033[30;107m"},
  };
  auto it = style ? kStyles.find(*style) : kStyles.end();
  if (it == kStyles.end()) return "> ";
  return "\001" + it->second + "\002> \001\033[0m\002";
}

// What the console does besides running lines; each limit has a modest
// default.
struct ConsoleOptions {
  bool json = false;         // each result as one JSON line
  bool terminal = false;     // lines typed at a terminal
  std::size_t resultLines = 20;  // the longest result block shown at the terminal
  // How long the running command gets to stop after SIGTERM or SIGHUP.
  corvane::clock::Duration signalGrace = std::chrono::seconds(5);
};

// A line that ends the console: `exit` or `quit` in any case as its first
// word, the words split as every command line's are, so blanks around (a CR
// of a CRLF script included) do not matter. Alone it keeps the run's own
// status; with one word from 0 to 255 that is the status, as a shell's
// `exit N`; any other words are a mistake that still ends the run (nothing
// typed after an exit may run), with status 2 as a shell gives.
struct EndRequest {
  std::optional<int> status;  // none: the run's own
  std::string refusal;        // why the words were no status; "" when they were
};

std::optional<EndRequest> endsConsole(std::string_view line) {
  std::vector<std::string> words;
  try {
    words = corvane::dispatch::tokenize(line);
  } catch (const corvane::dispatch::Refused&) {
    return std::nullopt;  // the router refuses it as it refuses any such line
  }
  if (words.empty()) return std::nullopt;
  std::string word = words[0];
  for (auto& c : word)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (word != "exit" && word != "quit") return std::nullopt;
  EndRequest end;
  if (words.size() == 1) return end;
  const std::string& n = words[1];
  if (words.size() == 2 && !n.empty() && n.size() <= 3 && n.find_first_not_of("0123456789") == std::string::npos &&
      std::stoi(n) <= 255) {
    end.status = std::stoi(n);
    return end;
  }
  std::string given;
  for (std::size_t i = 1; i < words.size(); ++i) given += (i > 1 ? " " : "") + corvane::shown(words[i]);
  end.status = 2;
  end.refusal = "[" + word + "] The status must be one whole number from 0 to 255, not: " + given;
  return end;
}

class Console {
 public:
  Console(asio::io_context& io, stravik::Session& session, Input& in, ConsoleOptions opts)
      : io_(io), session_(session), in_(in), opts_(opts), signals_(io, SIGINT, SIGTERM, SIGHUP) {
    signals_.add(SIGQUIT);
  }

  // The console's one coroutine: reads a line, runs it, reads the next. It
  // is spawned bound to `slot()`, so Ctrl-C reaches the running command and
  // an ending signal whatever waits, and a line runs inside it: no
  // coroutine is spawned per line.
  corvane::awaitable<void> run() {
    waitSignal();
    // An ERROR line from anything the run set going fails it, not only one
    // logged while a read line runs: a scheduled line, a background task.
    const std::uint64_t errorsBefore = g_errors.load(std::memory_order_relaxed);
    try {
      while (!ending_) {
        std::string prompt = styledPrompt(session_.state().toolbarStyle);
        auto line = co_await in_.readLine(std::move(prompt), true);
        if (!line || ending_) break;
        if (in_.interactive() && line->find_first_not_of(" \t") == std::string::npos) continue;
        if (auto end = endsConsole(*line)) {
          if (!end->refusal.empty()) corvane::logger::error("{}", end->refusal);
          endStatus_ = end->status;
          break;
        }
        co_await runCommand(std::move(*line));
        // What the line set going and is ready now (a fill the broker
        // posted, a quote's first update) runs before the next line, as it
        // does while a trader types: scripted lines that are all read
        // already would otherwise run back to back past it.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
      // A script's last lines may have asked for speech: it is sent before
      // the jobs are stopped (an ending signal cuts the wait short).
      if (!in_.interactive() && !ending_) co_await session_.finishSpeech();
    } catch (const boost::system::system_error& e) {
      // the wait for a line, cut short by an ending signal
      if (!ending_ || e.code() != asio::error::operation_aborted) throw;
    }
    // A scheduled line that did not do what it asked fails the run as a
    // read line does, and so does speech that was asked for and failed (a
    // request cut off at the end is stopped with the jobs and named there).
    if (g_errors.load(std::memory_order_relaxed) != errorsBefore || stravik::cmds::failedLines() > 0 ||
        stravik::speechFailures() > 0)
      failed_ = true;
    boost::system::error_code ec;
    signals_.cancel(ec);
  }

  asio::cancellation_slot slot() { return stop_.slot(); }
  // Some line failed (the session's judgement of its result, or a prompt
  // nobody could answer), a scheduled line or speech failed, or something
  // logged at ERROR level while the run went on.
  bool failed() const { return failed_; }
  void setFailed() { failed_ = true; }
  // The status an `exit N` line asked for, none when the run ended otherwise.
  std::optional<int> endStatus() const { return endStatus_; }
  // A prompt was abandoned because no terminal could answer it: the line
  // running it fails.
  void promptAbandoned() { ++abandoned_; }
  // The signal that ends the console (SIGTERM, SIGHUP, SIGQUIT; SIGINT in a
  // -c or piped run), 0 while none came.
  int endingSignal() const { return ending_; }
  // The running command did not stop within the grace after that signal.
  bool gaveUp() const { return gaveUp_; }

 private:
  corvane::awaitable<void> runCommand(std::string line) {
    const std::uint64_t shownBefore = g_shown.load(std::memory_order_relaxed);
    const std::uint64_t errorsBefore = g_errors.load(std::memory_order_relaxed);
    const std::uint64_t abandonedBefore = abandoned_;
    running_ = true;
    Value result;
    bool notDone = false;
    try {
      result = co_await session_.runLine(line);
      notDone = stravik::cmds::typedLineNotDone(line, result);
    } catch (const std::exception& e) {
      corvane::logger::error("Command failed: {}", e.what());
      result = Value{{"error", "internal error"}};
      notDone = true;
    }
    running_ = false;
    // A Ctrl-C stays recorded on the coroutine after its command ended:
    // cleared here, or the next line's first wait would see it.
    if (std::exchange(cancelled_, false) && !ending_) co_await asio::this_coro::reset_cancellation_state();
    if (notDone || g_errors.load(std::memory_order_relaxed) != errorsBefore || abandoned_ != abandonedBefore)
      failed_ = true;
    if (opts_.json) {
      writeInOrder(result.dump(-1, ' ', false, Value::error_handler_t::replace) + "\n");
    } else if (opts_.terminal && g_shown.load(std::memory_order_relaxed) == shownBefore &&
               (result.is_object() || result.is_array())) {
      showResult(result);
    }
  }

  // A command that printed and logged nothing still tells the trader what
  // it did: its record or list, pretty-printed, cut to `resultLines`.
  void showResult(const Value& result) {
    std::string text;
    try {
      text = corvane::py::pformat(result);
    } catch (const std::exception&) {
      text = result.dump(-1, ' ', false, Value::error_handler_t::replace);
    }
    std::size_t lines = 0, at = 0;
    while (at < text.size() && lines < opts_.resultLines) {
      auto nl = text.find('\n', at);
      at = nl == std::string::npos ? text.size() : nl + 1;
      ++lines;
    }
    if (at < text.size()) {
      const auto more = static_cast<std::size_t>(std::count(text.begin() + static_cast<std::ptrdiff_t>(at), text.end(), '\n')) + 1;
      text = text.substr(0, at) + "... (" + std::to_string(more) + " more lines)";
    }
    writeInOrder(corvane::shownLines(text) + "\n");
  }

  // At the terminal Ctrl-C cancels the running command (a prompt it shows
  // goes with it); with none running it abandons the line being typed.
  // SIGTERM, SIGHUP and SIGQUIT, and SIGINT in a -c or piped run (nobody is
  // there to type the next line: the rest of the script must not run), end
  // the console as the end of input does: what waits is cancelled, and a
  // command that does not stop gets `signalGrace`.
  void waitSignal() {
    signals_.async_wait([this](const boost::system::error_code& ec, int sig) {
      if (ec) return;
      if (sig == SIGINT && in_.interactive()) {
        if (running_) {
          cancelled_ = true;
          stop_.emit(asio::cancellation_type::all);
        } else {
          in_.interrupt();
        }
      } else if (!ending_) {
        ending_ = sig;
        cancelled_ = true;
        stop_.emit(asio::cancellation_type::all);
        asio::co_spawn(io_, graceBound(), asio::detached);
      }
      waitSignal();
    });
  }

  corvane::awaitable<void> graceBound() {
    co_await corvane::clock::sleep(opts_.signalGrace);
    gaveUp_ = true;
  }

  asio::io_context& io_;
  stravik::Session& session_;
  Input& in_;
  ConsoleOptions opts_;
  asio::signal_set signals_;
  asio::cancellation_signal stop_;
  bool running_ = false;
  bool cancelled_ = false;
  bool failed_ = false;
  std::uint64_t abandoned_ = 0;
  bool gaveUp_ = false;
  int ending_ = 0;
  std::optional<int> endStatus_;
};

// Ends the process the way `sig` ends a process, so its parent sees the
// signal (a shell's status 128 + sig). The console already shut down in
// order: a SIGQUIT's core would hold nothing worth keeping.
int endBySignal(int sig) {
  if (sig == SIGQUIT) {
    rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
  }
  std::signal(sig, SIG_DFL);
  std::raise(sig);
  return 128 + sig;
}

// The cache is closed, the history written, the terminal and standard
// input put back: what is left (the command records, the index, the
// library's tables) goes with the process, and freeing it piece by piece
// would only delay the exit. A sanitized build returns normally so its leak
// check still sees everything.
int endProcess(int status) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return status;
#else
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(status);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  corvane::boundMallocArenas();  // before any thread: a session's memory stays near one command's
  // The console's connections are small (a start reads one snapshot row):
  // SQLite's page cache takes its pages as it needs them instead of one
  // block per connection set up in full, page by page.
  sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
  CLI::App app{"brimo: the trading console"};
  std::vector<std::string> lines;
  bool json = false;
  std::uint64_t seed = 1;
  int clientId = 1;
  app.add_option("-c,--command", lines, "Run this command line (repeatable), then exit");
  app.add_flag("--json", json, "Print each command's result as one JSON line");
  app.add_option("--seed", seed, "Seed of the simulated broker");
  app.add_option("--client-id", clientId, "Broker client id");
  // Command modules the command index leaves out, loaded on request before
  // the index is built.
  const std::vector<std::pair<std::string, void (*)()>> outsideModules = {
      {"financial", &stravik::cmds::quotes::financial::load},
      {"fundamental", &stravik::cmds::quotes::fundamental::load},
  };
  std::vector<std::string> loads;
  app.add_option("--load", loads, "Load a command module the index leaves out (repeatable)")
      ->check(CLI::IsMember({"financial", "fundamental"}));
  CLI11_PARSE(app, argc, argv);
  // Past a file-size limit (ulimit -f) a write fails with "File too large"
  // and is reported as a full disk is, instead of the signal ending the
  // console with its history and the rest of its script. A handler rather
  // than SIG_IGN: a program started from here gets the default back.
  struct sigaction fileTooLarge {};
  fileTooLarge.sa_handler = [](int) {};
  sigemptyset(&fileTooLarge.sa_mask);
  ::sigaction(SIGXFSZ, &fileTooLarge, nullptr);
  corvane::logger::setSinks({std::make_shared<InOrderLogSink>()});
  corvane::output::setWriter(writeInOrder);
  const bool terminal = lines.empty() && isatty(STDIN_FILENO);
  if (terminal)
    corvane::output::out("brimo, the trading console on a simulated broker. Type help for the commands, "
                         "help WORD for one; exit, quit or Ctrl-D ends.\n");

  for (const auto& name : loads)
    for (const auto& [module, load] : outsideModules)
      if (module == name) load();

  asio::io_context io;
  std::unique_ptr<stravik::Session> session;
  try {
    // Given lines load only the command modules their words name; a
    // terminal (Tab completes every word) and piped input load them all.
    session = std::make_unique<stravik::Session>(
        io, stravik::Session::Options{.dataDir = {}, .seed = seed, .clientId = clientId, .loadAllCommands = lines.empty()});
  } catch (const std::exception& e) {
    corvane::logger::error("Console failed to start: {}", e.what());
    return 1;
  }

  std::unique_ptr<Input> input;
  if (!lines.empty()) input = std::make_unique<GivenLines>(std::move(lines));
  else if (!terminal) input = std::make_unique<PipeLines>(io);
  else input = std::make_unique<TerminalLines>(io);

  Console console(io, *session, *input, ConsoleOptions{.json = json, .terminal = input->interactive()});
  if (input->interactive()) {
    session->state().setLoopAsker([&input](std::vector<brimo::Question> qs) { return askAtTerminal(*input, std::move(qs)); });
  } else {
    // A line whose prompt nobody could answer did not do what it was asked:
    // it failed.
    session->state().setLoopAsker([&console, said = false](std::vector<brimo::Question>) mutable
                                  -> corvane::awaitable<std::optional<Value>> {
      if (!std::exchange(said, true))
        corvane::logger::warning("No terminal to answer prompts at: every prompt is abandoned");
      console.promptAbandoned();
      co_return std::nullopt;
    });
  }
  bool finished = false;
  asio::co_spawn(io, console.run(), asio::bind_cancellation_slot(console.slot(), [&](std::exception_ptr e) {
    finished = true;
    if (e) {
      console.setFailed();
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        corvane::logger::error("Console loop failed: {}", x.what());
      }
    }
  }));
  while (!finished && !console.gaveUp() && io.run_one() > 0) {
  }
  const int status = console.endStatus() ? *console.endStatus() : !input->interactive() && console.failed() ? 1 : 0;

  // Shutting down in order: the background jobs first (they may still reach
  // the broker while they unwind), then the broker, then the rest.
  session->stopJobs();
  io.poll();
  if (const int sig = console.endingSignal()) {
    // Ended by a signal: the terminal's modes and the history are put back
    // as at the end of input, then the process ends the way the signal
    // ends a process. A command that would not stop is left to the exit.
    if (!finished) {
      input.reset();
      return endBySignal(sig);
    }
  }
  // A blocking call on the worker pool holds the loop until its last
  // statement; the pool is stopped and joined while the loop still exists
  // (each call has its own time limit).
  corvane::async::stopWorkerPool();
  session.reset();
  input.reset();
  io.stop();
  if (const int sig = console.endingSignal()) return endBySignal(sig);
  return endProcess(status);
}
