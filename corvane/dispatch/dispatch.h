#pragma once
// The argument router: turns a typed command line into a run of a command.
//
// A command class (`CommandClass`) is a named factory of `Command` objects
// together with its words, category and help text. A command object declares
// its arguments in `argmap()` as a list of `DArg`, in positional order, each
// bound to one of the object's own fields. The router (`Dispatch`) over a
// two-level index (category -> word -> class) runs a line like this:
//
//   1. find the class by the command word, over all categories;
//   2. create a fresh object (its fields hold their defaults) and bind it to
//      the caller's context (`Command::bind`);
//   3. take the declarations in order: a plain name takes the next word, a
//      name starting with "*" takes all remaining words as one list (empty
//      when none are left), a name ending in "?" ("expiry?") takes the next
//      word when there is one and otherwise stores nothing, so the field
//      keeps its default;
//   4. for each: a missing word with a default stores the default as it is
//      (not converted); a missing word without default refuses the line; a
//      present word (or the "*" list, also when empty) is converted when a
//      conversion is given, then checked when a check is given;
//   5. words left over with no "*" declaration refuse the line;
//   6. await `run()` and return its result.
//
// A refused line throws `Refused` before `run` starts, with one line of text
// that names the command and the argument (the `errmsg` of the declaration
// when it gives one). Typed words in it appear as `corvane::shown` writes
// them (Python's repr of the word). Errors raised by `run` itself pass
// through unchanged.
//
// Words come from `tokenize`: blanks separate words, a double-quoted run is
// one word with the quotes removed (also in the middle of a word:
// `a"b c"d` is the one word `ab cd`), `""` is an empty word, and an
// unbalanced quote refuses the line.
//
// The router keeps a pointer to the index it was built over: the index must
// outlive it, and routers built over one index share that one map. Use from
// the console loop's thread.
#include "corvane/core/asio.h"
#include "corvane/core/value.h"
#include "corvane/dispatch/ordered_map.h"

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace corvane::dispatch {

// A command line refused before its command ran. The message is one line.
struct Refused : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// Splits a line into words (see the header comment). Throws Refused on an
// unbalanced double quote.
std::vector<std::string> tokenize(std::string_view line);

namespace detail {
template <class T> struct isOptional : std::false_type {};
template <class T> struct isOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

// The help or refusal text of a declaration. A string literal is kept as a
// view (no copy: commands build their declarations for every line, and
// nearly every text is a literal); a text built at run time is owned,
// shared by the copies of the declaration.
class ArgText {
 public:
  ArgText() = default;
  template <std::size_t N>
  consteval ArgText(const char (&literal)[N]) : view_(literal) {}  // NOLINT: implicit by design
  ArgText(std::string text)  // NOLINT: implicit by design
      : owned_(std::make_shared<const std::string>(std::move(text))), view_(*owned_) {}

  std::string_view view() const { return view_; }
  bool empty() const { return view_.empty(); }

 private:
  std::shared_ptr<const std::string> owned_;
  std::string_view view_;
};

// One argument declaration.
struct DArg {
  using Convert = std::function<Value(const Value&)>;  // word (text) or list -> value
  using Verify = std::function<bool(const Value&)>;    // sees the converted value
  using Store = std::function<void(const Value&)>;

  std::string name;                 // "symbol", or "*symbols" for the rest
  Convert convert;                  // none: the word as typed (text / list of texts)
  Verify verify;                    // none: everything passes
  std::optional<Value> default_;    // used, unconverted, when the word is missing
  ArgText desc;                     // help text of the argument
  ArgText errmsg;                   // refusal text, when given
  Store store;                      // writes the value into the command's field

  explicit DArg(std::string n) : name(std::move(n)) {}
  DArg(std::string n, Convert c) : name(std::move(n)), convert(std::move(c)) {}

  DArg& conv(Convert c) { convert = std::move(c); return *this; }
  DArg& check(Verify v) { verify = std::move(v); return *this; }
  DArg& def(Value v) { default_ = std::move(v); return *this; }
  DArg& help(ArgText d) { desc = std::move(d); return *this; }
  DArg& error(ArgText e) { errmsg = std::move(e); return *this; }
  // Binds the declaration to a field; the field must outlive the run (it is a
  // member of the command object whose argmap() made this declaration).
  template <class T>
  DArg& into(T& field) {
    store = [&field](const Value& v) {
      if constexpr (detail::isOptional<T>::value) {
        if (v.is_null()) { field.reset(); return; }
        field = (isSet(v) || isTuple(v) ? members(v) : v).template get<typename T::value_type>();
      } else if constexpr (std::is_same_v<T, Value>) {
        field = v;
      } else {
        field = (isSet(v) || isTuple(v) ? members(v) : v).template get<T>();
      }
    };
    return *this;
  }

  bool rest() const { return !name.empty() && name.front() == '*'; }
  // A name ending in "?" is an optional word: when it is not typed nothing
  // is stored (no default, no conversion, no refusal).
  bool optional() const { return !rest() && name.size() > 1 && name.back() == '?'; }
  // The field's name: the declaration's name without a leading "*" or a
  // trailing "?".
  std::string field() const { return rest() ? name.substr(1) : optional() ? name.substr(0, name.size() - 1) : name; }
};

struct CommandClass;

// Base of every command object.
class Command {
 public:
  virtual ~Command() = default;
  // The argument declarations, in positional order.
  virtual std::vector<DArg> argmap() { return {}; }
  // The command body; its result is the command's result.
  virtual awaitable<Value> run() = 0;
  // Receives the context the router was given for this run, before any
  // argument is stored. The default ignores it.
  virtual void bind(const std::any& /*context*/) {}

  // The class this object was made from (set by the router).
  const CommandClass* commandClass() const { return class_; }
  void setCommandClass(const CommandClass* c) { class_ = c; }

 private:
  const CommandClass* class_ = nullptr;
};

// A command class: its factory and what the registry records of it.
struct CommandClass {
  std::string name;                                 // class name, as in messages
  std::vector<std::string> __command_names__;       // command word, then aliases
  std::string __command_category__;                 // package word
  std::string help;                                 // the class's help text
  std::string moduleHelp;                           // "Command: ...\n\nCategory: ..."
  std::function<std::unique_ptr<Command>()> create;
  std::string sourceFile;                           // the defining file as compiled; "" when unknown
};

// The hash of a command word. Finding a word probes every category, and
// the standard string hash makes the library walk small maps entry by entry
// instead of hashing; command words are short, so FNV-1a over their bytes
// is cheap enough to hash each probe.
struct WordHash {
  std::size_t operator()(const std::string& word) const noexcept {
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : word) h = (h ^ c) * 1099511628211ull;
    return static_cast<std::size_t>(h);
  }
};

// category -> word -> class, both levels in registration order.
using WordMap = OrderedMap<std::string, const CommandClass*, WordHash>;
using CommandIndex = OrderedMap<std::string, WordMap>;

class Dispatch {
 public:
  explicit Dispatch(const CommandIndex& index) : index_(&index) {}

  const CommandIndex& index() const { return *index_; }
  // The class registered under `word` in any category, or nullptr.
  const CommandClass* find(std::string_view word) const;

  // Runs `word` with the words of `args`. Nothing happens until the returned
  // operation is awaited. Throws Refused (when awaited) for an unknown word or
  // a refused argument; what `run` throws passes through.
  awaitable<Value> runop(std::string word, std::string args, std::any context = {}) const;
  // Same, with the words already split.
  awaitable<Value> runop(std::string word, std::vector<std::string> words, std::any context = {}) const;
  // Runs a whole line: its first word is the command word. An empty line
  // returns null.
  awaitable<Value> runline(std::string line, std::any context = {}) const;

  // Creates the object and stores its arguments (steps 1 to 5), ready to run.
  std::unique_ptr<Command> prepare(const std::string& word, const std::vector<std::string>& words,
                                   const std::any& context) const;

 private:
  const CommandIndex* index_;
};

}  // namespace corvane::dispatch
