// The owner's two-client check and invitation address against a scripted
// loopback host, and the Team store's reply envelope.
#include <gtest/gtest.h>

#include <cstring>

#include "core/files.hpp"
#include "pilot_fixture.hpp"
#include "platform/http/http_client.hpp"
#include "workspace_pilot/host_commands.hpp"
#include "workspace_pilot/host_http.hpp"
#include "workspace_pilot/team_store.hpp"

namespace korv::test {
namespace {

namespace wp = workspace_pilot;

// The route handlers capture this and read the fixture's fields when a request arrives, so a test
// changes a field and the next run sees the new reply without registering the route again. The
// done field is the one piece of state the scripted host keeps during a run: PATCH writes it and
// the task list reports it.
class TwoClientCheck : public PilotTest {
 public:
  LoopbackServer host{LoopbackServer::Scheme::Http};
  wp::Connection c;
  std::string role = "owner";
  Json enrolled_user = "user-1";
  // Held as Json rather than int because the type matters: 1 counts as completed, while true and
  // 1.0 must not, and a C++ int could not carry that difference into the reply.
  Json completed_done = 1;
  int device_delete_status = 200;
  int task_create_status = 200;
  Json created_id = "t1";
  Json done = 0;

  // The connection has to be saved, not just built: pilot_check is given only a business and a
  // workspace name, and the saved record leads it to this server.
  void SetUp() override {
    PilotTest::SetUp();
    c = connection("shop", host.origin(), true);
    save(c);
    host.route("GET", "/v1/workspaces/ws-1/capabilities", [this](const RecordedRequest&) {
      return ScriptedReply::json(200, capabilities_for(c, role).dump());
    });
    host.route("POST", "/v1/workspaces/ws-1/invitations", ScriptedReply::json(200, R"({"code":"code-1"})"));
    host.route("POST", "/v1/enroll", [this](const RecordedRequest&) {
      return ScriptedReply::json(200, Json{{"userId", enrolled_user}}.dump());
    });
    host.route("POST", "/v1/workspaces/ws-1/tasks", [this](const RecordedRequest&) {
      if (task_create_status != 200) return ScriptedReply::json(task_create_status, R"({"error":"Task store full"})");
      return ScriptedReply::json(200, Json{{"id", created_id}, {"version", 1}, {"done", 0}}.dump());
    });
    // The list names task t1 whatever id the create route answered, so a changed created_id
    // affects only what the check does with its own copy.
    host.route("GET", "/v1/workspaces/ws-1/tasks", [this](const RecordedRequest&) {
      return ScriptedReply::json(200, Json::array({Json{{"id", "t1"}, {"done", done}}}).dump());
    });
    // The new done value becomes visible only here, so the list read before the PATCH shows 0 and
    // the one after it shows completed_done. The reply's version 2 is what the later delete has to
    // send.
    host.route("PATCH", "/v1/workspaces/ws-1/tasks/t1", [this](const RecordedRequest&) {
      done = completed_done;
      return ScriptedReply::json(200, R"({"id":"t1","version":2})");
    });
    host.route("DELETE", "/v1/workspaces/ws-1/tasks/t1", ScriptedReply::json(200, "{}"));
    // The check makes up the second device's id itself, so its delete cannot be a fixed route and
    // is matched by prefix. What no route knows gets 404, and the case with a numeric task id
    // relies on that: its delete goes to a path ending in "tasks/" and fails.
    host.fallback([this](const RecordedRequest& r) {
      if (r.method == "DELETE" && r.path.starts_with("/v1/workspaces/ws-1/devices/"))
        return ScriptedReply::json(device_delete_status, "{}");
      return ScriptedReply::json(404, R"({"error":"Not found"})");
    });
  }
  std::size_t first = 0;  // requests before this one belong to an earlier run
  std::vector<std::string> sequence() {
    std::vector<std::string> out;
    auto all = host.requests();
    for (std::size_t i = first; i < all.size(); ++i) out.push_back(all[i].method + " " + all[i].path);
    return out;
  }
  // The server's request log keeps growing across runs, so a new run is marked by moving first to
  // the current length. Only fields are restored here; a route added by a case stays registered.
  void reset() {
    role = "owner";
    enrolled_user = "user-1";
    completed_done = 1;
    device_delete_status = 200;
    task_create_status = 200;
    created_id = "t1";
    done = 0;
    first = host.requests().size();
  }
};

TEST_F(TwoClientCheck, PassesWithTheExactRequestSequence) {
  auto answer = wp::pilot_check("shop", "ws-1");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE((*answer)["message"].get<std::string>().starts_with("Two-client check passed"));

  // The indexes below follow the order of calls: 0 capabilities, 1 invitation, 2 enrolment, 3
  // create, 4 list, 5 complete, 6 list again, 7 delete the task, 8 delete the device. The size is
  // asserted first because a shorter log would be indexed past its end.
  auto r = host.requests();
  ASSERT_EQ(r.size(), 9u);
  Json enrol = Json::parse(r[2].body);
  // The second client's token and device id are chosen by the check and first appear in the
  // enrolment body, so they are read from there to predict the later requests.
  const std::string s2 = enrol["sessionToken"], d2 = enrol["deviceId"];
  EXPECT_EQ(enrol["code"], "code-1");
  EXPECT_EQ(s2.size(), 43u);
  EXPECT_EQ(sequence(), (std::vector<std::string>{
                            "GET /v1/workspaces/ws-1/capabilities", "POST /v1/workspaces/ws-1/invitations",
                            "POST /v1/enroll", "POST /v1/workspaces/ws-1/tasks", "GET /v1/workspaces/ws-1/tasks",
                            "PATCH /v1/workspaces/ws-1/tasks/t1", "GET /v1/workspaces/ws-1/tasks",
                            "DELETE /v1/workspaces/ws-1/tasks/t1", "DELETE /v1/workspaces/ws-1/devices/" + d2}));
  // The three task writes share one generated key and differ by suffix, so the host can tell a
  // repeat of one write from the next write. Reads, the invitation, the enrolment and the device
  // removal carry no key.
  const std::string k = r[3].header("idempotency-key").value_or("");
  EXPECT_EQ(k.size(), 43u);
  EXPECT_EQ(r[5].header("idempotency-key"), k + "-edit");
  EXPECT_EQ(r[7].header("idempotency-key"), k + "-cleanup");
  for (std::size_t i : {1u, 2u, 4u, 6u, 8u}) EXPECT_FALSE(r[i].header("idempotency-key")) << i;
  EXPECT_FALSE(r[2].header("authorization"));
  // The roles cross over: the second client creates the task, the owner lists and completes it,
  // and the second client lists again to see the change. Using one token for both would pass the
  // sequence above without proving that two clients share the data.
  for (std::size_t i : {3u, 6u}) EXPECT_EQ(r[i].header("authorization"), "Bearer " + s2) << i;
  for (std::size_t i : {1u, 4u, 5u, 7u, 8u}) EXPECT_EQ(r[i].header("authorization"), "Bearer session-1") << i;
  // Each write sends the version the previous reply gave: the create answered 1, which the edit
  // sends, and the edit answered 2, which the delete sends.
  EXPECT_EQ(Json::parse(r[5].body), Json::parse(R"({"done":true,"version":1})"));
  EXPECT_EQ(Json::parse(r[7].body), Json::parse(R"({"version":2})"));
  EXPECT_TRUE(r[8].body.empty());
}

// Each case changes one answer of the host and checks both the message and which deletes were
// still sent. Once a task and a device exist, a failed check still removes them, the task first. A
// failed creation leaves only the device to remove.
TEST_F(TwoClientCheck, FailuresAndCleanup) {
  struct Case {
    const char* name;
    std::function<void(TwoClientCheck&)> setup;
    const char* message;
    std::vector<std::string> tail;  // the requests after the exercise's own
  } cases[] = {
      {"done true", [](auto& t) { t.completed_done = true; }, "The second client did not see the completed task",
       {"DELETE /v1/workspaces/ws-1/tasks/t1", "DELETE device"}},
      {"done 1.0", [](auto& t) { t.completed_done = 1.0; }, "The second client did not see the completed task",
       {"DELETE /v1/workspaces/ws-1/tasks/t1", "DELETE device"}},
      {"device delete fails", [](auto& t) { t.device_delete_status = 500; },
       "The check ran but cleanup needs attention. Refresh Tasks and Devices before retrying.",
       {"DELETE /v1/workspaces/ws-1/tasks/t1", "DELETE device"}},
      {"task creation fails", [](auto& t) { t.task_create_status = 507; }, "507: Task store full", {"DELETE device"}},
      // A task id is a path segment of later requests: one that is not an id
      // is never sent, so it cannot steer them to another resource, and the
      // task it names is left for the owner to remove.
      {"task id with a path", [](auto& t) { t.created_id = "../devices/owner-device"; },
       "The check ran but cleanup needs attention. Refresh Tasks and Devices before retrying.", {"DELETE device"}},
      // A task without a text id is still asked for, with an empty id: the
      // host's answer tells whether the cleanup failed.
      {"task id not text", [](auto& t) { t.created_id = 7; },
       "The check ran but cleanup needs attention. Refresh Tasks and Devices before retrying.",
       {"DELETE /v1/workspaces/ws-1/tasks/", "DELETE device"}},
      {"task id not text, removed",
       [](auto& t) {
         t.created_id = 7;
         // This route outlives its case because reset does not remove it. The case before it needs
         // the same path to answer 404, so the two cannot be swapped; the cases after it stop
         // before any task is created.
         t.host.route("DELETE", "/v1/workspaces/ws-1/tasks/", ScriptedReply::json(200, "{}"));
       },
       "Test task identity missing", {"DELETE /v1/workspaces/ws-1/tasks/", "DELETE device"}},
      {"other person", [](auto& t) { t.enrolled_user = "user-2"; }, "Second client did not retain the same person identity", {}},
      {"member", [](auto& t) { t.role = "member"; }, "Only the owner can run the two-client check", {}},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The order matters: reset would undo what setup changes, and it also moves the start of the
    // sequence past the previous case's requests.
    reset();
    k.setup(*this);
    auto answer = wp::pilot_check("shop", "ws-1");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), k.message);
    std::vector<std::string> cleanup;
    // The device id is not known in advance, so its delete is reduced to a fixed text that the
    // table can name. Other requests are dropped, since only the cleanup is compared.
    for (auto& s : sequence()) {
      if (s.starts_with("DELETE /v1/workspaces/ws-1/devices/")) cleanup.push_back("DELETE device");
      else if (s.starts_with("DELETE")) cleanup.push_back(s);
    }
    EXPECT_EQ(cleanup, k.tail);
    for (auto& s : sequence()) EXPECT_EQ(s.find(".."), std::string::npos) << s;
    // A member is turned away on the capabilities answer, so that one request is all the host
    // sees.
    if (std::string(k.name) == "member") {
      EXPECT_EQ(sequence().size(), 1u);  // no invitation
    }
  }
}

