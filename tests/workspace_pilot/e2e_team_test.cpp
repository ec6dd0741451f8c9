// Hosting and importing a shared business through two real program
// instances, each with its own home folder: the owner's host is the real
// node running the stand-in's host mode, the Team sign-in service a loopback
// HTTPS stand-in, the secrets the session's real keyring.
#include <gtest/gtest.h>

#include <fstream>

#include "core/files.hpp"
#include "pilot_fixture.hpp"
#include "platform/http/http_client.hpp"
#include "platform/secrets/secret_store.hpp"
#include "support/account_fixture.hpp"
#include "support/e2e_test.hpp"
#include "support/https_server.hpp"
#include "support/keyring.hpp"
#include "support/killed_at_end.hpp"
#include "support/node_stand_in/node_stand_in.hpp"
#include "team_e2e.hpp"
#include "workspace_pilot/connections.hpp"

namespace korv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::error_of;

// Reads the NUL-separated KEY=VALUE entries of another process from /proc and splits each at its
// first '='. The bytes "A=1\0B=x=y\0" give A as "1" and B as "x=y"; an entry without '=' is
// dropped. A file that cannot be read gives an empty map, so a caller has to check for emptiness
// before comparing.
std::map<std::string, std::string> environment_of(pid_t pid) {
  std::map<std::string, std::string> env;
  auto text = files::read_file("/proc/" + std::to_string(pid) + "/environ");
  if (!text) return env;
  std::size_t start = 0;
  while (start < text->size()) {
    std::size_t end = text->find('\0', start);
    std::string entry = text->substr(start, end - start);
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    // The last entry may lack its NUL. Then end is npos, and npos + 1 would wrap to 0 and scan the
    // text again without end, so start jumps to the size instead.
    start = end == std::string::npos ? text->size() : end + 1;
  }
  return env;
}

// Parses into OrderedJson because it keeps the members as written; a plain Json sorts its keys and
// would hide a change of order in the file.
std::vector<std::string> keys_in_order(const std::string& text) {
  std::vector<std::string> keys;
  const OrderedJson document = OrderedJson::parse(text);  // a temporary would die before the loop
  for (const auto& [key, value] : document.items()) keys.push_back(key);
  return keys;
}

// The secret-store entries this test makes, removed before and after.
const std::vector<std::string> kTeamEntries = {
    "workspace-pilot-control-e2e-shop", "workspace-pilot-session-e2e-shop", "workspace-pilot-session-biz-1",
    "workspace-pilot-session-biz-1-customer-identity"};

// The fixture changes two things that outlive a test: entries in the session's real keyring and
// the CA bundle of this process's HTTP client. SetUp clears the entries first because an aborted
// run may have left some behind, and TearDown undoes both. GoogleTest also calls TearDown after a
// skip in SetUp, so it must cope with nothing having been set up.
class TeamE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = test::e2e_unavailable()) GTEST_SKIP() << *why;
    KORV_REQUIRE_REAL_KEYRING();
    http::set_ca_bundle_for_testing(test::test_certificates().ca_pem);
    // Removing an entry that does not exist has to count as success here, since on a fresh keyring
    // none of them is there.
    for (const auto& entry : kTeamEntries) ASSERT_TRUE(secrets::store().remove(entry));
  }
  void TearDown() override {
    // The result is dropped on purpose: a failed cleanup should not turn a passing test into a
    // failing one.
    for (const auto& entry : kTeamEntries) (void)secrets::store().remove(entry);
    http::set_ca_bundle_for_testing(std::nullopt);
  }
};

