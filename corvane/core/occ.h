#pragma once
// OCC option symbols: "AAPL240119C00150000", "SPXW250321P05600000-SPXW".
//
//   root          the underlying's root, unpadded (any characters but blanks)
//   YYMMDD        the expiration without its century
//   P or C        the right
//   strike x 1000 rounded to the nearest whole number (an exact half to the
//                 even neighbour), at least eight digits, zero-filled on the
//                 left; a longer number is written whole, never cut
//   -CLASS        optional: "-" and the trading class
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvane {

struct OccError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

struct OccSymbol {
  std::string root;
  std::string expiration;  // "YYYYMMDD"
  char right = 'C';        // 'P' or 'C'
  double strike = 0.0;
  std::string tradingClass;  // empty: none
};

// The symbol of the option. `expiration` is "YYYYMMDD" (a real calendar
// month and day); `right` is 'P' or 'C'; `strike` is finite, not negative
// and below 1e15. Anything else throws OccError. An empty `tradingClass`
// adds no suffix.
std::string formatOcc(std::string_view root, std::string_view expiration, char right,
                      double strike, std::string_view tradingClass = "");
std::string formatOcc(const OccSymbol& s);

// Reads a symbol back; the century of the expiration is 20. When digits of
// the root could also begin the expiration ("AAPL1240119C..."), the reading
// with the shortest root that fits wins. Text that is no OCC symbol throws
// OccError naming it.
OccSymbol parseOcc(std::string_view symbol);

// True when `symbol` reads as an OCC symbol.
bool isOcc(std::string_view symbol);

}  // namespace corvane
