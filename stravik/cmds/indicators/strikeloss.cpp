#include "stravik/cmds/indicators/strikeloss.h"

#include "corvane/core/log.h"
#include "stravik/cmds/indicators/common.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace stravik::cmds::indicators::strikeloss {

using corvane::Value;

namespace {

// A loss: a sum over no strikes is the integer 0, as the result shows it.
struct Loss {
  double value = 0.0;
  bool any = false;
  Value shown() const { return any ? Value(value) : Value(0); }
  Loss operator+(const Loss& o) const { return {value + o.value, any || o.any}; }
};

struct Candidate {
  double strike;
  Loss call, put, total;
};

}  // namespace

Value fromOpenInterest(const Inputs& in, const tradier::OpenInterestMap& oi) {
  StrikeOI sides = sumByStrike(oi);
  corvane::logger::info("[strikeloss] Strikes: {} total, Call OI: {:,}, Put OI: {:,}", sides.strikes.size(),
                        sides.totalCall, sides.totalPut);

  std::vector<Candidate> candidates;
  candidates.reserve(sides.strikes.size());
  const Candidate* best = nullptr;
  double smallest = std::numeric_limits<double>::infinity();
  for (double s : sides.strikes) {
    Candidate c{s, {}, {}, {}};
    for (const auto& [k, n] : sides.call)
      if (k < s) c.call = c.call + Loss{static_cast<double>(n) * (s - k) * kMultiplier, true};
    for (const auto& [k, n] : sides.put)
      if (k > s) c.put = c.put + Loss{static_cast<double>(n) * (k - s) * kMultiplier, true};
    c.total = c.call + c.put;
    candidates.push_back(c);
  }
  for (const auto& c : candidates) {
    if (c.total.value < smallest) {  // strictly: the lowest of equal strikes stays
      smallest = c.total.value;
      best = &c;
    }
  }

  Value bestStrike = best ? Value(best->strike) : Value(nullptr);
  Value minLoss = best ? best->total.shown() : Value(smallest);
  corvane::logger::info("[strikeloss] Max pain strike: ${:.2f} with min loss: ${:,.0f}",
                        best ? best->strike : kNaN, best ? best->total.value : smallest);

  std::vector<const Candidate*> order;
  for (const auto& c : candidates) order.push_back(&c);
  std::stable_sort(order.begin(), order.end(),
                   [](const Candidate* a, const Candidate* b) { return a->total.value < b->total.value; });
  if (order.size() > 5) order.resize(5);
  Value top = Value::array();
  for (const auto* c : order) {
    Value rec = Value::object();
    rec["strike"] = c->strike;
    rec["call_loss"] = c->call.shown();
    rec["put_loss"] = c->put.shown();
    rec["total_loss"] = c->total.shown();
    top.push_back(std::move(rec));
  }

  Value r = Value::object();
  r["symbol"] = in.symbol;
  r["expiration"] = in.expiration;
  r["tradier_expiration"] = in.tradierExp;
  r["underlying_price"] = in.underlyingPrice ? Value(*in.underlyingPrice) : Value(nullptr);
  r["strike_loss_strike"] = bestStrike;
  r["min_buyer_loss"] = minLoss;
  r["total_call_oi"] = sides.totalCall;
  r["total_put_oi"] = sides.totalPut;
  r["num_strikes"] = sides.strikes.size();
  r["top_strikes_by_loss"] = std::move(top);
  return r;
}

void load() {}

}  // namespace stravik::cmds::indicators::strikeloss
