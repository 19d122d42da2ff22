/*
 * Translates between typed symbols, contracts and quote keys, with small helpers for trades,
 * numbers and table rows beside it. contractForName turns text into an unqualified contract and
 * lookupKey turns a contract back into its key, so a change to one form usually needs the matching
 * change in the other. Both lean on the OCC wrappers, parseOcc for reading and occSymbol for
 * writing. Text that cannot be read yields an empty result, while option fields that make no
 * symbol fall back to a plain joined key. The functions share no mutable state.
 */
#include "brimo/helpers.h"

#include "corvane/core/occ.h"
#include "corvane/core/pyfmt.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>

namespace brimo {

namespace {
// Empty text fails, which lets callers use this as their test for a missing root too. The explicit
// ranges keep the answer independent of the locale.
bool upperAlnum(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}
// Maps an option root to the symbol of its underlying index; roots not listed are their own
// symbol.
std::string rootToSymbol(const std::string& root) {
  if (root == "SPXW") return "SPX";
  if (root == "NDXP") return "NDX";
  if (root == "RUTW") return "RUT";
  if (root == "VIXW") return "VIX";
  return root;
}
}  // namespace

// Blanks are removed wherever they stand, so "SPXW  261218C05900000" and its unpadded form give
// the same fields. An OccError means "not an option" to the callers, who then try other readings
// of the text.
std::optional<OccFields> parseOcc(std::string_view text) {
  std::string t;
  for (char c : text)
    if (c != ' ') t.push_back(c);
  std::optional<corvane::OccSymbol> occ;
  try {
    occ = corvane::parseOcc(t);
  } catch (const corvane::OccError&) {
    return std::nullopt;
  }
  if (!occ->tradingClass.empty() && !upperAlnum(occ->tradingClass)) return std::nullopt;
  return OccFields{occ->root, occ->expiration, std::string(1, occ->right), occ->strike, occ->tradingClass};
}

std::string occSymbol(const std::string& root, const std::string& date8, const std::string& right, double strike) {
  // The words CALL and PUT shrink to one letter and a single character passes as it is. Other text
  // becomes '?', which formatOcc refuses with OccError instead of producing a wrong key.
  char r = right == "CALL" ? 'C' : right == "PUT" ? 'P' : right.size() == 1 ? right[0] : '?';
  return corvane::formatOcc(root, date8, r, strike);
}

namespace {
// The key of an option whose fields make no OCC symbol yet (an unqualified
// contract without an expiration): never equal to a real key.
std::string incompleteOptionKey(const Contract& c) {
  return corvane::py::fmt("{} {} {} {}", c.tradingClass.empty() ? c.symbol : c.tradingClass,
                          c.lastTradeDateOrContractMonth, c.right, c.strike);
}
}  // namespace

// Reads from the end: "ESZ26" has two digits, then the month code Z, and what is left is the root
// ES.
std::optional<std::string> futureRootOfLocal(std::string_view local) {
  static constexpr std::string_view kMonthCodes = "FGHJKMNQUVXZ";
  std::size_t digits = 0;
  // Counting goes up to three so that a run of three or more digits can be told from a two-digit
  // year and refused below.
  while (digits < local.size() && digits < 3 && std::isdigit(static_cast<unsigned char>(local[local.size() - 1 - digits])))
    ++digits;
  // Also guards the indexing that follows: there must be room for the month code and at least one
  // root character.
  if (digits == 0 || digits > 2 || local.size() < digits + 2) return std::nullopt;
  char code = local[local.size() - 1 - digits];
  if (kMonthCodes.find(code) == std::string_view::npos) return std::nullopt;
  std::string root(local.substr(0, local.size() - 1 - digits));
  if (!upperAlnum(root)) return std::nullopt;
  return root;
}

// The readings are tried from the most specific to the least: index prefix, slash, option symbol,
// then bare root. Text that reaches the end is taken as a stock without checking that such a stock
// exists.
Contract contractForName(std::string_view symbol) {
  std::string s(symbol);
  if (s.empty() || s.size() > 64) return {};
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '/' ||
              c == ':' || c == '-' || c == ' ';
    if (!ok) return {};
  }
  if (s.rfind("I:", 0) == 0) {
    std::string root = s.substr(2);
    if (!upperAlnum(root)) return {};
    return Index(root);
  }
  if (s.front() == '/') {
    std::string rest = s.substr(1);
    // The option form must be tried first. "ES261218C06000000" is also plain upper-case letters
    // and digits, so the steps below would take it for a future's root.
    if (auto occ = parseOcc(rest)) return FuturesOption(occ->root, occ->date, occ->strike, occ->right, "CME", occ->tradingClass);
    if (!upperAlnum(rest)) return {};
    // "/ESZ6" names one contract month by its local symbol: keep the root as
    // the symbol so the key reads back to the same contract.
    if (auto root = futureRootOfLocal(rest)) {
      Contract c = Future(*root);
      c.localSymbol = rest;
      return c;
    }
    return Future(rest);
  }
  if (auto occ = parseOcc(s)) {
    std::string symbolRoot = rootToSymbol(occ->root);
    // An explicit suffix wins. Otherwise a root that was mapped is kept as the class: SPXW gives
    // symbol SPX with class SPXW, and lookupKey can rebuild the same key. For AAPL the class stays
    // empty.
    std::string cls = !occ->tradingClass.empty() ? occ->tradingClass : (symbolRoot != occ->root ? occ->root : "");
    return Option(symbolRoot, occ->date, occ->strike, occ->right, "SMART", cls);
  }
  // These characters passed the filter above because option symbols and prefixes use them; a plain
  // stock symbol may not hold them.
  if (s.find(' ') != std::string::npos || s.find(':') != std::string::npos || s.find('/') != std::string::npos) return {};
  if (s == "SPX" || s == "NDX" || s == "RUT" || s == "VIX" || s == "XSP") return Index(s);
  return Stock(s);
}