// Both refusals are decided from the saved connection: the first names a workspace other than the
// saved one, the second a business with nothing saved. The empty log shows that neither reached
// the host.
TEST_F(TwoClientCheck, RefusesWithoutAskingTheHost) {
  auto other = wp::pilot_check("shop", "ws-2");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "Workspace changed; reopen this test");
  auto none = wp::pilot_check("cafe", "ws-1");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Start the test host first");
  EXPECT_TRUE(host.requests().empty());
}

// Two servers stand for two addresses: host is the plain loopback one the connection already uses,
// laptop the HTTPS one to be offered in invitations. Both answer capabilities, so each server's
// log tells which address was asked.
class InvitationAddress : public PilotTest {
 protected:
  LoopbackServer host{LoopbackServer::Scheme::Http};
  LoopbackServer laptop{LoopbackServer::Scheme::Https};
  wp::Connection c;
  std::string role = "owner";

  void SetUp() override {
    PilotTest::SetUp();
    // The bundle is a process-wide setting, so TearDown takes it away again; otherwise later tests
    // would go on accepting the test authority.
    http::set_ca_bundle_for_testing(test_certificates().ca_pem);
    c = connection("shop", host.origin(), true);
    save(c);
    for (auto* server : {&host, &laptop})
      server->route("GET", "/v1/workspaces/ws-1/capabilities", [this](const RecordedRequest&) {
        return ScriptedReply::json(200, capabilities_for(c, role).dump());
      });
  }
  void TearDown() override {
    http::set_ca_bundle_for_testing(std::nullopt);
    PilotTest::TearDown();
  }
  std::string saved_text() { return files::read_file(*wp::path("shop")).value(); }
  wp::Connection saved() { return wp::parse_connection(saved_text()).value(); }
};

