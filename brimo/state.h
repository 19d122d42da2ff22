#pragma once
// State: the console state every command reaches as `state`.
//
// It owns the live quote table and the caches of qualified contracts, and it
// reaches the broker client and the persistent cache it was built over (both
// must outlive it). All members are used from the console loop's thread; the
// awaited ones may let other tasks run at their `co_await` points, and the
// broker updates the tickers behind every LiveQuote in place meanwhile.
#include "brimo/broker.h"
#include "brimo/cache.h"
#include "brimo/helpers.h"
#include "brimo/ordermgr.h"
#include "brimo/paper.h"
#include "brimo/quotestats.h"
#include "brimo/requestlang.h"
#include "brimo/scheduler.h"
#include "brimo/speech.h"
#include "brimo/whenthen.h"
#include "corvane/core/asio.h"
#include "corvane/core/markettime.h"
#include "corvane/dispatch/ordered_map.h"
#include "corvane/jobs/jobrunner.h"

#include <deque>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace brimo {

// One live quote: a qualified contract and its live ticker. Prices read the
// ticker, so they are NaN until the broker sends them.
struct LiveQuote {
  Contract contract;
  std::shared_ptr<Ticker> ticker;
  double bid() const { return ticker ? ticker->bid : kNaN; }
  double ask() const { return ticker ? ticker->ask : kNaN; }
  double last() const { return ticker ? ticker->last : kNaN; }
  double close() const { return ticker ? ticker->close : kNaN; }
  double bidSize() const { return ticker ? ticker->bidSize : kNaN; }
  double askSize() const { return ticker ? ticker->askSize : kNaN; }
  // The mid when both sides are there, else the last trade.
  double marketPrice() const { return ticker ? ticker->marketPrice() : kNaN; }

  // What the quote derives from its ticker's updates (quotestats.h): shared
  // by every copy of the quote, like the ticker. The console attaches it when
  // it adds the quote; a quote built without it reads NaN prices, and its
  // ema(), quoteflow() and levels() throw std::logic_error.
  std::shared_ptr<QuoteStats> stats;
  double current() const { return stats ? stats->current : kNaN; }
  double vwap() const { return stats ? stats->vwap : kNaN; }
  double age() const { return stats ? stats->age() : kNaN; }
  QuoteEMA& ema() const { return derived().ema; }
  QuoteFlow& quoteflow() const { return derived().quoteflow; }
  LevelTable& levels() const { return derived().levels; }

 private:
  QuoteStats& derived() const {
    if (!stats) throw std::logic_error("the quote of " + contract.symbol + " keeps no derived values");
    return *stats;
  }
};

// A question for `qask`: free text (Q) or a choice among labels (CB, with
// `multiple` for check boxes). The answer to a text question is its text; to
// a choice, the chosen label (a list of the marked labels with `multiple`).
struct Question {
  enum class Kind { text, choice } kind = Kind::text;
  std::string text;                  // the question, also its answer key
  std::vector<std::string> choices;  // for choices
  bool multiple = false;
  std::string fallback;              // default answer for text
};
Question Q(std::string text, std::string fallback = "");
Question CB(std::string text, std::vector<std::string> choices, bool multiple = false);

class State {
 public:
  // Runs one command word with an argument text (the console's router).
  using Runner = std::function<corvane::awaitable<Value>(std::string, std::string)>;
  // Asks questions at the terminal: answers by question text, or nullopt
  // when abandoned.
  using Asker = std::function<std::optional<Value>(const std::vector<Question>&)>;
  // The same, answered on the console's loop (the terminal's own prompt):
  // other work goes on while the trader thinks.
  using LoopAsker = std::function<corvane::awaitable<std::optional<Value>>(std::vector<Question>)>;

  State(Broker& ib, Cache& cache);

  Broker& ib() { return *ib_; }
  Cache& cache() { return *cache_; }
  void setRunner(Runner r) { runner_ = std::move(r); }
  void setAsker(Asker a) { asker_ = std::move(a); }
  void setLoopAsker(LoopAsker a) { loopAsker_ = std::move(a); }

