#pragma once
// Contract details, market rules and the console's futures tables as values.
//
// FUTS_TICK_DETAIL and FUTS_EXCHANGE map a futures root ("ES") to its tick
// detail (tick size, multiplier, value of one tick) and to its exchange
// entry (exchange and name); roots the console does not trade are absent.
// Both are built on first use.
#include "brimo/broker.h"

#include <map>
#include <string>

namespace brimo {

const std::map<std::string, Value>& FUTS_TICK_DETAIL();
const std::map<std::string, Value>& FUTS_EXCHANGE();

// A session as {"__object__": "TradingSession", "fields": {"start", "end"}},
// both instants in US/Eastern.
Value toValue(const TradingSession& s);
// The record with its contract and texts, as a broker object.
Value toValue(const ContractDetails& d);
// A rule as the tuple of its PriceIncrement objects.
Value toValue(const MarketRule& rule);
// The rule's text form: its increments in order,
// "(PriceIncrement(lowEdge=0.0, increment=0.01),)".
std::string ruleText(const MarketRule& rule);

}  // namespace brimo
