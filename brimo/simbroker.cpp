/*
 * Simulates a broker in memory: a seeded random walk moves the underlyings, and quotes, option
 * values, fills and profit figures are derived from those prices. Contracts pass through
 * qualifyOne, which gives them hashed ids and remembers them in known_, where spreads look up
 * their legs. Each tick moves prices, refreshes subscribed tickers, tries the open orders and then
 * recomputes profit and loss. Requests pass a gate that refuses them while the link is down, and
 * the asynchronous ones first wait for a pending reconnect. start must run before quotes move or
 * orders fill.
 */
#include "brimo/simbroker.h"

// GCC 12 reports Asio's coroutine frame allocator as mismatched new/delete
// at -O1 and above; the pair is Asio's own operator new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "corvane/core/log.h"
#include "corvane/core/markettime.h"
#include "corvane/core/occ.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "corvane/core/pyfmt.h"

namespace brimo {

namespace {

using corvane::clock::TimePoint;

const corvane::tz::Zone* eastern() { return corvane::mtime::eastern(); }

date::local_days etDay(TimePoint t) { return date::local_days(corvane::mtime::toEastern(t).date()); }

double etHour(TimePoint t) { return static_cast<double>(corvane::mtime::toEastern(t).timeOfDay().count()) / 3600.0; }

std::string ymd(date::local_days d) { return corvane::mtime::compactDate(corvane::mtime::Date(d)); }

// Wants exactly eight digits, so stoi cannot throw, and a date that exists: 20250230 has the right
// shape but gives none.
std::optional<date::local_days> parseYmd(const std::string& s) {
  if (s.size() != 8 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  date::year_month_day v{date::year(std::stoi(s.substr(0, 4))), date::month(unsigned(std::stoi(s.substr(4, 2)))),
                         date::day(unsigned(std::stoi(s.substr(6, 2))))};
  if (!v.ok()) return std::nullopt;
  return date::local_days(v);
}

TimePoint closeOf(date::local_days d) { return corvane::mtime::easternAt(corvane::mtime::Date(d), 16); }

bool weekday(date::local_days d) { return corvane::mtime::isWeekday(corvane::mtime::Date(d)); }

// The third Friday of a month is the one whose day falls in 15 to 21, since the first falls in 1
// to 7.
bool thirdFriday(date::local_days d) {
  date::year_month_day v{d};
  return date::weekday(d) == date::Friday && unsigned(v.day()) >= 15 && unsigned(v.day()) <= 21;
}

// Contract ids and the history seed rest on this hash, so changing a constant or the order of the
// two steps changes every id handed out.
std::uint64_t fnv(const std::string& s) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// The result lies in 100,000,000 to 999,999,999. It is thus never zero, which marks a contract
// without an id, and never negative, which is the range reqMktData uses for spreads.
std::int64_t idFor(const std::string& key) { return static_cast<std::int64_t>(fnv(key) % 900'000'000ull) + 100'000'000; }

double normCdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }
double normPdf(double x) { return std::exp(-0.5 * x * x) / std::sqrt(2.0 * M_PI); }

// Halves round away from zero. With a step of 0.05, 230.13 is 4602.6 steps, which rounds to 4603
// and gives 230.15.
double roundTo(double x, double step) { return std::round(x / step) * step; }

// The broker's local symbol of an option: the OCC symbol with its root
// padded to six characters.
std::string occLocal(const std::string& root, const std::string& date, const std::string& right, double strike) {
  std::string r = root;
  if (r.size() < 6) r.append(6 - r.size(), ' ');
  // The root that formatOcc puts first is cut off, because r already carries it with its padding.
  return r + corvane::formatOcc(root, date, right.empty() ? '?' : right[0], strike).substr(root.size());
}

// Indexed by month number less one: March is H, June M, September U and December Z.
const char* kMonthCodes = "FGHJKMNQUVXZ";

}  // namespace

// Prices a European option without dividends and fills in its greeks. For a call with s = k = 100,
// one year, vol 0.2 and rate 0.04, d1 is 0.06 / 0.2 = 0.3, d2 is 0.1 and the price comes to about
// 9.93.
OptionComputation blackScholes(bool call, double s, double k, double years, double vol, double rate) {
  OptionComputation g;
  g.undPrice = s;
  g.impliedVol = vol;
  // At or past expiry, or with an input the logarithm and division cannot take, the option is
  // worth its intrinsic value: a call at s = 105, k = 100 gives 5 with delta 1. Exactly at the
  // strike the delta is 0.
  if (years <= 0 || vol <= 0 || s <= 0 || k <= 0) {
    g.optPrice = std::max(0.0, call ? s - k : k - s);
    g.delta = call ? (s > k ? 1.0 : 0.0) : (s < k ? -1.0 : 0.0);
    g.gamma = g.vega = g.theta = 0.0;
    return g;
  }
  double sq = vol * std::sqrt(years);
  double d1 = (std::log(s / k) + (rate + 0.5 * vol * vol) * years) / sq;
  double d2 = d1 - sq;
  double disc = std::exp(-rate * years);
  if (call) {
    g.optPrice = s * normCdf(d1) - k * disc * normCdf(d2);
    g.delta = normCdf(d1);
    // Divided by 365, theta is the change for one calendar day rather than for a year.
    g.theta = (-s * normPdf(d1) * vol / (2 * std::sqrt(years)) - rate * k * disc * normCdf(d2)) / 365.0;
  } else {
    g.optPrice = k * disc * normCdf(-d2) - s * normCdf(-d1);
    g.delta = normCdf(d1) - 1.0;
    g.theta = (-s * normPdf(d1) * vol / (2 * std::sqrt(years)) + rate * k * disc * normCdf(-d2)) / 365.0;
  }
  g.gamma = normPdf(d1) / (s * sq);
  // Divided by 100, vega is the price change for one volatility point, such as 0.20 to 0.21.
  g.vega = s * normPdf(d1) * std::sqrt(years) / 100.0;
  return g;
}

SimBroker::SimBroker() : SimBroker(Options{}) {}

// An xorshift generator never leaves an all-zero state, and the added 1 keeps seed 0 from starting
// there. Equal seeds give equal price paths as long as the draws come in the same order.
SimBroker::SimBroker(Options opts) : opts_(std::move(opts)), rng_(opts_.seed * 0x9E3779B97F4A7C15ull + 1), cash_(opts_.startingCash) {
  auto stk = [&](const char* s, double p, double v, double step) {
    universe_[s] = Underlying{"STK", p, v, step, "SMART", "", false};
  };
  stk("AAPL", 230, 0.28, 5);
  stk("MSFT", 420, 0.25, 5);
  stk("NVDA", 130, 0.5, 1);
  stk("SPY", 600, 0.16, 1);
  stk("QQQ", 520, 0.2, 1);
  stk("IWM", 220, 0.22, 1);
  stk("TSLA", 250, 0.55, 2.5);
  stk("AMD", 150, 0.45, 2.5);
  stk("META", 600, 0.35, 5);
  stk("AMZN", 200, 0.32, 2.5);
  universe_["SPY"].dailyExpirations = universe_["QQQ"].dailyExpirations = universe_["IWM"].dailyExpirations = true;
  universe_["SPX"] = Underlying{"IND", 6000, 0.16, 5, "CBOE", "100", true};
  universe_["NDX"] = Underlying{"IND", 21000, 0.2, 10, "NASDAQ", "100", true};
  universe_["RUT"] = Underlying{"IND", 2200, 0.22, 5, "RUSSELL", "100", false};
  universe_["VIX"] = Underlying{"IND", 15, 0.8, 0.5, "CBOE", "100", false};
  universe_["ES"] = Underlying{"FUT", 6000, 0.16, 5, "CME", "50", false};
  universe_["MES"] = Underlying{"FUT", 6000, 0.16, 5, "CME", "5", false};
  universe_["NQ"] = Underlying{"FUT", 21000, 0.2, 10, "CME", "20", false};
  universe_["MNQ"] = Underlying{"FUT", 21000, 0.2, 10, "CME", "2", false};
  universe_["RTY"] = Underlying{"FUT", 2200, 0.22, 5, "CME", "50", false};
  universe_["CL"] = Underlying{"FUT", 75, 0.35, 0.5, "NYMEX", "1000", false};
  universe_["GC"] = Underlying{"FUT", 2650, 0.15, 5, "COMEX", "100", false};
  // The starting prices are kept apart from the moving ones. They serve as the previous close in
  // refresh and as the centre of the strike list, and strikesFor relies on every root having an
  // entry.
  for (auto& [k, u] : universe_) closes_[k] = u.price;
  // Made once and updated in place by tick, so a caller holding the pointer from reqPnL sees new
  // figures without asking again.
  pnl_ = std::make_shared<PnL>();
  pnl_->account = opts_.account;
}

SimBroker::~SimBroker() { stop(); }

double SimBroker::nextUniform() {
  // xorshift64*: the same sequence on every platform.
  rng_ ^= rng_ >> 12;
  // The shifts run in the order 12 right, 25 left, 27 right; another order would give another
  // sequence for the same seed.
  rng_ ^= rng_ << 25;
  rng_ ^= rng_ >> 27;
  // The top 53 bits of the product are divided by 2 to the 53rd, which a double holds exactly, so
  // the result is at least 0 and below 1.
  return static_cast<double>((rng_ * 2685821657736338717ull) >> 11) / 9007199254740992.0;
}

// Starts the tick loop on io; a second call while running does nothing. io is kept by pointer and
// must outlive the broker's use of it.
void SimBroker::start(asio::io_context& io) {
  if (running_) return;
  io_ = &io;
  // Each start makes a new flag. A loop left over from an earlier start still holds the old one,
  // which stop set to false, so it ends instead of ticking beside the new loop.
  running_ = std::make_shared<bool>(true);
  // Tickers asked for before the start (a reloaded snapshot) get their first
  // update on the next turn of the loop, as later ones do.
  for (const auto& [id, sub] : subs_) {
    // A weak pointer keeps the posted work from prolonging a ticker's life: one cancelled and
    // released before the next turn is skipped.
    std::weak_ptr<Ticker> weak = sub.ticker;
    asio::post(io, [this, weak] {
      if (auto live = weak.lock(); live && running_) refresh(*live);
    });
  }
  asio::co_spawn(io, tickLoop(), asio::bind_cancellation_slot(stopSignal_.slot(), asio::detached));
}

// Clears the shared flag before it wakes the loop, so the loop finds it false when it resumes. The
// pointer is then null, which other methods read as stopped and which makes a second stop
// harmless.
void SimBroker::stop() {
  if (!running_) return;
  *running_ = false;
  running_.reset();
  stopSignal_.emit(asio::cancellation_type::all);
}

corvane::awaitable<void> SimBroker::tickLoop() {
  // The loop keeps its own share of the flag, so it can still read it after stop has reset the
  // member or the broker is gone.
  auto alive = running_;
  // Stopped before the loop first ran: nothing to tick.
  if (!alive) co_return;
  while (*alive) {
    co_await corvane::clock::sleep(opts_.tickInterval);
    // The broker may have been stopped during the sleep, so the flag is read before any member is
    // touched.
    if (!*alive) break;
    if (connected_) tick();
  }
}

double SimBroker::underlyingPrice(const std::string& root) const {
  auto it = universe_.find(root);
  return it == universe_.end() ? kNaN : it->second.price;
}

// Advances the simulation one step. The order matters: tickers show the prices just moved, orders
// fill against those same prices, and the profit figures at the end include the fills of this
// step.
void SimBroker::tick() {
  for (auto& [name, u] : universe_) {
    // about 1/5 of a daily sigma per hour of seconds-ticks, kept small
    double step = (nextUniform() - 0.5) * 2.0 * u.vol * u.price / std::sqrt(252.0 * 6.5 * 3600.0) * 3.0;
    // One step cannot take a price below a fifth of itself, so prices stay above zero and the
    // logarithms in the option model stay defined. For a price of 230 and vol 0.28 the largest
    // step is about 0.08.
    u.price = std::max(u.price * 0.2, u.price + step);
  }
  for (auto& [id, sub] : subs_) refresh(*sub.ticker);
  // Works on a copied list of the open trades, apart from trades_ itself.
  std::vector<std::shared_ptr<Trade>> open = openTrades();
  for (auto& t : open) tryFill(t, false);
  for (auto& [id, p] : pnlSingles_) {
    auto h = holdings_.find(id);
    if (h == holdings_.end()) continue;
    double px = fairPrice(h->second.contract);
    double mult = multiplierOf(h->second.contract);
    p->position = h->second.qty;
    p->value = px * mult * h->second.qty;
    // avgCost already includes the multiplier, so the price is multiplied before the two are
    // compared. Two options bought at 2.50 cost 250 each; at 3.00 they show (300 - 250) * 2 = 100.
    p->unrealizedPnL = (px * mult - h->second.avgCost) * h->second.qty;
    p->realizedPnL = h->second.realized;
    p->dailyPnL = p->unrealizedPnL + p->realizedPnL;
  }
  double unreal = 0;
  // The account total covers every holding, whether or not a single figure was requested for it.
  for (auto& [id, h] : holdings_) unreal += (fairPrice(h.contract) * multiplierOf(h.contract) - h.avgCost) * h.qty;
  pnl_->unrealizedPnL = unreal;
  pnl_->realizedPnL = realizedToday_;
  pnl_->dailyPnL = unreal + realizedToday_;
}

// Takes the contract's own multiplier when it reads as a number. An empty or unreadable one falls
// back to 100 for OPT and to 1 for other kinds.
double SimBroker::multiplierOf(const Contract& c) const {
  if (!c.multiplier.empty()) {
    try {
      return std::stod(c.multiplier);
    } catch (...) {
    }
  }
  if (c.secType == "OPT") return 100.0;
  return 1.0;
}

// Values a contract from the current underlying prices. NaN means no value can be given, for an
// unknown root, an unreadable expiry or an unknown spread leg, and refresh and tryFill stop on it.
double SimBroker::fairPrice(const Contract& c) const {
  if (c.secType == "BAG") {
    double sum = 0;
    for (const auto& leg : c.comboLegs) {
      auto it = known_.find(leg.conId);
      if (it == known_.end()) return kNaN;
      // A sold leg counts against the spread, so the sum may be negative. Buying one leg worth 5
      // and selling two worth 2 each gives 5 - 4 = 1.
      sum += (leg.action == "SELL" ? -1.0 : 1.0) * leg.ratio * fairPrice(it->second);
    }
    return sum;
  }
  auto u = universe_.find(c.symbol);
  if (u == universe_.end()) return kNaN;
  if (c.secType == "OPT" || c.secType == "FOP") {
    auto day = parseYmd(c.lastTradeDateOrContractMonth);
    if (!day) return kNaN;
    // Time runs to 16:00 Eastern on the expiry day and is counted in years of 365 days. After that
    // moment it is negative, and blackScholes answers with the intrinsic value.
    double years = std::chrono::duration<double>(closeOf(*day) - corvane::clock::now()).count() / (365.0 * 86400.0);
    // Volatility grows with the strike's distance from the price, the same way up and down. At a
    // price of 230 and vol 0.28, a strike of 253 adds 0.1 * ln(1.1), giving about 0.29. refresh
    // repeats this formula for the greeks, so the two must change together.
    double vol = u->second.vol + 0.1 * std::abs(std::log(c.strike / u->second.price));
    return blackScholes(c.right == "C", u->second.price, c.strike, years, vol, 0.04).optPrice;
  }
  return u->second.price;
}

// Rebuilds a ticker's quote around the fair price and then tells its listeners. It draws two
// random numbers for the sizes, so each call moves the shared sequence; tryFill restores the state
// for that reason.
void SimBroker::refresh(Ticker& t) {
  const Contract& c = t.contract;
  t.time = corvane::clock::now();
  double fair = fairPrice(c);
  if (std::isnan(fair)) return;
  auto u = universe_.find(c.symbol);
  bool option = c.secType == "OPT" || c.secType == "FOP";
  // Options tick in 0.05 from a value of 3.00 and in 0.01 below it. The next line gives futures
  // 0.25, or 0.01 for CL.
  double tickSize = option ? (fair >= 3.0 ? 0.05 : 0.01) : 0.01;
  if (c.secType == "FUT") tickSize = c.symbol == "CL" ? 0.01 : 0.25;
  // The half spread is at least one tick. A stock at 230 gets 0.023 and quotes 229.98 to 230.02;
  // an option worth 5.00 gets 0.05 and quotes 4.95 to 5.05.
  double half = std::max(tickSize, std::abs(fair) * (option ? 0.01 : 0.0001));
  if (c.secType == "IND") half = 0;  // indexes have no market of their own
  double bid = roundTo(fair - half, tickSize), ask = roundTo(fair + half, tickSize);
  // A spread may have a negative price, so its bid is not held at zero. For the rest a bid below
  // zero becomes 0 and the ask is kept at least one tick above, except for indexes, whose bid and
  // ask are equal.
  if (c.secType != "BAG") {
    bid = std::max(bid, 0.0);
    if (ask <= bid && c.secType != "IND") ask = bid + tickSize;
  }
  t.bid = bid;
  t.ask = ask;
  t.last = roundTo(fair, tickSize);
  t.bidSize = 1 + std::floor(nextUniform() * 50);
  t.askSize = 1 + std::floor(nextUniform() * 50);
  t.lastSize = 1;
  // The close is set once and then stays. Options and spreads have no stored close and take the
  // value of their first refresh, while the others take the broker's starting price.
  if (std::isnan(t.close)) {
    if (option) t.close = roundTo(fair, tickSize);
    else if (c.secType == "BAG") t.close = fair;
    else t.close = closes_[c.symbol];
  }
  // The first refresh opens the day at the last price; later ones can only widen the range from
  // high to low.
  if (std::isnan(t.open)) t.open = t.high = t.low = t.last;
  t.high = std::max(t.high, t.last);
  t.low = std::min(t.low, t.last);
  // Volume starts at 100 and then grows by lastSize, which is 1, with every refresh.
  t.volume = std::isnan(t.volume) ? 100 : t.volume + t.lastSize;
  if (option && u != universe_.end()) {
    auto day = parseYmd(c.lastTradeDateOrContractMonth);
    double years = day ? std::chrono::duration<double>(closeOf(*day) - corvane::clock::now()).count() / (365.0 * 86400.0) : 0;
    double vol = u->second.vol + 0.1 * std::abs(std::log(c.strike / u->second.price));
    t.modelGreeks = blackScholes(c.right == "C", u->second.price, c.strike, years, vol, 0.04);
    t.impliedVolatility = vol;
  } else if (u != universe_.end()) {
    t.impliedVolatility = u->second.vol;
  }
  auto sub = subs_.find(c.conId);
  // Only a ticker with requested depth rows gets a made-up book. A symbol marked manual is left
  // alone, so rows set from outside survive the refresh.
  if (sub != subs_.end() && sub->second.depthRows > 0 && !manualDepth_.count(c.symbol)) {
    t.domBids.clear();
    t.domAsks.clear();
    for (int i = 0; i < sub->second.depthRows; ++i) {
      // Row 0 sits at the touch and each further row lies one tick away with 10 more in size: 100,
      // 110, 120.
      t.domBids.push_back({roundTo(bid - i * tickSize, tickSize), 100.0 + 10 * i, i % 2 ? "ARCA" : "NSDQ"});
      t.domAsks.push_back({roundTo(ask + i * tickSize, tickSize), 100.0 + 10 * i, i % 2 ? "ARCA" : "NSDQ"});
    }
  }
  // Comes last, so listeners see the quote, greeks and book of the same refresh.
  t.emitUpdate();
}

// Lists up to 40 expiry dates as YYYYMMDD, earliest first, from the next 200 calendar days. The
// list depends on the clock, so an option that qualified yesterday may not qualify today.
std::vector<std::string> SimBroker::expirationsFor(const std::string& root) const {
  auto u = universe_.find(root);
  if (u == universe_.end()) return {};
  auto now = corvane::clock::now();
  auto today = etDay(now);
  // From 16:00 Eastern, today's expiry is over and the list starts with tomorrow.
  if (etHour(now) >= 16.0) today += date::days(1);
  std::vector<std::string> out;
  for (int i = 0; i < 200 && out.size() < 40; ++i) {
    auto d = today + date::days(i);
    if (!weekday(d)) continue;
    // Roots with daily expirations list each weekday for 21 days and Fridays after that. The
    // others list Fridays for 56 days and then just the third Friday of a month.
    bool take = u->second.dailyExpirations ? (i < 21 || date::weekday(d) == date::Friday)
                                           : (date::weekday(d) == date::Friday && (i < 56 || thirdFriday(d)));
    if (take) out.push_back(ymd(d));
  }
  return out;
}

std::vector<double> SimBroker::strikesFor(const std::string& root) const {
  auto u = universe_.find(root);
  if (u == universe_.end()) return {};
  // Strikes are listed around the opening price, so a chain stays the same
  // through the day.
  double center = roundTo(closes_.at(root), u->second.strikeStep);
  std::vector<double> out;
  // Gives up to 81 strikes. A centre of 230 with a step of 5 runs from 30 to 430; a centre of 15
  // with a step of 0.5 would begin at -5, and the test below drops what is not above zero.
  for (int i = -40; i <= 40; ++i) {
    double k = center + i * u->second.strikeStep;
    if (k > 0) out.push_back(k);
  }
  return out;
}

// Completes a contract's fields, or gives nothing when it is not offered. Listed kinds are then
// stored in known_ under their id, and pricing spread legs and looking up bare ids depend on that.
std::optional<Contract> SimBroker::qualifyOne(const Contract& in) {
  Contract c = in;
  if (c.secType.empty() && c.conId != 0) {
    auto it = known_.find(c.conId);
    // A bare id not met before in this run is searched for in what is offered. resolveId calls
    // back here with the kind filled in, so the two cannot recurse without end.
    if (it == known_.end()) return resolveId(c.conId);
    return it->second;
  }
  if (c.secType == "BAG") {
    // Leg ids are checked but not searched for here: one unknown leg refuses the whole spread.
    // learnLegs does the searching.
    for (const auto& leg : c.comboLegs)
      if (!known_.count(leg.conId)) return std::nullopt;
    return c;
  }
  std::string root = c.symbol;
  auto u = universe_.find(root);
  if (u == universe_.end()) return std::nullopt;
  const Underlying& und = u->second;
  if (c.secType == "STK" || c.secType == "IND") {
    // The kind must match the root's own, so asking for SPX as a stock is refused.
    if (c.secType != und.secType) return std::nullopt;
    c.localSymbol = root;
    c.exchange = c.secType == "IND" ? und.exchange : (c.exchange.empty() ? "SMART" : c.exchange);
    c.primaryExchange = c.secType == "STK" ? (root == "SPY" || root == "IWM" ? "ARCA" : "NASDAQ") : "";
    c.currency = "USD";
    c.tradingClass = c.secType == "STK" ? "NMS" : root;
    c.conId = idFor(c.secType + ":" + root);
  } else if (c.secType == "FUT") {
    if (und.secType != "FUT") return std::nullopt;
    // The quarters (March, June, September, December) whose last trade day,
    // the third Friday, has not ended: the front month rolls the day after.
    // A month ("YYYYMM...") or a local symbol ("ESZ6") picks one of them.
    auto now = corvane::clock::now();
    auto today = etDay(now);
    date::year_month_day t{today};
    // Six characters are enough to compare by month, so a full date such as 20261218 selects the
    // same contract as 202612.
    std::string month = c.lastTradeDateOrContractMonth.substr(0, std::min<std::size_t>(6, c.lastTradeDateOrContractMonth.size()));
    date::local_days expiry{};
    std::string local;
    // The first quarter month that passes both tests wins, so with no month and no local symbol
    // this gives the front contract. The search ends after 24 months.
    for (int i = 0; i < 24; ++i) {
      auto ym = date::year_month(t.year(), t.month()) + date::months(i);
      if (unsigned(ym.month()) % 3 != 0) continue;
      auto third = date::local_days(ym.year() / ym.month() / date::Friday[3]);
      if (third < today || now >= closeOf(third)) continue;
      char buf[16];
      std::snprintf(buf, sizeof buf, "%04d%02u", int(ym.year()), unsigned(ym.month()));
      std::string code = root + kMonthCodes[unsigned(ym.month()) - 1];
      std::string year1 = std::to_string(int(ym.year()) % 10);
      std::string year2 = corvane::py::fmt("{:02d}", int(ym.year()) % 100);
      bool monthOk = month.empty() || month == buf;
      // The year may have one or two digits: ESZ6 and ESZ26 name the same contract. Within two
      // years a single digit is not ambiguous, and the stored symbol takes that form, so both
      // spellings get one id.
      bool localOk = c.localSymbol.empty() || c.localSymbol == code + year1 || c.localSymbol == code + year2;
      if (monthOk && localOk) {
        expiry = third;
        local = code + year1;
        break;
      }
    }
    // The epoch day stands for no match; the search starts at the current month and cannot produce
    // it.
    if (expiry == date::local_days{}) return std::nullopt;
    c.lastTradeDateOrContractMonth = ymd(expiry);
    c.localSymbol = local;
    c.exchange = und.exchange;
    c.multiplier = und.multiplier;
    c.currency = "USD";
    c.tradingClass = root;
    c.conId = idFor("FUT:" + c.localSymbol);
  } else if (c.secType == "OPT" || c.secType == "FOP") {
    // FOP goes with futures roots and OPT with the others; a mismatch in either direction is
    // refused.
    if ((c.secType == "FOP") != (und.secType == "FUT")) return std::nullopt;
    // The long forms are shortened before the check and before the local symbol is built, so CALL
    // and C lead to the same id.
    if (c.right == "CALL") c.right = "C";
    if (c.right == "PUT") c.right = "P";
    if (c.right != "C" && c.right != "P") return std::nullopt;
    auto exps = expirationsFor(root);
    if (std::find(exps.begin(), exps.end(), c.lastTradeDateOrContractMonth) == exps.end()) return std::nullopt;
    auto ks = strikesFor(root);
    // Strikes are compared with a small tolerance because listed ones come from multiplying a
    // step, which need not match a typed number bit for bit.
    if (std::none_of(ks.begin(), ks.end(), [&](double k) { return std::abs(k - c.strike) < 1e-9; })) return std::nullopt;
    if (c.tradingClass.empty()) {
      // Index options default to the classes SPXW and NDXP. resolveId and the chain request repeat
      // this choice, and an id is found again only while they agree.
      c.tradingClass = root == "SPX" ? "SPXW" : root == "NDX" ? "NDXP" : root;
    }
    if (root == "SPX" && c.tradingClass != "SPX" && c.tradingClass != "SPXW") return std::nullopt;
    c.localSymbol = occLocal(c.tradingClass, c.lastTradeDateOrContractMonth, c.right, c.strike);
    c.exchange = c.exchange.empty() ? "SMART" : c.exchange;
    c.multiplier = und.secType == "FUT" ? und.multiplier : "100";
    c.currency = "USD";
    // The local symbol begins with the trading class, so SPX and SPXW options of equal date,
    // strike and right get different ids.
    c.conId = idFor(c.secType + ":" + c.localSymbol);
  } else {
    return std::nullopt;
  }
  // Stored under the new id, so a later request by id alone, or a spread naming this contract as a
  // leg, finds it.
  known_[c.conId] = c;
  return c;
}

std::optional<Contract> SimBroker::resolveId(std::int64_t conId) {
  // Ids are a hash of the contract's kind and local symbol, so an id handed
  // out by an earlier run is found by listing what is offered today.
  for (const auto& [root, und] : universe_) {
    if (und.secType == "STK" || und.secType == "IND") {
      if (idFor(und.secType + ":" + root) == conId) {
        Contract base = und.secType == "STK" ? Stock(root) : Index(root);
        return qualifyOne(base);
      }
    } else {
      // Walks forward from the front contract three months at a time and compares the ids. A
      // quarter beyond the range that qualifyOne offers gives nothing and is passed over.
      for (int quarter = 0; quarter < 8; ++quarter) {
        auto front = qualifyOne(Future(root));
        if (!front) break;
        date::year_month_day d{*parseYmd(front->lastTradeDateOrContractMonth)};
        auto ym = date::year_month(d.year(), d.month()) + date::months(3 * quarter);
        auto next = qualifyOne(Future(root, corvane::py::fmt("{:04d}{:02d}", int(ym.year()), unsigned(ym.month()))));
        if (next && next->conId == conId) return next;
      }
    }
    const std::string optType = und.secType == "FUT" ? "FOP" : "OPT";
    std::vector<std::string> classes{root == "SPX" ? "SPXW" : root == "NDX" ? "NDXP" : root};
    // SPX options exist under two classes, so both symbols are tried for each expiry, strike and
    // right.
    if (root == "SPX") classes.push_back("SPX");
    const auto strikes = strikesFor(root);
    for (const auto& exp : expirationsFor(root))
      for (double k : strikes)
        for (const char* right : {"C", "P"})
          for (const auto& cls : classes) {
            // Hashes the symbol alone and builds a contract on a match, which spares qualifyOne's
            // list building for the many candidates that fail.
            if (idFor(optType + ":" + occLocal(cls, exp, right, k)) != conId) continue;
            Contract o = optType == "FOP" ? FuturesOption(root, exp, k, right, und.exchange, cls)
                                          : Option(root, exp, k, right, "SMART", cls);
            // Goes through qualifyOne so that the match is also entered in known_, not just
            // returned.
            return qualifyOne(o);
          }
  }
  return std::nullopt;
}

// Gives one result per contract in the order asked, empty where a contract is not offered, so
// callers can pair them by position. The contracts come by value because the coroutine may resume
// after the caller's own are gone.
corvane::awaitable<std::vector<std::optional<Contract>>> SimBroker::qualifyContractsAsync(std::vector<Contract> contracts) {
  co_await gatewayRequestAsync(static_cast<int>(contracts.size()));
  ++qualifyRequests_;
  std::vector<std::optional<Contract>> out;
  out.reserve(contracts.size());
  for (const auto& c : contracts) out.push_back(qualifyOne(c));
  co_return out;
}

corvane::awaitable<std::vector<OptionChain>> SimBroker::reqSecDefOptParamsAsync(std::string symbol, std::string,
                                                                               std::string, std::int64_t) {
  co_await gatewayRequestAsync();
  ++chainRequests_;
  if (chainDelay_ > corvane::clock::Duration::zero()) co_await corvane::clock::sleep(chainDelay_);
  // Chains set through setOptionChains replace the generated ones completely, even for a symbol
  // the simulation does not know. The count and the delay above apply to them as well.
  if (auto scripted = scriptedChains_.find(symbol); scripted != scriptedChains_.end()) co_return scripted->second;
  std::vector<OptionChain> out;
  auto u = universe_.find(symbol);
  if (u == universe_.end()) co_return out;
  OptionChain ch;
  ch.exchange = "SMART";
  ch.tradingClass = symbol == "SPX" ? "SPXW" : symbol == "NDX" ? "NDXP" : symbol;
  ch.multiplier = u->second.secType == "FUT" ? u->second.multiplier : "100";
  ch.expirations = expirationsFor(symbol);
  ch.strikes = strikesFor(symbol);
  // (no conditional expression of temporaries here: GCC 12 destroys those
  // twice inside a coroutine)
  Contract und = Stock(symbol);
  if (u->second.secType == "IND") und = Index(symbol);
  if (u->second.secType == "FUT") und = Future(symbol);
  auto q = qualifyOne(und);
  // An id of 0 tells the caller that the underlying itself could not be qualified.
  ch.underlyingConId = q ? q->conId : 0;
  out.push_back(ch);
  co_return out;
}

// Called for its effect on known_: a leg found by resolveId is stored there. A leg that is not
// found stays unknown, and the spread then has no price.
void SimBroker::learnLegs(const Contract& bag) {
  for (const auto& leg : bag.comboLegs)
    if (!known_.count(leg.conId)) resolveId(leg.conId);
}

// Returns the one ticker kept for a contract, making it on the first request. Its first quote
// comes on a later turn of the loop, after the caller has the ticker in hand; before start there
// is no loop and the update waits.
std::shared_ptr<Ticker> SimBroker::reqMktData(const Contract& contract) {
  gatewayRequest();
  std::int64_t key = contract.conId;
  if (contract.secType == "BAG") {
    learnLegs(contract);
    std::string desc;
    for (const auto& l : contract.comboLegs) desc += l.action + std::to_string(l.ratio) + ":" + std::to_string(l.conId) + ",";
    // Spreads are keyed by a description of their legs, which gets -1, -2 and so on. emplace
    // leaves an existing entry alone, so the same legs in the same order find the same ticker
    // again.
    auto [it, fresh] = bagIds_.emplace(desc, -static_cast<std::int64_t>(bagIds_.size() + 1));
    key = it->second;
  }
  // Asked for again after a disconnect: the same ticker lives on.
  if (auto gone = dropped_.find(key); gone != dropped_.end()) {
    // The map node is moved with its subscription, so ticker, depth rows and listeners carry on
    // and holders of the pointer see quotes again.
    subs_.insert(dropped_.extract(gone));
    if (io_) {
      std::weak_ptr<Ticker> weak = subs_[key].ticker;
      asio::post(*io_, [this, weak] {
        if (auto live = weak.lock(); live && running_) refresh(*live);
      });
    }
  }
  auto it = subs_.find(key);
  if (it != subs_.end()) {
    // The quote has now been asked for in its own right, so cancelling the depth later must not
    // remove it.
    it->second.depthOnly = false;
    return it->second.ticker;
  }
  auto t = std::make_shared<Ticker>();
  t->contract = contract;
  subs_[key] = Sub{t, 0};
  if (io_) {
    std::weak_ptr<Ticker> weak = t;
    asio::post(*io_, [this, weak] {
      if (auto live = weak.lock(); live && running_) refresh(*live);
    });
  }
  return t;
}

bool SimBroker::cancelMktData(const Contract& contract) {
  // Subscriptions parked by a disconnect are removed too; otherwise a later request would revive a
  // ticker already cancelled. The return value speaks of live subscriptions only.
  std::erase_if(dropped_, [&](const auto& d) {
    return d.second.ticker->contract == contract || (contract.conId != 0 && d.first == contract.conId);
  });
  for (auto it = subs_.begin(); it != subs_.end(); ++it) {
    // An id of 0 means unqualified and is not compared, since it would match unrelated contracts.
    // Returning right after the erase matters because the iterator is no longer valid.
    if (it->second.ticker->contract == contract || (contract.conId != 0 && it->first == contract.conId)) {
      subs_.erase(it);
      return true;
    }
  }
  return false;
}

std::shared_ptr<Ticker> SimBroker::reqMktDepth(const Contract& contract, int numRows, bool) {
  // Has to be read before reqMktData, which creates the subscription and would make this always
  // false.
  bool fresh = !subs_.count(contract.conId);
  auto t = reqMktData(contract);
  if (contract.secType == "BAG") return t;  // no book for a spread
  auto& sub = subs_[contract.conId];
  sub.depthRows = std::clamp(numRows, 1, 50);
  // Marks a subscription that exists for its depth alone, so that cancelMktDepth can remove it
  // whole.
  if (fresh) sub.depthOnly = true;
  return t;
}

void SimBroker::cancelMktDepth(const Contract& contract, bool) {
  auto it = subs_.find(contract.conId);
  if (it != subs_.end()) {
    it->second.depthRows = 0;
    it->second.ticker->domBids.clear();
    it->second.ticker->domAsks.clear();
    // Comes last because the erase invalidates the iterator that the lines above use.
    if (it->second.depthOnly) subs_.erase(it);
  }
}

void SimBroker::setOptionChains(const std::string& symbol, std::vector<OptionChain> chains) {
  scriptedChains_[symbol] = std::move(chains);
}

// While a symbol is manual, refresh still moves its quote but leaves the depth rows as they were
// set.
void SimBroker::setManualDepth(const std::string& symbol, bool manual) {
  if (manual) manualDepth_.insert(symbol);
  else manualDepth_.erase(symbol);
}

std::vector<std::shared_ptr<Ticker>> SimBroker::tickers() const {
  std::vector<std::shared_ptr<Ticker>> out;
  for (const auto& [k, s] : subs_) out.push_back(s.ticker);
  return out;
}

// Places a new order, or changes a working one when its id matches. Refusals are reported in the
// trade's status and log; only a missing link throws. Fills are never made inside this call, so
// the caller gets the trade before its status can turn to Filled.
std::shared_ptr<Trade> SimBroker::placeOrder(const Contract& contract, const Order& order) {
  // Zero ids: this checks the link without moving the request sequence, since orders number
  // themselves.
  gatewayRequest(0);
  auto now = corvane::clock::now();
  const bool oversized = order.totalQuantity > kMaxOrderSize;
  const std::string sizeError =
      oversized ? corvane::py::fmt("Order rejected - reason: the order size {} is above the precautionary size limit of {:,.0f}",
                                   corvane::py::str(Value(order.totalQuantity)), kMaxOrderSize)
                : std::string();
  // An id that matches no working order falls through and makes a new trade under that id.
  if (order.orderId != 0) {
    for (auto& t : trades_) {
      if (t->order.orderId == order.orderId && !t->isDone()) {
        if (oversized) {
          // A refused change leaves the working order as it was.
          t->log.push_back({now, t->orderStatus.status, sizeError, 201});
          return t;
        }
        t->order = order;
        // What was already filled still counts: raising an order for 100 with 40 filled to 150
        // leaves 110.
        t->orderStatus.remaining = order.totalQuantity - t->orderStatus.filled;
        t->log.push_back({now, t->orderStatus.status, "Modify", 0});
        // The new terms may be marketable at once, so a fill is tried on the next turn rather than
        // at the next tick.
        if (io_) asio::post(*io_, [this, t] { tryFill(t, true); });
        return t;
      }
    }
  }
  auto t = std::make_shared<Trade>();
  t->contract = contract;
  if (contract.secType == "BAG") {
    learnLegs(contract);
    // As a gateway reports a combo: its legs' local symbols, in leg order.
    if (t->contract.localSymbol.empty()) {
      for (const auto& leg : contract.comboLegs) {
        auto it = known_.find(leg.conId);
        if (!t->contract.localSymbol.empty()) t->contract.localSymbol += ',';
        // A leg that could not be resolved is shown by its number, so the list still has one part
        // per leg.
        t->contract.localSymbol += it == known_.end() ? std::to_string(leg.conId) : it->second.localSymbol;
      }
    }
  }
  t->order = order;
  // Id 0 asks for the next free one. A caller's own id pushes the counter past it: id 50 while the
  // counter stands at 10 makes the next one 51, so numbers are not reused.
  if (t->order.orderId == 0) t->order.orderId = nextOrderId_++;
  else nextOrderId_ = std::max(nextOrderId_, t->order.orderId + 1);
  t->order.clientId = opts_.clientId;
  t->order.permId = idFor("perm:" + std::to_string(t->order.orderId));
  t->orderStatus.orderId = t->order.orderId;
  t->orderStatus.clientId = opts_.clientId;
  t->orderStatus.parentId = order.parentId;
  t->orderStatus.remaining = order.totalQuantity;
  t->log.push_back({now, "PendingSubmit", "", 0});
  // Rejected orders are still recorded in trades_ with status Inactive and code 201, so the caller
  // can read the reason.
  if (order.totalQuantity <= 0 || (order.action != "BUY" && order.action != "SELL")) {
    t->orderStatus.status = "Inactive";
    t->log.push_back({now, "Inactive", "Order rejected: invalid quantity or action", 201});
  } else if (oversized) {
    t->orderStatus.status = "Inactive";
    t->log.push_back({now, "Inactive", sizeError, 201});
  } else {
    t->orderStatus.status = "Submitted";
    t->log.push_back({now, "Submitted", "", 0});
  }
  trades_.push_back(t);
  if (io_ && !t->isDone()) asio::post(*io_, [this, t] { tryFill(t, true); });
  return t;
}

// Returns the trade with that id, or null when there is none. A finished trade comes back
// unchanged, so a cancel that arrives after the fill does not overwrite Filled.
std::shared_ptr<Trade> SimBroker::cancelOrder(const Order& order) {
  gatewayRequest(0);
  for (auto& t : trades_) {
    if (t->order.orderId == order.orderId) {
      if (!t->isDone()) {
        t->orderStatus.status = "Cancelled";
        t->log.push_back({corvane::clock::now(), "Cancelled", "", 0});
      }
      return t;
    }
  }
  return nullptr;
}

std::vector<std::shared_ptr<Trade>> SimBroker::openTrades() const {
  std::vector<std::shared_ptr<Trade>> out;
  for (const auto& t : trades_)
    if (!t->isDone()) out.push_back(t);
  return out;
}

// Enters a fill from outside in the fill list alone: cash, holdings and trades stay as they are.
// An unset realized profit becomes NaN, as in recordFill.
void SimBroker::addFill(Fill f) {
  f.commissionReport = unsetRealizedToNaN(std::move(f.commissionReport));
  fills_.push_back(std::move(f));
}

std::vector<std::shared_ptr<Trade>> SimBroker::trades() const { return trades_; }
std::vector<Fill> SimBroker::fills() const { return fills_; }
std::vector<Execution> SimBroker::executions() const {
  std::vector<Execution> out;
  for (const auto& f : fills_) out.push_back(f.execution);
  return out;
}
corvane::awaitable<std::vector<Fill>> SimBroker::reqExecutionsAsync() {
  co_await gatewayRequestAsync();
  co_return fills_;
}

// Fills the whole remaining quantity at one price or does nothing; there are no partial fills. A
// NaN price at the end means the order is not marketable yet and stays open for the next tick.
void SimBroker::tryFill(const std::shared_ptr<Trade>& t, bool) {
  if (t->isDone() || !running_) return;
  double fair = fairPrice(t->contract);
  if (std::isnan(fair)) return;
  Ticker probe;
  probe.contract = t->contract;
  // Price the touch without moving the random sequence: a copy of the state.
  auto rngSaved = rng_;
  refresh(probe);
  // Without this, the number of open orders would change the later price path for the same seed.
  rng_ = rngSaved;
  bool buy = t->order.action == "BUY";
  const std::string& type = t->order.orderType;
  double price = kNaN;
  bool hasLimit = !std::isnan(t->order.lmtPrice);
  if (t->contract.secType == "BAG") {
    // A marketable spread (no limit, or a limit through the touch) fills at
    // the touch; a limit between the mid and the touch fills at the limit.
    double touch = buy ? probe.ask : probe.bid;
    if (!hasLimit || (buy ? t->order.lmtPrice >= touch : t->order.lmtPrice <= touch)) price = touch;
    else if (buy ? t->order.lmtPrice >= fair : t->order.lmtPrice <= fair) price = t->order.lmtPrice;
  } else if (type == "MKT" || (!hasLimit && type != "STP")) {
    price = buy ? probe.ask : probe.bid;
  } else if (type == "STP") {
    // A buy stop triggers when the last price is at or above its trigger, a sell stop at or below
    // it. It then fills at the touch, not at the trigger price.
    if (!std::isnan(t->order.auxPrice) && (buy ? probe.last >= t->order.auxPrice : probe.last <= t->order.auxPrice))
      price = buy ? probe.ask : probe.bid;
  } else if (type == "MIDPRICE" || type == "REL") {
    double mid = probe.marketPrice();
    // Fills at the middle itself when the limit reaches it: with a middle of 230.00, a buy limited
    // to 230.10 pays 230.00.
    if (!hasLimit || (buy ? t->order.lmtPrice >= mid : t->order.lmtPrice <= mid)) price = mid;
  } else {
    double touch = buy ? probe.ask : probe.bid;
    // A limit order gets the touch when that is better than its limit: a buy at 231 against an ask
    // of 230.02 pays 230.02.
    if (buy ? t->order.lmtPrice >= touch : t->order.lmtPrice <= touch) price = touch;
  }
  if (std::isnan(price)) return;
  recordFill(t, t->orderStatus.remaining, price);
}

// Books an execution: it builds the fill, updates holdings and cash, and then moves the trade's
// own totals. qty is positive on both sides; the direction comes from the order's action.
void SimBroker::recordFill(const std::shared_ptr<Trade>& t, double qty, double price) {
  auto now = corvane::clock::now();
  bool buy = t->order.action == "BUY";
  const Contract& c = t->contract;
  double mult = multiplierOf(c);
  Fill f;
  f.contract = c;
  f.time = now;
  f.execution.execId = "0000e0d5." + std::to_string(nextExecId_++) + ".01.01";
  f.execution.time = now;
  f.execution.acctNumber = opts_.account;
  f.execution.exchange = c.exchange.empty() ? "SMART" : c.exchange;
  f.execution.side = buy ? "BOT" : "SLD";
  f.execution.shares = qty;
  f.execution.price = price;
  f.execution.permId = t->order.permId;
  f.execution.clientId = t->order.clientId;
  f.execution.orderId = t->order.orderId;
  f.execution.cumQty = t->orderStatus.filled + qty;
  // Averages by quantity over the fills so far: 100 at 10 and then 100 at 11 gives 10.5. The
  // trade's totals are still the old ones here and are raised further down.
  f.execution.avgPrice = (t->orderStatus.avgFillPrice * t->orderStatus.filled + price * qty) / (t->orderStatus.filled + qty);
  f.execution.orderRef = t->order.orderRef;
  f.commissionReport.execId = f.execution.execId;
  // Options cost 0.65 a contract, futures 2.25, spreads 0.65 per leg and unit, and the rest 0.005
  // a share with a minimum of 1: 100 shares cost 1 and 1000 cost 5.
  if (c.secType == "OPT" || c.secType == "FOP") f.commissionReport.commission = 0.65 * qty;
  else if (c.secType == "FUT") f.commissionReport.commission = 2.25 * qty;
  else if (c.secType == "BAG") f.commissionReport.commission = 0.65 * qty * std::max<std::size_t>(1, c.comboLegs.size());
  else f.commissionReport.commission = std::max(1.0, 0.005 * qty);

  // Position bookkeeping (a spread books its legs).
  auto book = [&](const Contract& k, double signedQty, double px) -> double {
    double m = multiplierOf(k);
    Holding& h = holdings_[k.conId];
    h.contract = k;
    double realized = 0;
    // A trade against the position closes first, and what is left opens the other side. Long 100
    // and selling 150 closes 100 at a realized result, then opens a short of 50 at the new price.
    if (h.qty != 0 && (h.qty > 0) != (signedQty > 0)) {
      double closing = std::min(std::abs(signedQty), std::abs(h.qty));
      // For a short the sign turns: sold at 10 and bought back at 8, each share gives (8 - 10) *
      // -1 = 2.
      realized = (px * m - h.avgCost) * closing * (h.qty > 0 ? 1 : -1);
      h.qty += (signedQty > 0 ? closing : -closing);
      signedQty += (signedQty > 0 ? -closing : closing);
      if (h.qty == 0) h.avgCost = 0;
    }
    if (signedQty != 0) {
      double total = h.qty + signedQty;
      // Both sides of the average carry the multiplier: 100 shares at 10 and 100 more at 12 make
      // 11, and one option at 2.50 makes 250.
      h.avgCost = (h.avgCost * h.qty + px * m * signedQty) / total;
      h.qty = total;
    }
    h.realized += realized;
    // A flat holding stays while it has a realized result to report. Once erased, h refers to
    // nothing and must not be used below.
    if (h.qty == 0 && h.realized == 0) holdings_.erase(k.conId);
    cash_ -= px * m * (signedQty);
    return realized;
  };
  double realized = 0;
  if (c.secType == "BAG") {
    // The legs are booked at their fair prices, each moved by an equal share
    // of the spread's distance from fair, so the legs' net price is the
    // execution price and cash moves by exactly what the fill says.
    const double away = price - fairPrice(c);
    // With two legs, a spread filled at 2.51 against a fair 2.50 gives each a share of 0.005: the
    // bought leg is booked 0.005 higher and the sold one 0.005 lower, which adds up to the 0.01.
    const double share = c.comboLegs.empty() ? 0.0 : away / static_cast<double>(c.comboLegs.size());
    for (const auto& leg : c.comboLegs) {
      // at would throw for an unknown leg, but tryFill does not get this far with one, since the
      // spread's fair price is then NaN.
      const Contract& lc = known_.at(leg.conId);
      const double sign = leg.action == "SELL" ? -1.0 : 1.0;
      // Selling the spread reverses its legs: a SELL leg is sold when the spread is bought and
      // bought when the spread is sold.
      double legQty = qty * leg.ratio * ((leg.action == "SELL") != !buy ? -1 : 1);
      realized += book(lc, legQty, fairPrice(lc) + sign * share / leg.ratio);
    }
  } else {
    realized = book(c, buy ? qty : -qty, price);
  }
  (void)mult;
  cash_ -= f.commissionReport.commission;
  // The day's total is kept before commission, which is taken from cash above; the fill's own
  // report below has it deducted.
  realizedToday_ += realized;
  // The broker reports "unset" for a fill that realized nothing.
  f.commissionReport.realizedPNL = realized != 0 ? realized - f.commissionReport.commission : kUnsetDouble;
  f.commissionReport = unsetRealizedToNaN(std::move(f.commissionReport));
  fills_.push_back(f);
  t->fills.push_back(f);
  t->orderStatus.avgFillPrice = f.execution.avgPrice;
  t->orderStatus.lastFillPrice = price;
  t->orderStatus.filled += qty;
  t->orderStatus.remaining -= qty;
  if (t->orderStatus.remaining <= 0) {
    t->orderStatus.remaining = 0;
    t->orderStatus.status = "Filled";
  }
  t->log.push_back({now, t->orderStatus.status, "Fill " + corvane::py::str(Value(qty)) + "@" + corvane::py::str(Value(price)), 0});
}

// Lists open positions at their current fair value. Holdings that are flat but kept for their
// realized result are left out.
std::vector<PortfolioItem> SimBroker::portfolio() const {
  std::vector<PortfolioItem> out;
  for (const auto& [id, h] : holdings_) {
    if (h.qty == 0) continue;
    PortfolioItem p;
    p.contract = h.contract;
    p.position = h.qty;
    p.marketPrice = fairPrice(h.contract);
    double m = multiplierOf(h.contract);
    p.marketValue = p.marketPrice * m * h.qty;
    p.averageCost = h.avgCost;
    // averageCost includes the multiplier, so cost times quantity compares directly with the
    // market value, and a short with its negative quantity gains when the price falls.
    p.unrealizedPNL = p.marketValue - h.avgCost * h.qty;
    p.realizedPNL = h.realized;
    p.account = opts_.account;
    out.push_back(p);
  }
  return out;
}

std::vector<Position> SimBroker::positions() const {
  std::vector<Position> out;
  for (const auto& [id, h] : holdings_)
    if (h.qty != 0) out.push_back({opts_.account, h.contract, h.qty, h.avgCost});
  return out;
}

// One object is kept per contract id and tick updates it in place. Account and model code are
// taken from the first request; later requests for the same id get that object as it is.
std::shared_ptr<PnLSingle> SimBroker::reqPnLSingle(const std::string& account, const std::string& modelCode,
                                                   std::int64_t conId) {
  gatewayRequest();
  auto& p = pnlSingles_[conId];
  if (!p) {
    p = std::make_shared<PnLSingle>();
    p->account = account;
    p->modelCode = modelCode;
    p->conId = conId;
  }
  return p;
}

std::shared_ptr<PnL> SimBroker::reqPnL(const std::string&, const std::string&) {
  gatewayRequest();
  return pnl_;
}

std::vector<AccountValue> SimBroker::accountValues() const { return accountSummary(); }

// Works out the account figures from cash and current positions at the time of the call rather
// than from the last tick.
std::vector<AccountValue> SimBroker::accountSummary() const {
  double positionsValue = 0, optionsValue = 0;
  double unrealized = 0;  // what the positions hold now, also before the first tick
  for (const auto& p : portfolio()) {
    positionsValue += p.marketValue;
    unrealized += p.unrealizedPNL;
    if (p.contract.secType == "OPT" || p.contract.secType == "FOP") optionsValue += p.marketValue;
  }
  double net = cash_ + positionsValue;
  // A quarter of the position value is held back as margin. With 100,000 in cash and 20,000 in
  // positions the net is 120,000, 115,000 is available and the buying power at 4x is 460,000.
  double available = net - std::abs(positionsValue) * 0.25;
  auto text = [](double v) { return corvane::py::formatValue(Value(v), ".2f"); };
  const std::string& a = opts_.account;
  return {
      {a, "AccountType", "INDIVIDUAL", "", ""},
      {a, "NetLiquidation", text(net), "USD", ""},
      {a, "TotalCashValue", text(cash_), "USD", ""},
      {a, "SettledCash", text(cash_), "USD", ""},
      {a, "GrossPositionValue", text(std::abs(positionsValue)), "USD", ""},
      {a, "AvailableFunds", text(net - std::abs(positionsValue) * 0.25), "USD", ""},
      {a, "ExcessLiquidity", text(net - std::abs(positionsValue) * 0.25), "USD", ""},
      {a, "BuyingPower", text((net - std::abs(positionsValue) * 0.25) * 4), "USD", ""},
      {a, "MaintMarginReq", text(std::abs(positionsValue) * 0.25), "USD", ""},
      {a, "InitMarginReq", text(std::abs(positionsValue) * 0.25), "USD", ""},
      {a, "UnrealizedPnL", text(unrealized), "USD", ""},
      {a, "RealizedPnL", text(realizedToday_), "USD", ""},
      // Buying power at 4x, 3x and 2x of the available funds; a cash
      // account borrows nothing, so equity with loan is the net value.
      {a, "BuyingPower4", text(available * 4), "USD", ""},
      {a, "BuyingPower3", text(available * 3), "USD", ""},
      {a, "BuyingPower2", text(available * 2), "USD", ""},
      {a, "DailyPnL", text(std::isnan(pnl_->dailyPnL) ? 0.0 : pnl_->dailyPnL), "USD", ""},
      {a, "OptionMarketValue", text(optionsValue), "USD", ""},
      {a, "SMA", text(available), "USD", ""},
      {a, "EquityWithLoanValue", text(net), "USD", ""},
  };
}

// Makes up bars that end at the current fair price, or at the end of the day asked for, and
// returns them oldest first. An unknown contract gives an empty list, while a duration, bar size
// or end date that cannot be read throws.
corvane::awaitable<std::vector<BarData>> SimBroker::reqHistoricalDataAsync(Contract contract, HistoricalRequest req) {
  co_await gatewayRequestAsync();
  historyRequests_.emplace_back(contract, req);
  std::vector<BarData> out;
  double fair = fairPrice(contract);
  if (std::isnan(fair)) co_return out;
  auto unitSeconds = [](const std::string& text, bool bar) -> double {
    std::istringstream in(text);
    double n = 0;
    std::string unit;
    in >> n >> unit;
    if (n <= 0) return 0;
    // Bar sizes may be plural, so 5 mins becomes min and gives 300 seconds. Durations are not
    // trimmed, and their units are mostly single letters, as in 2 D for 172,800 seconds.
    if (!unit.empty() && unit.back() == 's' && unit.size() > 1 && bar) unit.pop_back();
    if (unit == "S" || unit == "sec" || unit == "secs") return n;
    if (unit == "min" || unit == "mins") return n * 60;
    if (unit == "hour" || unit == "hours") return n * 3600;
    if (unit == "D" || unit == "day") return n * 86400;
    if (unit == "W" || unit == "week") return n * 7 * 86400;
    if (unit == "M" || unit == "month") return n * 30 * 86400;
    if (unit == "Y") return n * 365 * 86400;
    return 0;
  };
  double span = unitSeconds(req.durationStr, false), bar = unitSeconds(req.barSizeSetting, true);
  if (span <= 0 || bar <= 0) throw std::invalid_argument("invalid duration or bar size");
  // A duration of 2 D in bars of 5 minutes gives 172,800 / 300 = 576. The cap of 20,000 bounds
  // memory, and a bar longer than the duration gives no bars.
  std::size_t n = static_cast<std::size_t>(std::min(span / bar, 20000.0));
  // A walk backwards from the current price, seeded by the contract, so the
  // same request gives the same bars.
  std::uint64_t s = fnv(contract.localSymbol + req.barSizeSetting) | 1;
  // Uses a generator of its own, so a history request does not disturb the sequence behind the
  // live prices. The low bit set in the seed keeps its state from being zero.
  auto uni = [&] {
    s ^= s >> 12; s ^= s << 25; s ^= s >> 27;
    return static_cast<double>((s * 2685821657736338717ull) >> 11) / 9007199254740992.0;
  };
  auto end = corvane::clock::now();
  if (!req.endDateTime.empty()) {
    std::string digits;
    // Collects the digits of the first ten characters, so 2024-03-15 and 20240315 both give eight;
    // another count is refused.
    for (char c : req.endDateTime.substr(0, 10))
      if (c >= '0' && c <= '9') digits += c;
    if (digits.size() != 8) throw std::invalid_argument("invalid end date: " + req.endDateTime);
    date::year_month_day ymd{date::year{std::stoi(digits.substr(0, 4))},
                             date::month{static_cast<unsigned>(std::stoi(digits.substr(4, 2)))},
                             date::day{static_cast<unsigned>(std::stoi(digits.substr(6, 2)))}};
    if (!ymd.ok()) throw std::invalid_argument("invalid end date: " + req.endDateTime);
    // The bars of that day, the last ending at the next midnight there.
    auto after = corvane::mtime::fromEastern(date::local_days{ymd} + date::days{1});
    // Today's midnight lies ahead, so the end is held at the present and no bar lies in the
    // future.
    end = std::min(end, after);
  }
  double px = fair;
  std::vector<BarData> rev;
  for (std::size_t i = 0; i < n; ++i) {
    BarData b;
    auto when = end - std::chrono::seconds(static_cast<long long>(bar * static_cast<double>(i + 1)));
    auto secs = std::chrono::time_point_cast<std::chrono::seconds>(when);
    // Bars of a day or more carry an Eastern date; shorter ones carry the time of their start with
    // its offset from UTC.
    b.date = bar >= 86400 ? corvane::makeDate(date::format("%F", etDay(when)))
                          : corvane::makeDateTime(corvane::mtime::format("%FT%T%Ez", secs, eastern()));
    b.close = px;
    // The move grows with the square root of the bar's length. At a price of 230, a one-minute bar
    // moves by at most 0.23 either way.
    double move = (uni() - 0.5) * px * 0.002 * std::sqrt(bar / 60.0);
    b.open = px - move;
    b.high = std::max(b.open, b.close) + std::abs(move) * uni();
    b.low = std::min(b.open, b.close) - std::abs(move) * uni();
    b.volume = std::floor(1000 + uni() * 9000);
    b.average = (b.high + b.low + b.close) / 3;
    b.barCount = 10 + static_cast<int>(uni() * 90);
    // The walk goes back in time, so this bar's open becomes the close of the one before it and
    // the series has no gaps.
    px = b.open;
    rev.push_back(b);
  }
  out.assign(rev.rbegin(), rev.rend());
  co_return out;
}

// ---- The gateway link ----

Value SimBroker::disconnect() {
  const bool wasUp = connected_;
  if (wasUp) {
    connected_ = false;
    // Subscriptions are parked rather than deleted: their tickers stop updating but can be taken
    // up again by reqMktData after the link returns.
    for (auto& [key, sub] : subs_) dropped_.insert_or_assign(key, std::move(sub));
    subs_.clear();
  }
  // Nobody reconnects unless the owner's handler says it will.
  setReconnectPending(false);
  // Runs after pending was cleared, so the handler has the last word and may set it again. It is
  // called even when the link was already down.
  if (onDisconnect_) onDisconnect_();
  if (!wasUp) return Value("Already disconnected from the simulated gateway");
  return Value(corvane::py::fmt("Disconnected from the simulated gateway (client id {})", opts_.clientId));
}

// Restores the link only. Parked tickers stay quiet until each is requested again.
void SimBroker::connect() {
  if (connected_) return;
  connected_ = true;
  reconnectPending_ = false;
  // Set and then cleared at once: those waiting now are woken, and those who wait after a later
  // disconnect do not pass straight through.
  linkChanged_.set();
  linkChanged_.clear();
}

void SimBroker::setReconnectPending(bool pending) {
  // Nothing can be pending while the link is up, so a late call after a connect has no effect.
  reconnectPending_ = pending && !connected_;
  if (!reconnectPending_) {
    linkChanged_.set();
    linkChanged_.clear();
  }
}

// The gate for synchronous requests: it throws while the link is down and otherwise moves the
// request sequence on by ids. Passing 0 checks the link and uses no number.
void SimBroker::gatewayRequest(int ids) {
  if (!connected_) throw std::runtime_error("Not connected to the gateway");
  api_._reqIdSeq += ids;
}

// Tests again after every wake, because a wake alone does not mean the link is up: disconnect
// clears the pending mark and its handler may set it again before the waiter runs.
corvane::awaitable<void> SimBroker::linkSettled() {
  while (!connected_ && reconnectPending_) co_await linkChanged_.wait();
}

corvane::awaitable<void> SimBroker::awaitReconnect() {
  // Waits only when a reconnect has been announced; with none pending, the caller goes on at once
  // and is refused.
  if (!connected_ && reconnectPending_) {
    try {
      co_await corvane::async::withTimeout(linkSettled(), kReconnectWait);
    } catch (const corvane::async::TimeoutError&) {
      // Still down: the request that follows is refused.
    }
  }
}

// The link is checked once more after the wait, which may have ended by timeout or because the
// reconnect was given up.
corvane::awaitable<void> SimBroker::gatewayRequestAsync(int ids) {
  co_await awaitReconnect();
  gatewayRequest(ids);
}

Value SimBroker::Api::reqIds(int) {
  // Throws while the link is down and leaves the sequence where it is, so asking for the number
  // does not use one up.
  b_.gatewayRequest(0);
  return Value(b_.reqIds());
}

}  // namespace brimo
