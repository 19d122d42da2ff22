/*
 * Turns text such as "spy bid > 10: COMMAND" into predicates, polls quotes once a second while one
 * is active, and hands a predicate to the fire callback when its condition goes from false to
 * true. Text passes through compile(), which parses without storing, and then parse(), which gives
 * it an id in the runtime. Activation marks it and starts a single watching coroutine, which also
 * needs the executor given to attach(). The YAML, line and template loaders check the whole text
 * before they create a first predicate, so bad input leaves nothing half loaded. Averages are kept
 * per quote and shared by the predicates that read it.
 */
#include "brimo/whenthen.h"

#include "corvane/core/log.h"
#include "corvane/core/markettime.h"
#include "corvane/core/pyfmt.h"
#include "corvane/core/textfile.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>

namespace brimo {

using corvane::Value;
namespace py = corvane::py;

namespace {

// The range '\t' to '\r' takes in both line-end characters, so lines ending in "\r\n" lose the
// '\r' when trimmed. Direct comparison keeps the locale out of it.
bool blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Input of nothing but blanks gives an empty string, which callers test to find missing parts.
std::string trim(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Bytes outside A to Z pass unchanged, so multi-byte UTF-8 text survives.
std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::vector<std::string> splitBlanks(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && blank(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !blank(s[i])) ++i;
    // Trailing blanks leave start at the end with nothing read; this test keeps an empty word out.
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

// A typed word as messages show it: quoted, control bytes escaped.
std::string shown(const std::string& word) { return py::repr(Value(word)); }

// The bound also keeps the later cast from long long to int exact. The error text in operand()
// repeats the number, so change both together.
constexpr int kMaxPeriod = 100000;

const char* kFields = "bid, ask, last, mid or ema N";

// Reads one operand at words[i]; numbers only where `number` is allowed.
PredicateOperand operand(const std::vector<std::string>& words, std::size_t& i, bool number) {
  // On success i is left just past the operand, where compile() looks for the next word.
  if (i >= words.size())
    throw PredicateError(std::string("Predicate condition ends early: expected ") + kFields +
                         (number ? " or a number" : ""));
  const std::string& w = words[i];
  std::string f = lower(w);
  PredicateOperand o;
  if (f == "bid" || f == "ask" || f == "last" || f == "mid") {
    o.field = f;
    ++i;
    return o;
  }
  if (f == "ema") {
    ++i;
    // "ema" may be the last word, so the index is tested before the period is read.
    std::optional<long long> n = i < words.size() ? py::parseInt(words[i]) : std::nullopt;
    if (!n || *n < 1 || *n > kMaxPeriod)
      throw PredicateError("Expected a period (1 to 100000) after 'ema', got " +
                           (i < words.size() ? shown(words[i]) : std::string("nothing")));
    o.field = "ema";
    o.period = static_cast<int>(*n);
    ++i;
    return o;
  }
  if (number) {
    // Infinity and NaN are refused even if they parse, so a stored number is finite.
    if (auto x = py::parseFloat(w); x && std::isfinite(*x)) {
      // The field stays empty, which is how text() and valueOf() recognise a plain number.
      o.number = *x;
      ++i;
      return o;
    }
    throw PredicateError("Unknown field or number " + shown(w) + " (expected " + kFields + " or a number)");
  }
  throw PredicateError("Unknown field " + shown(w) + " (expected " + kFields + ")");
}

bool compare(double l, const std::string& op, double r) {
  if (op == "<") return l < r;
  if (op == "<=") return l <= r;
  if (op == ">") return l > r;
  // Any other operator lands here; compile() lets through just the four, so this one is ">=".
  return l >= r;
}

Value instantValue(corvane::clock::TimePoint t) {
  return corvane::makeDateTime(corvane::mtime::isoWithOffset(corvane::mtime::toEastern(t)));
}

}  // namespace

// ------------------------------------------------------------ predicates

std::string PredicateOperand::text() const {
  if (field.empty()) return py::floatRepr(number);
  if (field == "ema") return "ema " + std::to_string(period);
  return field;
}

// Built from the parsed parts, so spacing and case come out even: "EMA  12 > BID" reads "ema 12 >
// bid".
std::string Predicate::condition() const { return lhs.text() + " " + op + " " + rhs.text(); }

Value Predicate::record() const {
  return Value{{"id", id},          {"symbol", symbol},  {"condition", condition()}, {"command", line},
               {"active", active},  {"once", once},      {"triggers", triggers},     {"quote", quoteKey}};
}

// ------------------------------------------------------------ runtime

struct WhenThenRuntime::Watch {
  // The destructor sets this to null; the coroutine must test it after each sleep before touching
  // the runtime.
  WhenThenRuntime* owner;
  // Set while a loop exists, so that startWatching() does not spawn a second one.
  bool running = false;
};

WhenThenRuntime::WhenThenRuntime() : watch_(std::make_shared<Watch>(Watch{this})) {}

// A sleeping loop still holds its own reference to the Watch. The null owner makes it return at
// its next wake-up.
WhenThenRuntime::~WhenThenRuntime() { watch_->owner = nullptr; }

// Stores nothing and uses up no id, so loaders can call it purely as a check. For example, "if spy
// ema 12 >= 400: quote SPY" gives symbol "SPY", left side ema 12, operator ">=", right side 400
// and command "quote SPY".
Predicate WhenThenRuntime::compile(const std::string& text) {
  std::string s = trim(text);
  // The help's form "if SYMBOL CONDITION: COMMAND" reads the same.
  if (s.size() > 2 && lower(s.substr(0, 2)) == "if" && blank(s[2])) s = trim(s.substr(3));
  // The condition ends at the first ":" that ends a word, so "I:SPX" stays
  // a symbol.
  std::size_t colon = std::string::npos;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (s[i] == ':' && (i + 1 == s.size() || blank(s[i + 1]))) {
      colon = i;
      // Stopping at the first match leaves later colons inside the command.
      break;
    }
  if (colon == std::string::npos)
    throw PredicateError("Predicate needs ': COMMAND' after its condition: " + shown(s));
  Predicate p;
  p.text = text;
  p.line = trim(s.substr(colon + 1));
  if (p.line.empty()) throw PredicateError("Predicate has no command after ':': " + shown(s));
  auto words = splitBlanks(s.substr(0, colon));
  if (words.empty()) throw PredicateError("Predicate has no symbol before its condition: " + shown(s));
  p.symbol = upper(words[0]);
  std::size_t i = 1;
  // No number is allowed on the left, so each condition reads at least one quote field.
  p.lhs = operand(words, i, false);
  if (i >= words.size()) throw PredicateError("Predicate condition ends early: expected <, <=, > or >=");
  const std::string& op = words[i];
  if (op != "<" && op != "<=" && op != ">" && op != ">=")
    throw PredicateError("Unknown operator " + shown(op) + " (expected <, <=, > or >=)");
  p.op = op;
  ++i;
  p.rhs = operand(words, i, true);
  // Leftover words are an error, not ignored: "spy bid > 5 10: x" is refused at "10".
  if (i < words.size()) throw PredicateError("Unexpected word " + shown(words[i]) + " after the condition");
  return p;
}

int WhenThenRuntime::parse(const std::string& text) {
  // If compile() throws, nextId_ has not moved and the map is unchanged.
  auto p = std::make_shared<Predicate>(compile(text));
  // Ids are not handed out again after remove() or clear(), so an old id held elsewhere cannot
  // come to mean a newer predicate.
  p->id = nextId_++;
  predicates_.emplace(p->id, p);
  return p->id;
}

// An unknown id gives null here, while activate() and remove() throw for it.
std::shared_ptr<Predicate> WhenThenRuntime::operator[](int id) const {
  auto it = predicates_.find(id);
  return it == predicates_.end() ? nullptr : it->second;
}

void WhenThenRuntime::activate(int id, bool once) {
  auto it = predicates_.find(id);
  if (it == predicates_.end()) throw std::out_of_range("predicate " + std::to_string(id) + " not found");
  it->second->active = true;
  it->second->once = once;
  // A condition already true when watching starts counts as a change.
  it->second->wasTrue = false;
  // Before attach() this has no effect; attach() calls it again and picks up predicates activated
  // earlier.
  startWatching();
}

// The result says whether the id exists, not whether it was active. The loop is not stopped here;
// it ends itself once it finds nothing active.
bool WhenThenRuntime::deactivate(int id) {
  auto it = predicates_.find(id);
  if (it == predicates_.end()) return false;
  it->second->active = false;
  return true;
}

WhenThenRuntime::Report WhenThenRuntime::report() const {
  Report r;
  for (const auto& [id, p] : predicates_) {
    r.all.emplace(id, p->record());
    if (p->active) r.active.insert(id);
  }
  return r;
}

std::shared_ptr<Predicate> WhenThenRuntime::remove(int id) {
  auto it = predicates_.find(id);
  if (it == predicates_.end()) throw std::out_of_range("predicate " + std::to_string(id) + " not found");
  auto p = it->second;
  predicates_.erase(it);
  // check() works from its own list of pointers, so a predicate removed by an earlier firing is
  // still reached in that pass. The cleared flag makes the pass skip it.
  p->active = false;
  return p;
}

void WhenThenRuntime::clear() {
  // The flags are cleared before the map is emptied because a running check() may still hold these
  // predicates.
  for (auto& [id, p] : predicates_) p->active = false;
  predicates_.clear();
}

void WhenThenRuntime::clearActive() {
  for (auto& [id, p] : predicates_) p->active = false;
}

// A later call swaps the callbacks, but a loop already running stays on the executor it was
// spawned on.
void WhenThenRuntime::attach(asio::any_io_executor ex, QuoteSource quotes, Fire fire) {
  ex_ = std::move(ex);
  quotes_ = std::move(quotes);
  fire_ = std::move(fire);
  startWatching();
}

// Counts updates that carried a usable price, not polls. A key without a series gives 0.
std::size_t WhenThenRuntime::samples(const std::string& quoteKey) const {
  auto it = series_.find(quoteKey);
  return it == series_.end() ? 0 : static_cast<std::size_t>(it->second.updates);
}

void WhenThenRuntime::startWatching() {
  if (!ex_ || watch_->running) return;
  bool any = std::any_of(predicates_.begin(), predicates_.end(), [](const auto& kv) { return kv.second->active; });
  if (!any) return;
  // Set before the spawn, so a further activate() finds the loop already claimed.
  watch_->running = true;
  // The Watch is a parameter, not a capture: parameters are copied into the coroutine frame, while
  // captures would live in this lambda object, which is gone once startWatching() returns.
  auto loop = [](std::shared_ptr<Watch> w) -> corvane::awaitable<void> {
    for (;;) {
      // Sleeping comes first, so a new loop makes its first check about a second after it starts.
      co_await corvane::clock::sleep(std::chrono::seconds(1));
      if (!w->owner) co_return;
      WhenThenRuntime& rt = *w->owner;
      bool any = std::any_of(rt.predicates_.begin(), rt.predicates_.end(),
                             [](const auto& kv) { return kv.second->active; });
      if (!any) {
        // Lets the next activate() spawn a fresh loop.
        w->running = false;
        co_return;
      }
      // Without this catch one failing check would end the watching for all predicates.
      try {
        rt.check();
      } catch (const std::exception& e) {
        corvane::logger::error("Predicate check failed: {}", e.what());
      }
    }
  };
  // The completion handler holds its own reference because the runtime may be gone by the time the
  // loop ends.
  asio::co_spawn(*ex_, loop(watch_), [w = watch_](std::exception_ptr) { w->running = false; });
}

// No value means "not known yet", and check() then treats the condition as false.
std::optional<double> WhenThenRuntime::valueOf(const PredicateOperand& o, const Ticker* t,
                                               const std::string& key) const {
  if (o.field.empty()) return o.number;
  if (!t) return std::nullopt;
  // Zero, negative, infinite and NaN fields count as no price.
  auto price = [](double x) -> std::optional<double> {
    if (std::isfinite(x) && x > 0) return x;
    return std::nullopt;
  };
  if (o.field == "bid") return price(t->bid);
  if (o.field == "ask") return price(t->ask);
  if (o.field == "last") return price(t->last);
  if (o.field == "mid") {
    // Both sides are needed: bid 10 and ask 11 give 10.5, while a missing ask gives no value, not
    // half the bid.
    auto b = price(t->bid), a = price(t->ask);
    if (!b || !a) return std::nullopt;
    return (*b + *a) / 2.0;
  }
  auto s = series_.find(key);
  if (s == series_.end()) return std::nullopt;
  auto e = s->second.ema.find(o.period);
  // An average is withheld until it has seen as many updates as its period, so "ema 26" has no
  // value before the 26th.
  if (e == s->second.ema.end() || e->second.count < o.period) return std::nullopt;
  return e->second.value;
}

// Works in order: collect the active predicates, step the averages, then judge and fire. The
// averages must be finished first so that predicates sharing a quote are judged on the same
// numbers.
void WhenThenRuntime::check() {
  if (!quotes_) return;
  // Holds shared pointers because a fired command may add or remove predicates, which would upset
  // a walk over predicates_ itself.
  std::vector<std::shared_ptr<Predicate>> active;
  for (const auto& [id, p] : predicates_)
    if (p->active) active.push_back(p);
  auto keyOf = [](const Predicate& p) { return p.quoteKey.empty() ? p.symbol : p.quoteKey; };

  // Take each quote's update once, whatever number of predicates read it.
  std::map<std::string, std::pair<const Ticker*, std::set<int>>> reads;
  for (const auto& p : active) {
    // Predicates with the same key share one entry and their periods merge. "ema 12 > ema 26" and
    // "ema 12 < ema 26" on one symbol give {12, 26}, so each average steps once per update, not
    // twice.
    auto& r = reads[keyOf(*p)];
    r.first = quotes_(*p);
    for (const auto* o : {&p->lhs, &p->rhs})
      if (o->field == "ema") r.second.insert(o->period);
  }
  for (auto& [key, r] : reads) {
    const Ticker* t = r.first;
    if (!t) continue;
    Series& s = series_[key];
    // An unchanged time means no new update, so a quiet quote does not feed the same price in
    // every second. The flag covers the first read, when there is no earlier time to compare.
    if (s.any && t->time == s.seen) continue;
    s.any = true;
    s.seen = t->time;
    double px = t->marketPrice();
    // An unusable price leaves the averages and the update count as they were.
    if (!std::isfinite(px) || px <= 0) continue;
    ++s.updates;
    for (int period : r.second) {
      // An average begins at the first update for which an active predicate asks for that period;
      // earlier prices are not replayed.
      Average& a = s.ema[period];
      double alpha = 2.0 / (period + 1.0);
      // The first price seeds the average. With period 12 alpha is 2/13, so 100 followed by 113
      // gives 102.
      a.value = a.count == 0 ? px : alpha * px + (1.0 - alpha) * a.value;
      ++a.count;
    }
  }

  for (const auto& p : active) {
    if (!p->active) continue;  // an earlier firing may have stopped it
    const Ticker* t = reads[keyOf(*p)].first;
    auto l = valueOf(p->lhs, t, keyOf(*p)), r = valueOf(p->rhs, t, keyOf(*p));
    // A missing value makes the condition false, so when the value returns a true condition counts
    // as a new rise.
    bool now = l && r && compare(*l, p->op, *r);
    // For "bid > 10", the bids 9, 11, 12, 9, 11 fire at each 11 but not at 12.
    bool rising = now && !p->wasTrue;
    // Stored before the early continue, since a fall back to false must be remembered for the next
    // rise to count.
    p->wasTrue = now;
    if (!rising) continue;
    ++p->triggers;
    p->fired.push_back(corvane::clock::now());
    // Cleared before the command runs, so a command that activates this same id again is not
    // undone afterwards.
    if (p->once) p->active = false;
    corvane::logger::info("[{}] Predicate triggered: {} {} -> {}", p->id, p->symbol, p->condition(), p->line);
    if (fire_) {
      // A command that throws is logged and the remaining predicates are still judged. The trigger
      // has already been counted.
      try {
        fire_(*p);
      } catch (const std::exception& e) {
        corvane::logger::error("[{}] Predicate command not started: {}", p->id, e.what());
      }
    }
  }
}

// ------------------------------------------------------------ loaders

LoadResult WhenThenConfigLoader::load(const std::string& text, bool activateNow) {
  YAML::Node root;
  try {
    // Parse failures are turned into PredicateError, the type the other format errors here use.
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    throw PredicateError(std::string("YAML: ") + e.what());
  }
  struct Entry {
    std::string text;
    // An entry without 'start' is started.
    bool start = true;
  };
  std::vector<Entry> entries;
  // An empty document loads as null and gives an empty result, not an error.
  if (!root.IsNull()) {
    if (!root.IsSequence()) throw PredicateError("YAML: the file must be a list of {predicate, start} entries");
    std::size_t n = 0;
    for (const auto& item : root) {
      ++n;
      std::string where = "YAML entry " + std::to_string(n) + ": ";
      if (!item.IsMap()) throw PredicateError(where + "expected a map with 'predicate' and 'start'");
      Entry e;
      bool have = false;
      for (const auto& kv : item) {
        // A key that is not a scalar becomes "?" and so ends in the unknown key error below.
        std::string key = kv.first.IsScalar() ? kv.first.Scalar() : std::string("?");
        if (key == "predicate") {
          if (!kv.second.IsScalar()) throw PredicateError(where + "'predicate' must be a text");
          e.text = kv.second.Scalar();
          have = true;
        } else if (key == "start") {
          bool b = false;
          if (!kv.second.IsScalar() || !YAML::convert<bool>::decode(kv.second, b))
            throw PredicateError(where + "'start' must be true or false");
          e.start = b;
        } else {
          throw PredicateError(where + "unknown key " + shown(key));
        }
      }
      if (!have) throw PredicateError(where + "missing 'predicate'");
      try {
        // The result is dropped; the call is made for its errors, which gain the entry number
        // here.
        WhenThenRuntime::compile(e.text);
      } catch (const PredicateError& err) {
        throw PredicateError(where + err.what());
      }
      entries.push_back(std::move(e));
    }
  }
  // Every entry has passed by now, so an error in a third entry leaves the first two uncreated as
  // well.
  LoadResult out;
  for (const auto& e : entries) {
    int id = rt_.parse(e.text);
    out.populate.push_back(id);
    // populate holds each new id, starts just those to be activated, so a caller can pass
    // activateNow as false and activate them later.
    if (e.start) out.starts.push_back(id);
    ++out.created;
  }
  if (activateNow) activate(out.starts);
  return out;
}

void WhenThenConfigLoader::activate(const std::vector<int>& starts) {
  // An id removed meanwhile throws out_of_range, and the ids after it are then not activated.
  for (int id : starts) rt_.activate(id);
}

std::vector<std::string> WhenThenDSLLoader::lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0, n = 0;
  // The "<=" allows one last empty piece after a final newline; it is skipped as blank.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // Blank and '#' lines are counted too, so the number in an error matches the line in the text.
    ++n;
    std::string line = trim(std::string_view(text).substr(start, end - start));
    if (!line.empty() && line.front() != '#') {
      try {
        WhenThenRuntime::compile(line);
      } catch (const PredicateError& e) {
        throw PredicateError("line " + std::to_string(n) + ": " + e.what());
      }
      out.push_back(std::move(line));
    }
    start = end + 1;
  }
  return out;
}

LoadResult WhenThenDSLLoader::load(const std::string& text, bool activateNow) {
  LoadResult out;
  // lines() checks the whole text before the first parse(), so a bad line creates nothing.
  for (const auto& line : lines(text)) {
    int id = rt_.parse(line);
    out.populate.push_back(id);
    // This format has no start flag, so each line is a start.
    out.starts.push_back(id);
    ++out.created;
  }
  if (activateNow) activate(out.starts);
  return out;
}

void WhenThenDSLLoader::activate(const std::vector<int>& starts) {
  for (int id : starts) rt_.activate(id);
}

// ------------------------------------------------------------ templates

std::string renderTemplate(const std::string& text, const Value& properties) {
  // Makes one pass from left to right. Inserted values are not scanned again, so a value that
  // itself holds "{{x}}" stays as it is.
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t open = text.find("{{", i);
    if (open == std::string::npos) {
      out.append(text, i, std::string::npos);
      break;
    }
    out.append(text, i, open - i);
    std::size_t close = text.find("}}", open + 2);
    if (close == std::string::npos) throw PredicateError("Template has an unclosed '{{'");
    // Trimming lets "{{ name }}" and "{{name}}" mean the same property.
    std::string name = trim(std::string_view(text).substr(open + 2, close - open - 2));
    auto it = properties.is_object() ? properties.find(name) : properties.end();
    // A property must be a string; a number under the right name is reported as missing too.
    if (name.empty() || it == properties.end() || !it->is_string())
      throw PredicateError("Template property " + shown(name) + " is missing");
    const auto& value = it->get_ref<const std::string&>();
    // A value is one word of a predicate: a line break would add predicates.
    if (std::any_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
      throw PredicateError("Template property " + shown(name) + " may not hold control characters");
    out += value;
    i = close + 2;
  }
  return out;
}

// The runtime comes from a function called at each use, so no reference to it is kept between
// calls.
WhenThenTemplates::WhenThenTemplates(std::function<WhenThenRuntime&()> runtime, std::filesystem::path dir,
                                     std::size_t maxFileBytes)
    : runtime_(std::move(runtime)), dir_(std::move(dir)), maxFileBytes_(maxFileBytes) {}

const std::map<std::string, std::string>& WhenThenTemplates::builtins() {
  // Placeholders in '#' lines are filled in as well, before lines() drops those lines. What
  // remains is two predicates, one per crossing direction.
  static const std::map<std::string, std::string> table = {
      {"algo_flipper.dsl",
       "# algo_flipper: shows {{watch_symbol}}'s quote each time its 12-update average\n"
       "# crosses its 26-update average, up or down. It places no orders.\n"
       "{{watch_symbol}} ema 12 > ema 26: quote {{watch_symbol}}\n"
       "{{watch_symbol}} ema 12 < ema 26: quote {{watch_symbol}}\n"},
  };
  return table;
}

void WhenThenTemplates::from_builtin(const std::string& name, const std::string& ref) {
  auto it = builtins().find(name);
  if (it == builtins().end()) {
    std::string known;
    for (const auto& [k, v] : builtins()) known += (known.empty() ? "" : ", ") + k;
    throw PredicateError("Unknown built-in template " + shown(name) + " (built-in: " + known + ")");
  }
  // Loading over a ref replaces its text, while instances already made from it keep their
  // predicates.
  templates_[ref] = it->second;
}

void WhenThenTemplates::from_file(const std::string& name, const std::string& ref) {
  // With no slash allowed and no leading '.', the name can be neither a path nor "..".
  bool ok = !name.empty() && name.front() != '.' && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
  });
  if (!ok)
    throw PredicateError("Template file name " + shown(name) +
                         " may only hold a-z, 0-9, '.', '_' and '-' and may not start with '.'");
  std::error_code ec;
  auto base = std::filesystem::weakly_canonical(dir_, ec);
  // Resolving links first means that a link in the directory pointing elsewhere fails the parent
  // test below.
  auto path = std::filesystem::weakly_canonical(dir_ / name, ec);
  if (ec || path.parent_path() != base)
    throw PredicateError("Template file " + shown(name) + " is not inside the template directory " +
                         shown(dir_.string()));
  try {
    // The right side runs first, so a failed read keeps any earlier text under ref and adds no
    // empty entry.
    templates_[ref] = corvane::readTextFile(path, maxFileBytes_);
  } catch (const corvane::TextFileError& e) {
    throw PredicateError(std::string("Template file: ") + e.what());
  }
}

