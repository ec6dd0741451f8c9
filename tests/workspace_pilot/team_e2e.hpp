#pragma once
// What the Team workspace's end-to-end tests share: a stand-in for the hosted
// sign-in service (a token's `sub` is its account), the resource folder of one
// program, and the options of a program instance.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/files.hpp"
#include "core/json.hpp"
#include "platform/secrets/secret_store.hpp"
#include "support/account_fixture.hpp"
#include "support/e2e_test.hpp"
#include "support/https_server.hpp"
#include "support/node_stand_in/node_stand_in.hpp"
#include "support/test_paths.hpp"

namespace korv {
namespace {

namespace fs = std::filesystem;

const char* const kPublishableKey = "sb_publishable_0123456789abcdefghijklmnopqrstu";

// A secret-store entry's value, or why there is none.
std::string stored(const std::string& entry) {
  auto value = secrets::store().get(entry);
  if (!value) return "(unreadable: " + value.error() + ")";
  return value->value_or("(missing)");
}

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The hosted sign-in service: a token's `sub` is its account.
class SignInStandIn {
 public:
  SignInStandIn() {
    server_.route("GET", "/auth/v1/user", [](const test::RecordedRequest& r) {
      auto auth = r.header("authorization").value_or("");
      for (const char* account : {test::kAccountA, test::kAccountB})
        if (auth == "Bearer " + token(account)) return test::ScriptedReply::json(200, Json{{"id", account}}.dump());
      return test::ScriptedReply::json(401, R"({"msg":"bad token"})");
    });
  }
  static std::string token(const std::string& account) { return test::token_for(account, expiry()); }
  static std::uint64_t expiry() {
    static const std::uint64_t at = unix_now() + 3600;
    return at;
  }
  // A resource folder for one program: the stand-in Node program and the
  // sign-in settings.
  void install(test::NodeStandIn& node, const Json& businesses) const {
    node.add_handlers(fs::path(KORV_TEST_SUPPORT_DIR) / ".." / "workspace_pilot" / "workspace_handlers.js");
    ASSERT_TRUE(files::write_file(node.resource_dir() / "team-sign-in.json",
                                  Json{{"origin", server_.origin()}, {"publishableKey", kPublishableKey}}.dump()));
    ASSERT_TRUE(files::write_file(node.resource_dir() / "stand-in" / "businesses.json", businesses.dump()));
  }

 private:
  test::LoopbackServer server_;
};

test::E2eOptions options(test::NodeStandIn& node, fs::path home = {}) {
  test::E2eOptions o;
  o.home = std::move(home);
  o.resource_dir = node.resource_dir();
  o.env["KORV_E2E_CA_BUNDLE"] = test::test_certificates().ca_pem.string();
  o.unset_env = {"COMPUTERNAME"};
  return o;
}

Result<Json> sign_in(test::E2eApp& app, const char* account) {
  return app.invoke("workspace_customer_account_sync", {{"accessToken", SignInStandIn::token(account)}});
}

}  // namespace
}  // namespace korv
