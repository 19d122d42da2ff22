#pragma once
// Fill fixtures for the portfolio tests: fills at given US/Eastern wall
// times, as the broker reports them.
#include "brimo/broker.h"
#include "corvane/core/markettime.h"

#include <string>

namespace stravik::testing {

// The instant of "YYYY-MM-DD HH:MM:SS" US/Eastern.
inline corvane::clock::TimePoint eastern(const std::string& text) {
  auto p = corvane::mtime::parseLenient(text);
  auto local = date::floor<std::chrono::seconds>(p.local());
  return corvane::mtime::fromEastern(local);
}

struct FillSpec {
  std::string when;  // US/Eastern wall time
  std::string side = "BOT";
  double shares = 1;
  double price = 1;
  double avgPrice = 0;  // 0: the price
  double commission = 1;
  double realized = brimo::kNaN;
  std::int64_t orderId = 1;
  int clientId = 1;
  std::string symbol = "AAPL";
  std::string secType = "STK";
  std::string localSymbol = {};  // empty: the symbol
  std::string multiplier = {};
  std::int64_t conId = 0;   // 0: a fixed id per local symbol
};

inline brimo::Fill makeFill(const FillSpec& s) {
  static int execs = 0;
  brimo::Fill f;
  f.contract.secType = s.secType;
  f.contract.symbol = s.symbol;
  f.contract.localSymbol = s.localSymbol.empty() ? s.symbol : s.localSymbol;
  f.contract.multiplier = s.multiplier;
  f.contract.exchange = "SMART";
  f.contract.tradingClass = s.secType == "STK" ? "NMS" : s.symbol;
  f.contract.conId = s.conId ? s.conId : static_cast<std::int64_t>(std::hash<std::string>{}(f.contract.localSymbol) % 1000000) + 1;
  f.execution.execId = "test." + std::to_string(++execs);
  f.execution.time = eastern(s.when);
  f.execution.exchange = "ARCA";
  f.execution.side = s.side;
  f.execution.shares = s.shares;
  f.execution.price = s.price;
  f.execution.avgPrice = s.avgPrice ? s.avgPrice : s.price;
  f.execution.cumQty = s.shares;
  f.execution.orderId = s.orderId;
  f.execution.clientId = s.clientId;
  f.commissionReport.execId = f.execution.execId;
  f.commissionReport.commission = s.commission;
  f.commissionReport.realizedPNL = s.realized;
  f.time = f.execution.time;
  return f;
}

}  // namespace stravik::testing
