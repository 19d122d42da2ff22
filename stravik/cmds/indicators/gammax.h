#pragma once
// gammax: gamma exposure of one expiration, strike by strike.
//
//   side exposure = gamma x oi x 100 x spot x spot x 0.01
//   strike        = call exposure - put exposure
//
// Gammas come from the model Greeks of the options' live quotes. Without
// them the command lists the strikes concerned, unless the money word asks
// for the fixed estimate 0.01.
#include "corvane/core/value.h"
#include "stravik/cmds/indicators/common.h"
#include "stravik/tradier.h"

#include <string>

namespace stravik::cmds::indicators::gammax {

using Inputs = ExposureInputs;

// The result record, or the missing-Greeks error record, for a non-empty
// open-interest mapping (see exposureFromOpenInterest).
corvane::Value fromOpenInterest(const Inputs& in, const tradier::OpenInterestMap& oi, const QuoteLookup& quotes);

// Registers the command word "gammax" (idempotent).
void load();

}  // namespace stravik::cmds::indicators::gammax
