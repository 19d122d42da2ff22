/*
 * Splits an order line into words and reads them left to right: symbol, then quantity, then the
 * rest in any order. Each later word is tried as preview, algorithm, price and option, in that
 * order, so the first reading that fits decides. Failures leave as RequestError with the word
 * quoted, and no state is kept between calls.
 */
#include "brimo/requestlang.h"

#include "corvane/core/pyfmt.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <string_view>
#include <vector>

namespace brimo {

namespace {

constexpr std::array<std::string_view, 7> kAlgos = {"MKT", "PRTMKT", "AF", "AS", "LMT", "MID", "MIDPRICE"};

std::string upper(std::string s) {
  // toupper takes an int that must fit an unsigned char; without the cast a negative char from
  // non-ASCII text would be undefined behaviour.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ') {
      ++i;
      continue;
    }
    // The quotes are dropped and blanks inside are kept. An empty pair of quotes still counts as a
    // word, which parse then refuses as a symbol.
    if (line[i] == '\'') {
      auto end = line.find('\'', i + 1);
      if (end == std::string_view::npos)
        throw RequestError("Unbalanced quote in order request: " + corvane::py::repr(std::string(line.substr(i))));
      if (end + 1 < line.size() && line[end + 1] != ' ')
        throw RequestError("Quoted word must end at a blank: " + corvane::py::repr(std::string(line.substr(i))));
      out.emplace_back(line.substr(i + 1, end - i - 1));
      i = end + 1;
      continue;
    }
    auto end = line.find(' ', i);
    if (end == std::string_view::npos) end = line.size();
    out.emplace_back(line.substr(i, end - i));
    i = end;
  }
  return out;
}

// Text that parses to infinity or NaN counts as no number here, so a quantity, price or option
// cannot hold either as a number.
std::optional<double> finiteNumber(const std::string& w) {
  auto d = corvane::py::parseFloat(w);
  if (!d || !std::isfinite(*d)) return std::nullopt;
  return d;
}

double price(const std::string& w) {
  auto d = finiteNumber(w);
  if (!d || *d <= 0) throw RequestError("Price must be a positive number: " + corvane::py::repr(w));
  return *d;
}

}  // namespace

corvane::Value OrderRequest::option(const std::string& key, corvane::Value fallback) const {
  auto it = config.find(key);
  return it == config.end() ? fallback : it->second;
}

std::string OrderRequest::text() const {
  corvane::Value cfg = corvane::Value::object();
  for (const auto& [k, v] : config) cfg[k] = v;
  return corvane::py::fmt("OrderRequest(symbol={!r}, qty={}, algo={!r}, price={}, preview={}, config={!r})", symbol,
                          qty ? corvane::Value(*qty) : corvane::Value(), algo,
                          price ? corvane::Value(*price) : corvane::Value(), preview, cfg);
}

OrderRequest RequestLang::parse(std::string_view line) const {
  OrderRequest r;
  auto ws = words(line);
  if (ws.empty()) return r;
  r.symbol = upper(ws[0]);
  if (r.symbol.empty()) throw RequestError("Order request has an empty symbol");
  if (ws.size() < 2) return r;
  auto q = finiteNumber(ws[1]);
  if (!q) throw RequestError("Quantity is not a number: " + corvane::py::repr(ws[1]));
  r.qty = *q;
  bool algoSeen = false;
  for (std::size_t i = 2; i < ws.size(); ++i) {
    const std::string& w = ws[i];
    std::string up = upper(w);
    if (up == "PREVIEW") {
      r.preview = true;
    } else if (std::find(kAlgos.begin(), kAlgos.end(), up) != kAlgos.end()) {
      // r.algo already holds its default, so a flag of its own tells a typed algorithm from none:
      // AF followed by LMT is refused.
      if (algoSeen) throw RequestError("Order request names two algorithms: " + corvane::py::repr(w));
      r.algo = up;
      algoSeen = true;
    } else if (w == "@" || (w.size() > 1 && w[0] == '@') || finiteNumber(w)) {
      std::string p = w;
      if (w == "@") {
        if (i + 1 >= ws.size()) throw RequestError("Order request ends after '@' without a price");
        // A lone @ takes the next word as its price, and the increment keeps the loop from reading
        // that word twice.
        p = ws[++i];
      } else if (w[0] == '@') {
        p = w.substr(1);
      }
      if (r.price) throw RequestError("Order request gives two prices: " + corvane::py::repr(p));
      r.price = price(p);
    } else if (auto eq = w.find('='); eq != std::string::npos && eq > 0) {
      // Only the first = splits, so a=b=c gives key a with value b=c; a key typed twice keeps its
      // later value.
      std::string key = lower(w.substr(0, eq));
      std::string value = w.substr(eq + 1);
      if (auto d = finiteNumber(value)) r.config.insert_or_assign(key, corvane::Value(*d));
      else r.config.insert_or_assign(key, corvane::Value(value));
    } else {
      throw RequestError("Unknown word in order request: " + corvane::py::repr(w));
    }
  }
  return r;
}

}  // namespace brimo
