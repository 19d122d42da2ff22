#pragma once
// The broker client interface the console owns, and its records.
//
// Commands never connect the client; they call it from the console loop and
// read the live objects it keeps (tickers, trades, P&L records), which the
// client updates in place between the commands' waits. Live objects are
// handed out as shared pointers so an update is seen by every holder.
//
// A real gateway plugs in by implementing `Broker`; the console starts on the
// simulated one (simbroker.h) by default. Every call here must be made from
// the console loop's thread.
#include "brimo/contract.h"
#include "corvane/core/asio.h"
#include "corvane/core/clock.h"

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brimo {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The broker's "unset" whole number (the largest signed 32-bit number).
inline constexpr int kUnsetInteger = std::numeric_limits<int>::max();

struct TagValue {
  std::string tag;
  std::string value;
};

struct Order {
  std::int64_t orderId = 0;
  int clientId = 0;
  std::int64_t permId = 0;
  std::int64_t parentId = 0;
  std::string action = "BUY";  // "BUY" or "SELL"
  std::string orderType = "MKT";  // "MKT", "LMT", "STP", "REL", "MIDPRICE" ...
  double totalQuantity = 0.0;
  double lmtPrice = kNaN;  // NaN when unset
  double auxPrice = kNaN;
  double trailStopPrice = kNaN;
  std::string tif = "DAY";
  bool outsideRth = false;
  std::string algoStrategy;
  std::vector<TagValue> algoParams;
  double volatility = kNaN;
  double cashQty = kNaN;
  std::string orderRef;
  bool transmit = true;
  // Further order fields, with the broker API's defaults.
  std::string ocaGroup;
  int ocaType = 0;
  int displaySize = 0;
  std::string rule80A;
  std::string openClose;
  int volatilityType = kUnsetInteger;
  std::string deltaNeutralOrderType;
  int referencePriceType = kUnsetInteger;
  std::string account;
  std::string clearingIntent;
  std::string adjustedOrderType;
  bool dontUseAutoPriceForHedge = false;
};

struct OrderStatus {
  std::int64_t orderId = 0;
  int clientId = 0;
  std::int64_t parentId = 0;
  std::string status = "PendingSubmit";  // PendingSubmit, Submitted, Filled, Cancelled, Inactive
  double filled = 0.0;
  double remaining = 0.0;
  double avgFillPrice = 0.0;
  double lastFillPrice = 0.0;
  // Further status fields, with the broker API's defaults.
  std::int64_t permId = 0;
  std::string whyHeld;
  double mktCapPrice = 0.0;
};

struct TradeLogEntry {
  corvane::clock::TimePoint time;
  std::string status;
  std::string message;
  int errorCode = 0;
};

struct CommissionReport {
  std::string execId;
  double commission = 0.0;
  std::string currency = "USD";
  // Missing (NaN) when the broker has no realized profit for the fill. The
  // broker reports that as its "unset" sentinel (the largest double); a
  // client maps it to NaN when it records the report (unsetRealizedToNaN),
  // so no sum over fills ever adds it.
  double realizedPNL = kNaN;
  // Further report fields, with the broker API's defaults.
  double yield_ = 0.0;
  int yieldRedemptionDate = 0;
};

// The broker's "unset" number (the largest double) is no figure.
inline constexpr double kUnsetDouble = std::numeric_limits<double>::max();
// The report with an unset realized profit made missing (NaN).
inline CommissionReport unsetRealizedToNaN(CommissionReport r) {
  if (r.realizedPNL == kUnsetDouble) r.realizedPNL = kNaN;
  return r;
}

struct Execution {
  std::string execId;
  corvane::clock::TimePoint time;
  std::string acctNumber;
  std::string exchange;
  std::string side;  // "BOT" or "SLD"
  double shares = 0.0;
  double price = 0.0;
  std::int64_t permId = 0;
  int clientId = 0;
  std::int64_t orderId = 0;
  double cumQty = 0.0;
  double avgPrice = 0.0;
  std::string orderRef;
  // Further execution fields, with the broker API's defaults.
  int liquidation = 0;
  std::string evRule;
  double evMultiplier = 0.0;
  std::string modelCode;
  int lastLiquidity = 0;
  bool pendingPriceRevision = false;
};

struct Fill {
  Contract contract;
  Execution execution;
  CommissionReport commissionReport;
  corvane::clock::TimePoint time;
};

struct Trade {
  Contract contract;
  Order order;
  OrderStatus orderStatus;
  std::vector<Fill> fills;
  std::vector<TradeLogEntry> log;  // oldest first
  std::string advancedError;
  bool isDone() const {
    return orderStatus.status == "Filled" || orderStatus.status == "Cancelled" || orderStatus.status == "ApiCancelled" ||
           orderStatus.status == "Inactive";
  }
};

struct PortfolioItem {
  Contract contract;
  double position = 0.0;
  double marketPrice = 0.0;
  double marketValue = 0.0;
  double averageCost = 0.0;  // per contract, multiplier included
  double unrealizedPNL = 0.0;
  double realizedPNL = 0.0;
  std::string account;
};

struct Position {
  std::string account;
  Contract contract;
  double position = 0.0;
  double avgCost = 0.0;
};

struct PnL {
  std::string account;
  std::string modelCode;
  double dailyPnL = kNaN;
  double unrealizedPnL = kNaN;
  double realizedPnL = kNaN;
};

struct PnLSingle {
  std::string account;
  std::string modelCode;
  std::int64_t conId = 0;
  double dailyPnL = kNaN;
  double unrealizedPnL = kNaN;
  double realizedPnL = kNaN;
  double position = 0.0;
  double value = kNaN;
};

struct AccountValue {
  std::string account;
  std::string tag;
  std::string value;
  std::string currency;
  std::string modelCode;
};

struct OptionComputation {
  double impliedVol = kNaN;
  double delta = kNaN;
  double optPrice = kNaN;
  double pvDividend = 0.0;
  double gamma = kNaN;
  double vega = kNaN;
  double theta = kNaN;
  double undPrice = kNaN;
};

struct DOMLevel {
  double price = kNaN;
  double size = 0.0;
  std::string marketMaker;
};

struct Ticker;
// Told of every update of a ticker it listens to, on the loop's thread, after
// the ticker's fields have changed.
struct TickerListener {
  virtual ~TickerListener() = default;
  virtual void tickerUpdated(const Ticker& ticker) = 0;
};

// The live market data of one instrument. Prices are NaN until received.
struct Ticker {
  Contract contract;
  corvane::clock::TimePoint time;
  double bid = kNaN, ask = kNaN, last = kNaN, close = kNaN, open = kNaN, high = kNaN, low = kNaN;
  double bidSize = kNaN, askSize = kNaN, lastSize = kNaN, volume = kNaN;
  double impliedVolatility = kNaN;
  std::optional<OptionComputation> modelGreeks, bidGreeks, askGreeks;
  std::vector<DOMLevel> domBids, domAsks;
  // The mid when both sides are there, else the last trade.
  double marketPrice() const {
    if (!std::isnan(bid) && !std::isnan(ask) && bid > 0 && ask > 0) return (bid + ask) / 2.0;
    return last;
  }
  double midpoint() const { return (bid + ask) / 2.0; }

  // Who hears of this ticker's updates; a listener that is gone is dropped.
  // The client calls emitUpdate() after each update it makes.
  std::vector<std::weak_ptr<TickerListener>> listeners;
  void listen(const std::shared_ptr<TickerListener>& l) { listeners.push_back(l); }
  void emitUpdate() {
    auto live = listeners;  // a listener may add another while it is told
    std::erase_if(listeners, [](const auto& w) { return w.expired(); });
    for (const auto& w : live)
      if (auto l = w.lock()) l->tickerUpdated(*this);
  }
};

struct OptionChain {
  std::string exchange;
  std::int64_t underlyingConId = 0;
  std::string tradingClass;
  std::string multiplier;
  std::vector<std::string> expirations;  // "YYYYMMDD", ascending
  std::vector<double> strikes;           // ascending
};

// Contract details and market rules.
// One step of a market rule: from `lowEdge` up, prices move by `increment`.
struct PriceIncrement {
  double lowEdge = 0.0;
  double increment = 0.0;
  bool operator==(const PriceIncrement&) const = default;
  auto operator<=>(const PriceIncrement&) const = default;
};
// A market rule: its price increments, lowest edge first. Rules compare by
// value, whatever their ids.
using MarketRule = std::vector<PriceIncrement>;

struct TradingSession {
  corvane::clock::TimePoint start;
  corvane::clock::TimePoint end;
};

struct ContractDetails {
  Contract contract;
  std::string marketRuleIds;   // rule ids by position of validExchanges: "26,26,239"
  std::string validExchanges;  // "SMART,AMEX,NYSE"
  // "YYYYMMDD:HHMM-YYYYMMDD:HHMM" or "YYYYMMDD:CLOSED" per day, ";" between
  // days, in `timeZoneId`.
  std::string tradingHours;
  std::string timeZoneId = "US/Eastern";
  // The open sessions of tradingHours, in order (closed days left out).
  // Throws std::invalid_argument for a piece of another form or an unknown
  // zone.
  std::vector<TradingSession> tradingSessions() const;
};

struct BarData {
  Value date;  // a tagged date or datetime
  double open = kNaN, high = kNaN, low = kNaN, close = kNaN, volume = 0.0, average = kNaN;
  int barCount = 0;
};

struct HistoricalRequest {
  std::string endDateTime;           // "" means up to now
  std::string durationStr = "1 D";   // "N S|D|W|M|Y"
  std::string barSizeSetting = "1 min";
  std::string whatToShow = "TRADES";
  bool useRTH = false;
  bool keepUpToDate = false;
  double timeout = 10.0;
};

// The low-level API client under a broker client: its request id sequence
// and the raw request for the server's next valid order id.
class ApiClient {
 public:
  virtual ~ApiClient() = default;
  // The id the client's next request takes; every request takes one.
  std::int64_t _reqIdSeq = 1;
  // Asks the server for its next valid order id (`numIds` is the wire
  // field, ignored by servers) and returns what the client knows of it now,
  // without waiting for the answer. Throws std::runtime_error while the
  // gateway is not connected.
  virtual Value reqIds(int numIds) = 0;
};

class Broker {
 public:
  virtual ~Broker() = default;

  virtual int clientId() const = 0;
  virtual std::vector<std::string> managedAccounts() const = 0;
  // Starts the client's background work (ticks, fills) on the loop.
  virtual void start(asio::io_context& io) = 0;
  virtual void stop() = 0;

  // One result per contract, in order; nullopt where it cannot be resolved.
  virtual corvane::awaitable<std::vector<std::optional<Contract>>> qualifyContractsAsync(std::vector<Contract> contracts) = 0;
  virtual corvane::awaitable<std::vector<OptionChain>> reqSecDefOptParamsAsync(std::string underlyingSymbol,
                                                                               std::string futFopExchange,
                                                                               std::string underlyingSecType,
                                                                               std::int64_t underlyingConId) = 0;
  // The details records of a contract (none when it names nothing; several
  // when it is ambiguous).
  virtual corvane::awaitable<std::vector<ContractDetails>> reqContractDetailsAsync(Contract contract) = 0;
  // The price increments of a market rule; throws for an unknown id.
  virtual corvane::awaitable<MarketRule> reqMarketRuleAsync(int marketRuleId) = 0;

  // Starts (or returns the existing) live ticker of a qualified contract.
  virtual std::shared_ptr<Ticker> reqMktData(const Contract& contract) = 0;
  // True when a subscription of the contract was cancelled.
  virtual bool cancelMktData(const Contract& contract) = 0;
  virtual std::shared_ptr<Ticker> reqMktDepth(const Contract& contract, int numRows, bool isSmartDepth) = 0;
  virtual void cancelMktDepth(const Contract& contract, bool isSmartDepth) = 0;
  virtual std::vector<std::shared_ptr<Ticker>> tickers() const = 0;

  // Sends a new order (orderId 0: the client assigns one) or changes an open
  // one (same orderId); returns its live trade.
  virtual std::shared_ptr<Trade> placeOrder(const Contract& contract, const Order& order) = 0;
  // Sends a cancel request; returns the trade, or nullptr when unknown.
  virtual std::shared_ptr<Trade> cancelOrder(const Order& order) = 0;
  // Open trades of every client id, in order of placement.
  virtual std::vector<std::shared_ptr<Trade>> openTrades() const = 0;
  virtual std::vector<std::shared_ptr<Trade>> trades() const = 0;
  virtual std::vector<Fill> fills() const = 0;
  virtual std::vector<Execution> executions() const = 0;
  // Refreshes fills from the broker (the simulated one already has them all).
  virtual corvane::awaitable<std::vector<Fill>> reqExecutionsAsync() = 0;

  virtual std::vector<PortfolioItem> portfolio() const = 0;
  virtual std::vector<Position> positions() const = 0;
  virtual std::shared_ptr<PnLSingle> reqPnLSingle(const std::string& account, const std::string& modelCode,
                                                  std::int64_t conId) = 0;
  virtual std::shared_ptr<PnL> reqPnL(const std::string& account, const std::string& modelCode) = 0;
  virtual std::vector<AccountValue> accountValues() const = 0;
  virtual std::vector<AccountValue> accountSummary() const = 0;

  virtual corvane::awaitable<std::vector<BarData>> reqHistoricalDataAsync(Contract contract, HistoricalRequest req) = 0;

  // The fundamental report of a qualified contract as XML text, for one of
  // the report types "ReportsFinSummary", "ReportsOwnership",
  // "ReportSnapshot", "ReportsFinStatements", "RESC", "CalendarReport".
  // nullopt or an empty text when no report came; a failed request throws.
  virtual corvane::awaitable<std::optional<std::string>> reqFundamentalDataAsync(Contract contract,
                                                                               std::string reportType) = 0;

  // The next free order id.
  virtual std::int64_t reqIds() = 0;

  // ---- The gateway connection ----
  // Commands drop the connection (`disconnect`); the console decides after
  // each disconnect whether it reconnects, and says so through
  // `setReconnectPending`. While the connection is down, an awaited request
  // waits for an announced reconnect, at most kReconnectWait, and every
  // request fails with "Not connected to the gateway" when none is coming.
  // Live tickers stop updating at a disconnect; `reqMktData` after the
  // reconnect brings the same ticker back to life.
  static constexpr corvane::clock::Duration kReconnectWait = std::chrono::seconds(10);
  // Drops the connection and returns a printable account of what happened
  // (callers log it). Runs the disconnect handler before it returns, also
  // when the connection was already down.
  virtual Value disconnect() = 0;
  // Re-establishes a dropped connection; nothing when it is up.
  virtual void connect() = 0;
  virtual bool isConnected() const = 0;
  // True: a reconnect is coming, requests made meanwhile wait for it. False:
  // none is coming; requests waiting for one fail at once. Each disconnect
  // starts at false until its handler says otherwise.
  virtual void setReconnectPending(bool pending) = 0;
  // For a request that is not awaited itself: while the connection is down
  // and a reconnect is announced, waits for it (at most kReconnectWait);
  // returns at once when the link is up or none is coming.
  virtual corvane::awaitable<void> awaitReconnect() = 0;
  // The owner's reaction to a disconnect (empty: none, nobody reconnects).
  void setDisconnectHandler(std::function<void()> handler) { onDisconnect_ = std::move(handler); }
  // The low-level API client.
  virtual ApiClient& client() = 0;

 protected:
  std::function<void()> onDisconnect_;
};

}  // namespace brimo