const std::string& WhenThenTemplates::templateOf(const std::string& ref) const {
  auto it = templates_.find(ref);
  if (it == templates_.end()) throw PredicateError("Template " + shown(ref) + " is not loaded");
  return it->second;
}

const WhenThenTemplates::Instance& WhenThenTemplates::instanceOf(const std::string& ref,
                                                                 const std::string& instance) const {
  auto it = instances_.find({ref, instance});
  if (it == instances_.end())
    throw PredicateError("No instance " + shown(instance) + " of template " + shown(ref));
  return it->second;
}

Value WhenThenTemplates::preview_template(const std::string& ref, const Value& properties) {
  Value out = Value::array();
  // Goes through the same rendering and checks as activate(), but does not touch the runtime.
  for (auto& line : WhenThenDSLLoader::lines(renderTemplate(templateOf(ref), properties))) out.push_back(line);
  return out;
}

WhenThenTemplates::Activation WhenThenTemplates::activate(const std::string& ref, const std::string& instance,
                                                          const Value& properties, bool enable) {
  // Rendered and checked before the old instance is touched, so a bad property leaves the present
  // one in place.
  auto lines = WhenThenDSLLoader::lines(renderTemplate(templateOf(ref), properties));
  WhenThenRuntime& rt = runtime_();
  auto key = std::make_pair(ref, instance);
  // Activating the same ref and instance again replaces its predicates; without the removal the
  // old ones would go on firing beside the new.
  if (auto old = instances_.find(key); old != instances_.end()) {
    for (int id : old->second.ids) {
      try {
        rt.remove(id);
      } catch (const std::out_of_range&) {
        // deleted by hand meanwhile
      }
    }
    instances_.erase(old);
  }
  Activation a;
  for (const auto& line : lines) a.all.push_back(rt.parse(line));
  a.created = static_cast<std::int64_t>(a.all.size());
  // The ids to start are returned to the caller; no activate() call is made on the runtime here.
  if (enable) a.starts = a.all;
  instances_[key] = Instance{a.all, enable};
  return a;
}

