#pragma once
// simulate: broker records of a commission report built without the broker,
// for the console's commission handling.
#include "brimo/broker.h"

#include <map>
#include <string>
#include <vector>

namespace stravik::cmds::utilities::simulate {

// A word "key=value" (a key before its first "=") is that key and value;
// any other word maps to the word after it, unless that one is a key=value
// word or there is none. A later occurrence of a key wins.
std::map<std::string, std::string> parameterMap(const std::vector<std::string>& words);

// The settable values of a simulated execution.
struct ExecutionValues {
  double qty = 2.0;
  double price = 6.47;
  std::string side = "SLD";
};
// "qty" and "price" read as floats (std::invalid_argument when one is no
// number), "side" as it is; defaults for absent keys.
ExecutionValues readValues(const std::map<std::string, std::string>& params);

struct CommissionEvent {
  brimo::Trade trade;
  brimo::Fill fill;
};
// The fixed records with the values, the order id (order, status and
// execution) and the commission put in.
CommissionEvent commissionEvent(const ExecutionValues& values, std::int64_t orderId, double commission);

}  // namespace stravik::cmds::utilities::simulate
