#pragma once
// The wallet list ("wallets.json") and the trading limits of each exchange
// wallet ("trading-limits.json"), both in the data folder. The user interface
// owns their content: the native side reads only a wallet's `id` and `type`
// and the limits the order guard checks. Both are written pretty-printed with
// sorted keys, through a temporary sibling renamed into place, so a failed
// save leaves the previous document whole. A file that is a symbolic link is
// replaced where the link ends, and the link stays.
#include <filesystem>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace korv::trading {

Result<std::filesystem::path> get_wallets_path();
Result<std::filesystem::path> get_trading_limits_path();

// The stored list (any JSON value), an empty array when there is no file.
Result<Json> load_wallets();
// Stores the value whole; answers "Wallets saved". A list that does not
// parse, is no regular file or is past the read bound moves aside first as
// the limits document does ("wallets.json.unreadable" ...).
Result<std::string> save_wallets(const Json& wallets);

// The whole limits document; an empty object when it is missing or unreadable.
Json load_all_trading_limits();
// The wallet's stored entry unchanged, else the default limits object.
Json get_trading_limits(const std::string& wallet_id);
// Sets the wallet's entry. A document that does not parse, is no JSON object
// (a list, null, a number hold no wallet's limits), is no regular file (a
// FIFO, a folder) or is past the read bound starts afresh, after it moved
// aside as "trading-limits.json.unreadable" (" (2)" and on when
// taken); one whose
// read fails otherwise (no permission, a read error) fails the save
// ("Failed to read trading limits: Permission denied") and stays as it is.
// The read and the write hold the file's update lock, so two copies of the
// program saving different wallets' limits keep both.
Result<Json> save_trading_limits(const std::string& wallet_id, const Json& limits);

// {"allowedAssets": "BTC-USD,ETH-USD,SOL-USD", "maxTradeSizeUsd": 100.0,
//  "requireConfirmation": true, "tradingEnabled": false}
Json default_trading_limits();

}  // namespace korv::trading
