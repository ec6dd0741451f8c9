// The trade child: the keys it needs and the program's exit, with the
// stand-in Node program run by the real node.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>

#include "core/files.hpp"
#include "core/process.hpp"
#include "data/data_folder.hpp"
#include "platform/secrets/libsecret_store.hpp"
#include "platform/secrets/memory_secret_store.hpp"
#include "support/keyring.hpp"
#include "support/killed_at_end.hpp"
#include "support/node_stand_in/node_stand_in.hpp"
#include "support/temp_dir.hpp"
#include "trading/exchange.hpp"

namespace korv::trading {
namespace {

using namespace std::chrono_literals;

class Exchange : public ::testing::Test {
 protected:
  std::shared_ptr<secrets::MemorySecretStore> store = std::make_shared<secrets::MemorySecretStore>();
  secrets::ScopedSecretStore scoped{store};
  test::NodeStandIn& node = test::NodeStandIn::shared();

  void SetUp() override {
    node.reset();
    ASSERT_TRUE(store->set("cb_trade_w1_name", "name-1"));
    ASSERT_TRUE(store->set("cb_trade_w1_secret", "secret-1"));
  }
};

// A key the store cannot give is a key to add again, whatever the reason.
TEST_F(Exchange, AStoreThatCannotBeReadTellsTheKeyIsMissing) {
  struct Case {
    const char* name;
    std::string account;
    std::function<Result<Json>()> call;
    const char* error;
  };
  const Case cases[] = {
      {"trade, key name", "cb_trade_w1_name", [] { return cb_products("w1"); },
       "No API key stored — re-add the wallet with credentials."},
      {"portfolio, key name", "cb_trade_w1_name", [] { return get_trade_portfolio("w1"); },
       "No API key stored for this wallet — please re-add the wallet with your credentials."},
      {"trade, key secret", "cb_trade_w1_secret", [] { return cb_products("w1"); }, "No API key secret stored."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store->fail_account(secrets::MemorySecretStore::Op::Get, c.account);
    auto result = c.call();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    store->clear_failures();
  }
  EXPECT_TRUE(node.records_for("cb-products").empty());
}

// The wallet id names the key's entries, which the real keyring takes as C
// strings: an id holding a NUL would name an entry of another wallet
// ("w1_name", a NUL and "-evil" is the entry of w1's key name).
TEST_F(Exchange, AWalletIdHoldingANulIsRefusedBeforeTheKeysAreTouched) {
  KORV_REQUIRE_REAL_KEYRING();
  auto keyring = std::make_shared<secrets::LibsecretStore>("korvane-test-" + files::random_name_part());
  secrets::ScopedSecretStore real(keyring);
  ASSERT_TRUE(save_trade_key("w1", "name-1", "secret-1"));
  const std::string evil("w1_name\0-evil", 13);
  auto text = [](const Result<Json>& r) { return r ? "done" : r.error(); };
  EXPECT_EQ(text(save_trade_key(evil, "name-evil", "secret-evil")), "Invalid wallet id: it holds a NUL byte");
  EXPECT_EQ(text(cb_products(evil)), "Invalid wallet id: it holds a NUL byte");
  EXPECT_EQ(text(get_trade_portfolio(evil)), "Invalid wallet id: it holds a NUL byte");
  EXPECT_EQ(keyring->get("cb_trade_w1_name").value(), "name-1");
  EXPECT_EQ(keyring->get("cb_trade_w1_secret").value(), "secret-1");
  EXPECT_TRUE(node.records_for("cb-products").empty()) << "the child ran with wallet w1's keys";
  // Without the NUL it is a wallet of its own.
  ASSERT_TRUE(save_trade_key("w1-evil", "name-2", "secret-2"));
  EXPECT_EQ(keyring->get("cb_trade_w1_name").value(), "name-1");
  for (const char* entry : {"cb_trade_w1_name", "cb_trade_w1_secret", "cb_trade_w1-evil_name", "cb_trade_w1-evil_secret"})
    (void)keyring->remove(entry);
}

// The order guard quotes the wallet id back: an id holding a NUL is refused
// first, as by every other exchange command, and no child starts.
TEST_F(Exchange, AnOrderForAWalletIdHoldingANulIsRefusedBeforeTheGuard) {
  test::TempDir home{"korv-exchange-home"};
  data::ScopedHomeFolder scoped_home{home.path()};
  const std::string evil("w1\0evil", 7);
  auto text = [](const Result<Json>& r) { return r ? "done" : r.error(); };
  EXPECT_EQ(text(cb_place_order(evil, "BTC-USD", "BUY", "10", "market", std::nullopt)),
            "Invalid wallet id: it holds a NUL byte");
  // Without the NUL the guard answers: no limits stored, so trading is off.
  EXPECT_EQ(text(cb_place_order("w1", "BTC-USD", "BUY", "10", "market", std::nullopt)),
            "Trading is disabled for wallet 'w1'. Enable it in Settings → Trading.");
  EXPECT_TRUE(node.records_for("cb-place-order").empty());
}

// An order under way is not cut off by quitting: the exit's kill of guarded
// children leaves the trade child running; one that ends first is reaped.
TEST_F(Exchange, TheTradeChildOutlivesTheProgramsExitAndIsReapedWhenItEnds) {
  node.script("cb-products", {{"hang", true}});
  std::optional<Result<Json>> answer;
  std::jthread call([&] { answer = cb_products("w1"); });
  // Ended (so that the call returns and is joined) however the test ends.
  test::KilledAtEnd trade_child([this] { return test::node_pids(node, "cb-products"); }, "cb-products");
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (node.records_for("cb-products").empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  auto records = node.records_for("cb-products");
  ASSERT_EQ(records.size(), 1u);
  const int pid = records[0]["pid"].get<int>();

  process::kill_guarded_children();  // returns once the guarded ones are gone
  EXPECT_TRUE(test::process_alive(pid));

  ::kill(pid, SIGKILL);  // still our unreaped child: the pid is its own
  call.join();
  ASSERT_TRUE(answer);
  EXPECT_FALSE(*answer);
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));  // reaped, no zombie
}

}  // namespace
}  // namespace korv::trading
