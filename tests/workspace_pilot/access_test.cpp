// Which businesses the verified Team account may use, the binding of a saved
// connection, and the presenter permission rule.
#include <gtest/gtest.h>

#include <functional>

#include "core/files.hpp"
#include "credentials/business_access.hpp"
#include "credentials/credential_ipc_server.hpp"
#include "pilot_fixture.hpp"
#include "platform/http/http_client.hpp"
#include "workspace_pilot/access.hpp"
#include "workspace_pilot/connection_commands.hpp"

namespace korv::test {
namespace {

namespace wp = workspace_pilot;
namespace boundary = credentials::customer_account_boundary;

class Access : public PilotTest {
 protected:
  void SetUp() override {
    PilotTest::SetUp();
    credentials::set_business_access(&wp::business_access);
  }
  void TearDown() override {
    credentials::set_business_access(nullptr);
    PilotTest::TearDown();
  }
  // POST /business-access on the real credential service.
  std::pair<long, Json> ask(const Json& ids) {
    auto ipc = credentials::credential_ipc();
    EXPECT_TRUE(ipc) << ipc.error();
    http::Request r;
    r.method = "POST";
    r.url = "http://127.0.0.1:" + std::to_string(ipc->port) + "/business-access";
    r.headers = {{"x-korv-credential-token", ipc->token}, {"Content-Type", "application/json"}};
    r.body = Json{{"businessIds", ids}}.dump();
    auto reply = http::perform(r);
    EXPECT_TRUE(reply);
    return {reply->status, Json::parse(reply->body, nullptr, false)};
  }
  static Json allowed(const Json& answer) {
    Json out = Json::array();
    for (const auto& b : answer["businesses"]) out.push_back(b["allowed"]);
    return out;
  }
};

TEST_F(Access, TheCredentialServiceAnswersForTheVerifiedAccountOnly) {
  auto joined = connection("joined", "https://host.example");
  auto other = connection("other", "https://host.example");
  other.local_account_id = kAccountB;
  save(joined);
  save(other);

  auto [status, answer] = ask({"joined", "local", "other"});
  EXPECT_EQ(status, 200);
  EXPECT_EQ(answer, Json::parse(R"({"businesses":[{"allowed":true,"business":"joined"},
      {"allowed":true,"business":"local"},{"allowed":false,"business":"other"}]})"));

  Json hundred = Json::array();
  for (int i = 0; i < 100; ++i) hundred.push_back("b" + std::to_string(i));
  EXPECT_EQ(ask(hundred).first, 200);
  hundred.push_back("b100");
  EXPECT_EQ(ask(hundred).first, 400);
  EXPECT_EQ(ask({"joined", "a.b"}).first, 400);

  // Disconnected businesses are refused.
  auto binding = wp::pilot_binding("joined");
  ASSERT_TRUE(binding) << binding.error();
  ASSERT_TRUE(wp::pilot_disconnect("joined", (*binding)["bindingId"].get<std::string>()));
  EXPECT_EQ(allowed(ask({"joined"}).second), Json::parse("[false]"));

  ASSERT_TRUE(boundary::lock());
  EXPECT_EQ(ask(Json::array()).first, 403);
}

TEST_F(Access, OwnershipComesFromTheCustomerBindingBeforeTheLocalAccount) {
  auto c = connection("shop", "https://host.example");
  c.customer_binding = Json{{"accountId", ""}};
  EXPECT_EQ(wp::connection_account_scope(c).error(),
            "403: This older Team connection has no verified account owner. Join with a fresh invitation; the "
            "saved connection has been preserved.");
  c.customer_binding = Json{{"accountId", kAccountB}};
  EXPECT_EQ(wp::connection_account_scope(c).error(), std::string(boundary::kDenied));
  c.customer_binding = Json{{"accountId", 5}};  // not text: the local account decides
  EXPECT_TRUE(wp::connection_account_scope(c));
  c.customer_binding.reset();
  c.local_account_id = "";
  EXPECT_FALSE(wp::connection_account_scope(c));
}

TEST_F(Access, TheBindingNamesTheSavedConnectionByteForByte) {
  EXPECT_EQ(*wp::binding_for_saved_connection(std::nullopt), nullptr);
  EXPECT_EQ(*wp::binding_for_saved_connection(connection("shop", "http://127.0.0.1:1", true)), nullptr);
  auto c = connection("shop", "https://host.example");
  auto first = wp::binding_for_saved_connection(c);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->dump(), R"({"bindingId":)" + Json(wp::connection_compact(c)).dump() +
                               R"(,"businessId":"shop","workspaceId":"ws-1"})");
  EXPECT_EQ(wp::binding_for_saved_connection(c)->dump(), first->dump());
  c.local_account_id = kAccountB;
  EXPECT_EQ(wp::binding_for_saved_connection(c).error(), std::string(boundary::kDenied));

