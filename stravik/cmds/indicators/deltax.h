#pragma once
// deltax: delta exposure of one expiration, strike by strike.
//
//   call exposure = call delta x call oi x 100 x spot
//   put exposure  = put delta x put oi x 100 x spot   (deltas of puts are < 0)
//
// Deltas come from the model Greeks of the options' live quotes. Without
// them the command lists the strikes concerned, unless the money word asks
// for the fixed estimate (calls 0.5 from strike 300 up, else 0.3; puts -0.5
// up to strike 300, else -0.3).
#include "corvane/core/value.h"
#include "stravik/cmds/indicators/common.h"
#include "stravik/tradier.h"

#include <string>

namespace stravik::cmds::indicators::deltax {

using Inputs = ExposureInputs;

// The result record, or the missing-Greeks error record, for a non-empty
// open-interest mapping (see exposureFromOpenInterest).
corvane::Value fromOpenInterest(const Inputs& in, const tradier::OpenInterestMap& oi, const QuoteLookup& quotes);

// Registers the command word "deltax" (idempotent).
void load();

}  // namespace stravik::cmds::indicators::deltax
