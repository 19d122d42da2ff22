#include "brimo/helpers.h"

#include "corvane/core/pyfmt.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace brimo {

namespace {
bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
bool upperAlnum(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}
std::string rootToSymbol(const std::string& root) {
  if (root == "SPXW") return "SPX";
  if (root == "NDXP") return "NDX";
  if (root == "RUTW") return "RUT";
  if (root == "VIXW") return "VIX";
  return root;
}
}  // namespace

std::optional<OccFields> parseOcc(std::string_view text) {
  std::string t;
  for (char c : text)
    if (c != ' ') t.push_back(c);
  OccFields f;
  auto dash = t.find('-');
  if (dash != std::string::npos) {
    f.tradingClass = t.substr(dash + 1);
    if (!upperAlnum(f.tradingClass)) return std::nullopt;
    t.resize(dash);
  }
  // ROOT(1-6) YYMMDD(6) R(1) STRIKE(8 or more)
  if (t.size() < 16) return std::nullopt;
  std::size_t i = 0;
  while (i < t.size() && t[i] >= 'A' && t[i] <= 'Z') ++i;
  if (i == 0 || i > 6) return std::nullopt;
  std::string_view rest(t.data() + i, t.size() - i);
  if (rest.size() < 15 || !digits(rest.substr(0, 6)) || (rest[6] != 'C' && rest[6] != 'P') || !digits(rest.substr(7)))
    return std::nullopt;
  f.root = t.substr(0, i);
  f.date = "20" + std::string(rest.substr(0, 6));
  int month = std::stoi(f.date.substr(4, 2)), day = std::stoi(f.date.substr(6, 2));
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  f.right = std::string(1, rest[6]);
  if (rest.size() - 7 > 15) return std::nullopt;
  f.strike = static_cast<double>(std::stoll(std::string(rest.substr(7)))) / 1000.0;
  return f;
}

std::string occSymbol(const std::string& root, const std::string& date8, const std::string& right, double strike) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s%s%08lld", date8.size() == 8 ? date8.substr(2).c_str() : date8.c_str(), right.c_str(),
                static_cast<long long>(std::llround(strike * 1000.0)));
  return root + buf;
}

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
    if (auto occ = parseOcc(rest)) return FuturesOption(occ->root, occ->date, occ->strike, occ->right, "CME", occ->tradingClass);
    if (!upperAlnum(rest)) return {};
    return Future(rest);
  }
  if (auto occ = parseOcc(s)) {
    std::string symbolRoot = rootToSymbol(occ->root);
    std::string cls = !occ->tradingClass.empty() ? occ->tradingClass : (symbolRoot != occ->root ? occ->root : "");
    return Option(symbolRoot, occ->date, occ->strike, occ->right, "SMART", cls);
  }
  if (s.find(' ') != std::string::npos || s.find(':') != std::string::npos || s.find('/') != std::string::npos) return {};
  if (s == "SPX" || s == "NDX" || s == "RUT" || s == "VIX" || s == "XSP") return Index(s);
  return Stock(s);
}

std::string lookupKey(const Contract& c, const std::map<std::int64_t, Contract>* known) {
  if (c.secType == "STK") return c.symbol;
  if (c.secType == "IND") return "I:" + c.symbol;
  if (c.secType == "FUT") return "/" + (c.localSymbol.empty() ? c.symbol : c.localSymbol);
  if (c.secType == "OPT" || c.secType == "WAR") {
    if (!c.localSymbol.empty()) {
      std::string k;
      for (char ch : c.localSymbol)
        if (ch != ' ') k.push_back(ch);
      return k;
    }
    return occSymbol(c.tradingClass.empty() ? c.symbol : c.tradingClass, c.lastTradeDateOrContractMonth, c.right, c.strike);
  }
  if (c.secType == "FOP")
  {
    std::string key = "/";
    key += occSymbol(c.tradingClass.empty() ? c.symbol : c.tradingClass, c.lastTradeDateOrContractMonth, c.right, c.strike);
    return key;
  }
  if (c.secType == "BAG") {
    std::string out;
    for (const auto& leg : c.comboLegs) {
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

long find_nearest(const std::vector<double>& sorted, double x) {
  if (sorted.empty()) return -1;
  auto it = std::lower_bound(sorted.begin(), sorted.end(), x);
  if (it == sorted.begin()) return 0;
  if (it == sorted.end()) return static_cast<long>(sorted.size()) - 1;
  auto prev = std::prev(it);
  return static_cast<long>((x - *prev <= *it - x) ? prev - sorted.begin() : it - sorted.begin());
}

std::vector<std::string> expand_symbols(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  for (const auto& w : words) {
    std::size_t start = 0;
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
