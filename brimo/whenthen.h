#pragma once
// The console's if-then predicates: the runtime that holds and watches them,
// the two file loaders, and the template manager. Formats: docs/predicates.md.
//
// A predicate is "SYMBOL FIELD [N] OP VALUE-or-FIELD: LINE": when the
// condition on SYMBOL's live quote turns true, LINE runs as a typed command
// line. Fields are bid, ask, last, mid and "ema N" (an exponential average of
// N quote updates of the quote's market price); a field without data is
// absent and makes the condition false.
//
// WhenThenRuntime owns the predicates, by id (from 1, never reused). Active
// predicates are checked once a second while any is active; each check
// first takes the quote updates since the last one (which feed the
// averages), then evaluates. A predicate fires on a false -> true change of
// its condition only, never while it stays true; a predicate activated with
// `once` is deactivated when it fires. Firing hands the predicate to the
// `Fire` hook (the console runs its line as a background task).
//
// Everything here runs on the console loop's thread. The runtime's methods
// are virtual so tests can stand a recording double in its place.
#include "brimo/broker.h"
#include "corvane/core/asio.h"
#include "corvane/core/clock.h"
#include "corvane/core/value.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace brimo {

// A predicate text, a loader file or a template that cannot be read; what()
// names the offending word, key or line.
struct PredicateError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// One side of a condition: a quote field ("bid", "ask", "last", "mid",
// "ema" with `period`) or, on the right side only, a number.
struct PredicateOperand {
  std::string field;  // empty: the number
  int period = 0;     // for "ema"
  double number = 0;
  std::string text() const;  // "last", "ema 120", "300.0"
};

struct Predicate {
  int id = 0;
  std::string text;        // as given to parse
  std::string symbol;      // upper case
  PredicateOperand lhs;
  std::string op;          // "<", "<=", ">", ">="
  PredicateOperand rhs;
  std::string line;        // the command line to run
  std::string quoteKey;    // the live quote it reads, once prepared
  bool active = false;
  bool once = false;
  bool wasTrue = false;    // the condition at the last check
  std::int64_t triggers = 0;
  std::vector<corvane::clock::TimePoint> fired;  // when each trigger happened

  std::string condition() const;  // "last > 300.0"
  // The printable record: id, symbol, condition, command, active, once,
  // triggers, quote.
  corvane::Value record() const;
};

class WhenThenRuntime {
 public:
  // The live ticker a predicate reads, or null when it has none.
  using QuoteSource = std::function<const Ticker*(const Predicate&)>;
  // Runs a fired predicate's line.
  using Fire = std::function<void(const Predicate&)>;

  WhenThenRuntime();
  virtual ~WhenThenRuntime();
  WhenThenRuntime(const WhenThenRuntime&) = delete;
  WhenThenRuntime& operator=(const WhenThenRuntime&) = delete;

  // Reads a predicate text without keeping it (id 0). Throws PredicateError.
  static Predicate compile(const std::string& text);

  // Parses and keeps a new, inactive predicate; returns its id. Throws
  // PredicateError and keeps nothing on bad text.
  virtual int parse(const std::string& text);
  // The predicate of `id`, or null.
  virtual std::shared_ptr<Predicate> operator[](int id) const;
  // Watches the predicate; with `once` it stops after its first trigger.
  // Throws std::out_of_range for an unknown id.
  virtual void activate(int id, bool once = false);
  // Stops watching one predicate (kept); false when there is no such id.
  virtual bool deactivate(int id);
  struct Report {
    std::map<int, corvane::Value> all;  // id -> record
    std::set<int> active;
  };
  virtual Report report() const;
  // Deletes the predicate and returns it; throws std::out_of_range when no
  // predicate has the id.
  virtual std::shared_ptr<Predicate> remove(int id);
  // Deletes every predicate.
  virtual void clear();
  // Stops every active predicate; all are kept and can be activated again.
  virtual void clearActive();

  // Starts watching on `ex` whenever a predicate is active.
  void attach(asio::any_io_executor ex, QuoteSource quotes, Fire fire);
  // One check of the active predicates (the watcher's step; tests call it).
  void check();
  // Quote updates seen per quote key (the averages' sample counts).
  std::size_t samples(const std::string& quoteKey) const;

 private:
  struct Average {
    double value = 0;
    std::int64_t count = 0;
  };
  struct Series {
    corvane::clock::TimePoint seen{};
    bool any = false;
    std::int64_t updates = 0;
    std::map<int, Average> ema;  // period -> average
  };
  struct Watch;