// One long scenario whose phases build on each other: the owner starts hosting, a second owner run
// attaches to the same host, an invitation is fetched straight from that host, and a member with a
// separate home folder imports it and disconnects. The files in owner_home, the keyring and the
// running host process carry the state from one phase to the next, so the phases cannot be
// reordered.
TEST_F(TeamE2e, TheOwnerHostsAndAnotherComputerImportsResumesAndDisconnects) {
  SignInStandIn sign_in_service;
  test::NodeStandIn owner_node;
  // The host keeps serving after the program exits: it ends with the test.
  test::KilledAtEnd host_ended([&] { return test::node_pids(owner_node, "workspace-pilot-host"); }, "workspace-pilot-host");
  sign_in_service.install(owner_node, Json::parse(R"([{"id":"e2e-shop","name":"Corner Shop"}])"));
  test::TempDir owner_home("korv-team-owner");
  const fs::path data = owner_home.path() / ".korv";
  const fs::path host_dir = data / "workspace-hosts" / "e2e-shop";
  // The same arguments serve the refused start, the first start and the second run's start, so the
  // different outcomes come from the sign-in state and from what is already on disk and running.
  const Json start_args = {{"businessId", "e2e-shop"}, {"accessToken", "t"}};

  // Filled in by the first run and compared in the second, where an unchanged endpoint and a
  // living process show that the host was kept.
  std::string endpoint, workspace;
  int host_pid = 0;
  {
    test::E2eApp owner(options(owner_node, owner_home.path()));
    ASSERT_TRUE(owner.started()) << owner.started().error();
    // This has to come before sign_in: without a verified account the start is refused.
    EXPECT_EQ(error_of(owner.invoke("workspace_pilot_start", start_args)),
              "403: Sign in with the verified Team account for this saved connection");
    ASSERT_TRUE(sign_in(owner, test::kAccountA));

    auto started = owner.invoke("workspace_pilot_start", start_args, 60s);
    ASSERT_TRUE(started) << started.error() << "\n" << owner.stderr_text();
    ASSERT_EQ((*started)["status"], "connected") << started->dump();
    auto hosts = owner_node.records_for("workspace-pilot-host");
    ASSERT_EQ(hosts.size(), 1u);
    host_pid = hosts[0]["pid"].get<int>();

    // The saved connection's fields, in their order.
    auto saved = files::read_file(data / "workspace-pilots" / "e2e-shop.json");
    ASSERT_TRUE(saved);
    EXPECT_EQ(keys_in_order(*saved),
              (std::vector<std::string>{"businessId", "name", "workspaceId", "endpoint", "credentialRef", "userId",
                                        "deviceId", "isHost", "invitationEndpoint", "localAccountId"}));
    Json connection = Json::parse(*saved);
    endpoint = connection["endpoint"].get<std::string>();
    workspace = connection["workspaceId"].get<std::string>();
    // The port is not fixed, so the prefix alone is checked; it pins the host to plain HTTP on the
    // loopback address.
    EXPECT_TRUE(endpoint.starts_with("http://127.0.0.1:")) << endpoint;
    EXPECT_EQ(connection["credentialRef"], "workspace-pilot-session-e2e-shop");
    EXPECT_EQ(connection["name"], "Corner Shop");
    EXPECT_EQ(connection["isHost"], true);
    // The field is written as null and not left out; the key list above already demands its
    // presence.
    EXPECT_EQ(connection["invitationEndpoint"], nullptr);
    EXPECT_EQ(connection["localAccountId"], test::kAccountA);
    EXPECT_EQ((*started)["connection"], connection);

    // The start line, byte for byte.
    auto device_text = files::read_file(data / "workspace-pilot-device.json");
    auto host_text = files::read_file(host_dir / "host.json");
    auto line = files::read_file(host_dir / "start-line.txt");
    ASSERT_TRUE(device_text && host_text && line);
    Json device = Json::parse(*device_text);
    Json host_identity = Json::parse(*host_text);
    // The two ids have different sources: the user's comes from the device file shared by the
    // whole data folder, the device's from the folder of this one host.
    EXPECT_EQ(connection["userId"], device["userId"]);
    EXPECT_EQ(connection["deviceId"], host_identity["deviceId"]);
    // The expected text is spelled out so that key order, spacing and the final newline all count.
    // Both tokens are read back from the keyring, which ties what the host was given to what the
    // program stored.
    EXPECT_EQ(*line, R"({"businessId":"e2e-shop","businessName":"Corner Shop","controlToken":")" +
                         stored("workspace-pilot-control-e2e-shop") + R"(","deviceId":")" +
                         host_identity["deviceId"].get<std::string>() + R"(","deviceName":"Desktop","sessionToken":")" +
                         stored("workspace-pilot-session-e2e-shop") + R"(","userId":")" +
                         device["userId"].get<std::string>() + R"(","workspaceId":")" + workspace + "\"}\n");

    // The host's environment is the program's, nothing added. (The program
    // extends one variable of its own at start-up, after the environment
    // /proc shows was fixed.)
    auto env_text = files::read_file(host_dir / "host-env.json");
    ASSERT_TRUE(env_text);
    Json host_env = Json::parse(*env_text);
    auto program_env = environment_of(owner.pid());
    // environment_of answers an unreadable /proc file with an empty map; stopping here keeps that
    // from showing up as a confusing mismatch below.
    ASSERT_FALSE(program_env.empty());
    const char* extended = "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS";
    ASSERT_TRUE(host_env.contains(extended));
    EXPECT_NE(host_env[extended].get<std::string>().find("--disable-accelerated-video-decode"), std::string::npos);
    // The extended variable has been checked by content above, so its value is copied over to let
    // the whole maps be compared. That comparison fails on an added, missing or changed variable.
    program_env[extended] = host_env[extended].get<std::string>();
    EXPECT_EQ(host_env, Json(program_env));

    // The log's tail: a 100000-byte log whose last 32768 bytes begin inside
    // a two-byte character.
    {
      auto size = fs::file_size(host_dir / "host.log");
      constexpr std::size_t kSize = 100000, kTail = 32768;
      // The padding below is 100000 - 32768 - 1 - size bytes long. These are unsigned numbers, so
      // a log already longer than 67231 bytes would make the length wrap to a huge value.
      ASSERT_LT(size, kSize - kTail - 1);
      std::ofstream log(host_dir / "host.log", std::ios::app | std::ios::binary);
      // The padding ends at offset 67231, where 0xC3 goes. Its second byte, 0xA9, lands on 67232,
      // exactly the first of the last 32768 bytes, and the remaining 32767 bytes come from rest.
      log << std::string(kSize - kTail - 1 - size, 'a') << "\xC3\xA9";
      std::string rest;
      for (int i = 0; rest.size() < kTail - 1; ++i) rest += "line " + std::to_string(i) + "\n";
      // The loop stops after the line that reaches or passes 32767 bytes, so the surplus of that
      // last line is cut off.
      rest.resize(kTail - 1);
      log << rest;
      log.close();
      // Also fails if the host wrote to its log in the meantime, which would shift the cut away
      // from the middle of the character.
      ASSERT_EQ(fs::file_size(host_dir / "host.log"), kSize);
      auto tail = owner.invoke("workspace_pilot_log", {{"businessId", "e2e-shop"}});
      ASSERT_TRUE(tail) << tail.error();
      // The orphaned 0xA9 comes back as U+FFFD, three bytes in UTF-8, and the other 32767 bytes
      // unchanged.
      EXPECT_EQ(tail->get<std::string>(), "\xEF\xBF\xBD" + rest);
    }
    // The hosting computer has no binding to offer, so the answer is null. A failed call becomes a
    // string, which cannot pass for that null.
    EXPECT_EQ(owner.invoke("workspace_pilot_binding", {{"businessId", "e2e-shop"}}).value_or("(failed)"), nullptr);
  }

  // A second run finds the host still serving and re-attaches to it with
  // the stored control token: no second host.
  {
    test::E2eApp owner(options(owner_node, owner_home.path()));
    ASSERT_TRUE(owner.started()) << owner.started().error();
    ASSERT_TRUE(sign_in(owner, test::kAccountA));
    // Read before the start, because attaching again replaces the stored session token; the check
    // below needs the earlier one.
    const std::string old_session = stored("workspace-pilot-session-e2e-shop");
    auto again = owner.invoke("workspace_pilot_start", start_args, 60s);
    ASSERT_TRUE(again) << again.error() << "\n" << owner.stderr_text();
    EXPECT_EQ((*again)["status"], "connected");
    EXPECT_EQ((*again)["connection"]["endpoint"], endpoint);
    // One record in total means no second host was launched, and the live pid means the first one
    // is still there; neither check alone would show both.
    EXPECT_EQ(owner_node.records_for("workspace-pilot-host").size(), 1u);
    EXPECT_TRUE(test::process_alive(host_pid));
    EXPECT_NE(stored("workspace-pilot-session-e2e-shop"), old_session);

    // The hosting computer cannot disconnect the business it hosts.
    auto saved = files::read_file(data / "workspace-pilots" / "e2e-shop.json");
    ASSERT_TRUE(saved);
    auto parsed = workspace_pilot::parse_connection(*saved);
    ASSERT_TRUE(parsed) << parsed.error();
    // The binding is built from the connection file as saved, so the refusal is about hosting and
    // not about a changed connection.
    EXPECT_EQ(error_of(owner.invoke("workspace_pilot_disconnect",
                                    {{"businessId", "e2e-shop"},
                                     {"expectedBinding", workspace_pilot::connection_compact(*parsed)}})),
              "This computer hosts the business; move hosting before disconnecting it");
  }

  // An owner invitation for the other computer.
  http::Request ask;
  ask.method = "POST";
  // The token is read only now because the second start replaced it. Both owner instances are gone
  // by this point, so the host answers by itself.
  ask.headers = {{"Authorization", "Bearer " + stored("workspace-pilot-session-e2e-shop")}};
  ask.url = endpoint + "/v1/workspaces/" + workspace + "/test-invitations";
  auto invitation_reply = http::perform(ask);
  ASSERT_TRUE(invitation_reply) << invitation_reply.error().message;
  ASSERT_EQ(invitation_reply->status, 200) << invitation_reply->body;
  Json invitation = Json::parse(invitation_reply->body);
  const fs::path host_state = host_dir / "state.json";
  // Reads the host's state file afresh on each call. A missing file or field gives -1, which
  // cannot be mistaken for a count.
  auto enrolments = [&] {
    auto text = files::read_file(host_state);
    return text ? Json::parse(*text).value("enrolments", -1) : -1;
  };

  test::NodeStandIn member_node;
  // This node starts with no businesses, unlike the owner's, so the one entry found later must
  // come from the import.
  sign_in_service.install(member_node, Json::array());
  member_node.script("crm-business-create", {{"create_then_fail", true}});
  test::E2eApp member(options(member_node));
  ASSERT_TRUE(member.started()) << member.started().error();
  ASSERT_TRUE(sign_in(member, test::kAccountB));
  const Json import_args = {{"invitation", invitation}, {"deviceName", "Laptop"}, {"localName", "  Shop copy "}};

  // Broken after the enrolment by a failing create: the retry enrols no
  // second device and creates no second business.
  EXPECT_EQ(error_of(member.invoke("workspace_pilot_import", import_args, 60s)),
            "Could not create invited business; retry joining");
  EXPECT_EQ(enrolments(), 1);
  // Clears the scripted failure. The retry uses the very same arguments and has to carry on from
  // what the first attempt left behind.
  member_node.script("crm-business-create", nullptr);
  auto imported = member.invoke("workspace_pilot_import", import_args, 60s);
  ASSERT_TRUE(imported) << imported.error() << "\n" << member.stderr_text();
  EXPECT_EQ(enrolments(), 1);
  EXPECT_EQ((*imported)["businessId"], "biz-1");
  EXPECT_EQ((*imported)["state"]["status"], "connected") << imported->dump();
  auto list_text = files::read_file(member_node.resource_dir() / "stand-in" / "businesses.json");
  ASSERT_TRUE(list_text);
  Json list = Json::parse(*list_text);
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0]["description"], "Shared Team workspace");
  // The local name was given as "  Shop copy ", so the outer spaces must have been trimmed before
  // the business was created.
  EXPECT_EQ(list[0]["name"], "Shop copy");
  EXPECT_TRUE(list[0].value("directory", "").starts_with("TeamJoin-")) << list.dump();
  const fs::path member_pilots = member.home() / ".korv" / "workspace-pilots";
  for (const auto& entry : fs::directory_iterator(member_pilots))
    EXPECT_FALSE(entry.path().filename().string().starts_with("import-")) << entry.path();
  auto member_status = member.invoke("workspace_pilot_status", {{"businessId", "biz-1"}});
  ASSERT_TRUE(member_status) << member_status.error();
  EXPECT_EQ((*member_status)["status"], "connected");

  // Disconnecting: a stale binding writes nothing; the right one writes the
  // marker and empties the keyring's entries; a repeat succeeds.
  auto binding = member.invoke("workspace_pilot_binding", {{"businessId", "biz-1"}});
  ASSERT_TRUE(binding && binding->is_object()) << error_of(binding);
  const std::string binding_id = (*binding)["bindingId"];
  // Dropping the first character gives an id that is nearly right but does not match; the checks
  // below show that neither the marker nor the stored session was touched.
  EXPECT_EQ(error_of(member.invoke("workspace_pilot_disconnect",
                                   {{"businessId", "biz-1"}, {"expectedBinding", binding_id.substr(1)}})),
            "Business connection changed; reopen Business Details");
  EXPECT_FALSE(fs::exists(member_pilots / "biz-1.disconnected"));
  EXPECT_NE(stored("workspace-pilot-session-biz-1"), "(missing)");
  // Planted by hand so that the loop below has a real leftover entry to find gone, next to the
  // session itself.
  ASSERT_TRUE(secrets::store().set("workspace-pilot-session-biz-1-customer-identity", "left over"));
  const Json disconnect = {{"businessId", "biz-1"}, {"expectedBinding", binding_id}};
  auto done = member.invoke("workspace_pilot_disconnect", disconnect);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, Json::parse(R"({"businessId":"biz-1","workspaceId":")" + workspace + R"(","disconnected":true})"));
  auto marker = files::read_file(member_pilots / "biz-1.disconnected");
  ASSERT_TRUE(marker);
  EXPECT_EQ(Json::parse(*marker), Json({{"workspaceId", workspace}}));
  for (const char* suffix : {"", "-renewal", "-customer-device", "-customer-identity", "-owner-recovery",
                             "-owner-recovery-proof-customer-identity"})
    EXPECT_EQ(stored(std::string("workspace-pilot-session-biz-1") + suffix), "(missing)") << suffix;
  EXPECT_TRUE(member.invoke("workspace_pilot_disconnect", disconnect));
  EXPECT_EQ(member.invoke("workspace_pilot_status", {{"businessId", "biz-1"}}).value_or("(failed)"),
            Json({{"status", "disconnected"}}));
}

}  // namespace
}  // namespace korv
