// align: adds a preset of four spread quotes around the at-the-money strike
// (straddle, strangle `points` out, put and call verticals `points` out and
// `width` wide) by running `straddle` four times at once, then saves the
// start-up snapshot.
#include "corvane/core/async.h"
#include "corvane/core/log.h"
#include "corvane/core/pyfmt.h"
#include "stravik/cmds/base.h"
#include "stravik/cmds/quotes/common.h"

namespace stravik::cmds::quotes::align {

namespace {

// A distance in points: the four spreads are built from it, so a NaN, an
// endless or a negative one (a sold strangle, an inverted vertical) is
// refused before any of them is added.
Value distanceWord(const Value& w) {
  auto d = corvane::py::parseFloat(w.get<std::string>());
  if (!d || !std::isfinite(*d) || *d < 0) throw std::invalid_argument("not a distance");
  return Value(*d);
}

// Sum keeping the kind: integers stay integers, anything else is a float.
Value plus(const Value& a, const Value& b) {
  if (a.is_number_integer() && b.is_number_integer()) return Value(a.get<long long>() + b.get<long long>());
  return Value(corvane::asDouble(a) + corvane::asDouble(b));
}

Value minus(const Value& a, const Value& b) {
  if (a.is_number_integer() && b.is_number_integer()) return Value(a.get<long long>() - b.get<long long>());
  return Value(corvane::asDouble(a) - corvane::asDouble(b));
}

struct XeqQuotesAlign : Xeq {
  std::string symbol;
  // Held as given: the defaults are the integers 10 and 20, a typed word is
  // a float, and the argument texts show which (10 or 10.0).
  Value points = 10;
  Value width = 20;
  std::string tradingClass;

  Value strikeWidthOffset() const { return plus(width, points); }

  std::vector<DArg> argmap() override {
    return {
        DArg("symbol").conv([](const Value& w) { return Value(upper(w.get<std::string>())); }).into(symbol),
        DArg("points")
            .conv(distanceWord)
            .def(10)
            .error("POINTS must be a finite number of points, 0 or more")
            .into(points),
        DArg("width")
            .conv(distanceWord)
            .def(20)
            .error("WIDTH must be a finite number of points, 0 or more")
            .into(width),
        DArg("tradingClass")
            .def("")
            .help("If you need to disambiguate your contracts, you can add a custom trading class. Default: unused")
            .into(tradingClass),
    };
  }

  // The four argument texts of `straddle`, in run order.
  std::vector<std::string> texts() const {
    std::string base = symbol;
    if (!tradingClass.empty()) base += "-" + tradingClass;
    const std::string p = plainText(points), far = plainText(strikeWidthOffset());
    return {base + " 0", base + " " + p, base + " v p -" + p + " -" + far, base + " v c " + p + " " + far};
  }

  awaitable<Value> run() override {
    corvane::logger::info("[{}] Using ATM width: {} and strike width: {}", symbol, points,
                          minus(strikeWidthOffset(), points));
    std::vector<awaitable<Value>> runs;
    for (const auto& t : texts()) runs.push_back(runoplive("straddle", t));
    co_await corvane::async::gather(std::move(runs));
    co_await runoplive("wlsnap");
    co_return Value();
  }
};

}  // namespace

void load() {
  static const auto& cls = command<XeqQuotesAlign>(
      "XeqQuotesAlign", {"align"},
      "Add an at-the-money straddle, a strangle and two vertical spreads as live quotes.\n"
      "\n"
      "    Usage:\n"
      "        align SYMBOL [POINTS] [WIDTH] [TRADING_CLASS]\n"
      "\n"
      "    Arguments:\n"
      "        * SYMBOL: the underlying\n"
      "        * POINTS: distance of the strangle and of the verticals' near legs from the money (default 10)\n"
      "        * WIDTH: width of each vertical spread (default 20)\n"
      "        * TRADING_CLASS: optional, tells apart contracts of one root\n"
      "\n"
      "    Returns:\n"
      "        Nothing; the four spread quotes are added.\n"
      "\n"
      "    Examples:\n"
      "        align SPX\n"
      "        align /ES 5 15\n"
      "    ");
  (void)cls;
}

}  // namespace stravik::cmds::quotes::align
