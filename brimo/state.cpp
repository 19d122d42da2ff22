/*
 * Keeps the console's live quotes and qualified contracts, and connects its commands to the
 * broker, the background jobs and the predicates. A symbol word becomes a contract by name,
 * qualify fills in the broker's id, and addQuoteFromContract requests market data and files the
 * quote in quoteState under its lookupKey. Row references and predicates then read that table.
 * Typed lines need the runner set first, while jobs, scheduled lines and predicates need
 * setExecutor. Other tasks may change the table at a co_await, so the coroutines here copy
 * contracts or look keys up again afterwards.
 */
#include "brimo/state.h"

// GCC 12 reports Asio's coroutine frame allocator as mismatched new/delete
// at -O1 and above; the pair is Asio's own operator new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "corvane/core/log.h"
#include "corvane/core/pyfmt.h"
#include "corvane/core/settings.h"
#include "corvane/dispatch/dispatch.h"

#include "corvane/core/wildcard.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace brimo {

Question Q(std::string text, std::string fallback) {
  Question q;
  q.text = std::move(text);
  q.fallback = std::move(fallback);
  return q;
}

Question CB(std::string text, std::vector<std::string> choices, bool multiple) {
  Question q;
  q.kind = Question::Kind::choice;
  q.text = std::move(text);
  q.choices = std::move(choices);
  q.multiple = multiple;
  return q;
}

State::State(Broker& ib, Cache& cache)
    : ordermgr(ib), ib_(&ib), cache_(&cache), whenthen_(std::make_unique<WhenThenRuntime>()) {
  // An empty STRAVIK_TEMPLATE_DIR counts as unset; the fallback is a folder beside the cache's own
  // path.
  std::filesystem::path templateDir;
  if (const char* d = std::getenv("STRAVIK_TEMPLATE_DIR"); d && *d) templateDir = d;
  else templateDir = cache.path().parent_path() / "templates";
  // The templates get a function instead of a reference because setWhenthenRuntime can replace the
  // runtime; each call then reaches the current one.
  templates_ = std::make_unique<WhenThenTemplates>([this]() -> WhenThenRuntime& { return *whenthen_; },
                                                   std::move(templateDir), predicateFileLimit());
  clientId = ib.clientId();
  auto accounts = ib.managedAccounts();
  // With several managed accounts the first is used; with none, accountId stays empty.
  if (!accounts.empty()) accountId = accounts.front();
  attachReconnect();
}

std::vector<std::pair<std::string, LiveQuote*>> State::quotesPositional() {
  // The pointers lead into quoteState itself, so use them before quotes are added or removed.
  std::vector<std::pair<std::string, LiveQuote*>> out;
  out.reserve(quoteState.size());
  for (auto& [k, q] : quoteState) out.emplace_back(k, &q);
  return out;
}

