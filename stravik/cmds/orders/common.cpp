/*
 * Cleans up and tests typed words and symbols byte by byte, and reads number words as doubles,
 * throwing on unreadable ones.
 */
#include "stravik/cmds/orders/common.h"

#include "corvane/core/pyfmt.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace stravik::cmds::orders {

std::string upper(std::string s) {
  // The cast matters: std::toupper is undefined for a negative char, which a non-ASCII byte can
  // be.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string rowSymbol(const std::string& key, const brimo::Contract& contract) {
  std::string local;
  for (char c : contract.localSymbol)
    if (c != ' ') local.push_back(c);
  // A symbol made only of spaces also falls back to the key.
  return local.empty() ? key : local;
}

double readFloat(std::string_view text) {
  auto v = corvane::py::parseFloat(text);
  // A parsed nan passes, so callers needing finite values test for that themselves.
  if (!v) throw std::invalid_argument("not a number");
  return *v;
}

double readFloat(const corvane::Value& word) {
  if (word.is_number()) return word.get<double>();
  if (!word.is_string()) throw std::invalid_argument("not a number");
  return readFloat(std::string_view(word.get_ref<const std::string&>()));
}

bool hasBlank(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
}

bool lettersOnly(std::string_view text) {
  // Needs the empty test, since all_of is true for an empty range.
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace stravik::cmds::orders
