// Joining an existing business to a host and importing an invited workspace
// as a new business, against a scripted loopback host.
#include <gtest/gtest.h>

#include "core/files.hpp"
#include "pilot_fixture.hpp"
#include "workspace_pilot/import.hpp"
#include "workspace_pilot/join.hpp"

namespace korv::test {
namespace {

namespace wp = workspace_pilot;
namespace fs = std::filesystem;

// A host that enrols devices with session tokens of their own choosing.
class ScriptedHost {
 public:
  explicit ScriptedHost(std::string workspace = "ws-1") : workspace_(std::move(workspace)) {
    server.route("GET", "/v1/workspaces/" + workspace_ + "/capabilities", [this](const RecordedRequest& r) {
      std::lock_guard lock(mutex_);
      auto it = sessions_.find(r.header("authorization").value_or("").substr(7));
      if (it == sessions_.end()) return ScriptedReply::json(401, R"({"error":"Session expired"})");
      Json caps = {{"version", broken ? 2 : 1}, {"workspaceId", workspace_}, {"userId", it->second},
                   {"enrollment", true}, {"areas", {"tasks"}}, {"role", "member"}};
      return ScriptedReply::json(200, caps.dump());
    });
    server.route("POST", "/v1/enroll", [this](const RecordedRequest& r) {
      std::lock_guard lock(mutex_);
      Json body = Json::parse(r.body);
      enrolments.push_back(body);
      if (!refusal.empty()) return ScriptedReply::json(401, Json{{"error", refusal}}.dump());
      std::string user = "member-" + std::to_string(enrolments.size());
      sessions_[body["sessionToken"].get<std::string>()] = user;
      Json reply = {{"workspaceId", workspace_}, {"userId", user}, {"deviceId", reply_device.value_or(body["deviceId"])}};
      return ScriptedReply::json(200, reply.dump());
    });
  }
  Json invitation() const { return {{"endpoint", server.origin() + "/"}, {"workspaceId", workspace_}, {"code", "c0de"}}; }
  std::size_t enrolled() {
    std::lock_guard lock(mutex_);
    return enrolments.size();
  }

  LoopbackServer server{LoopbackServer::Scheme::Http};
  bool broken = false;
  std::string refusal;
  std::optional<Json> reply_device;
  std::vector<Json> enrolments;

