#pragma once
// news: the recent Yahoo Finance articles of one stock, flattened.
#include "corvane/core/value.h"

#include <string>

namespace stravik::cmds::quotes::news {

// {"articles": [...], "count": n} for a list of Yahoo articles. Throws for an
// article that is no map or whose "content" is present but no map.
corvane::Value flattenArticles(const corvane::Value& items);

// The blocking fetch of one normalised symbol (worker thread). A failed news
// read is logged as "[news] yfinance news failed: {}" and gives the error
// record {"error": "yfinance news failed for AAPL: <reason>"}.
corvane::Value _fetch_yfinance(const std::string& symbol);

// Registers "news" (idempotent).
void load();

}  // namespace stravik::cmds::quotes::news