  void startWatching();
  std::optional<double> valueOf(const PredicateOperand& o, const Ticker* t, const std::string& key) const;

  std::map<int, std::shared_ptr<Predicate>> predicates_;
  std::map<std::string, Series> series_;
  int nextId_ = 1;
  std::optional<asio::any_io_executor> ex_;
  QuoteSource quotes_;
  Fire fire_;
  std::shared_ptr<Watch> watch_;
};

// What a loader read: the count, the ids to start, the ids to prepare.
struct LoadResult {
  std::int64_t created = 0;
  std::vector<int> starts;
  std::vector<int> populate;
};

// Predicates from a YAML list of {predicate: TEXT, start: BOOL (default
// true)}. The whole file is checked before any predicate is created, so a
// bad file changes nothing.
class WhenThenConfigLoader {
 public:
  explicit WhenThenConfigLoader(WhenThenRuntime& runtime) : rt_(runtime) {}
  // With `activate`, the start ids are activated at once.
  LoadResult load(const std::string& text, bool activate = false);
  void activate(const std::vector<int>& starts);

 private:
  WhenThenRuntime& rt_;
};

// Predicates in the predicate language: one a line, blank lines and lines
// starting with "#" skipped; every predicate is a start predicate. Checked
// whole before any predicate is created.
class WhenThenDSLLoader {
 public:
  explicit WhenThenDSLLoader(WhenThenRuntime& runtime) : rt_(runtime) {}
  LoadResult load(const std::string& text, bool activate = false);
  void activate(const std::vector<int>& starts);

  // The predicate texts of a language text, checked; throws PredicateError
  // naming the line.
  static std::vector<std::string> lines(const std::string& text);

 private:
  WhenThenRuntime& rt_;
};

// Named predicate templates: predicate-language text with {{name}}
// placeholders, filled from an instance's properties. A template is known by
// the reference it was loaded under ("builtin:algo_flipper.dsl"); an
// instance is the pair (reference, instance name).
class WhenThenTemplates {
 public:
  // `runtime` gives the console's current runtime; `dir` holds the template
  // files of `from_file`.
  WhenThenTemplates(std::function<WhenThenRuntime&()> runtime, std::filesystem::path dir, std::size_t maxFileBytes);

  // The built-in templates by name.
  static const std::map<std::string, std::string>& builtins();

  // Loads a built-in template (throws PredicateError for an unknown name)
  // or a file of the template directory under `ref`. A file name may only
  // hold a-z, 0-9, ".", "_" and "-", may not start with "." and must stay
  // inside the directory; the file is read as readTextFile does.
  void from_builtin(const std::string& name, const std::string& ref);
  void from_file(const std::string& name, const std::string& ref);

  // The template filled with `properties` (a map of texts); throws
  // PredicateError for a property it needs that is missing.
  corvane::Value preview_template(const std::string& ref, const corvane::Value& properties);
  struct Activation {
    std::int64_t created = 0;
    std::vector<int> starts;  // empty unless `enable`
    std::vector<int> all;
  };
  // Creates the instance's predicates (inactive) and records the instance.
  // An instance of that pair that exists is replaced: its predicates are
  // deleted first.
  Activation activate(const std::string& ref, const std::string& instance, const corvane::Value& properties,
                      bool enable);
  // Stops the instance's predicates (kept); throws PredicateError for an
  // unknown instance.
  void deactivate(const std::string& ref, const std::string& instance);

  corvane::Value get_performance_summary(const std::string& ref, const std::string& instance) const;
  corvane::Value get_performance_events(const std::string& ref, const std::string& instance) const;
  corvane::Value get_system_health_report() const;

  const std::filesystem::path& dir() const { return dir_; }

 private:
  struct Instance {
    std::vector<int> ids;
    bool enabled = false;
  };
  const std::string& templateOf(const std::string& ref) const;
  const Instance& instanceOf(const std::string& ref, const std::string& instance) const;

  std::function<WhenThenRuntime&()> runtime_;
  std::filesystem::path dir_;
  std::size_t maxFileBytes_;
  std::map<std::string, std::string> templates_;  // ref -> text
  std::map<std::pair<std::string, std::string>, Instance> instances_;
};

// Fills {{name}} placeholders (blanks inside the braces allowed); throws
// PredicateError for a missing property or an unclosed placeholder.
std::string renderTemplate(const std::string& text, const corvane::Value& properties);

}  // namespace brimo
