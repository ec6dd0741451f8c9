#include "pilot_fixture.hpp"

#include "workspace_pilot/setup_lock.hpp"
#include "support/fake_node.hpp"

namespace korv::test {

void PilotTest::SetUp() {
  AccountClockTest::SetUp();
  home_scope_ = std::make_unique<data::ScopedHomeFolder>(home_.path());
  installed_ = std::make_unique<secrets::ScopedSecretStore>(store_);
  businesses_ = Json::parse(R"([{"id":"personal","name":"Me","isPersonal":true},{"id":"shop","name":"Shop"}])");
  node_ = std::make_unique<node::ScopedNodeRunner>([this](const std::vector<std::string>& given) -> Result<std::string> {
    const auto args = read_node_args(given);
    std::lock_guard lock(mutex_);
    calls_.push_back(args);
    if (args.at(0) == "crm-businesses-list") return Json{{"success", true}, {"data", businesses_}}.dump();
    if (args.at(0) == "crm-business-create") {
      Json business = Json::parse(args.at(1));
      business["id"] = "created-" + std::to_string(++created_);
      businesses_.push_back(business);
      if (create_reply_) return create_reply_->dump();
      return Json{{"success", true}, {"data", business}}.dump();
    }
    return fail("unexpected Node call {}", args.at(0));
  });
  verify(kAccountA);
}

void PilotTest::TearDown() {
  node_.reset();
  installed_.reset();
  home_scope_.reset();
  workspace_pilot::setup_mutex().clear_poison();
  workspace_pilot::renewal_mutex().clear_poison();
  AccountClockTest::TearDown();
}

void PilotTest::set_businesses(Json list) {
  std::lock_guard lock(mutex_);
  businesses_ = std::move(list);
}

Json PilotTest::businesses() {
  std::lock_guard lock(mutex_);
  return businesses_;
}

std::vector<std::vector<std::string>> PilotTest::node_calls() {
  std::lock_guard lock(mutex_);
  return calls_;
}

void PilotTest::set_create_reply(std::optional<Json> reply) {
  std::lock_guard lock(mutex_);
  create_reply_ = std::move(reply);
}

workspace_pilot::Connection PilotTest::connection(const std::string& business, const std::string& endpoint,
                                                  bool is_host) const {
  workspace_pilot::Connection c;
  c.business_id = business;
  c.name = "Shop";
  c.workspace_id = "ws-1";
  c.endpoint = endpoint;
  c.credential_ref = "workspace-pilot-session-" + business;
  c.user_id = "user-1";
  c.device_id = "device-1";
  c.is_host = is_host;
  c.local_account_id = kAccountA;
  return c;
}

void PilotTest::save(const workspace_pilot::Connection& c, const std::string& session) {
  ASSERT_TRUE(workspace_pilot::write_connection(c.business_id, c));
  ASSERT_TRUE(store().set(c.credential_ref, session));
}

Json PilotTest::capabilities_for(const workspace_pilot::Connection& c, std::string role) {
  return Json{{"version", 1},          {"workspaceId", c.workspace_id}, {"userId", c.user_id},
              {"enrollment", true},    {"areas", {"tasks", "crm"}},     {"role", std::move(role)},
              {"customerBinding", nullptr}};
}

void PilotTest::serve_capabilities(LoopbackServer& host, const workspace_pilot::Connection& c, std::string session) {
  Json caps = capabilities_for(c);
  host.route("GET", "/v1/workspaces/" + c.workspace_id + "/capabilities",
             [caps, session](const RecordedRequest& r) {
               if (r.header("authorization") != "Bearer " + session)
                 return ScriptedReply::json(401, R"({"error":"Session expired"})");
               return ScriptedReply::json(200, caps.dump());
             });
}

}  // namespace korv::test
