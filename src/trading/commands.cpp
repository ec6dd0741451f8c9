#include "core/utf8_text.hpp"
#include "data/unrun_changes.hpp"
#include "dispatch/command_table.hpp"
#include "node/node_environment.hpp"
#include "trading/exchange.hpp"
#include "trading/wallet_tool.hpp"
#include "trading/wallets.hpp"

namespace korv::trading {
namespace {

// A wallet list the road out never saved: the next start saves it
// (data/unrun_changes.hpp).
void keep_unrun_wallets(const CallArgs& args) {
  if (auto wallets = command_detail::read_keyed<Json>(args, "save_wallets", "wallets"))
    data::keep_unrun_change("wallets", *wallets, "A wallet save");
}

Result<std::string> apply_kept_wallets(const Json& wallets) {
  auto saved = save_wallets(wallets);
  if (!saved) return fail(std::move(saved.error()));
  return std::string("The wallets saved just before the program quit are saved now");
}

// The same for a wallet's trading limits.
void keep_unrun_limits(const CallArgs& args) {
  auto wallet = command_detail::read_keyed<std::string>(args, "save_trading_limits", "walletId");
  auto limits = command_detail::read_keyed<Json>(args, "save_trading_limits", "limits");
  if (wallet && limits)
    data::keep_unrun_change("trading-limits", Json{{"walletId", *wallet}, {"limits", *limits}},
                            "A save of trading limits");
}

Result<std::string> apply_kept_limits(const Json& given) {
  if (!given["walletId"].is_string()) return fail("it holds no wallet");
  const std::string wallet = given["walletId"];
  auto saved = save_trading_limits(wallet, given["limits"]);
  if (!saved) return fail(std::move(saved.error()));
  return fmt::format("The trading limits of wallet {} saved just before the program quit are saved now",
                     utf8::utf8_lossy(wallet));
}

}  // namespace

void register_commands(CommandTable& t) {
  // Wallets, limits and orders are the trading store; an exchange child is
  // given the wallet's keys from the secret store and nothing else of ours.
  auto d = t.touching(Store::Trading, {});
  t.sync("load_wallets", {}, &load_wallets);
  // A save waits for another copy's lock of its file: off the window's thread.
  data::add_unrun_applier("wallets", &apply_kept_wallets);
  t.sync_off_window("save_wallets", {"wallets"}, &save_wallets)
      .changes(Store::Trading)
      .keeps_if_unrun(&keep_unrun_wallets);
  t.sync("get_trading_limits", {"walletId"}, &get_trading_limits);
  data::add_unrun_applier("trading-limits", &apply_kept_limits);
  t.sync_off_window("save_trading_limits", {"walletId", "limits"}, &save_trading_limits)
      .changes(Store::Trading)
      .keeps_if_unrun(&keep_unrun_limits);
  t.sync_off_window("save_trade_key", {"walletId", "keyName", "keySecret"}, &save_trade_key)
      .changes(Store::Secrets | Store::Trading);
  constexpr StoreSet kExchange = Store::Config | Store::Secrets | Store::Trading;
  t.async("get_trade_portfolio", {"walletId"}, &get_trade_portfolio).reads(kExchange);
  t.async("cb_products", {"walletId"}, &cb_products).reads(kExchange);
  t.async("cb_best_price", {"walletId", "productId"}, &cb_best_price).reads(kExchange);
  t.async("cb_place_order", {"walletId", "productId", "side", "quoteSize", "orderType", "limitPrice"},
          &cb_place_order)
      .reads(kExchange)
      .changes(Store::Trading);
  t.async("cb_order_history", {"walletId"}, &cb_order_history).reads(kExchange);
  // The wallet tool keeps its sign-in of its own: trading state.
  t.async("awal_check_auth", {}, &wallet_tool::awal_check_auth);
  t.async("awal_auth_login", {"email"}, &wallet_tool::awal_auth_login).changes(Store::Trading);
  t.async("awal_auth_verify", {"flowId", "otp"}, &wallet_tool::awal_auth_verify).changes(Store::Trading);
  t.async("awal_auth_logout", {}, &wallet_tool::awal_auth_logout).changes(Store::Trading);
  t.async("awal_balance_address", {}, &wallet_tool::awal_balance_address);
  node::env::set_wallet_loader(&load_wallets);
}

}  // namespace korv::trading
