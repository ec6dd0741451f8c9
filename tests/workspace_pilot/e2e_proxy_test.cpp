// The request proxy and the two-client check through the IPC of two real
// program instances: the owner hosts the business (the real node running the
// stand-in's host mode, which records every request it serves), another
// computer imports it, and both read and write its tasks only on the host.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

#include "core/files.hpp"
#include "pilot_fixture.hpp"
#include "platform/http/http_client.hpp"
#include "platform/secrets/secret_store.hpp"
#include "support/keyring.hpp"
#include "support/killed_at_end.hpp"
#include "team_e2e.hpp"
#include "workspace_pilot/host_http.hpp"

namespace korv {
namespace {

using namespace std::chrono_literals;
using test::error_of;

// The member's business list is seeded so its new business ("biz-5") and
// its secrets differ from those of the other end-to-end tests.
const Json kMemberBusinesses = Json::parse(R"([{"id":"biz-1"},{"id":"biz-2"},{"id":"biz-3"},{"id":"biz-4"}])");
const std::vector<std::string> kProxyEntries = {"workspace-pilot-control-e2e-proxy", "workspace-pilot-session-e2e-proxy",
                                           "workspace-pilot-session-e2e-proxy-renewal", "workspace-pilot-session-biz-5",
                                           "workspace-pilot-session-biz-5-renewal"};

// The host's request records other than capability reads.
std::vector<Json> host_requests(const fs::path& host_dir) {
  std::vector<Json> out;
  std::ifstream in(host_dir / "requests.jsonl");
  for (std::string line; std::getline(in, line);) {
    Json r = Json::parse(line);
    if (!r["path"].get<std::string>().ends_with("/capabilities")) out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> folder(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class TeamProxyE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = test::e2e_unavailable()) GTEST_SKIP() << *why;
    KORV_REQUIRE_REAL_KEYRING();
    for (const auto& entry : kProxyEntries) ASSERT_TRUE(secrets::store().remove(entry));
  }
  void TearDown() override {
    for (const auto& entry : kProxyEntries) (void)secrets::store().remove(entry);
  }
};

TEST_F(TeamProxyE2e, OwnerAndMemberShareTasksOnlyThroughTheHost) {
  SignInStandIn sign_in_service;
  test::NodeStandIn owner_node;
  // The host keeps serving after the program exits: it ends with the test.
  test::KilledAtEnd host_ended([&] { return test::node_pids(owner_node, "workspace-pilot-host"); }, "workspace-pilot-host");
  sign_in_service.install(owner_node, Json::parse(R"([{"id":"e2e-proxy","name":"Proxy Shop"}])"));
  test::TempDir owner_home("korv-proxy-owner");
  const fs::path host_dir = owner_home.path() / ".korv" / "workspace-hosts" / "e2e-proxy";
  const fs::path owner_pilots = owner_home.path() / ".korv" / "workspace-pilots";

  test::E2eApp owner(options(owner_node, owner_home.path()));
  ASSERT_TRUE(owner.started()) << owner.started().error();
  ASSERT_TRUE(sign_in(owner, test::kAccountA));
  auto started = owner.invoke("workspace_pilot_start", {{"businessId", "e2e-proxy"}, {"accessToken", "t"}}, 60s);
  ASSERT_TRUE(started) << started.error() << "\n" << owner.stderr_text();
  ASSERT_EQ((*started)["status"], "connected") << started->dump();
  const int host_pid = owner_node.records_for("workspace-pilot-host").at(0)["pid"].get<int>();
  const std::string endpoint = (*started)["connection"]["endpoint"];
  const std::string workspace = (*started)["connection"]["workspaceId"];
  const std::string owner_session = stored("workspace-pilot-session-e2e-proxy");

  auto request = [&](test::E2eApp& app, const std::string& business, Json args) {
    Json call = {{"businessId", business}, {"workspaceId", workspace}};
    call.update(args);
    return app.invoke("workspace_pilot_request", call, 60s);
  };

  // An invitation made through the proxy, then imported by another computer.
  auto invitation = request(owner, "e2e-proxy", {{"resource", "invitations"}, {"method", "POST"}, {"body", {{"role", "member"}}}});
  ASSERT_TRUE(invitation) << invitation.error();
  std::vector<std::string> keys;
  for (auto& [key, value] : invitation->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "endpoint", "expiresAt", "workspaceId"}));
  EXPECT_EQ((*invitation)["endpoint"], endpoint);
  EXPECT_EQ((*invitation)["workspaceId"], workspace);

  test::NodeStandIn member_node;
  sign_in_service.install(member_node, kMemberBusinesses);
  test::E2eApp member(options(member_node));
  ASSERT_TRUE(member.started()) << member.started().error();
  ASSERT_TRUE(sign_in(member, test::kAccountB));
  auto imported = member.invoke("workspace_pilot_import",
                                {{"invitation", *invitation}, {"deviceName", "Laptop"}, {"localName", "Shop copy"}}, 60s);
  ASSERT_TRUE(imported) << imported.error() << "\n" << member.stderr_text();
  ASSERT_EQ((*imported)["businessId"], "biz-5");

