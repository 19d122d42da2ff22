#pragma once
// SimBroker: the embedded simulated broker the console starts on by default.
//
// Deterministic under its seed: the same seed and the same calls at the same
// (virtual) instants give the same prices, ids and fills.
//
// - A fixed universe: stocks AAPL MSFT NVDA SPY QQQ IWM TSLA AMD META AMZN,
//   indexes SPX NDX RUT VIX, futures ES MES NQ MNQ RTY CL GC; anything else fails
//   to qualify. Options (and futures options) of the universe qualify when
//   their expiration and strike are in the chain.
// - Market data moves on the loop: every `tickInterval` each underlying takes
//   a seeded random step and every live ticker is refreshed (bid, ask, last,
//   close, sizes; options priced by Black-Scholes with model Greeks, depth
//   levels around the touch). A new ticker's prices are NaN until its first
//   update, which comes on the next turn of the loop.
// - Orders: market orders (and algorithm orders without a limit) fill on the
//   next update at the far side, limit orders once the market reaches them,
//   spreads at their touch when marketable, else at their limit once it
//   reaches the net mid (legs booked so their net price is the fill's). As a real gateway's precautionary
//   limits do, an order (or a change of one) for more than `kMaxOrderSize`
//   shares or contracts is refused with an error entry (code 201) in the
//   trade's log: a new order ends "Inactive", a changed one keeps working
//   unchanged. A spread order's contract carries its legs' local symbols,
//   joined by commas, as its local symbol. Fills carry commissions; positions,
//   portfolio, account values and P&L records follow.
// - Option quote keys use the trading class as root, so an SPX option of the
//   weekly class reads "SPXW261218C05900000".
// - The gateway link: it is up from construction. While it is down the
//   market pauses (no updates, no fills) and the market-data subscriptions
//   are dropped until they are asked for again. Each request made through
//   the client takes one request id (`client()._reqIdSeq`): one per contract
//   qualified, per market-data, chain, history, executions and P&L request;
//   orders take order ids instead.
#include "brimo/broker.h"
#include "corvane/core/async.h"

#include <map>
#include <memory>
#include <set>

namespace brimo {

class SimBroker : public Broker {
 public:
  static constexpr double kMaxOrderSize = 1'000'000;
  struct Options {
    std::uint64_t seed = 1;
    int clientId = 1;
    std::string account = "DU1234567";
    double startingCash = 1'000'000.0;
    corvane::clock::Duration tickInterval = std::chrono::seconds(1);
  };
  SimBroker();
  explicit SimBroker(Options opts);
  ~SimBroker() override;

  int clientId() const override { return opts_.clientId; }
  std::vector<std::string> managedAccounts() const override { return {opts_.account}; }
  void start(asio::io_context& io) override;
  void stop() override;

  corvane::awaitable<std::vector<std::optional<Contract>>> qualifyContractsAsync(std::vector<Contract> contracts) override;
  corvane::awaitable<std::vector<OptionChain>> reqSecDefOptParamsAsync(std::string underlyingSymbol,
                                                                       std::string futFopExchange,
                                                                       std::string underlyingSecType,
                                                                       std::int64_t underlyingConId) override;
  std::shared_ptr<Ticker> reqMktData(const Contract& contract) override;
  bool cancelMktData(const Contract& contract) override;
  std::shared_ptr<Ticker> reqMktDepth(const Contract& contract, int numRows, bool isSmartDepth) override;
  void cancelMktDepth(const Contract& contract, bool isSmartDepth) override;
  std::vector<std::shared_ptr<Ticker>> tickers() const override;

  std::shared_ptr<Trade> placeOrder(const Contract& contract, const Order& order) override;
  std::shared_ptr<Trade> cancelOrder(const Order& order) override;
  std::vector<std::shared_ptr<Trade>> openTrades() const override;
  std::vector<std::shared_ptr<Trade>> trades() const override;
  std::vector<Fill> fills() const override;
  std::vector<Execution> executions() const override;
  corvane::awaitable<std::vector<Fill>> reqExecutionsAsync() override;

