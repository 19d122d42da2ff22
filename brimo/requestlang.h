#pragma once
// RequestLang: the console's order language, the text an order command takes
// ("AAPL 100 LMT @ 150.00", "/ESH6 -2 AF", "'BUY 1 A SELL 1 B' 1 LMT 2.5").
// The grammar is docs/order-language.md; in short:
//
//   request := [symbol [qty {word}]]
//   word    := algo | "@" price | "@"price | price | key "=" value | "preview"
//
// Words are separated by single blanks (U+0020, runs of them allowed); a
// word that starts with a single quote runs to the next single quote and may
// hold blanks (a spread symbol). Quotes inside a word are plain characters.
//
// `parse` is lenient about what is missing (an empty line gives a request
// with no symbol and no quantity, for the caller to judge) and strict about
// what is there: a quantity, price, algorithm or option that cannot be read
// throws RequestError naming the word. Pure and thread-safe.
#include "corvane/core/value.h"
#include "corvane/dispatch/ordered_map.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace brimo {

struct RequestError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// One parsed order request.
struct OrderRequest {
  std::string symbol;          // upper-cased; empty when the line had none
  std::optional<double> qty;   // signed (negative sells); none when missing
  std::string algo = "AF";     // MKT PRTMKT AF AS LMT MID MIDPRICE
  std::optional<double> price; // limit price, > 0, when given
  bool preview = false;        // "preview": show what would be done, send nothing
  // Options "key=value", keys lower-cased, in the order typed: a value that
  // reads as a number is a floating-point number, anything else its text.
  corvane::OrderedMap<std::string, corvane::Value> config;

  // The option under `key`, or `fallback` when absent.
  corvane::Value option(const std::string& key, corvane::Value fallback) const;
  // "OrderRequest(symbol='AAPL', qty=100.0, algo='LMT', price=150.0,
  // preview=False, config={})"
  std::string text() const;
};

class RequestLang {
 public:
  // Throws RequestError on a word that cannot be read (see the header).
  OrderRequest parse(std::string_view line) const;
};

}  // namespace brimo