TEST_F(InvitationAddress, SetsChecksAndClears) {
  // The surrounding blanks and the final slash are dropped before saving, so what is stored equals
  // the bare origin. The single laptop request shows the new address was tried.
  auto set = wp::invitation_address("shop", "ws-1", "  " + laptop.origin() + "/ ");
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ((*set)["status"], "connected");
  EXPECT_EQ(saved().invitation_endpoint, laptop.origin());
  EXPECT_EQ(laptop.requests().size(), 1u);

  // An address of blanks alone counts as empty and removes the saved one.
  auto cleared = wp::invitation_address("shop", "ws-1", "   ");
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_FALSE(saved().invitation_endpoint);
}

TEST_F(InvitationAddress, RefusalsLeaveTheConnection) {
  wp::Connection member = connection("cafe", host.origin(), false);
  save(member);
  // The raw file text is kept, so a refusal that rewrote the file with even one changed byte would
  // show.
  const std::string before = saved_text();
  struct Case {
    std::string business, workspace, address, message;
  } cases[] = {
      {"shop", "ws-1", "http://127.0.0.1:9", "A laptop invitation needs an HTTPS address"},
      {"shop", "ws-1", "http://example.test", std::string(wp::kUseHttps)},
      {"shop", "ws-1", "https://127.0.0.1:1", std::string(wp::kHostUnavailable)},
      {"shop", "ws-2", laptop.origin(), "Select the hosting business before configuring its invitation address"},
      {"cafe", "ws-1", laptop.origin(), "Select the hosting business before configuring its invitation address"},
      {"nobody", "ws-1", laptop.origin(), "Start the host first"},
  };
  for (auto& k : cases) {
    auto answer = wp::invitation_address(k.business, k.workspace, k.address);
    ASSERT_FALSE(answer) << k.address;
    EXPECT_EQ(answer.error(), k.message);
  }
  // Changed only after the table, so that none of the refusals above can come from the role. The
  // laptop's empty log shows that the role is settled before the new address is contacted.
  role = "member";
  auto member_answer = wp::invitation_address("shop", "ws-1", laptop.origin());
  ASSERT_FALSE(member_answer);
  EXPECT_EQ(member_answer.error(), "Only the owner can configure the invitation address");
  EXPECT_EQ(saved_text(), before);
  EXPECT_TRUE(laptop.requests().empty());
}

