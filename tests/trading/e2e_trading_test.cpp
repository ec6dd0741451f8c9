#include <gtest/gtest.h>

#include <cstdlib>

#include "core/files.hpp"
#include "platform/secrets/secret_store.hpp"
#include "support/e2e_test.hpp"
#include "support/keyring.hpp"
#include "support/node_stand_in/node_stand_in.hpp"
#include "support/temp_dir.hpp"

namespace korv::trading {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Gives an expected refusal the same type as a reply, so it can be compared with one directly and
// can fill the fields of Reply.
Result<Json> refused(std::string text) { return fail(std::move(text)); }

// An expected error holding "{parser}" matches any parser message there.
void expect_reply(const Result<Json>& got, const Result<Json>& want) {
  const std::string_view marker = "{parser}";
  // Successes and errors without the marker must match exactly; the loose comparison below is left
  // to parser failures.
  if (want || want.error().find(marker) == std::string::npos) {
    EXPECT_EQ(got, want);
    return;
  }
  // A fatal assertion in a helper returns from the helper only: the test that called it goes on
  // with its next line.
  ASSERT_FALSE(got) << got->dump();
  const std::string& w = want.error();
  const std::size_t at = w.find(marker);
  // The text before and after the marker must match. The length test asks for more than the
  // marker's own 8 characters in its place, so an empty parser message fails, and the matched
  // start and end cannot overlap.
  EXPECT_TRUE(got.error().starts_with(w.substr(0, at)) && got.error().ends_with(w.substr(at + marker.size())) &&
              got.error().size() > w.size())
      << got.error();
}

// Returns void because ASSERT_TRUE can only be used in a function without a result.
void store_secret(const std::string& account, const std::string& value) {
  ASSERT_TRUE(secrets::store().set(account, value)) << account;
}

// The real program with the stand-in Node program as its bundled one and the
// session's real keyring: wallets, limits, the order guard, the trade child
// and the wallet keys of ordinary Node children, in one launch.
TEST(TradingE2e, WalletsLimitsOrderGuardAndTradeChildThroughTheRealIpc) {
  if (auto why = test::e2e_unavailable()) GTEST_SKIP() << *why;
  KORV_REQUIRE_REAL_KEYRING();
  test::NodeStandIn node;
  // The order checks below read these from the records: the first three must hold the general key,
  // the last must be absent.
  node.set_script({{"record_env", {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "GOOGLE_API_KEY", "KV_BRIDGE_ADMIN_TOKEN"}}});
  // The keyring is shared by the whole session, so a random suffix keeps this run's entries apart
  // from those of other runs.
  const std::string run = files::random_name_part(8);
  const std::string w1 = "w1-" + run, w2 = "w2-" + run, keyless = "nokeys-" + run, half = "half-" + run;
  // Each id stands for one state of the keyring: w2 has a key name and a secret, half has a name
  // only, w1 and keyless have neither.
  store_secret("cb_trade_" + w2 + "_name", "name-2");
  store_secret("cb_trade_" + w2 + "_secret", "secret-2");
  store_secret("cb_trade_" + half + "_name", "name-half");
  store_secret("api_key", "general-key");

  test::TempDir home("korv-trading-e2e");
  test::E2eApp app({.home = home.path(),
                    .env = test::kSchedulerHeldOff,
                    .unset_env = {"APPDATA", "LOCALAPPDATA"},
                    .resource_dir = node.resource_dir()});
  ASSERT_TRUE(app.started()) << app.started().error();

  // Wallet list: missing file, round trip, sorted pretty form without a final newline.
  EXPECT_EQ(app.invoke("load_wallets"), Result<Json>(Json::array()));
  // The middle entry has a capital letter in its type and no name; it must come back unchanged
  // like the others.
  OrderedJson sent = OrderedJson::array();
  sent.push_back({{"type", "trade"}, {"name", "First"}, {"id", w1}});
  sent.push_back({{"type", "Trade"}, {"id", "shadow"}});
  sent.push_back({{"type", "trade"}, {"name", "Second"}, {"id", w2}});
  const Json wallets = Json::parse(sent.dump());
  EXPECT_EQ(app.invoke("save_wallets", {{"wallets", Json::parse(sent.dump())}}), Result<Json>("Wallets saved"));
  EXPECT_EQ(app.invoke("load_wallets"), Result<Json>(wallets));
  // The array keeps its order while the keys of each entry come out alphabetically: id, name,
  // type. Comparing the raw text also pins the indentation.
  EXPECT_EQ(test::read_file(home.path() / ".korv" / "wallets.json"),
            "[\n  {\n    \"id\": \"" + w1 + "\",\n    \"name\": \"First\",\n    \"type\": \"trade\"\n  },\n"
            "  {\n    \"id\": \"shadow\",\n    \"type\": \"Trade\"\n  },\n"
            "  {\n    \"id\": \"" + w2 + "\",\n    \"name\": \"Second\",\n    \"type\": \"trade\"\n  }\n]");

  // One-shot Node children take the first trade wallet that has a key name.
  node.clear_records();
  // w1 is first in the list but has no stored key name, and neither has shadow, so the child must
  // be given the pair of w2.
  ASSERT_TRUE(app.invoke("invoke_api", {{"args", Strings{"wallet-probe"}}}));
  auto probe = node.records_for("wallet-probe");
  ASSERT_EQ(probe.size(), 1u);
  // The "?" stands in for a variable that was not recorded, so its absence shows up as a plain
  // mismatch.
  EXPECT_EQ(probe[0]["env"].value("CB_TRADE_KEY_NAME", "?"), "name-2");
  EXPECT_EQ(probe[0]["env"].value("CB_TRADE_KEY_SECRET", "?"), "secret-2");

  // Limits: defaults for an unknown wallet, entries stored as sent.
  const Json defaults = {{"tradingEnabled", false},
                         {"maxTradeSizeUsd", 100.0},
                         {"allowedAssets", "BTC-USD,ETH-USD,SOL-USD"},
                         {"requireConfirmation", true}};
  EXPECT_EQ(app.invoke("get_trading_limits", {{"walletId", "unknown"}}), Result<Json>(defaults));
  auto set_limits = [&](const Json& limits) {
    ASSERT_EQ(app.invoke("save_trading_limits", {{"walletId", w2}, {"limits", limits}}), Result<Json>(nullptr));
  };
  set_limits({{"tradingEnabled", true}});
  // Only the one stored key comes back: the defaults are not merged into an entry that exists.
  EXPECT_EQ(app.invoke("get_trading_limits", {{"walletId", w2}}), Result<Json>(Json{{"tradingEnabled", true}}));

  // The order guard, then the trade child's command line and environment.
  const std::string disabled = "Trading is disabled for wallet '" + w2 + "'. Enable it in Settings → Trading.";
  const std::string not_a_size = "Order size must be a positive number of US dollars.";
  // Takes the size as the message prints it, with two decimals: 100.004 is refused as "$100.00".
  // The limit can be fixed text because both cases that use this fall back to 100.
  auto too_big = [](const char* size) {
    return std::string("Order size $") + size +
           " exceeds the configured limit of $100.00 for this wallet. Adjust in Settings → Trading.";
  };
  auto not_allowed = [](const char* product, const char* list) {
    return std::string("Asset '") + product + "' is not in the allowed list (" + list +
           ") for this wallet. Update in Settings → Trading.";
  };
  struct Case {
    Json limits;
    std::string product, size;
    std::optional<std::string> refusal;  // nothing: the order reaches the child
  };
  // Sets no maxTradeSizeUsd, so the guard falls back to 100.
  const Json open = {{"tradingEnabled", true}, {"allowedAssets", ""}};
  // The switch is checked first: 500 over a limit of 1 still reports disabled trading. Values of
  // the wrong type do not count: "true" does not enable, and "250" leaves the limit at 100, so 200
  // is refused. The limit itself is allowed, as with 100, or 2.5e2 against 250. 1e999 is too large
  // for a double and is no size. Asset names are trimmed but case-sensitive. A list of commas
  // alone, or no list, restricts nothing, so DOGE-USD passes although the reported defaults do not
  // name it.
  const std::vector<Case> cases = {
      {Json::object(), "BTC-USD", "5", disabled},
      {{{"tradingEnabled", "true"}}, "BTC-USD", "5", disabled},
      {{{"tradingEnabled", false}, {"maxTradeSizeUsd", 1}}, "BTC-USD", "500", disabled},
      {open, "BTC-USD", "100", std::nullopt},
      {open, "BTC-USD", "100.004", too_big("100.00")},
      {{{"tradingEnabled", true}, {"maxTradeSizeUsd", "250"}}, "BTC-USD", "200", too_big("200.00")},
      {{{"tradingEnabled", true}, {"maxTradeSizeUsd", 250}}, "BTC-USD", "2.5e2", std::nullopt},
      {open, "BTC-USD", "NaN", not_a_size},
      {open, "BTC-USD", "1,000", not_a_size},
      {open, "BTC-USD", "$5", not_a_size},
      {open, "BTC-USD", " 5", not_a_size},
      {open, "BTC-USD", "1e999", not_a_size},
      {open, "BTC-USD", "0", not_a_size},
      {open, "BTC-USD", "-5", not_a_size},
      {{{"tradingEnabled", true}, {"allowedAssets", "BTC-USD, ETH-USD, SOL-USD"}}, "ETH-USD", "5", std::nullopt},
      {{{"tradingEnabled", true}, {"allowedAssets", "  btc-usd, eth-usd,  "}}, "BTC-USD", "5",
       not_allowed("BTC-USD", "btc-usd, eth-usd,")},
      {{{"tradingEnabled", true}, {"allowedAssets", " , ,"}}, "DOGE-USD", "5", std::nullopt},
      {{{"tradingEnabled", true}}, "DOGE-USD", "5", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limits.dump() + " " + c.product + " " + c.size);
    set_limits(c.limits);
    // Without this the child of an earlier accepted order would be counted for this case.
    node.clear_records();
    auto answer = app.invoke("cb_place_order", {{"walletId", w2},
                                                {"productId", c.product},
                                                {"side", "BUY"},
                                                {"quoteSize", c.size},
                                                {"orderType", "market"}});
    auto orders = node.records_for("cb-place-order");
    if (c.refusal) {
      EXPECT_EQ(answer, refused(*c.refusal));
      // The right message is not enough: a refused order must not have started a child either.
      EXPECT_TRUE(orders.empty());
      continue;
    }
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_EQ(orders.size(), 1u);
    // The size is passed on as typed, so 2.5e2 does not become 250. With no limit price given, the
    // last argument is still there, but empty.
    EXPECT_EQ(orders[0]["argv"], Json(Strings{"cb-place-order", w2, c.product, "BUY", c.size, "market", ""}));
    const Json env = orders[0]["env"];
    EXPECT_EQ(env.value("CB_TRADE_KEY_NAME", "?"), "name-2");
    EXPECT_EQ(env.value("CB_TRADE_KEY_SECRET", "?"), "secret-2");
    for (const char* key : {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "GOOGLE_API_KEY"}) {
      EXPECT_EQ(env.value(key, "?"), "general-key") << key;
    }
    // These must not be in the trade child's environment at all; an empty value would fail too.
    for (const char* key : {"KV_CREDENTIAL_IPC_PORT", "KV_CREDENTIAL_IPC_TOKEN", "KV_BRIDGE_ADMIN_TOKEN",
                            "KV_TEAM_SUPABASE_REFRESH_TOKEN", "CDP_API_KEY_NAME"}) {
      EXPECT_FALSE(env.contains(key)) << key;
    }
  }

  // The other operations' argument lists, and a given limit price.
  set_limits(open);
  node.clear_records();
  ASSERT_TRUE(app.invoke("cb_products", {{"walletId", w2}}));
  ASSERT_TRUE(app.invoke("cb_best_price", {{"walletId", w2}, {"productId", "ETH-USD"}}));
  ASSERT_TRUE(app.invoke("cb_order_history", {{"walletId", w2}}));
  ASSERT_TRUE(app.invoke("get_trade_portfolio", {{"walletId", w2}}));
  ASSERT_TRUE(app.invoke("cb_place_order", {{"walletId", w2},
                                            {"productId", "SOL-USD"},
                                            {"side", "SELL"},
                                            {"quoteSize", "7"},
                                            {"orderType", "limit"},
                                            {"limitPrice", "150.5"}}));
  std::vector<Json> argvs;
  for (const auto& r : node.records()) {
    // The program starts its bridge child by itself after setup.
    if (r["method"].get<std::string>().starts_with("bridge-")) continue;
    argvs.push_back(r["argv"]);
  }
  // The whole list is compared, so a child too many or a changed order fails. The limit price now
  // fills the argument that was empty for market orders.
  EXPECT_EQ(argvs, (std::vector<Json>{Json(Strings{"cb-products", w2}), Json(Strings{"cb-best-price", w2, "ETH-USD"}),
                                      Json(Strings{"cb-order-history", w2}),
                                      Json(Strings{"coinbase-trade-portfolio", w2}),
                                      Json(Strings{"cb-place-order", w2, "SOL-USD", "SELL", "7", "limit", "150.5"})}));

  // Replies of the trade child, for an ordinary operation and the portfolio read.
  const std::string log_line = std::string(199, 'x') + "é more\n";  // the cut falls inside "é"
  // One set of knobs is used for both operations; the expectations are separate because their
  // error texts differ.
  struct Reply {
    Json knobs;
    Result<Json> products, portfolio;
  };
  // Blank output counts as none, and the error stream then supplies the message. In the log line
  // "é" takes bytes 200 and 201, so a cut after 200 bytes would split it; the raw text must end
  // after the 199 x's. A reply without data is returned whole, while a null data is returned as
  // null. Success must be a real boolean, an error that is not text gives the general message, and
  // exit code 3 does not spoil a good reply.
  const std::vector<Reply> replies = {
      {{{"stdout", ""}}, refused("CB Trade API error: no output from node"),
       refused("Portfolio API error: no output from node")},
      {{{"stdout", "  \n"}, {"stderr", "boom\n"}}, refused("CB Trade API error: boom\n"),
       refused("Portfolio API error: boom\n")},
      {{{"stdout", log_line + R"({"success":true,"data":1})"}},
       refused("Failed to parse response: {parser} — raw: " + std::string(199, 'x')),
       refused("Failed to parse portfolio response: {parser} — raw: " + std::string(199, 'x'))},
      {{{"reply", {{"success", true}, {"extra", 2}}}}, Json{{"success", true}, {"extra", 2}},
       Json{{"success", true}, {"extra", 2}}},
      {{{"reply", {{"success", true}, {"data", nullptr}}}}, Json(nullptr), Json(nullptr)},
      {{{"reply", {{"success", "true"}, {"data", 1}}}}, refused("Request failed"), refused("Portfolio fetch failed")},
      {{{"reply", {{"success", false}, {"error", "rate limited"}}}}, refused("rate limited"), refused("rate limited")},
      {{{"reply", {{"success", false}, {"error", {{"code", 1}}}}}}, refused("Request failed"),
       refused("Portfolio fetch failed")},
      {{{"reply", {{"success", true}, {"data", {1, 2}}}}, {"exit_code", 3}}, Json{1, 2}, Json{1, 2}},
  };
  for (const auto& r : replies) {
    SCOPED_TRACE(r.knobs.dump());
    node.script("cb-products", r.knobs);
    node.script("coinbase-trade-portfolio", r.knobs);
    expect_reply(app.invoke("cb_products", {{"walletId", w2}}), r.products);
    expect_reply(app.invoke("get_trade_portfolio", {{"walletId", w2}}), r.portfolio);
  }

  // Missing keys: nothing starts.
  node.clear_records();
  EXPECT_EQ(app.invoke("cb_products", {{"walletId", keyless}}),
            refused("No API key stored — re-add the wallet with credentials."));
  EXPECT_EQ(app.invoke("get_trade_portfolio", {{"walletId", keyless}}),
            refused("No API key stored for this wallet — please re-add the wallet with your credentials."));
  // Here the name is found and the secret is not, which has its own message in both commands.
  EXPECT_EQ(app.invoke("cb_products", {{"walletId", half}}), refused("No API key secret stored."));
  EXPECT_EQ(app.invoke("get_trade_portfolio", {{"walletId", half}}),
            refused("No API key secret stored for this wallet."));
  EXPECT_TRUE(node.records().empty());

  // Saving a key pair replaces both values; the exchange commands never consult the wallet list.
  EXPECT_EQ(app.invoke("save_trade_key", {{"walletId", half}, {"keyName", "n2"}, {"keySecret", "s2"}}),
            Result<Json>(nullptr));
  // Read from the keyring by the test itself, not through the program, so the values must really
  // have been stored there.
  EXPECT_EQ(secrets::store().get("cb_trade_" + half + "_name"), Result<std::optional<std::string>>("n2"));
  EXPECT_EQ(secrets::store().get("cb_trade_" + half + "_secret"), Result<std::optional<std::string>>("s2"));
  node.script("cb-products", nullptr);
  node.clear_records();
  ASSERT_TRUE(app.invoke("cb_products", {{"walletId", half}}));
  auto products = node.records_for("cb-products");
  ASSERT_EQ(products.size(), 1u);
  // This wallet was refused a moment ago for its missing secret; the running program must pick up
  // the new one without a restart.
  EXPECT_EQ(products[0]["env"].value("CB_TRADE_KEY_SECRET", "?"), "s2");

  // The wallet tool on a plain Linux desktop: the installation hint, and no
  // program is started.
  const Result<Json> hint = fail(
      "awal companion app not found. Please install the Windows-compatible release: npm install -g awal@2.0.3");
  // The records still hold the cb_products child from above, which would fail the check for no
  // records at the end.
  node.clear_records();
  EXPECT_EQ(app.invoke("awal_check_auth"), hint);
  EXPECT_EQ(app.invoke("awal_auth_login", {{"email", "a@b.c"}}), hint);
  EXPECT_EQ(app.invoke("awal_auth_verify", {{"flowId", "f"}, {"otp", "1"}}), hint);
  EXPECT_EQ(app.invoke("awal_auth_logout"), hint);
  EXPECT_EQ(app.invoke("awal_balance_address"), hint);
  EXPECT_TRUE(node.records().empty());

  // The keyring outlives the temporary home, so these pairs are removed one by one. Nothing was
  // stored for w1 and keyless.
  for (const auto& w : {w2, half}) {
    (void)secrets::store().remove("cb_trade_" + w + "_name");
    (void)secrets::store().remove("cb_trade_" + w + "_secret");
  }
}

}  // namespace
}  // namespace korv::trading