  // The owner writes, with and without a request id; the member reads.
  auto task = request(owner, "e2e-proxy",
                      {{"resource", "tasks"}, {"method", "POST"}, {"body", {{"title", "Call the supplier"}}}, {"requestId", "req-1"}});
  ASSERT_TRUE(task) << task.error();
  auto sent = host_requests(host_dir);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back()["method"], "POST");
  EXPECT_EQ(sent.back()["path"], "/v1/workspaces/" + workspace + "/tasks");
  EXPECT_EQ(sent.back()["bearer"], owner_session);
  EXPECT_EQ(sent.back()["idempotencyKey"], "req-1");
  EXPECT_TRUE(sent.back()["contentType"].get<std::string>().starts_with("application/json"));
  EXPECT_EQ(sent.back()["body"], Json({{"title", "Call the supplier"}}));
  ASSERT_TRUE(request(owner, "e2e-proxy", {{"resource", "tasks"}, {"method", "POST"}, {"body", {{"title", "Second"}}}}));
  EXPECT_EQ(host_requests(host_dir).back()["idempotencyKey"], nullptr);

  auto listed = request(member, "biz-5", {{"resource", "tasks"}, {"method", "GET"}});
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_TRUE(listed->is_array());
  EXPECT_EQ((*listed)[0]["id"], (*task)["id"]);
  EXPECT_EQ((*listed)[0]["title"], "Call the supplier");
  EXPECT_EQ(host_requests(host_dir).back()["bearer"], stored("workspace-pilot-session-biz-5"));

  // Refused requests never reach the host.
  const std::size_t before = host_requests(host_dir).size();
  struct Case {
    Json args;
    const char* message;
  } cases[] = {
      {{{"resource", "Tasks"}, {"method", "GET"}}, "Unsupported host operation"},
      {{{"resource", "tasks"}, {"method", "PUT"}}, "Unsupported host operation"},
      {{{"resource", "tasks"}, {"method", "GET"}, {"recordId", "a/b"}}, "Unsupported host operation"},
      {{{"resource", "tasks"}, {"method", "GET"}, {"recordId", std::string(101, 't')}}, "Unsupported host operation"},
      {{{"resource", "tasks"}, {"method", "GET"}, {"workspaceId", "other"}}, "Workspace changed; reopen this operation"},
      {{{"resource", "tasks"}, {"method", "GET"}, {"expectedBinding", "{}"}}, "Business connection changed; reopen this operation"},
  };
  for (auto& k : cases) {
    EXPECT_EQ(error_of(request(member, "biz-5", k.args)), k.message) << k.args.dump();
  }
  EXPECT_EQ(host_requests(host_dir).size(), before);

  // The two-client check: the member is refused before any invitation; the
  // owner's run leaves no task behind.
  EXPECT_EQ(error_of(member.invoke("workspace_pilot_check", {{"businessId", "biz-5"}, {"workspaceId", workspace}})),
            "Only the owner can run the two-client check");
  EXPECT_EQ(host_requests(host_dir).size(), before);
  auto check = owner.invoke("workspace_pilot_check", {{"businessId", "e2e-proxy"}, {"workspaceId", workspace}}, 60s);
  ASSERT_TRUE(check) << check.error();
  EXPECT_TRUE((*check)["message"].get<std::string>().starts_with("Two-client check passed")) << check->dump();
  std::vector<std::string> run, run_keys;
  auto all = host_requests(host_dir);
  for (std::size_t i = before; i < all.size(); ++i) {
    std::string path = all[i]["path"];
    if (path.find("/tasks/") != std::string::npos) path = path.substr(0, path.find("/tasks/") + 7) + "<id>";
    if (path.find("/devices/") != std::string::npos) path = path.substr(0, path.find("/devices/") + 9) + "<d2>";
    run.push_back(all[i]["method"].get<std::string>() + " " + path);
    if (all[i]["idempotencyKey"].is_string()) run_keys.push_back(all[i]["idempotencyKey"]);
  }
  const std::string p = "/v1/workspaces/" + workspace;
  EXPECT_EQ(run, (std::vector<std::string>{"POST " + p + "/invitations", "POST /v1/enroll", "POST " + p + "/tasks",
                                           "GET " + p + "/tasks", "PATCH " + p + "/tasks/<id>", "GET " + p + "/tasks",
                                           "DELETE " + p + "/tasks/<id>", "DELETE " + p + "/devices/<d2>"}));
  ASSERT_EQ(run_keys.size(), 3u);
  EXPECT_EQ(run_keys[1], run_keys[0] + "-edit");
  EXPECT_EQ(run_keys[2], run_keys[0] + "-cleanup");
  auto after_check = request(owner, "e2e-proxy", {{"resource", "tasks"}, {"method", "GET"}});
  ASSERT_TRUE(after_check);
  EXPECT_EQ(after_check->size(), 2u);  // the two tasks above; the check's own is gone

  // A stopped host: the message, and nothing local read in its place or written.
  const auto owner_files = folder(owner_pilots);
  const auto saved = files::read_file(owner_pilots / "e2e-proxy.json");
  ::kill(host_pid, SIGKILL);
  ASSERT_TRUE(test::wait_until_dead(host_pid));
  for (auto* app : {&owner, &member}) {
    const std::string business = app == &owner ? "e2e-proxy" : "biz-5";
    EXPECT_EQ(error_of(request(*app, business, {{"resource", "tasks"}, {"method", "GET"}})), workspace_pilot::kHostUnavailable);
  }
  EXPECT_EQ(folder(owner_pilots), owner_files);
  EXPECT_EQ(files::read_file(owner_pilots / "e2e-proxy.json"), saved);
}

}  // namespace
}  // namespace korv