std::string lookupKey(const Contract& c, const std::map<std::int64_t, Contract>* known) {
  if (c.secType == "STK") return c.symbol;
  if (c.secType == "IND") return "I:" + c.symbol;
  if (c.secType == "FUT") return "/" + (c.localSymbol.empty() ? c.symbol : c.localSymbol);
  if (c.secType == "OPT" || c.secType == "WAR") {
    // A local symbol takes precedence over the separate fields. It may be padded, so its blanks
    // are dropped to match the unpadded form that occSymbol makes.
    if (!c.localSymbol.empty()) {
      std::string k;
      for (char ch : c.localSymbol)
        if (ch != ' ') k.push_back(ch);
      return k;
    }
    try {
      // The class comes before the symbol: SPX and SPXW options of the same date and strike would
      // otherwise share one key.
      return occSymbol(c.tradingClass.empty() ? c.symbol : c.tradingClass, c.lastTradeDateOrContractMonth, c.right, c.strike);
    } catch (const corvane::OccError&) {
      return incompleteOptionKey(c);
    }
  }
  if (c.secType == "FOP")
  {
    std::string key = "/";
    try {
      key += occSymbol(c.tradingClass.empty() ? c.symbol : c.tradingClass, c.lastTradeDateOrContractMonth, c.right, c.strike);
    } catch (const corvane::OccError&) {
      key += incompleteOptionKey(c);
    }
    return key;
  }
  if (c.secType == "BAG") {
    std::string out;
    for (const auto& leg : c.comboLegs) {
      // A leg starts with its id as its name, and a known contract replaces it with its quote key.
      // Without the map a spread reads like "BUY 1 101 SELL 1 102". Leg order is kept, so the same
      // legs in another order give another key.
      std::string name = std::to_string(leg.conId);
      if (known) {
        auto it = known->find(leg.conId);
        if (it != known->end()) name = lookupKey(it->second, known);
      }
      if (!out.empty()) out += ' ';
      out += leg.action;
      out += ' ';
      out += std::to_string(leg.ratio);
      out += ' ';
      out += name;
    }
    return out;
  }
  if (c.conId != 0 && known) {
    auto it = known->find(c.conId);
    if (it != known->end() && !it->second.secType.empty()) return lookupKey(it->second, known);
  }
  return c.symbol.empty() ? std::to_string(c.conId) : c.symbol;
}

std::string nameForContract(const Contract& c, const std::map<std::int64_t, Contract>* known) { return lookupKey(c, known); }

// The list must be in ascending order, since the search is binary. For {10, 20} and 15 both
// distances are 5, and the <= picks position 0.
long find_nearest(const std::vector<double>& sorted, double x) {
  if (sorted.empty()) return -1;
  auto it = std::lower_bound(sorted.begin(), sorted.end(), x);
  // Returning here also keeps std::prev from stepping before the first element.
  if (it == sorted.begin()) return 0;
  if (it == sorted.end()) return static_cast<long>(sorted.size()) - 1;
  auto prev = std::prev(it);
  return static_cast<long>((x - *prev <= *it - x) ? prev - sorted.begin() : it - sorted.begin());
}

std::vector<std::string> expand_symbols(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  for (const auto& w : words) {
    std::size_t start = 0;
    // The <= lets a trailing comma through: start then equals the length, substr gives an empty
    // piece, and the loop ends.
    while (start <= w.size()) {
      auto comma = w.find(',', start);
      auto piece = w.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      if (!piece.empty()) out.push_back(piece);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return out;
}

std::tuple<std::string, std::int64_t> tradeOrderCmp(const Trade& t) { return {lookupKey(t.contract), t.order.orderId}; }

bool isset(double x) { return std::isfinite(x) && x != std::numeric_limits<double>::max(); }

std::string orderError(const Trade& trade, std::size_t from) {
  for (std::size_t i = from; i < trade.log.size(); ++i)
    if (trade.log[i].errorCode != 0)
      return corvane::py::fmt("Error {}: {}", trade.log[i].errorCode, trade.log[i].message);
  return {};
}

// Only the exact sentinel is mapped; infinities pass unchanged, though isset rejects them.
double unsetToNaN(double x) { return x == std::numeric_limits<double>::max() ? kNaN : x; }

void parseContractOptionFields(const Contract& c, Value& row) {
  if (c.secType != "OPT" && c.secType != "FOP" && c.secType != "WAR") return;
  row["PC"] = c.right;
  row["date"] = c.lastTradeDateOrContractMonth;
  row["strike"] = c.strike;
}

corvane::Table addRowSafe(corvane::Table df, const Value& label, const Value& cells) {
  df.appendRecord(label, cells);
  return df;
}

}  // namespace brimo
