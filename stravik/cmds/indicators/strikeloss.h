#pragma once
// strikeloss: the max-pain strike of one expiration. For every strike S of
// the open interest, the amount the open options would finish in the money
// if the underlying settled at S:
//
//   call loss = sum over call strikes k < S of oi(k) x (S - k) x 100
//   put loss  = sum over put strikes k > S of oi(k) x (k - S) x 100
//
// The strike of the smallest total wins (the lowest among equals). The last
// price of the underlying is only reported.
#include "corvane/core/value.h"
#include "stravik/tradier.h"

#include <optional>
#include <string>

namespace stravik::cmds::indicators::strikeloss {

struct Inputs {
  std::string symbol;      // upper-cased, a leading "/" kept
  std::string expiration;  // the command's compact form
  std::string tradierExp;  // the date the open interest was asked for
  std::optional<double> underlyingPrice;
};

// The result record for a non-empty open-interest mapping, logging the
// strikes and max-pain lines.
corvane::Value fromOpenInterest(const Inputs& in, const tradier::OpenInterestMap& oi);

// Registers the command word "strikeloss" (idempotent).
void load();

}  // namespace stravik::cmds::indicators::strikeloss