  int clientId = 0;
  std::string accountId;
  // Console variables by name ("set x 1"), shown and used by the commands.
  // Written only through updateGlobalStateVariable.
  std::map<std::string, std::string> localvars;
  // Sets the console variable `key` to `value` as typed; an empty or absent
  // value removes it. An empty key names no variable: nothing changes.
  void updateGlobalStateVariable(const std::string& key, const std::optional<std::string>& value);

  // A commission report for a fill: logged in one info line (local symbol,
  // side, shares, price, commission). No position, fill or stored record
  // changes and nothing reaches the broker. `report`, when given, stands for
  // the one inside the fill.
  void commissionHandler(const Trade& trade, const Fill& fill, const std::optional<CommissionReport>& report);

  // Live quotes by quote key, in the order they were added.
  corvane::OrderedMap<std::string, LiveQuote> quoteState;
  // Contract id -> qualified contract, for every contract qualified so far.
  std::map<std::int64_t, Contract> conIdCache;
  // Contract id -> quote key of its live quote.
  std::map<std::int64_t, std::string> contractIdsToQuoteKeysMappings;
  // Contract id -> live daily-profit record (see pnlSingle).
  std::map<std::int64_t, std::shared_ptr<PnLSingle>> pnlSingle;

  // The order manager: positions and groups recorded from this console's
  // broker fills (ordermgr.h).
  OrderMgr ordermgr;

  // Paper-trade ledgers by symbol word as typed (paper.h).
  PaperLog paperLog;

  // The live quotes in display-row order (row 0 first).
  std::vector<std::pair<std::string, LiveQuote*>> quotesPositional();

  // ":N" -> (key, contract) of row N; nullopt for another word or a row that
  // does not exist.
  std::optional<std::pair<std::string, Contract>> quoteResolve(const std::string& word);
  // A row word, a quote key or a symbol -> (symbol, qualified contract);
  // ("", nullopt) when it names nothing.
  corvane::awaitable<std::pair<std::string, std::optional<Contract>>> positionalQuoteRepopulate(std::string word);

  // One result per contract, in order (nullopt where the broker cannot
  // resolve it). Known ids come from conIdCache unless `overwrite`.
  corvane::awaitable<std::vector<std::optional<Contract>>> qualify(std::vector<Contract> contracts, bool overwrite = false);

  // Adds a live quote for each symbol (a spread text "buy 1 A sell 1 B"
  // becomes one quote). One entry per symbol, an empty contract where it
  // failed.
  corvane::awaitable<std::vector<Contract>> addQuotes(std::vector<std::string> symbols);
  // Adds (or keeps) the live quote of a qualified contract; returns its key.
  std::string addQuoteFromContract(const Contract& c);
  // Drops a live quote (and its market data); false when absent.
  bool removeQuote(const std::string& key);
  // Brings derived views (row order, id -> key map) in line with quoteState.
  void complyLiveQuotesSharedState();

  bool quoteExists(const Contract& c) const;
  // (bid, ask) of a key; nullopt when the key has no live quote.
  std::optional<std::pair<double, double>> currentQuote(const std::string& key) const;

  // Expiration (YYYYMMDD) -> strikes, ascending, of an underlying.
  corvane::awaitable<std::map<std::string, std::vector<double>>> fetchContractExpirations(Contract underlying);
  // The same for an option template (secType "OPT" or "FOP" naming the
  // underlying's symbol, or the underlying itself), keeping only the
  // expirations in `months` ("YYYYMM"; empty keeps all).
  corvane::awaitable<std::map<std::string, std::vector<double>>> fetchContractExpirations(Contract tmpl,
                                                                                         std::vector<std::string> months);
  // The next `n` trading days in US/Eastern, today first when it is one.
  // Weekdays; holidays are not removed.
  std::vector<corvane::mtime::Date> tradingDays(int n) const;

  // Number of decimals prices of the contract are shown with.
  int decimals(const Contract& c) const;
  // The contract's multiplier as a number (1 when unset; 100 for options).
  double multiplier(const Contract& c) const;

  // Positions whose quote key matches the shell-style `pattern`, with signed
  // quantity and average price per unit (multiplier removed); with `qty`,
  // each entry carries that quantity (sign of the position) instead.
  std::vector<std::tuple<Contract, double, double>> contractsForPosition(const std::string& pattern,
                                                                         std::optional<double> qty = std::nullopt);

