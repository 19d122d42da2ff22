#pragma once
// Broker contracts and the records the broker client hands out.
//
// One `Contract` struct carries the union of the fields of every kind; its
// `secType` says the kind ("STK", "IND", "FUT", "OPT", "FOP", "WAR", "BAG",
// "" for a bare contract built from an id). The factories `Stock`, `Index`,
// `Future`, `Option`, `FuturesOption`, `Warrant` and `Bag` build each kind
// unqualified (conId 0); the broker's qualification fills in the rest.
//
// A contract converts to a Value as a tagged broker object
// ({"__object__": "Option", "fields": {...}}), which the persistent cache
// stores and gives back as the same kind.
#include "corvane/core/value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brimo {

using corvane::Value;

struct ComboLeg {
  std::int64_t conId = 0;
  int ratio = 1;
  std::string action = "BUY";  // "BUY" or "SELL"
  std::string exchange = "SMART";
  bool operator==(const ComboLeg&) const = default;
};

struct Contract {
  std::string secType;
  std::int64_t conId = 0;
  std::string symbol;
  std::string lastTradeDateOrContractMonth;  // "20261218" for options and futures
  double strike = 0.0;
  std::string right;  // "C", "P" or ""
  std::string multiplier;  // text, empty when unset
  std::string exchange;
  std::string primaryExchange;
  std::string currency;
  std::string localSymbol;
  std::string tradingClass;
  std::vector<ComboLeg> comboLegs;

  bool operator==(const Contract&) const = default;
  // A contract that names something: an id or a symbol.
  explicit operator bool() const { return conId != 0 || !symbol.empty() || !comboLegs.empty(); }
  // The kind's class name: "Stock", "Option", ... ("Contract" when unknown).
  std::string kind() const;
};

Contract ContractById(std::int64_t conId);
Contract Stock(std::string symbol, std::string exchange = "SMART", std::string currency = "USD");
Contract Index(std::string symbol, std::string exchange = "CBOE", std::string currency = "USD");
Contract Future(std::string symbol, std::string lastTradeDateOrContractMonth = "", std::string exchange = "CME");
Contract Option(std::string symbol, std::string lastTradeDateOrContractMonth, double strike, std::string right,
                std::string exchange = "SMART", std::string tradingClass = "");
Contract FuturesOption(std::string symbol, std::string lastTradeDateOrContractMonth, double strike,
                       std::string right, std::string exchange = "CME", std::string tradingClass = "");
Contract Warrant(std::string symbol, std::string lastTradeDateOrContractMonth, double strike, std::string right,
                 std::string exchange = "SMART");
Contract Bag(std::string symbol, std::vector<ComboLeg> legs, std::string exchange = "SMART");

Value toValue(const Contract& c);
// Reads a tagged broker object (or a plain object of contract fields).
// Throws std::invalid_argument when `v` is not a contract (not an object,
// no secType, or a field of the wrong kind).
Contract contractFromValue(const Value& v);

}  // namespace brimo
