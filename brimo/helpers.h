#pragma once
// Contract and quote-key helpers shared by the console and the commands.
//
// Quote keys (the keys of the live quote table):
//   stock            "AAPL"
//   index            "I:SPX"
//   future           "/ESH6" (its local symbol), "/ES" before qualification
//   option           the OCC symbol of its trading class: "SPXW261218C05900000"
//   futures option   "/" + the OCC form: "/ES261218C06000000"
//   spread           its legs, "BUY 1 AAPL261218C00230000 SELL 1 ..." (legs by
//                    quote key when the leg ids are known, else by id)
#include "brimo/broker.h"
#include "corvane/core/table.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace brimo {

// Fields of an OCC option symbol.
struct OccFields {
  std::string root;    // "SPXW"
  std::string date;    // "20261218"
  std::string right;   // "C" or "P"
  double strike = 0;   // 5900.0
  std::string tradingClass;  // the "-CLASS" suffix, when given
};
// Parses "ROOT YYMMDD C|P SSSSSSSS[-CLASS]" (corvane::parseOcc; the root may
// be padded with blanks, the class is upper-case letters and digits); nullopt
// when the text is not of that form.
std::optional<OccFields> parseOcc(std::string_view text);
// The OCC symbol (corvane::formatOcc): root unpadded, six-digit date, right
// ("C"/"P", also "CALL"/"PUT"), strike x 1000 rounded to the nearest whole
// number (a half to even) with at least eight digits. Throws corvane::OccError
// for fields that make no symbol (no expiration date, another right, a
// negative or non-finite strike).
std::string occSymbol(const std::string& root, const std::string& date8, const std::string& right, double strike);

// The root of a future's local symbol: "ES" for "ESZ6" or "ESZ26" (a root of
// upper-case letters and digits, a month code F G H J K M N Q U V X Z, a one-
// or two-digit year); nullopt for text of another form ("ES", "MNQ").
std::optional<std::string> futureRootOfLocal(std::string_view local);

// An unqualified contract for a typed symbol: "AAPL" a stock; "I:SPX" (and
// the bare index roots SPX NDX RUT VIX XSP) an index; "/ES" a future (its
// front month), "/ESZ6" the future of that local symbol (symbol "ES");
// "/ES261218C06000000" a futures option; an OCC symbol an option (roots SPXW
// and NDXP are the weekly classes of SPX and NDX), a "-CLASS" suffix setting
// its trading class. Gives an empty (false) contract for text that names no
// instrument (empty, blanks, characters outside A-Z 0-9 . / : -).
Contract contractForName(std::string_view symbol);

// The quote key of a contract (see above). `known` resolves spread legs.
std::string lookupKey(const Contract& c, const std::map<std::int64_t, Contract>* known = nullptr);
// The display name of a contract (its quote key).
std::string nameForContract(const Contract& c, const std::map<std::int64_t, Contract>* known = nullptr);

// The position of the element of `sorted` nearest `x` (the first on a tie);
// -1 when the list is empty.
long find_nearest(const std::vector<double>& sorted, double x);

// Splits typed words on commas and drops empty pieces: "SPY,QQQ AAPL" ->
// SPY QQQ AAPL.
std::vector<std::string> expand_symbols(const std::vector<std::string>& words);

// Sort key of a trade: its quote key, then its order id.
std::tuple<std::string, std::int64_t> tradeOrderCmp(const Trade& t);

// True for a usable number: not NaN, not infinite, not the broker's "unset"
// sentinel (the largest double).
bool isset(double x);

// Writes "PC" ("C"/"P"), "date" (the eight-digit expiration) and "strike"
// into `row` for an option contract; nothing for other kinds.
void parseContractOptionFields(const Contract& c, Value& row);

// `df` with one more row, labelled `label`, holding the cells of the record
// `cells` (column name -> value) and missing cells elsewhere. It never
// replaces a row: a label the table already has is added again. A name the
// table lacks adds that column (missing in the other rows); a value of
// another kind widens its column. A `cells` that is not a map throws
// corvane::TableError.
corvane::Table addRowSafe(corvane::Table df, const Value& label, const Value& cells);

// The message of the first error entry (a non-zero code) of the trade's
// log at or after entry `from`, as "Error CODE: MESSAGE"; empty when there
// is none. Commands pass the log's size before placing a change, so only
// what that placement brought counts.
std::string orderError(const Trade& trade, std::size_t from = 0);

// The broker's sentinel for an unset number, mapped to NaN.
double unsetToNaN(double x);

}  // namespace brimo
