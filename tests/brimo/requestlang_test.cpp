// The order language: what a line reads as, and which lines are refused.
#include "brimo/requestlang.h"

#include <gtest/gtest.h>

using brimo::RequestError;
using brimo::RequestLang;

TEST(OrderLanguage, LinesReadAsRequests) {
  struct Case {
    const char* line;
    const char* text;
  };
  // Comparing the text form checks every field at once, defaults included. Symbols and algorithms
  // come out in upper case and option names in lower case. An option value that reads as a number
  // becomes one (tickhigh=1 gives 1.0), and other values stay strings. The price may stand before
  // or after the algorithm, with or without '@'.
  const Case cases[] = {
      {"", "OrderRequest(symbol='', qty=None, algo='AF', price=None, preview=False, config={})"},
      {"aapl", "OrderRequest(symbol='AAPL', qty=None, algo='AF', price=None, preview=False, config={})"},
      {"AAPL 100 MKT", "OrderRequest(symbol='AAPL', qty=100.0, algo='MKT', price=None, preview=False, config={})"},
      {"AAPL 100 LMT @ 150.00", "OrderRequest(symbol='AAPL', qty=100.0, algo='LMT', price=150.0, preview=False, config={})"},
      {"AAPL -5 lmt @150.1", "OrderRequest(symbol='AAPL', qty=-5.0, algo='LMT', price=150.1, preview=False, config={})"},
      {"AAPL 5 150.25 LMT", "OrderRequest(symbol='AAPL', qty=5.0, algo='LMT', price=150.25, preview=False, config={})"},
      {"  AAPL   5  ", "OrderRequest(symbol='AAPL', qty=5.0, algo='AF', price=None, preview=False, config={})"},
      {"/ESH6 2 PRTMKT preview", "OrderRequest(symbol='/ESH6', qty=2.0, algo='PRTMKT', price=None, preview=True, config={})"},
      {"AAPL 1 MIDPRICE TickLow=0.05 tickhigh=1 note=x",
       "OrderRequest(symbol='AAPL', qty=1.0, algo='MIDPRICE', price=None, preview=False, config={'ticklow': 0.05, "
       "'tickhigh': 1.0, 'note': 'x'})"},
      {"'BUY 1 A SELL 1 B' 1 LMT 2.5",
       "OrderRequest(symbol='BUY 1 A SELL 1 B', qty=1.0, algo='LMT', price=2.5, preview=False, config={})"},
      {"O'NEIL 3", "OrderRequest(symbol=\"O'NEIL\", qty=3.0, algo='AF', price=None, preview=False, config={})"},
  };
  // One parser reads all the lines, so anything left over from an earlier line would show up in a
  // later result.
  RequestLang lang;
  for (const auto& c : cases) EXPECT_EQ(lang.parse(c.line).text(), c.text) << c.line;
}

TEST(OrderLanguage, TypedDigitsAreTheValueSent) {
  auto r = RequestLang().parse("AAPL 1 LMT 155.1");
  ASSERT_TRUE(r.price);
  // This compares exactly, not within a tolerance: the parsed price must be the very double that
  // the literal 155.1 gives, with no rounding step between.
  EXPECT_EQ(*r.price, 155.1);
  // The line sets no ticklow, so option() hands back the fallback.
  EXPECT_EQ(r.option("ticklow", 0.25), 0.25);
}

TEST(OrderLanguage, UnreadableWordsAreRefusedByName) {
  struct Case {
    const char* line;
    const char* message;
  };
  // Each message quotes the word that could not be used. Common number parsers accept "nan" and
  // "inf", so their refusal is pinned here. In "LMT 2 3" the 2 is taken as the price and the 3 is
  // the one reported. A quoted 'LMT @ 150' stays one word and is not split into algorithm and
  // price.
  const Case cases[] = {
      {"AAPL ten", "Quantity is not a number: 'ten'"},
      {"AAPL nan", "Quantity is not a number: 'nan'"},
      {"AAPL inf", "Quantity is not a number: 'inf'"},
      {"AAPL 1 LMT @", "Order request ends after '@' without a price"},
      {"AAPL 1 LMT @ -3", "Price must be a positive number: '-3'"},
      {"AAPL 1 LMT @ x", "Price must be a positive number: 'x'"},
      {"AAPL 1 LMT 0", "Price must be a positive number: '0'"},
      {"AAPL 1 LMT 2 3", "Order request gives two prices: '3'"},
      {"AAPL 1 LMT MKT", "Order request names two algorithms: 'MKT'"},
      {"AAPL 1 LMT @ 150 junk", "Unknown word in order request: 'junk'"},
      {"AAPL 1 'LMT @ 150'", "Unknown word in order request: 'LMT @ 150'"},
      {"'AAPL 1", "Unbalanced quote in order request: \"'AAPL 1\""},
      {"'AAPL'X 1", "Quoted word must end at a blank: \"'AAPL'X 1\""},
      {"'' 1", "Order request has an empty symbol"},
  };
  RequestLang lang;
  for (const auto& c : cases) {
    // The message is compared as well as the type, hence a try block. A line that is wrongly
    // accepted is reported by ADD_FAILURE, and the loop goes on to the next case.
    try {
      lang.parse(c.line);
      ADD_FAILURE() << c.line << " was read";
    } catch (const RequestError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.line;
    }
  }
}