std::optional<std::pair<std::string, Contract>> State::quoteResolve(const std::string& word) {
  if (word.size() < 2 || word[0] != ':') return std::nullopt;
  std::string n = word.substr(1);
  // Nine digits at most keep std::stoul and the later cast to long in range. ":3" passes and means
  // the fourth quote, while ":x" and a lone ":" are refused.
  if (n.size() > 9 || !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::size_t row = std::stoul(n);
  if (row >= quoteState.size()) return std::nullopt;
  auto it = quoteState.begin();
  std::advance(it, static_cast<long>(row));
  return std::make_pair(it->first, it->second.contract);
}

// Tries the readings in order: row reference, existing quote key, then symbol name. Only the last
// asks for a qualification, and even then no live quote is added. The contract is returned as a
// copy, so it stays valid if the quote is removed later.
corvane::awaitable<std::pair<std::string, std::optional<Contract>>> State::positionalQuoteRepopulate(std::string word) {
  if (auto r = quoteResolve(word)) co_return std::make_pair(r->first, std::optional<Contract>(r->second));
  auto it = quoteState.find(word);
  if (it != quoteState.end()) co_return std::make_pair(it->first, std::optional<Contract>(it->second.contract));
  Contract c = contractForName(word);
  if (!c) co_return std::make_pair(std::string(), std::optional<Contract>());
  std::vector<Contract> one{c};
  auto q = co_await qualify(std::move(one));
  if (q.empty() || !q[0]) co_return std::make_pair(std::string(), std::optional<Contract>());
  co_return std::make_pair(lookupKey(*q[0], &conIdCache), q[0]);
}

corvane::awaitable<std::vector<std::optional<Contract>>> State::qualify(std::vector<Contract> contracts, bool overwrite) {
  // Results start as nullopt and are filled by index, so whatever stays unresolved keeps its
  // place. `ask` holds just the contracts the broker must see, and `where` holds their original
  // indexes: if the first of three is cached, `where` is {1, 2}.
  std::vector<std::optional<Contract>> out(contracts.size());
  std::vector<Contract> ask;
  std::vector<std::size_t> where;
  for (std::size_t i = 0; i < contracts.size(); ++i) {
    const Contract& c = contracts[i];
    if (!overwrite && c.conId != 0) {
      auto it = conIdCache.find(c.conId);
      if (it != conIdCache.end()) {
        out[i] = it->second;
        continue;
      }
    }
    if (c.secType == "BAG") {
      // A spread is resolved by its legs; it keeps id 0.
      bool ok = !c.comboLegs.empty();
      for (const auto& leg : c.comboLegs) ok = ok && conIdCache.count(leg.conId);
      if (ok) out[i] = c;
      continue;
    }
    ask.push_back(c);
    where.push_back(i);
  }
  if (!ask.empty()) {
    auto got = co_await ib_->qualifyContractsAsync(ask);
    for (std::size_t j = 0; j < got.size() && j < where.size(); ++j) {
      // A reply with id 0 counts as unresolved and stays out of the cache, where id 0 would be
      // shared by unrelated contracts.
      if (got[j] && got[j]->conId != 0) {
        conIdCache[got[j]->conId] = *got[j];
        out[where[j]] = got[j];
      }
    }
  }
  co_return out;
}

namespace {
std::string upper(std::string s) {
  // std::toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

corvane::awaitable<std::vector<Contract>> State::addQuotes(std::vector<std::string> symbols) {
  std::vector<Contract> out;
  for (const auto& raw : symbols) {
    std::string sym = raw;
    auto words = corvane::dispatch::tokenize(sym);
    Contract added;
    // The word count chooses the form: one word is a symbol, a multiple of three is a spread, and
    // other counts fall through to the error below. "buy 1 A sell 2 B" has six words and gives two
    // legs.
    if (words.size() >= 3 && words.size() % 3 == 0) {
      // A spread: side ratio symbol, repeated.
      std::vector<ComboLeg> legs;
      std::vector<Contract> legContracts;
      bool ok = true;
      for (std::size_t i = 0; i < words.size() && ok; i += 3) {
        std::string side = upper(words[i]);
        ok = side == "BUY" || side == "SELL" || side == "B" || side == "S";
        auto n = corvane::py::parseInt(words[i + 1]);
        // The range is checked before the narrowing cast to int; a ratio of zero, a negative one
        // or one that does not parse rejects the whole spread.
        ok = ok && n && *n > 0 && *n <= std::numeric_limits<int>::max();
        int ratio = ok ? static_cast<int>(*n) : 0;
        Contract lc = contractForName(upper(words[i + 2]));
        ok = ok && static_cast<bool>(lc);
        if (!ok) break;
        legContracts.push_back(lc);
        ComboLeg leg;
        // Side has been checked by now, so its first letter is enough to turn B or BUY into "BUY"
        // and S or SELL into "SELL".
        leg.action = side[0] == 'B' ? "BUY" : "SELL";
        leg.ratio = ratio;
        legs.push_back(leg);
      }
      if (ok) {
        // legContracts, legs and the reply share one index, which is how each leg receives its id.
        // One unresolved leg drops the whole spread, so no partial spread is quoted.
        auto q = co_await qualify(legContracts);
        for (std::size_t i = 0; i < q.size() && ok; ++i) {
          ok = q[i].has_value();
          if (ok) legs[i].conId = q[i]->conId;
        }
      }
      if (ok) {
        // The spread takes the symbol of its first leg, read from conIdCache, where qualify keeps
        // the legs it resolved.
        added = Bag(conIdCache.at(legs.front().conId).symbol, legs);
        addQuoteFromContract(added);
      }
    } else if (words.size() == 1) {
      Contract c = contractForName(upper(words.front()));
      if (c) {
        std::vector<Contract> one{c};
        auto q = co_await qualify(std::move(one));
        if (!q.empty() && q[0]) {
          added = *q[0];
          addQuoteFromContract(added);
        }
      }
    }
    // The console says which words it could not turn into a quote, at ERROR,
    // so that a script that asked for one can tell by its status.
    if (!added) corvane::logger::error("[{}] Symbol not found; no quote added", raw);
    // Pushed even when empty, so that result i belongs to symbol i.
    out.push_back(added);
  }
  co_return out;
}

std::string State::addQuoteFromContract(const Contract& c) {
  std::string key = lookupKey(c, &conIdCache);
  // Returning early keeps the existing ticker and its derived values, and avoids a second market
  // data request for the same key.
  if (quoteState.contains(key)) return key;
  LiveQuote q;
  q.contract = c;
  q.ticker = ib_->reqMktData(c);
  q.stats = QuoteStats::attach(q.ticker, key);
  quoteState.insert_or_assign(key, q);
  // Spreads have id 0 and are left out of both maps; they would overwrite one another under that
  // id.
  if (c.conId != 0) {
    conIdCache[c.conId] = c;
    contractIdsToQuoteKeysMappings[c.conId] = key;
  }
  return key;
}

bool State::removeQuote(const std::string& key) {
  auto it = quoteState.find(key);
  if (it == quoteState.end()) return false;
  // The market data is cancelled and the id mapping dropped while the iterator still reaches the
  // contract; the erase comes last. conIdCache keeps the contract, so adding the quote again need
  // not qualify it anew.
  ib_->cancelMktData(it->second.contract);
  if (it->second.contract.conId != 0) contractIdsToQuoteKeysMappings.erase(it->second.contract.conId);
  quoteState.erase(key);
  return true;
}

void State::complyLiveQuotesSharedState() {
  // Rebuilt from nothing, so that ids whose quotes are gone do not linger.
  contractIdsToQuoteKeysMappings.clear();
  for (const auto& [k, q] : quoteState)
    if (q.contract.conId != 0) contractIdsToQuoteKeysMappings[q.contract.conId] = k;
}

void State::updateGlobalStateVariable(const std::string& key, const std::optional<std::string>& value) {
  if (key.empty()) return;
  if (!value || value->empty()) localvars.erase(key);
  else localvars[key] = *value;
}

bool State::quoteExists(const Contract& c) const { return quoteState.contains(lookupKey(c, &conIdCache)); }

std::optional<std::pair<double, double>> State::currentQuote(const std::string& key) const {
  auto it = quoteState.find(key);
  if (it == quoteState.end()) return std::nullopt;
  return std::make_pair(it->second.bid(), it->second.ask());
}

corvane::awaitable<std::map<std::string, std::vector<double>>> State::fetchContractExpirations(Contract underlying) {
  std::map<std::string, std::vector<double>> out;
  std::string symbol = underlying.symbol;
  // SPXW and NDXP are option classes on the SPX and NDX indexes, so the chains are requested under
  // the index symbol.
  if (symbol == "SPXW") symbol = "SPX";
  if (symbol == "NDXP") symbol = "NDX";
  std::string secType = underlying.secType;
  if (secType.empty()) secType = "STK";
  std::string exchange;
  // Only a future passes its exchange on; for other types the request carries an empty one.
  if (secType == "FUT") exchange = underlying.exchange;
  auto chains = co_await ib_->reqSecDefOptParamsAsync(symbol, exchange, secType, underlying.conId);
  for (const auto& ch : chains) {
    for (const auto& e : ch.expirations) {
      // Several chains can list the same expiration, so their strikes are merged, sorted and
      // stripped of repeats: {100, 105} and {105, 110} give {100, 105, 110}. The sort must come
      // first, since std::unique removes only neighbouring duplicates.
      auto& strikes = out[e];
      strikes.insert(strikes.end(), ch.strikes.begin(), ch.strikes.end());
      std::sort(strikes.begin(), strikes.end());
      strikes.erase(std::unique(strikes.begin(), strikes.end()), strikes.end());
    }
  }
  co_return out;
}

corvane::awaitable<std::map<std::string, std::vector<double>>> State::fetchContractExpirations(
    Contract tmpl, std::vector<std::string> months) {
  Contract underlying = tmpl;
  if (tmpl.secType == "OPT") underlying.secType = "STK";
  if (tmpl.secType == "FOP") underlying.secType = "FUT";
  // Strike, right and date describe the option, not its underlying, so they are cleared once the
  // type has changed. A template that already names the underlying keeps its fields, such as a
  // future's own month.
  if (underlying.secType != tmpl.secType) {
    underlying.strike = 0.0;
    underlying.right.clear();
    underlying.lastTradeDateOrContractMonth.clear();
  }
  auto all = co_await fetchContractExpirations(std::move(underlying));
  if (months.empty()) co_return all;
  std::map<std::string, std::vector<double>> out;
  // The first six characters of an expiration are its month: "20250117" is kept when `months`
  // holds "202501".
  for (auto& [exp, strikes] : all)
    if (std::find(months.begin(), months.end(), exp.substr(0, 6)) != months.end()) out.emplace(exp, std::move(strikes));
  co_return out;
}

std::vector<corvane::mtime::Date> State::tradingDays(int n) const {
  std::vector<corvane::mtime::Date> out;
  auto day = corvane::mtime::todayEastern();
  // The loop counts the days found, not the days passed: with n = 3 on a Friday it gives Friday,
  // Monday and Tuesday. Zero or a negative n gives an empty list.
  while (static_cast<int>(out.size()) < n) {
    if (corvane::mtime::isWeekday(day)) out.push_back(day);
    day = corvane::mtime::addDays(day, 1);
  }
  return out;
}

int State::decimals(const Contract& c) const {
  if (c.secType == "FUT" && (c.symbol == "ZN" || c.symbol == "ZB" || c.symbol == "6E")) return 4;
  return 2;
}

double State::multiplier(const Contract& c) const {
  if (!c.multiplier.empty()) {
    // Text that std::stod cannot read, or that is out of range, is treated like an unset
    // multiplier and takes the default below. That default is 100 for "OPT" alone; "FOP" gets 1.
    try {
      return std::stod(c.multiplier);
    } catch (const std::exception&) {
    }
  }
  return (c.secType == "OPT") ? 100.0 : 1.0;
}

std::vector<std::tuple<Contract, double, double>> State::contractsForPosition(const std::string& pattern,
                                                                              std::optional<double> qty) {
  std::vector<std::tuple<Contract, double, double>> out;
  for (const auto& p : ib_->portfolio()) {
    std::string key = lookupKey(p.contract, &conIdCache);
    if (!corvane::wildcardMatch(key, pattern)) continue;
    double mult = multiplier(p.contract);
    double q = p.position;
    // The quantity is capped at what is held and its own sign is ignored: for a position of -3, a
    // qty of 5 gives -3 and a qty of 2 gives -2.
    if (qty) q = std::min(std::abs(*qty), std::abs(p.position)) * (p.position < 0 ? -1 : 1);
    out.emplace_back(p.contract, q, p.averageCost / mult);
  }
  return out;
}

namespace {
// What std::stod accepts, all of the text, without its exceptions: the
// account reports text values ("USD", the account type) on every call, and
// the calculator asks for the account on every lookup.
std::optional<double> accountNumber(const std::string& value) {
  const char* text = value.c_str();
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it, so an old ERANGE would otherwise
  // reject a good number.
  errno = 0;
  double d = std::strtod(text, &end);
  // Requiring the parse to end at the text's full size rejects trailing characters: "12.5" is a
  // number, "12 USD" is not. Empty text fails because nothing was consumed.
  if (end == text || errno == ERANGE || static_cast<std::size_t>(end - text) != value.size()) return std::nullopt;
  return d;
}
}  // namespace

corvane::OrderedMap<std::string, Value> State::summary() {
  corvane::OrderedMap<std::string, Value> out;
  for (const auto& v : ib_->accountSummary()) {
    // Numeric text is stored as a number and the rest as text; when a tag is repeated, the later
    // value replaces the earlier.
    if (auto d = accountNumber(v.value)) out.insert_or_assign(v.tag, *d);
    else out.insert_or_assign(v.tag, v.value);
  }
  return out;
}

std::map<std::string, double> State::accountStatus() {
  // The numeric entries of summary(), read straight from the broker's list:
  // a tag's last value counts, and a text value hides the tag.
  std::map<std::string, double> out;
  for (const auto& v : ib_->accountSummary()) {
    if (auto d = accountNumber(v.value)) out.insert_or_assign(v.tag, *d);
    else out.erase(v.tag);
  }
  return out;
}

int State::dim() const {
  auto ymd = corvane::mtime::todayEastern();
  // The calendar type works out the month's last day, leap years included: 29 for February 2024.
  auto last = date::year_month_day_last(ymd.year(), date::month_day_last(ymd.month()));
  return static_cast<int>(static_cast<unsigned>(last.day()));
}

int State::diy() const { return corvane::mtime::todayEastern().year().is_leap() ? 366 : 365; }

corvane::awaitable<void> State::loadExecutions() { co_await ib_->reqExecutionsAsync(); }

corvane::awaitable<Value> State::buildAndRun(std::string line) {
  auto words = corvane::dispatch::tokenize(line);
  if (words.empty()) co_return Value();
  std::string word = words.front();
  auto space = line.find(word);
  std::string rest;
  // The argument text is cut from the typed line, not rebuilt from the tokens, so its spacing
  // survives: "buy  A 1" passes "  A 1". If the first token does not occur literally in the line,
  // the arguments are empty.
  if (space != std::string::npos) rest = line.substr(space + word.size());
  co_return co_await runoplive(word, rest);
}

corvane::awaitable<Value> State::runoplive(std::string word, std::string args) {
  if (!runner_) throw std::logic_error("console has no command router");
  co_return co_await runner_(std::move(word), std::move(args));
}

corvane::awaitable<std::optional<Value>> State::qask(std::vector<Question> questions) {
  if (!scripted_.empty()) {
    // The entry is taken off the queue before it is examined, so a scripted null or false abandons
    // this one call and the next call gets the next answer.
    Value answers = std::move(scripted_.front());
    scripted_.pop_front();
    if (answers.is_null() || answers == false) co_return std::nullopt;
    co_return answers;
  }
  if (loopAsker_) co_return co_await loopAsker_(std::move(questions));
  if (asker_) co_return asker_(questions);
  co_return std::nullopt;  // nobody to ask: the question is abandoned
}

void State::setExecutor(asio::any_io_executor ex) {
  // The old registry is about to be replaced, so its jobs are stopped first.
  if (jobs_) {
    for (auto& j : jobs_->jobs()) j->stop();
  }
  jobs_ = std::make_unique<corvane::jobs::JobRunners>(ex, "tasks");
  scheduler_ = std::make_unique<Scheduler>(ex);
  // `ex` is moved only after the registry and the scheduler have taken it, and ex_ must be set
  // before attachPredicates, which does nothing without it.
  ex_ = std::move(ex);
  attachPredicates();
}

State::~State() {
  // Reconnect handling and jobs reach this object through raw pointers, so both are ended before
  // the members are destroyed.
  detachReconnect();
  if (jobs_) {
    for (auto& j : jobs_->jobs()) j->stop();
  }
}

Scheduler& State::scheduler() const {
  if (!scheduler_) throw std::logic_error("console has no loop for scheduled events");
  return *scheduler_;
}

void State::setWhenthenRuntime(std::unique_ptr<WhenThenRuntime> runtime) {
  whenthen_ = std::move(runtime);
  // A new runtime knows neither the loop nor the callbacks. Before setExecutor this does nothing,
  // and setExecutor attaches the runtime later.
  attachPredicates();
}

namespace {
// `line` is taken by value so that the coroutine owns its text, whatever becomes of the predicate
// while the command runs.
corvane::awaitable<void> runFiredLine(State* state, int id, std::string line) {
  try {
    co_await state->buildAndRun(line);
  } catch (const boost::system::system_error& e) {
    // An aborted operation means the task was cancelled, so it is passed on and not logged as a
    // failed command. This handler must precede the general one, which would also catch
    // system_error.
    if (e.code() == asio::error::operation_aborted) throw;
    corvane::logger::error("[{}] Predicate command failed: {}", id, e.what());
  } catch (const std::exception& e) {
    corvane::logger::error("[{}] Predicate command failed: {}", id, e.what());
  }
}
}  // namespace

void State::attachPredicates() {
  // Called from both setExecutor and setWhenthenRuntime, in either order; it takes effect once the
  // loop and a runtime are both present.
  if (!ex_ || !whenthen_) return;
  whenthen_->attach(
      *ex_, [this](const Predicate& p) { return predicateQuote(p); },
      [this](const Predicate& p) { task_create("whenthen " + std::to_string(p.id), runFiredLine(this, p.id, p.line)); });
}

const Ticker* State::predicateQuote(const Predicate& p) {
  // The key stored by predicateSetup is tried first, then the symbol as a key, then the first
  // quote whose contract has that symbol. The pointer returned is borrowed from the quote; null
  // means no quote matches.
  for (const std::string* key : {&p.quoteKey, &p.symbol}) {
    if (key->empty()) continue;
    auto it = quoteState.find(*key);
    if (it != quoteState.end()) return it->second.ticker.get();
  }
  for (auto& [key, q] : quoteState)
    if (q.contract.symbol == p.symbol) return q.ticker.get();
  return nullptr;
}

corvane::awaitable<bool> State::predicateSetup(std::shared_ptr<Predicate> predicate) {
  if (!predicate) co_return false;
  auto keyFor = [this](const Predicate& p) -> std::string {
    if (quoteState.contains(p.symbol)) return p.symbol;
    for (auto& [key, q] : quoteState)
      if (q.contract.symbol == p.symbol) return key;
    return {};
  };
  std::string key = keyFor(*predicate);
  if (key.empty()) {
    std::vector<std::string> symbols{predicate->symbol};
    co_await addQuotes(std::move(symbols));
    // Searched again because addQuotes returns contracts rather than keys, and the table may have
    // changed during the wait.
    key = keyFor(*predicate);
  }
  // Assigned even when empty, which clears a key left from an earlier setup.
  predicate->quoteKey = key;
  if (key.empty()) {
    corvane::logger::warning("[{}] No live quote for {}: the predicate stays inactive", predicate->id, predicate->symbol);
    co_return false;
  }
  co_return true;
}

std::string State::scanStringReplacePositionsWithSymbols(const std::string& text) {
  auto rows = quotesPositional();
  auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = i + 1;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    // The nine-digit cap keeps std::stoul in range, and the character before the colon must not be
    // alphanumeric, so "12:30" stays as typed. If row 0 has key "X", "buy :0 10" becomes "buy X
    // 10".
    if (text[i] == ':' && j > i + 1 && (i == 0 || !alnum(text[i - 1])) && j - i - 1 <= 9) {
      std::size_t row = std::stoul(text.substr(i + 1, j - i - 1));
      if (row < rows.size()) {
        out += rows[row].first;
        // Jumping past the reference means the inserted key is not itself scanned for references.
        i = j;
        continue;
      }
    }
    out += text[i];
    ++i;
  }
  return out;
}

std::size_t State::predicateFileLimit() {
  auto setting = corvane::settings::wholeNumber("STRAVIK_PREDICATE_FILE_MAX", std::size_t(1) << 20, 1);
  if (!setting.warning.empty()) {
    // Read at start and at every load: one line per value, not per read.
    static std::mutex mutex;
    // Shared by all callers of this static function, hence the lock. Only the latest warning is
    // remembered, so a changed setting is reported again.
    static std::string warned;
    std::lock_guard<std::mutex> lock(mutex);
    if (setting.warning != warned) {
      warned = setting.warning;
      corvane::logger::warning(warned);
    }
  }
  // The setting may be wider than size_t; capping it first keeps the cast from wrapping to a small
  // limit.
  return static_cast<std::size_t>(std::min<std::uint64_t>(setting.value, std::numeric_limits<std::size_t>::max()));
}

corvane::jobs::JobRunners& State::jobs() const {
  if (!jobs_) throw std::logic_error("console has no loop for background tasks");
  return *jobs_;
}

std::string State::task_create(std::string name, corvane::awaitable<void> routine) {
  // A null schedule means one run now.
  return task_create(std::move(name), corvane::jobs::JobCoroutine(std::move(routine)), nullptr)->id;
}

std::shared_ptr<corvane::jobs::JobRunner> State::task_create(std::string name, corvane::jobs::JobCoroutine routine,
                                                             std::shared_ptr<corvane::jobs::BGSchedule> schedule,
                                                             Value meta) {
  return jobs().create({.name = std::move(name),
                        .coroutine = std::move(routine),
                        .id = {},
                        .schedule = std::move(schedule),
                        .final = {},
                        .meta = std::move(meta)});
}

std::vector<State::TaskInfo> State::tasks() const {
  std::vector<TaskInfo> out;
  // Before setExecutor there is no registry, which here means an empty list; jobs() would throw.
  // Stopping by id or by name treats that state the same way, as nothing to stop.
  if (!jobs_) return out;
  for (const auto& j : jobs_->jobs()) out.push_back({j->id, j->name});
  return out;
}

bool State::task_stop_id(const std::string& id) { return jobs_ && jobs_->stopId(std::string_view(id)); }

std::vector<std::shared_ptr<corvane::jobs::JobRunner>> State::task_cancel(const std::string& name) {
  if (!jobs_) return {};
  return jobs_->cancel(name);
}

}  // namespace brimo