  // Closing prices of positions. Sign convention: a closing price is signed
  // as the cash of the order that closes the position, negative for money
  // coming in and positive for money going out. Closing a long sells at the
  // bid, so it is minus the bid; closing a short buys at the ask, so it is
  // plus the ask. With p the closing price, q the signed position, m the
  // multiplier and c the broker's average cost per contract:
  //   long  profit = -(p * q * m + c * q)      (2 @ cost 150, bid 2.00: 100)
  //   short profit =   p * q * m - c * q       (-2 @ cost 300, ask 2.50: 100)
  // One price, or a ladder of (quantity, price) pairs for a close that must
  // be split; either may be NaN when nothing prices the contract.
  using ClosePrice = std::variant<double, std::vector<std::pair<double, double>>>;
  // The price that closes `position` units of `contract` now: the closing
  // side of its live quote, else the broker's mark of the position (its
  // portfolio market price), else NaN. A zero position is priced as a buy.
  ClosePrice orderPriceForContract(const Contract& contract, double position);
  // The net closing price of the held positions in `contracts`, per unit of
  // the spread: the sum of each leg's closing price times its share of one
  // unit. One unit is |equality| contracts of a leg when equality is not 0,
  // else the greatest common divisor of the legs' whole-number positions (1
  // for fractional ones). Negative: closing brings money in. NaN when a leg
  // is not held or has no price.
  double orderPriceForSpread(const std::vector<Contract>& contracts, double equality);

  // Account summary, tag -> value, in the broker's order.
  corvane::OrderedMap<std::string, Value> summary();
  // Account tags with a numeric value, tag -> number.
  std::map<std::string, double> accountStatus();
  // Days in the current month and in the current year, in US/Eastern.
  int dim() const;
  int diy() const;

  // Refreshes the fills from the broker.
  corvane::awaitable<void> loadExecutions();

  // Runs one typed line through the console's router.
  corvane::awaitable<Value> buildAndRun(std::string line);
  // Runs a command word with an argument text.
  corvane::awaitable<Value> runoplive(std::string word, std::string args);

  // Answers by question text; nullopt when abandoned. Scripted answers
  // (`scriptAnswers`) are used first, then the loop asker, then the plain
  // asker; with none of them the question is abandoned.
  corvane::awaitable<std::optional<Value>> qask(std::vector<Question> questions);
  // Queues answers for the next qask calls (tests, scripts).
  void scriptAnswers(Value answers) { scripted_.push_back(std::move(answers)); }

  // Order entry (order language, order changes, the scale-in automation).
  // Changes of an open order by field name, in order: "lmtPrice", "stop"
  // (or "auxPrice") and "totalQuantity".
  using OrderChanges = std::vector<std::pair<std::string, double>>;
  // A copy of `order` with `changes` applied, ready for placeOrder; nullopt
  // (with an error line) when refused: an unknown field, a value that is not
  // finite, a quantity <= 0, a price <= 0 outside a spread, a limit on a
  // market or stop order, or a stop on a market or limit order.
  corvane::awaitable<std::optional<Order>> safeModify(Contract contract, Order order, OrderChanges changes);
  // The order-language parser (requestlang.h).
  RequestLang requestlang;
  // The scale-in automation of one contract (automation.h), not started: a
  // routine for task_create.
  corvane::awaitable<void> positionActiveLifecycleDoctrine(Contract contract, OrderRequest request, double tickLow,
                                                           double tickHigh);

