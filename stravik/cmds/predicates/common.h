#pragma once
// Argument conversions the predicate commands share.
#include "corvane/core/value.h"

#include <string>
#include <utility>
#include <vector>

namespace stravik::cmds::predicates {

// The words as integers (decimal, optional sign), in order; throws
// std::invalid_argument naming the first word that is not one.
std::vector<long long> integerWords(const corvane::Value& words);

// The ids of a report shown as a list: "[2, 9]".
std::string idList(const std::vector<long long>& ids);

// The error record of predicates that were kept but not activated because
// their symbol gives no live quote: (id, symbol) pairs, in order.
corvane::Value leftInactive(const std::vector<std::pair<int, std::string>>& unresolved);

}  // namespace stravik::cmds::predicates