void WhenThenTemplates::deactivate(const std::string& ref, const std::string& instance) {
  // Throws for an unknown instance. Without it the operator[] below would quietly create an empty
  // one.
  instanceOf(ref, instance);
  Instance& inst = instances_[{ref, instance}];
  for (int id : inst.ids) runtime_().deactivate(id);
  inst.enabled = false;
}

Value WhenThenTemplates::get_performance_summary(const std::string& ref, const std::string& instance) const {
  const Instance& inst = instanceOf(ref, instance);
  WhenThenRuntime& rt = runtime_();
  std::int64_t triggers = 0, active = 0, present = 0;
  std::optional<corvane::clock::TimePoint> last;
  for (int id : inst.ids) {
    auto p = rt[id];
    // A predicate removed from the runtime drops out of the summary, and its past triggers go with
    // it.
    if (!p) continue;
    ++present;
    active += p->active;
    triggers += p->triggers;
    // Firings are appended as they happen, so back() is this predicate's latest. With no firing at
    // all, last_trigger is null.
    if (!p->fired.empty() && (!last || p->fired.back() > *last)) last = p->fired.back();
  }
  return Value{{"template", ref},      {"instance", instance}, {"enabled", inst.enabled},
               {"predicates", present}, {"active", active},     {"triggers", triggers},
               {"last_trigger", last ? instantValue(*last) : Value()}};
}