  save(connection("shop", "https://host.example"));
  auto saved = **wp::load_connection("shop");
  EXPECT_TRUE(wp::assert_connection_current(saved));
  saved.name = "Renamed";
  EXPECT_EQ(wp::assert_connection_current(saved).error(), "Business connection changed; reopen this operation");
}

// Once the marker is written the computer counts as disconnected: a store
// that fails keeps the marker and the entries not reached, and the retry
// with the same binding finishes the deletion.
TEST_F(Access, ADisconnectThatCannotDeleteKeepsTheMarkerAndItsRetryFinishes) {
  using Op = secrets::MemorySecretStore::Op;
  struct Case {
    const char* name;
    std::function<void(secrets::MemorySecretStore&)> inject;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"store cannot be opened",
       [](auto& s) {
         s.fail_next(Op::Remove, 1);
         s.fail_next(Op::Get, 1);
       },
       "Protected credential storage unavailable"},
      {"entry cannot be deleted",
       [](auto& s) { s.fail_next(Op::Remove, 1); },
       "Computer disconnected, but protected credential cleanup needs retry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    save(connection("shop", "https://host.example"));
    ASSERT_TRUE(store().set("workspace-pilot-session-shop-renewal", "renewal state"));
    auto binding = wp::pilot_binding("shop");
    ASSERT_TRUE(binding && binding->is_object()) << error_of(binding);
    const std::string id = (*binding)["bindingId"].get<std::string>();

    c.inject(store());
    EXPECT_EQ(error_of(wp::pilot_disconnect("shop", id)), c.error);
    EXPECT_TRUE(std::filesystem::exists(pilots() / "shop.disconnected"));
    EXPECT_EQ(wp::pilot_status("shop").value_or(OrderedJson()).dump(), R"({"status":"disconnected"})");
    EXPECT_EQ(store().peek("workspace-pilot-session-shop"), "session-1");
    EXPECT_EQ(store().peek("workspace-pilot-session-shop-renewal"), "renewal state");

    store().clear_failures();
    auto retried = wp::pilot_disconnect("shop", id);
    ASSERT_TRUE(retried) << retried.error();
    EXPECT_EQ(store().peek("workspace-pilot-session-shop"), std::nullopt);
    EXPECT_EQ(store().peek("workspace-pilot-session-shop-renewal"), std::nullopt);
    EXPECT_TRUE(std::filesystem::exists(pilots() / "shop.disconnected"));
  }
}

TEST(PresenterAccess, RolesMethodsAndThePermissionsRecord) {
  struct Case {
    const char* role;
    bool presenters, generate, permissions;
    const char* method;
    std::optional<std::string> id;
    bool allowed;
  };
  const Case cases[] = {
      {"member", true, false, false, "GET", std::nullopt, true},
      {"member", true, false, false, "POST", std::nullopt, false},
      {"member", true, true, false, "DELETE", "p1", true},
      {"viewer", true, true, true, "GET", "p1", true},
      {"viewer", true, true, true, "PATCH", "p1", false},
      {"owner", false, true, true, "GET", std::nullopt, false},
      {"Owner", true, true, true, "GET", std::nullopt, false},
      {"owner", true, false, false, "PUT", std::nullopt, false},
      {"owner", true, false, true, "PATCH", "permissions", true},
      {"owner", true, false, false, "GET", "permissions", false},
      {"owner", true, false, true, "POST", "permissions", false},
      {"member", true, true, true, "GET", "permissions", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(wp::presenter_access::allowed(c.role, c.presenters, c.generate, c.permissions, c.method, c.id), c.allowed)
        << c.role << " " << c.method << " " << c.id.value_or("-");
}

}  // namespace
}  // namespace korv::test
