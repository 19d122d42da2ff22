#pragma once
// YFinanceData: the Yahoo Finance reports of one company as plain maps and
// lists, for the `financial` command.
//
// Construction copies HTTPS_PROXY into the Yahoo client's proxy setting
// (when set and not empty) and makes the client's per-symbol object for the
// symbol exactly as given; it fetches nothing, and a symbol the client
// refuses (empty, a control character) throws from here.
//
// Each getter blocks on the network and belongs on a worker thread. A getter
// never throws for a failure of the client or of its own conversions: it
// logs "Error getting <report> for <symbol>: <failure>" at error level and
// returns its failure value, {"error": text} (an empty list for news).
// Nothing is returned in part, and nothing is cached: each call reads afresh.
//
// One reader is used by one thread at a time.
#include "corvane/core/table.h"
#include "corvane/core/value.h"
#include "stravik/yahoo.h"

#include <string>

namespace stravik::cmds::quotes {

class YFinanceData {
 public:
  explicit YFinanceData(std::string symbol);

  const std::string symbol;

  // The client's information map, unchanged; {} when it has none.
  corvane::Value get_info() const;
  // "income", "balance", "cashflow", "income_quarterly", "balance_quarterly",
  // "cashflow_quarterly": the statement map of each table that has cells.
  // All six are read before any is converted.
  corvane::Value get_statements() const;
  // {} without actions, else {"dividends": [...], "splits": [...]}.
  corvane::Value get_actions() const;
  // "earnings", "revenue", "eps_trend", "growth": column maps of the tables
  // that have cells.
  corvane::Value get_estimates() const;
  // "recommendations" (rows), "price_targets" (the map), "valuation" (its
  // statement map), each only when it has data.
  corvane::Value get_recommendations() const;
  // "major_holders" (rows), "institutional_holders", "insider_transactions"
  // (column maps), each only when it has data.
  corvane::Value get_ownership() const;
  // One flat record per article; [] without news or when the read fails.
  corvane::Value get_news() const;

  // The conversions, without the network. Each throws on input of the wrong
  // shape; the getter that calls it turns that into its failure value.
  static corvane::Value _dataframe_to_dict(const corvane::Table& df);
  // [{"period", "strongBuy", "buy", "hold", "sell", "strongSell"}] per row; a
  // count column the table lacks counts 0, a count with no integer form
  // (missing, NaN, infinite, out of range) throws.
  static corvane::Value _format_recommendations(const corvane::Table& df);
  // [{"category": row label text, "value": first column}] per row; the value
  // of a category containing "Count" becomes an integer (null stays null).
  static corvane::Value _format_holders(const corvane::Table& df);
  // Dividends and splits above zero, dated by each row's day on its own
  // clock. Throws without a "Dividends" or "Stock Splits" column or for a
  // row label that is no date or date-time.
  static corvane::Value _filter_zero_actions(const corvane::Table& df);
  // {"id", "title", "description", "provider", "published", "link"} per
  // article. Throws for a value that is no list, an article that is no map,
  // or a "content" that is no map.
  static corvane::Value _flatten_news(const corvane::Value& news_list);

 private:
  yahoo::Ticker ticker;
};

}  // namespace stravik::cmds::quotes