  std::vector<PortfolioItem> portfolio() const override;
  std::vector<Position> positions() const override;
  std::shared_ptr<PnLSingle> reqPnLSingle(const std::string& account, const std::string& modelCode,
                                          std::int64_t conId) override;
  std::shared_ptr<PnL> reqPnL(const std::string& account, const std::string& modelCode) override;
  std::vector<AccountValue> accountValues() const override;
  std::vector<AccountValue> accountSummary() const override;
  // Bars end at `endDateTime` ("YYYY-MM-DD" or "YYYYMMDD[ HH:MM:SS]": the
  // last bar falls on that US/Eastern day), or now when it is empty or later.
  corvane::awaitable<std::vector<BarData>> reqHistoricalDataAsync(Contract contract, HistoricalRequest req) override;
  // Every history request received, in order (for tests).
  const std::vector<std::pair<Contract, HistoricalRequest>>& historyRequests() const { return historyRequests_; }

  // A small XML document of its own naming the contract's symbol and id and
  // the report type (simfundamental.cpp); a type outside the six throws.
  corvane::awaitable<std::optional<std::string>> reqFundamentalDataAsync(Contract contract,
                                                                       std::string reportType) override;

  std::int64_t reqIds() override { return nextOrderId_; }

  // Contract details and market rules (simdetails.cpp). Stocks trade on
  // "SMART,AMEX,NYSE,ARCA,NASDAQ" under the rule ids "26,26,239,26,26"
  // (rules 26 and 239 hold the same increment); a future, an index or an
  // option lists its own exchange(s) with one rule. Sessions cover today and
  // the next four days in US/Eastern.
  corvane::awaitable<std::vector<ContractDetails>> reqContractDetailsAsync(Contract contract) override;
  corvane::awaitable<MarketRule> reqMarketRuleAsync(int marketRuleId) override;
  // Test hooks: details answered for a symbol from now on in place of the
  // generated ones; a rule id that answers `rule`, or (nullopt) fails.
  void setContractDetails(const std::string& symbol, std::vector<ContractDetails> details);
  void setMarketRule(int marketRuleId, std::optional<MarketRule> rule);
  // The rule ids asked for, in order.
  const std::vector<int>& marketRuleRequests() const { return marketRuleRequests_; }

  // Runs one market update now (tests use it to step the market by hand).
  void tick();
  // Records a fill reported from outside the simulation (a replayed
  // execution, a test's fixture) as the broker reported it: it joins
  // fills() and executions() as given, except that an unset realized profit
  // becomes missing. Positions and cash do not change.
  void addFill(Fill f);
  // The current fair price of a qualified contract (NaN when unknown).
  double fairPrice(const Contract& c) const;
  // The price of an underlying root ("AAPL", "SPX", "ES").
  double underlyingPrice(const std::string& root) const;

  // Test hooks.
  // From now on the chain request for `symbol` answers `chains` in place of
  // the generated chain.
  void setOptionChains(const std::string& symbol, std::vector<OptionChain> chains);
  // Every chain request first waits `d` on the clock facility.
  void setChainDelay(corvane::clock::Duration d) { chainDelay_ = d; }
  // While set, market updates leave the depth books (domBids, domAsks) of
  // `symbol` alone: the caller writes them into the ticker.
  void setManualDepth(const std::string& symbol, bool manual);
  // How many chain and qualification requests were made so far.
  std::size_t chainRequests() const { return chainRequests_; }
  std::size_t qualifyRequests() const { return qualifyRequests_; }

 private:
  struct Underlying {
    std::string secType;  // STK, IND, FUT
    double price;
    double vol;
    double strikeStep;
    std::string exchange;
    std::string multiplier;  // futures and their options
    bool dailyExpirations;
  };
  struct Holding {
    Contract contract;
    double qty = 0.0;
    double avgCost = 0.0;  // per unit, multiplier included
    double realized = 0.0;
  };
  struct Sub {
    std::shared_ptr<Ticker> ticker;
    int depthRows = 0;
    bool depthOnly = false;  // opened by reqMktDepth alone: its cancel ends it
  };