// The connection was saved in SetUp, before the other account was verified. Even clearing the
// address, which needs no laptop, is refused before any request goes out.
TEST_F(InvitationAddress, WritesOnlyAsTheConnectionsAccount) {
  verify(kAccountB);
  auto answer = wp::invitation_address("shop", "ws-1", "");
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("403:")) << answer.error();
  EXPECT_TRUE(host.requests().empty());
}

// Data decides the outcome, not the success flag: a false flag with data still yields the data,
// and a true flag with null or absent data is an error. The flag must still be present, or the
// reply counts as unparseable.
TEST(TeamStore, ReplyEnvelopes) {
  struct Case {
    const char* reply;
    const char* answer;  // JSON text, or nullptr for a refusal
    const char* error;
  } cases[] = {
      {R"({"success":true,"data":{"teams":[1]}})", R"({"teams":[1]})", ""},
      {R"({"success":false,"data":[],"error":"ignored"})", "[]", ""},
      {R"({"success":false,"error":"Store locked"})", nullptr, "Store locked"},
      {R"({"success":true,"data":null})", nullptr, "Unknown error"},
      {R"({"success":true})", nullptr, "Unknown error"},
      {"", nullptr, "Failed to parse response: "},
      {"not json", nullptr, "Failed to parse response: "},
      {R"({"data":{}})", nullptr, "Failed to parse response: "},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.reply);
    std::vector<std::vector<std::string>> calls;
    node::ScopedNodeRunner runner([&](const std::vector<std::string>& args) -> Result<std::string> {
      // The recorded copy is rewritten, not args. "@kvmsg:" is seven characters, so substr(7)
      // leaves the file's path, and the file is read while the call is still running.
      calls.push_back(args);
      // The connection (its token) comes through the private spill file: "@file:" and what it holds.
      for (auto& a : calls.back())
        if (a.starts_with("@kvmsg:")) a = "@file:" + files::read_file(a.substr(7)).value_or("<unreadable>");
      return std::string(k.reply);
    });
    // A braced list is evaluated from left to right, so the four calls are recorded in the order
    // that the comparison below expects.
    auto results = {wp::team_store_get(), wp::team_store_add(R"({"id":"t"})"), wp::team_store_remove("team-1"),
                    wp::team_store_switch("team-2")};
    for (const auto& r : results) {
      if (k.answer) {
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, Json::parse(k.answer));
      } else {
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with(k.error)) << r.error();
        // An expected text ending in ": " is only a prefix, and some detail must follow it.
        if (std::string_view(k.error).ends_with(": ")) {
          EXPECT_GT(r.error().size(), std::strlen(k.error));
        }
      }
    }
    EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{"team-store-get"},
                                                            {"team-store-add", R"(@file:{"id":"t"})"},
                                                            {"team-store-remove", "@file:team-1"},
                                                            {"team-store-switch", "@file:team-2"}}));
  }
  // When node itself cannot run, its error is passed on unchanged, without the parse-failure
  // prefix.
  node::ScopedNodeRunner broken([](const std::vector<std::string>&) -> Result<std::string> {
    return fail("Failed to execute node: No such file or directory");
  });
  EXPECT_EQ(wp::team_store_get().error(), "Failed to execute node: No such file or directory");
}

}  // namespace
}  // namespace korv::test