  // Background work lives in the console's job registry (`jobs()`): a job is
  // listed from its start until it ends, then removes itself; a failing run
  // logs "[name] Exception: ...". Starts a named one-run task on the loop and
  // returns its 8-hex-digit id at once; nothing of it runs before the caller's
  // next co_await.
  std::string task_create(std::string name, corvane::awaitable<void> routine);
  // Starts a named job on `schedule` (null: one run now): a routine function
  // is called anew for every run, a single awaitable runs once. Returns the
  // job at once.
  std::shared_ptr<corvane::jobs::JobRunner> task_create(std::string name, corvane::jobs::JobCoroutine routine,
                                                        std::shared_ptr<corvane::jobs::BGSchedule> schedule,
                                                        Value meta = nullptr);
  struct TaskInfo {
    std::string id;
    std::string name;
  };
  // The running jobs, earliest created first.
  std::vector<TaskInfo> tasks() const;
  // Stops the job with this id; true when one was stopped.
  bool task_stop_id(const std::string& id);
  // Stops every job of that name; the jobs stopped (empty when none).
  std::vector<std::shared_ptr<corvane::jobs::JobRunner>> task_cancel(const std::string& name);
  // The registry; throws std::logic_error before setExecutor.
  corvane::jobs::JobRunners& jobs() const;
  // Gives the console its loop and creates on it the job registry "tasks",
  // the scheduler and the predicate watcher.
  void setExecutor(asio::any_io_executor ex);

  // If-then predicates (whenthen.h). A fired predicate's line runs as the
  // background task "whenthen N"; its failure is logged. The runtime can be
  // replaced (tests stand a double in its place).
  WhenThenRuntime& whenthenRuntime() { return *whenthen_; }
  void setWhenthenRuntime(std::unique_ptr<WhenThenRuntime> runtime);
  // Predicate templates; files come from STRAVIK_TEMPLATE_DIR, else the
  // "templates" folder of the data directory.
  WhenThenTemplates& whenthenTemplates() { return *templates_; }
  // Prepares a predicate before activation: its symbol gets a live quote
  // (when it has none), whose key the predicate then reads. False, after a
  // warning naming the symbol, when the symbol gives no live quote: such a
  // predicate could never fire, so callers leave it inactive.
  corvane::awaitable<bool> predicateSetup(std::shared_ptr<Predicate> predicate);
  // The text with each row reference ":N" (at the start or after a character
  // that is not a letter or digit) replaced by the key of row N; a row that
  // does not exist is left as typed.
  std::string scanStringReplacePositionsWithSymbols(const std::string& text);
  // The largest predicate or template file read, in bytes:
  // STRAVIK_PREDICATE_FILE_MAX, else 1 MiB; a value that is no positive
  // whole number gives 1 MiB and one warning.
  static std::size_t predicateFileLimit();
  // The scheduled command lines; throws std::logic_error before setExecutor.
  Scheduler& scheduler() const;
  // Toolbar colour style (paletteset, paletteload): the style word as given,
  // or nullopt for none. The terminal's prompt shows it; a style the
  // terminal does not know, and none, show plain.
  std::optional<std::string> toolbarStyle;
  void updateToolbarStyle(std::optional<std::string> style) { toolbarStyle = std::move(style); }

  // Stops the jobs still running: a job never outlives the state it reaches.
  ~State();

  // ---- Gateway reconnects and speech (reconnect.cpp) ----
  // After every disconnect of the broker client the console reconnects
  // after kReconnectPause, unless `exiting` is true by then, and asks again
  // for the market data of every live quote. Requests made meanwhile wait
  // for the reconnect (broker.h); once exiting they fail at once.
  static constexpr corvane::clock::Duration kReconnectPause = std::chrono::seconds(1);
  // True: the console is going away and does not reconnect.
  bool exiting = false;
  // The console's speech output; the session installs the speech service
  // client. Null: this console has none.
  std::shared_ptr<Speech> speak;

 private:
  Broker* ib_;
  Cache* cache_;
  Runner runner_;
  Asker asker_;
  LoopAsker loopAsker_;
  std::deque<Value> scripted_;
  std::unique_ptr<corvane::jobs::JobRunners> jobs_;
  std::unique_ptr<Scheduler> scheduler_;
  std::unique_ptr<WhenThenRuntime> whenthen_;
  std::unique_ptr<WhenThenTemplates> templates_;
  std::optional<asio::any_io_executor> ex_;
  void attachPredicates();
  const Ticker* predicateQuote(const Predicate& p);

  // Gateway reconnects (reconnect.cpp).
  struct ReconnectPlan;
  std::shared_ptr<ReconnectPlan> reconnect_;
  void attachReconnect();
  void detachReconnect();
  void onGatewayDisconnect();
  static corvane::awaitable<void> reconnectAfterPause(State* state, std::shared_ptr<ReconnectPlan> plan);
};

}  // namespace brimo