  std::optional<Contract> qualifyOne(const Contract& c);
  // The contract of an id this broker never handed out in this run (ids are
  // stable across runs); nullopt when nothing offered today has it.
  std::optional<Contract> resolveId(std::int64_t conId);
  // Makes the legs of a spread known (by resolveId) so it can be priced.
  void learnLegs(const Contract& bag);
  std::vector<std::string> expirationsFor(const std::string& root) const;
  std::vector<double> strikesFor(const std::string& root) const;
  void refresh(Ticker& t);
  void tryFill(const std::shared_ptr<Trade>& trade, bool fromPlacement);
  void recordFill(const std::shared_ptr<Trade>& trade, double qty, double price);
  double multiplierOf(const Contract& c) const;
  double nextUniform();
  corvane::awaitable<void> tickLoop();

  Options opts_;
  std::uint64_t rng_;
  asio::io_context* io_ = nullptr;
  std::shared_ptr<bool> running_;
  asio::cancellation_signal stopSignal_;
  std::map<std::string, Underlying> universe_;
  std::map<std::string, double> closes_;
  std::map<std::int64_t, Contract> known_;  // conId -> qualified contract
  std::map<std::int64_t, Sub> subs_;        // conId (or bag key) -> live ticker
  std::map<std::string, std::int64_t> bagIds_;
  std::vector<std::shared_ptr<Trade>> trades_;
  std::vector<Fill> fills_;
  std::map<std::int64_t, Holding> holdings_;
  std::map<std::int64_t, std::shared_ptr<PnLSingle>> pnlSingles_;
  std::shared_ptr<PnL> pnl_;
  double cash_;
  double realizedToday_ = 0.0;
  std::int64_t nextOrderId_ = 1;
  std::int64_t nextExecId_ = 1;
  std::map<std::string, std::vector<OptionChain>> scriptedChains_;
  corvane::clock::Duration chainDelay_{0};
  std::set<std::string> manualDepth_;
  std::size_t chainRequests_ = 0;
  std::size_t qualifyRequests_ = 0;
  std::vector<std::pair<Contract, HistoricalRequest>> historyRequests_;

  // ---- The gateway link ----
 public:
  Value disconnect() override;
  void connect() override;
  bool isConnected() const override { return connected_; }
  void setReconnectPending(bool pending) override;
  corvane::awaitable<void> awaitReconnect() override;
  ApiClient& client() override { return api_; }

 private:
  class Api : public ApiClient {
   public:
    explicit Api(SimBroker& b) : b_(b) {}
    Value reqIds(int numIds) override;

   private:
    SimBroker& b_;
  };
  // Throws "Not connected to the gateway" while the link is down; else takes
  // `ids` request ids.
  void gatewayRequest(int ids = 1);
  // The same for an awaited request: first waits (at most kReconnectWait)
  // while a reconnect is announced.
  corvane::awaitable<void> gatewayRequestAsync(int ids = 1);
  corvane::awaitable<void> linkSettled();
  bool connected_ = true;
  bool reconnectPending_ = false;
  corvane::async::Event linkChanged_;  // pulsed when the link comes up or a reconnect is called off
  std::map<std::int64_t, Sub> dropped_;  // subscriptions the last disconnect dropped
  Api api_{*this};
  std::map<std::string, std::vector<ContractDetails>> scriptedDetails_;
  std::map<int, std::optional<MarketRule>> scriptedRules_;
  std::vector<int> marketRuleRequests_;
};

// Black-Scholes price and Greeks of a European option (theta per day, vega
// per volatility point). `years` <= 0 gives the intrinsic value.
OptionComputation blackScholes(bool call, double spot, double strike, double years, double vol, double rate);

}  // namespace brimo
