/*
 * Builds contracts of each kind and converts them to and from tagged Values. The factories layer
 * on one another: a derived kind starts from a stock or an option, then overwrites what differs,
 * so the secType assignment must follow the base call. Writing derives the object's tag from
 * secType, while reading takes the kind from the secType field alone and ignores the tag's class
 * name. A new contract field therefore has to be added to both the writer and the reader to
 * survive a round trip.
 */
#include "brimo/contract.h"

#include <stdexcept>
#include <string_view>
#include <utility>

namespace brimo {

// Matches secType exactly, case included; an empty or unlisted text gives "Contract".
std::string Contract::kind() const {
  if (secType == "STK") return "Stock";
  if (secType == "IND") return "Index";
  if (secType == "FUT") return "Future";
  if (secType == "OPT") return "Option";
  if (secType == "FOP") return "FuturesOption";
  if (secType == "WAR") return "Warrant";
  if (secType == "BAG") return "Bag";
  if (secType == "CRYPTO") return "Crypto";
  return "Contract";
}

// Leaves secType empty, so kind() reports "Contract" until something fills it in.
Contract ContractById(std::int64_t conId) {
  Contract c;
  c.conId = conId;
  return c;
}

Contract Stock(std::string symbol, std::string exchange, std::string currency) {
  Contract c;
  c.secType = "STK";
  c.symbol = std::move(symbol);
  c.exchange = std::move(exchange);
  c.currency = std::move(currency);
  return c;
}

Contract Index(std::string symbol, std::string exchange, std::string currency) {
  Contract c = Stock(std::move(symbol), std::move(exchange), std::move(currency));
  c.secType = "IND";
  return c;
}

// The currency is not a parameter here; it comes from Stock's default, "USD", as it does for the
// option kinds and bags.
Contract Future(std::string symbol, std::string month, std::string exchange) {
  Contract c = Stock(std::move(symbol), std::move(exchange));
  c.secType = "FUT";
  c.lastTradeDateOrContractMonth = std::move(month);
  return c;
}

Contract Option(std::string symbol, std::string date, double strike, std::string right, std::string exchange,
                std::string tradingClass) {
  Contract c = Stock(std::move(symbol), std::move(exchange));
  c.secType = "OPT";
  c.lastTradeDateOrContractMonth = std::move(date);
  c.strike = strike;
  c.right = std::move(right);
  c.tradingClass = std::move(tradingClass);
  // Set for plain options only; the kinds built on this factory clear it again.
  c.multiplier = "100";
  return c;
}

Contract FuturesOption(std::string symbol, std::string date, double strike, std::string right, std::string exchange,
                       std::string tradingClass) {
  Contract c = Option(std::move(symbol), std::move(date), strike, std::move(right), std::move(exchange),
                      std::move(tradingClass));
  c.secType = "FOP";
  // Drops the "100" inherited from Option, leaving the multiplier unset rather than wrongly that
  // of a stock option.
  c.multiplier = "";
  return c;
}

Contract Warrant(std::string symbol, std::string date, double strike, std::string right, std::string exchange) {
  Contract c = Option(std::move(symbol), std::move(date), strike, std::move(right), std::move(exchange));
  c.secType = "WAR";
  c.multiplier = "";
  return c;
}

Contract Bag(std::string symbol, std::vector<ComboLeg> legs, std::string exchange) {
  Contract c = Stock(std::move(symbol), std::move(exchange));
  c.secType = "BAG";
  c.comboLegs = std::move(legs);
  return c;
}

// Writes every field, defaults included, so secType is present even when empty; the reader refuses
// a record without that key.
Value toValue(const Contract& c) {
  Value f = Value::object();
  f["secType"] = c.secType;
  f["conId"] = c.conId;
  f["symbol"] = c.symbol;
  f["lastTradeDateOrContractMonth"] = c.lastTradeDateOrContractMonth;
  f["strike"] = c.strike;
  f["right"] = c.right;
  f["multiplier"] = c.multiplier;
  f["exchange"] = c.exchange;
  f["primaryExchange"] = c.primaryExchange;
  f["currency"] = c.currency;
  f["localSymbol"] = c.localSymbol;
  f["tradingClass"] = c.tradingClass;
  Value legs = Value::array();
  for (const auto& l : c.comboLegs)
    legs.push_back(corvane::makeObject("ComboLeg", Value{{"conId", l.conId}, {"ratio", l.ratio}, {"action", l.action}, {"exchange", l.exchange}}));
  f["comboLegs"] = std::move(legs);
  // The tag follows secType: "FOP" is stored as a "FuturesOption" object.
  return corvane::makeObject(c.kind(), std::move(f));
}

namespace {
Contract decodeContract(const Value& v);
}

// Turns the Value library's own exceptions into std::invalid_argument, so callers have one type to
// catch for malformed input.
Contract contractFromValue(const Value& v) {
  try {
    return decodeContract(v);
  } catch (const Value::exception& e) {
    // A field of the wrong kind, or a tagged object without its fields.
    throw std::invalid_argument(std::string("not a contract value: ") + e.what());
  }
}

namespace {
Contract decodeContract(const Value& v) {
  const Value* f = &v;
  // A tagged object keeps its fields one level down; an untagged one is read directly as the field
  // record.
  if (corvane::valueTag(v) == corvane::kObjectTag) f = &v.at("fields");
  if (!f->is_object() || !f->contains("secType")) throw std::invalid_argument("not a contract value");
  // One pass over the fields: a snapshot restores every contract this way
  // at start-up, and a lookup per field walks the whole record each time.
  static constexpr std::pair<std::string_view, std::string Contract::*> kText[] = {
      {"secType", &Contract::secType},
      {"symbol", &Contract::symbol},
      {"lastTradeDateOrContractMonth", &Contract::lastTradeDateOrContractMonth},
      {"right", &Contract::right},
      {"multiplier", &Contract::multiplier},
      {"exchange", &Contract::exchange},
      {"primaryExchange", &Contract::primaryExchange},
      {"currency", &Contract::currency},
      {"localSymbol", &Contract::localSymbol},
      {"tradingClass", &Contract::tradingClass},
  };
  Contract c;
  // These point into v and are converted after the loop; null means the key was absent, which
  // leaves conId at 0 and the legs empty.
  const Value* conId = nullptr;
  const Value* legs = nullptr;
  for (auto it = f->begin(); it != f->end(); ++it) {
    const std::string& key = it.key();
    const Value& field = it.value();
    if (key == "conId") {
      conId = &field;
    } else if (key == "strike") {
      // A strike that is not a number is skipped and stays 0.0, whereas a conId of the wrong kind
      // throws.
      if (field.is_number()) c.strike = field.get<double>();
    } else if (key == "comboLegs") {
      // This branch must come before the string test, which would otherwise drop the array without
      // a trace.
      legs = &field;
    } else if (field.is_string()) {
      // Keys outside the table are ignored, and so are text fields holding something other than a
      // string; their members keep their defaults.
      for (const auto& [name, member] : kText) {
        if (key == name) {
          c.*member = field.get_ref<const std::string&>();
          break;
        }
      }
    }
  }
  if (conId) c.conId = conId->get<std::int64_t>();
  if (legs && legs->is_array()) {
    for (const auto& lv : *legs) {
      // Legs may be tagged or plain, independently of how the contract itself was stored.
      const Value& l = corvane::valueTag(lv) == corvane::kObjectTag ? lv.at("fields") : lv;
      ComboLeg leg;
      // Missing leg keys take the same defaults as ComboLeg, so a leg with only conId 7 becomes
      // ratio 1, "BUY", "SMART". A key of the wrong kind throws and rejects the whole contract.
      leg.conId = l.value("conId", std::int64_t{0});
      leg.ratio = l.value("ratio", 1);
      leg.action = l.value("action", std::string("BUY"));
      leg.exchange = l.value("exchange", std::string("SMART"));
      c.comboLegs.push_back(leg);
    }
  }
  return c;
}
}  // namespace

}  // namespace brimo
