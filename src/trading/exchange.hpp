#pragma once
// Exchange operations of a trade wallet. Each operation starts one Node child
// of its own (not a tracked Node child): this process's environment plus the
// general API key as ANTHROPIC_API_KEY, OPENAI_API_KEY and GOOGLE_API_KEY and
// the wallet's key pair as CB_TRADE_KEY_NAME and CB_TRADE_KEY_SECRET, nothing
// else. The child prints one reply envelope; its `data` is the answer.
// Orders first pass the order guard, which reads the wallet's trading limits
// and refuses before any secret is read or child started.
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace korv::trading {

// Stores the wallet's key pair ("cb_trade_{id}_name", "cb_trade_{id}_secret");
// either past node::env::kMaxSecretBytes or holding a NUL byte ("Invalid key
// name: it holds a NUL byte") is refused and nothing is stored.
Result<Json> save_trade_key(const std::string& wallet_id, const std::string& key_name, const std::string& key_secret);

// The texts of one kind of trade call (the portfolio read has its own).
struct TradeTexts {
  std::string_view no_key_name;
  std::string_view no_key_secret;
  std::string_view empty_output;  // "{}" gets the error detail
  std::string_view parse_failed;  // "{}" the parser's message, "{}" the raw output
  std::string_view failed;
};
extern const TradeTexts kTradeTexts;
extern const TradeTexts kPortfolioTexts;

// Runs the trade child with `args` (method name first) for the wallet.
Result<Json> run_cb_trade_node(const std::string& wallet_id, const std::vector<std::string>& args,
                               const TradeTexts& texts = kTradeTexts);

// The reply of a trade child: standard output and error as captured.
Result<Json> read_trade_reply(std::string_view out, std::string_view err, const TradeTexts& texts);

// Nothing when the order may go ahead, else the refusal.
Status check_order(const Json& limits, const std::string& wallet_id, const std::string& product_id,
                   const std::string& quote_size);

Result<Json> get_trade_portfolio(const std::string& wallet_id);
Result<Json> cb_products(const std::string& wallet_id);
Result<Json> cb_best_price(const std::string& wallet_id, const std::string& product_id);
Result<Json> cb_place_order(const std::string& wallet_id, const std::string& product_id, const std::string& side,
                            const std::string& quote_size, const std::string& order_type,
                            const std::optional<std::string>& limit_price);
Result<Json> cb_order_history(const std::string& wallet_id);

}  // namespace korv::trading