Value WhenThenTemplates::get_performance_events(const std::string& ref, const std::string& instance) const {
  const Instance& inst = instanceOf(ref, instance);
  WhenThenRuntime& rt = runtime_();
  std::vector<std::pair<corvane::clock::TimePoint, std::shared_ptr<Predicate>>> events;
  for (int id : inst.ids)
    if (auto p = rt[id])
      for (auto t : p->fired) events.emplace_back(t, p);
  // Events are gathered predicate by predicate and so need sorting by time. The stable sort keeps
  // equal times in the instance's line order.
  std::stable_sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Value out = Value::array();
  for (const auto& [t, p] : events)
    out.push_back(Value{{"time", instantValue(t)}, {"id", p->id}, {"condition", p->symbol + " " + p->condition()},
                        {"command", p->line}});
  return out;
}

Value WhenThenTemplates::get_system_health_report() const {
  WhenThenRuntime& rt = runtime_();
  auto r = rt.report();
  std::int64_t enabled = 0, triggers = 0;
  for (const auto& [key, inst] : instances_) {
    enabled += inst.enabled;
    for (int id : inst.ids)
      if (auto p = rt[id]) triggers += p->triggers;
  }
  Value refs = Value::array();
  for (const auto& [ref, text] : templates_) refs.push_back(ref);
  // "predicates" and "active" count the whole runtime, including predicates made without a
  // template, whereas "triggers" sums those belonging to template instances.
  return Value{{"templates", refs},
               {"instances", static_cast<std::int64_t>(instances_.size())},
               {"enabled", enabled},
               {"predicates", static_cast<std::int64_t>(r.all.size())},
               {"active", static_cast<std::int64_t>(r.active.size())},
               {"triggers", triggers}};
}

}  // namespace brimo
