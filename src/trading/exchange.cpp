#include "trading/exchange.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "core/caller_name.hpp"
#include "core/process.hpp"
#include "core/unicode_space.hpp"
#include "core/utf8_text.hpp"
#include "node/child_output.hpp"
#include "node/node_args.hpp"
#include "node/node_environment.hpp"
#include "node/node_location.hpp"
#include "platform/secrets/secret_store.hpp"
#include "trading/wallets.hpp"

namespace korv::trading {
namespace {

std::string key_name_account(std::string_view wallet_id) { return fmt::format("cb_trade_{}_name", wallet_id); }
std::string key_secret_account(std::string_view wallet_id) { return fmt::format("cb_trade_{}_secret", wallet_id); }

// The wallet id names the key's entries: one holding a NUL would name another wallet's.
Status check_wallet_id(std::string_view wallet_id) { return names::check_no_nul("wallet id", wallet_id); }

// A stored secret; `missing` when there is none or the store cannot be read
// (either way the user's remedy is to add the key again).
Result<std::string> required_secret(const std::string& account, std::string_view missing) {
  auto value = secrets::store().get(account);
  if (!value || !*value) return fail(std::string(missing));
  return std::move(**value);
}

// At most `limit` bytes of valid UTF-8 text, cut back to a character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// A decimal number: optional sign, digits with an optional point, optional
// exponent; nothing else (no spaces, separators, signs of currency, words).
std::optional<double> parse_decimal(std::string_view text) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i - start;
  };
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t mantissa = digits();
  if (i < text.size() && text[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  std::string_view number = text.front() == '+' ? text.substr(1) : text;
  double value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec == std::errc::result_out_of_range) return std::nullopt;  // beyond a finite double
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

}  // namespace

const TradeTexts kTradeTexts = {
    .no_key_name = "No API key stored — re-add the wallet with credentials.",
    .no_key_secret = "No API key secret stored.",
    .empty_output = "CB Trade API error: {}",
    .parse_failed = "Failed to parse response: {} — raw: {}",
    .failed = "Request failed",
};
const TradeTexts kPortfolioTexts = {
    .no_key_name = "No API key stored for this wallet — please re-add the wallet with your credentials.",
    .no_key_secret = "No API key secret stored for this wallet.",
    .empty_output = "Portfolio API error: {}",
    .parse_failed = "Failed to parse portfolio response: {} — raw: {}",
    .failed = "Portfolio fetch failed",
};

Result<Json> save_trade_key(const std::string& wallet_id, const std::string& key_name, const std::string& key_secret) {
  if (auto checked = check_wallet_id(wallet_id); !checked) return fail(std::move(checked.error()));
  // Both reach the trade child's environment, which cannot carry a NUL.
  if (auto checked = names::check_no_nul("key name", key_name); !checked) return fail(std::move(checked.error()));
  if (auto checked = names::check_no_nul("key secret", key_secret); !checked) return fail(std::move(checked.error()));
  if (auto checked = node::env::check_secret_size("The key name", key_name); !checked) return fail(checked.error());
  if (auto checked = node::env::check_secret_size("The key secret", key_secret); !checked) return fail(checked.error());
  if (auto st = secrets::store().set(key_name_account(wallet_id), key_name); !st) {
    return fail("Failed to save key name: {}", st.error());
  }
  if (auto st = secrets::store().set(key_secret_account(wallet_id), key_secret); !st) {
    return fail("Failed to save key secret: {}", st.error());
  }
  return Json(nullptr);
}

Result<Json> read_trade_reply(std::string_view out_bytes, std::string_view err_bytes, const TradeTexts& texts) {
  const std::string out = utf8::utf8_lossy(out_bytes);
  const std::string err = utf8::utf8_lossy(err_bytes);
  const std::string detail = err.empty() ? std::string("no output from node") : err;
  const std::string_view trimmed = unicode::trim_unicode_space(out);
  if (trimmed.empty()) return fail(fmt::runtime(texts.empty_output), detail);
  auto reply = json::parse(trimmed);
  if (!reply) return fail(fmt::runtime(texts.parse_failed), reply.error(), utf8_prefix(out, 200));
  if (reply->is_object()) {
    auto success = reply->find("success");
    if (success != reply->end() && success->is_boolean() && success->get<bool>()) {
      auto data = reply->find("data");
      return data != reply->end() ? *data : *reply;
    }
    auto error = reply->find("error");
    if (error != reply->end() && error->is_string()) return fail(error->get<std::string>());
  }
  return fail(std::string(texts.failed));
}

Result<Json> run_cb_trade_node(const std::string& wallet_id, const std::vector<std::string>& args,
                               const TradeTexts& texts) {
  if (auto checked = check_wallet_id(wallet_id); !checked) return fail(std::move(checked.error()));
  auto key_name = required_secret(key_name_account(wallet_id), texts.no_key_name);
  if (!key_name) return fail(std::move(key_name.error()));
  auto key_secret = required_secret(key_secret_account(wallet_id), texts.no_key_secret);
  if (!key_secret) return fail(std::move(key_secret.error()));
  auto located = node::resolve_node_and_api();
  if (!located) return fail(std::move(located.error()));
  // A key the store cannot read fails the call, rather than passing for none.
  auto api_key = secrets::store().get_or_empty("api_key");
  if (!api_key) return fail("The provider key could not be read from the secret store: {}", api_key.error());
  // The Node runner's rule: a text that cannot travel inline goes through a
  // spill file, which lives until the child has ended.
  auto prepared = node::prepare_args(args);
  if (!prepared) return fail("Node API error: {}", prepared.error());

  process::SpawnOptions options{.program = located->runtime};
  options.args = std::move(prepared->list());
  options.args.insert(options.args.begin(), located->program);
  // A stored value that holds a NUL byte or is oversized is left out (and
  // named on standard error); without its own key the call cannot go on.
  if (!paths::usable(*key_name) || !paths::usable(*key_secret)) {
    return fail("The stored key of this wallet holds a NUL byte: re-add the wallet with its credentials.");
  }
  node::env::ChildEnv env;
  for (const char* name : {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "GOOGLE_API_KEY"}) env.set(name, *api_key);
  env.set("CB_TRADE_KEY_NAME", std::move(*key_name));
  env.set("CB_TRADE_KEY_SECRET", std::move(*key_secret));
  for (const char* name : {"CB_TRADE_KEY_NAME", "CB_TRADE_KEY_SECRET"}) {
    if (env.removes(name)) {
      return fail("The stored key of this wallet is longer than 64 KiB: re-add the wallet with its credentials.");
    }
  }
  options.env = env.to_process_env();
  // An order the exchange is placing is not cut off by quitting: the child
  // is left to finish, and reaped when it ends before the program.
  options.dies_with_program = false;
  auto child = process::spawn(options);
  if (!child) return fail("Node API error: {}", child.error());
  auto output = node::collect_and_wait(*child);
  if (!output) return fail("Node API error: {}", output.error());
  return read_trade_reply(output->out, output->err, texts);
}

Status check_order(const Json& limits, const std::string& wallet_id, const std::string& product_id,
                   const std::string& quote_size) {
  auto member = [&](std::string_view key) -> const Json* {
    if (!limits.is_object()) return nullptr;
    auto it = limits.find(key);
    return it == limits.end() ? nullptr : &*it;
  };
  const Json* enabled = member("tradingEnabled");
  if (!enabled || !enabled->is_boolean() || !enabled->get<bool>()) {
    return fail("Trading is disabled for wallet '{}'. Enable it in Settings → Trading.", wallet_id);
  }

  const Json* max = member("maxTradeSizeUsd");
  const double limit = max && max->is_number() ? max->get<double>() : 100.0;
  const auto size = parse_decimal(quote_size);
  // Zero and negative sizes are no orders; refusing them here keeps them from the exchange.
  if (!size || !std::isfinite(*size) || *size <= 0) return fail("Order size must be a positive number of US dollars.");
  if (*size > limit) {
    return fail("Order size ${:.2f} exceeds the configured limit of ${:.2f} for this wallet. Adjust in Settings → Trading.",
                *size, limit);
  }

  const Json* assets = member("allowedAssets");
  const std::string assets_text = assets && assets->is_string() ? assets->get<std::string>() : std::string();
  const std::string_view allowed = unicode::trim_unicode_space(assets_text);
  if (allowed.empty()) return {};
  bool any_piece = false;
  std::size_t start = 0;
  while (start <= allowed.size()) {
    std::size_t comma = allowed.find(',', start);
    if (comma == std::string_view::npos) comma = allowed.size();
    const std::string_view piece = unicode::trim_unicode_space(allowed.substr(start, comma - start));
    if (!piece.empty()) {
      any_piece = true;
      if (piece == product_id) return {};
    }
    start = comma + 1;
  }
  if (!any_piece) return {};
  return fail("Asset '{}' is not in the allowed list ({}) for this wallet. Update in Settings → Trading.", product_id,
              allowed);
}

Result<Json> get_trade_portfolio(const std::string& wallet_id) {
  return run_cb_trade_node(wallet_id, {"coinbase-trade-portfolio", wallet_id}, kPortfolioTexts);
}

Result<Json> cb_products(const std::string& wallet_id) { return run_cb_trade_node(wallet_id, {"cb-products", wallet_id}); }

Result<Json> cb_best_price(const std::string& wallet_id, const std::string& product_id) {
  return run_cb_trade_node(wallet_id, {"cb-best-price", wallet_id, product_id});
}

Result<Json> cb_place_order(const std::string& wallet_id, const std::string& product_id, const std::string& side,
                            const std::string& quote_size, const std::string& order_type,
                            const std::optional<std::string>& limit_price) {
  // Such an id names no wallet: refused before the guard quotes it back.
  if (auto checked = check_wallet_id(wallet_id); !checked) return fail(std::move(checked.error()));
  if (auto st = check_order(get_trading_limits(wallet_id), wallet_id, product_id, quote_size); !st) {
    return fail(std::move(st.error()));
  }
  return run_cb_trade_node(wallet_id, {"cb-place-order", wallet_id, product_id, side, quote_size, order_type,
                                       limit_price.value_or(std::string())});
}

Result<Json> cb_order_history(const std::string& wallet_id) {
  return run_cb_trade_node(wallet_id, {"cb-order-history", wallet_id});
}

}  // namespace korv::trading
