// The simulated broker's contract details and market rules.
#include "brimo/simbroker.h"

// GCC 12 reports Asio's coroutine frame allocator as mismatched new/delete
// at -O1 and above; the pair is Asio's own operator new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "corvane/core/markettime.h"
#include "corvane/core/pyfmt.h"

#include <stdexcept>

namespace brimo {

namespace {

// The rules the simulation knows. 26 and 239 are equal on purpose: the
// broker gives one increment under several ids.
const std::map<int, MarketRule>& rules() {
  static const std::map<int, MarketRule> table = {
      {26, {{0.0, 0.01}}},
      {239, {{0.0, 0.01}}},
      {32, {{0.0, 0.25}}},
      {62, {{0.0, 0.1}}},
      {87, {{0.0, 0.01}}},
      {110, {{0.0, 0.05}, {3.0, 0.1}}},
  };
  return table;
}

std::string futureRule(const std::string& root) {
  if (root == "CL") return "87";
  if (root == "GC") return "62";
  return "32";
}

// Today and the next four days: weekdays open (stocks 09:30-16:00, futures
// from 18:00 the evening before to 17:00), weekends closed.
std::string tradingHoursFrom(corvane::mtime::Date today, bool future) {
  std::string out;
  for (int i = 0; i < 5; ++i) {
    auto day = corvane::mtime::addDays(today, i);
    std::string d = corvane::mtime::compactDate(day);
    if (!out.empty()) out += ";";
    if (!corvane::mtime::isWeekday(day)) {
      out += d + ":CLOSED";
    } else if (future) {
      out += corvane::mtime::compactDate(corvane::mtime::addDays(day, -1)) + ":1800-" + d + ":1700";
    } else {
      out += d + ":0930-" + d + ":1600";
    }
  }
  return out;
}

}  // namespace

corvane::awaitable<std::vector<ContractDetails>> SimBroker::reqContractDetailsAsync(Contract contract) {
  std::optional<Contract> c;
  if (contract.conId != 0 && known_.count(contract.conId)) c = known_.at(contract.conId);
  else if (contract.secType != "BAG") c = qualifyOne(contract);
  if (!c) co_return std::vector<ContractDetails>{};
  if (auto scripted = scriptedDetails_.find(c->symbol); scripted != scriptedDetails_.end()) co_return scripted->second;
  ContractDetails d;
  d.contract = *c;
  d.timeZoneId = "US/Eastern";
  const auto today = corvane::mtime::todayEastern();
  if (c->secType == "STK") {
    d.validExchanges = "SMART,AMEX,NYSE,ARCA,NASDAQ";
    d.marketRuleIds = "26,26,239,26,26";
  } else if (c->secType == "FUT") {
    d.validExchanges = c->exchange;
    d.marketRuleIds = futureRule(c->symbol);
  } else if (c->secType == "FOP") {
    d.validExchanges = c->exchange;
    d.marketRuleIds = futureRule(c->symbol);
  } else if (c->secType == "OPT") {
    d.validExchanges = "SMART,CBOE";
    d.marketRuleIds = "110,110";
  } else {
    d.validExchanges = c->exchange;
    d.marketRuleIds = "26";
  }
  d.tradingHours = tradingHoursFrom(today, c->secType == "FUT" || c->secType == "FOP");
  co_return std::vector<ContractDetails>{d};
}

corvane::awaitable<MarketRule> SimBroker::reqMarketRuleAsync(int marketRuleId) {
  marketRuleRequests_.push_back(marketRuleId);
  // Answer on a later turn of the loop, as a gateway does, so requests made
  // together are in flight together.
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
  if (auto scripted = scriptedRules_.find(marketRuleId); scripted != scriptedRules_.end()) {
    if (!scripted->second) throw std::runtime_error(corvane::py::fmt("market rule {} not available", marketRuleId));
    co_return *scripted->second;
  }
  auto it = rules().find(marketRuleId);
  if (it == rules().end()) throw std::runtime_error(corvane::py::fmt("unknown market rule {}", marketRuleId));
  co_return it->second;
}

void SimBroker::setContractDetails(const std::string& symbol, std::vector<ContractDetails> details) {
  scriptedDetails_[symbol] = std::move(details);
}

void SimBroker::setMarketRule(int marketRuleId, std::optional<MarketRule> rule) {
  scriptedRules_[marketRuleId] = std::move(rule);
}

}  // namespace brimo