 private:
  std::string workspace_;
  std::mutex mutex_;
  std::map<std::string, std::string> sessions_;
};

class Join : public PilotTest {
 protected:
  ScriptedHost host;
  fs::path pending() const { return pilots() / "shop.pending.json"; }
  Result<OrderedJson> join(const Json& invitation) { return wp::join_host("shop", invitation, "Laptop"); }
};

TEST_F(Join, AJoinSavesTheConnectionAndLeavesOnlyTheToken) {
  Json invitation = host.invitation();
  invitation.erase("code");
  auto joined = join(invitation);
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_EQ((*joined)["status"], "connected");
  EXPECT_EQ(host.enrolments.at(0)["code"], nullptr);
  EXPECT_EQ(host.enrolments.at(0)["deviceName"], "Laptop");
  auto saved = **wp::load_connection("shop");
  EXPECT_FALSE(saved.is_host);
  EXPECT_FALSE(saved.invitation_endpoint);
  EXPECT_EQ(saved.local_account_id, kAccountA);
  EXPECT_EQ(saved.endpoint, host.server.origin());
  EXPECT_EQ(saved.user_id, "member-1");
  EXPECT_EQ(store().peek("workspace-pilot-session-shop"), host.enrolments[0]["sessionToken"].get<std::string>());
  EXPECT_FALSE(fs::exists(pending()));
  EXPECT_EQ(join(host.invitation()).error(), "This business already has a test connection; use it instead of replacing it");
}

TEST_F(Join, RefusalsAndRetries) {
  const std::string pending_other = "A different host connection is pending for this business";
  ScriptedHost other("ws-2");
  struct Step {
    std::string what;
    std::function<void()> before;
    Json invitation;
    std::string error;  // empty: joins
    std::size_t enrolments_after;
  };
  Json customer = host.invitation();
  customer["version"] = 2;
  Json customer_kind = host.invitation();
  customer_kind["kind"] = "customer-account";
  std::vector<Step> steps = {
      {"customer version", [] {}, customer, "Customer invitations require signed account joining", 0},
      {"customer kind", [] {}, customer_kind, "Customer invitations require signed account joining", 0},
      {"no host", [] {}, Json{{"workspaceId", "ws-1"}}, "Invitation host missing", 0},
      {"bad workspace", [] {}, Json{{"endpoint", "https://h.example"}, {"workspaceId", "w.1"}}, "Invalid invitation workspace", 0},
      {"enrolled but the check fails", [&] { host.broken = true; }, host.invitation(),
       "This host does not support the expected task workspace or identity", 1},
      {"another workspace while pending", [] {}, other.invitation(), pending_other, 1},
      {"another account", [&] { verify(kAccountB); }, host.invitation(),
       "403: The pending invitation belongs to another or unverified account", 1},
      {"retry without a second enrolment", [&] { verify(kAccountA); host.broken = false; }, host.invitation(), "", 1},
  };
  for (auto& s : steps) {
    s.before();
    auto got = join(s.invitation);
    if (s.error.empty()) EXPECT_TRUE(got) << s.what << ": " << got.error();
    else EXPECT_EQ(got ? std::string("joined") : got.error(), s.error) << s.what;
    EXPECT_EQ(host.enrolled(), s.enrolments_after) << s.what;
  }
  // The retry finished the first enrolment: its token is the session.
  EXPECT_EQ(store().peek("workspace-pilot-session-shop"), host.enrolments.at(0)["sessionToken"].get<std::string>());

  // A 2.0 version is no customer invitation by that rule: another business
  // joins with it.
  Json list = businesses();
  list.push_back({{"id", "cafe"}, {"name", "Cafe"}});
  set_businesses(list);
  ScriptedHost third("ws-3");
  Json floating = third.invitation();
  floating["version"] = 2.0;
  auto joined = wp::join_host("cafe", floating, "Laptop");
  EXPECT_TRUE(joined) << joined.error();
  EXPECT_EQ(third.enrolled(), 1u);
}

TEST_F(Join, APendingJoinThatLostItsTokenStartsAgainAndAnUnreadableOneStays) {
  fs::create_directories(pilots());
  ASSERT_TRUE(files::write_file(pending(), "not json"));
  EXPECT_EQ(join(host.invitation()).error(), "Pending connection is invalid");
  EXPECT_EQ(*files::read_file(pending()), "not json");

  Json stale = {{"accountId", kAccountA}, {"deviceId", "old-device"}, {"endpoint", host.server.origin()},
                {"workspaceId", "ws-1"}};
  ASSERT_TRUE(files::write_file(pending(), stale.dump()));
  auto joined = join(host.invitation());
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_NE(host.enrolments.at(0)["deviceId"], "old-device");
}

TEST_F(Join, ADisconnectedBusinessCanJoinAgain) {
  save(connection("shop", "https://old.example"));
  ASSERT_TRUE(files::write_file(pilots() / "shop.disconnected", "{}"));
  ASSERT_TRUE(join(host.invitation()));
  EXPECT_FALSE(fs::exists(pilots() / "shop.disconnected"));
}

class Import : public PilotTest {
 protected:
  ScriptedHost host;
  Result<OrderedJson> import(const Json& invitation, const std::string& name = "New shop",
                             const std::string& device = "Laptop") {
    return wp::import_host(invitation, device, name, std::nullopt, false);
  }
  std::vector<std::string> progress_files() {
    std::vector<std::string> out;
    if (!fs::exists(pilots())) return out;
    for (const auto& e : fs::directory_iterator(pilots()))
      if (e.path().filename().string().starts_with("import-")) out.push_back(e.path().filename());
    return out;
  }
  std::size_t creates() {
    std::size_t n = 0;
    for (const auto& call : node_calls()) n += call.at(0) == "crm-business-create";
    return n;
  }
};

TEST_F(Import, TheInputsAreCheckedBeforeAnythingIsWritten) {
  const std::string invalid = "Provide a valid invitation, business name and device name";
  Json customer = host.invitation();
  customer["version"] = 2;
  EXPECT_EQ(import(customer).error(), "Customer invitations require signed account joining");
  EXPECT_EQ(import(host.invitation(), std::string(201, 'a')).error(), invalid);
  EXPECT_EQ(import(host.invitation(), " " + std::string(200, 'a')).error(), invalid);
  EXPECT_EQ(import(host.invitation(), "   ").error(), invalid);
  EXPECT_EQ(import(host.invitation(), "Shop", "  ").error(), invalid);
  EXPECT_FALSE(fs::exists(pilots()));
  EXPECT_TRUE(import(host.invitation(), std::string(200, 'a')));
}

TEST_F(Import, AnImportResumesWithoutASecondEnrolmentOrBusiness) {
  // Broken right after the enrolment: the host's check fails.
  host.broken = true;
  EXPECT_EQ(error_of(import(host.invitation())), "This host does not support the expected task workspace or identity");
  EXPECT_EQ(host.enrolled(), 1u);
  EXPECT_EQ(creates(), 0u);
  ASSERT_EQ(progress_files().size(), 1u);
  host.broken = false;

  // Broken by a failing create.
  set_create_reply(Json{{"success", false}, {"error", "busy"}});
  EXPECT_EQ(error_of(import(host.invitation())), "Could not create invited business; retry joining");
  EXPECT_EQ(host.enrolled(), 1u);
  EXPECT_EQ(creates(), 1u);
  ASSERT_EQ(progress_files().size(), 1u);
  set_create_reply(std::nullopt);
  auto imported = import(host.invitation());
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ(host.enrolled(), 1u);
  EXPECT_EQ(creates(), 1u);
  EXPECT_EQ((*imported)["businessId"], "created-1");
  EXPECT_TRUE(progress_files().empty());
  EXPECT_TRUE(store().entries().count("workspace-pilot-session-created-1"));
  for (const auto& [name, value] : store().entries()) EXPECT_FALSE(name.starts_with("workspace-import-session-")) << name;

  // Importing the working connection again changes nothing.
  auto again = import(host.invitation());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["businessId"], "created-1");
  EXPECT_EQ(host.enrolled(), 1u);
  EXPECT_TRUE(progress_files().empty());
}

TEST_F(Import, SavedConnectionsToTheSameWorkspaceAreReusedRefusedOrIgnored) {
  auto hosted = connection("shop", "http://127.0.0.1:9", true);
  save(hosted);
  EXPECT_EQ(import(host.invitation()).error(), "This computer already hosts that workspace");
  hosted.local_account_id = kAccountB;  // another account's: ignored
  save(hosted);
  auto fresh = import(host.invitation());
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ((*fresh)["businessId"], "created-1");

  // A connection of this account at another address keeps its business.
  fs::remove_all(pilots());
  store().clear_failures();
  auto moved = connection("shop", "https://old.example");
  save(moved);
  ScriptedHost next;
  auto reused = import(next.invitation());
  ASSERT_TRUE(reused) << reused.error();
  EXPECT_EQ((*reused)["businessId"], "shop");
  EXPECT_EQ((**wp::load_connection("shop")).endpoint, next.server.origin());
  EXPECT_EQ(creates(), 1u);
}

TEST_F(Import, APersonalBusinessWithTheMarkerIsNotTakenAndAnotherDeviceIsRefused) {
  host.reply_device = "someone-else";
  EXPECT_EQ(import(host.invitation()).error(), "Invitation resolved to another workspace or device");
  host.reply_device.reset();
  std::string progress = *files::read_file(pilots() / progress_files().at(0));
  std::string marker = Json::parse(progress)["marker"];
  Json list = businesses();
  list.push_back({{"id", "mine"}, {"directory", marker}, {"description", "Shared Team workspace"}, {"isPersonal", true}});
  set_businesses(list);
  auto imported = import(host.invitation());
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ((*imported)["businessId"], "created-1");
}

TEST_F(Import, AProgressFileWhoseSessionWentStartsAgainWithTheSameMarker) {
  set_create_reply(Json{{"success", false}});
  ASSERT_FALSE(import(host.invitation()));
  auto file = pilots() / progress_files().at(0);
  Json before = Json::parse(*files::read_file(file));
  const std::string entry = "workspace-import-session-ws-1-" + std::string(kAccountA);
  ASSERT_TRUE(store().remove(entry));
  set_create_reply(std::nullopt);
  // The business made before is found again by its marker.
  auto imported = import(host.invitation());
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ((*imported)["businessId"], "created-1");
  EXPECT_EQ(creates(), 1u);
  ASSERT_EQ(host.enrolments.size(), 2u);
  EXPECT_NE(host.enrolments[1]["deviceId"], before["deviceId"]);
  EXPECT_NE(host.enrolments[1]["sessionToken"], host.enrolments[0]["sessionToken"]);

  // A read failure is reported and the progress stays.
  set_create_reply(Json{{"success", false}});
  ScriptedHost third("ws-3");
  ASSERT_FALSE(import(third.invitation()));
  store().fail_next(secrets::MemorySecretStore::Op::Get, 1);
  set_create_reply(std::nullopt);
  EXPECT_EQ(import(third.invitation()).error(), "Protected credential storage unavailable");
  EXPECT_EQ(progress_files().size(), 1u);
  EXPECT_EQ(third.enrolled(), 1u);
}

}  // namespace
}  // namespace korv::test
