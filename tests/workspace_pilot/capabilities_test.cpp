// The capabilities check, device registration and two-phase session renewal
// against a scripted loopback host.
#include <gtest/gtest.h>

#include <atomic>

#include <set>
#include <thread>

#include "pilot_fixture.hpp"
#include "workspace_pilot/capabilities.hpp"
#include "workspace_pilot/host_http.hpp"
#include "support/wait_until.hpp"

namespace korv::test {
namespace {

namespace wp = workspace_pilot;
namespace boundary = credentials::customer_account_boundary;
using namespace std::chrono_literals;

class Capabilities : public PilotTest {
 protected:
  LoopbackServer host{LoopbackServer::Scheme::Http};
  wp::Connection c;
  std::mutex mutex;
  std::set<std::string> valid;  // session tokens the host accepts
  Json extra = Json::object();  // members added to the capabilities
  int renewals = 0;
  // A renewal answers once this many capability requests have come, so that
  // callers who met the 401 meet it while the renewal is under way.
  std::size_t renew_after_requests = 0;

  void SetUp() override {
    PilotTest::SetUp();
    c = connection("shop", host.origin());
    save(c, "old");
    host.route("GET", "/v1/workspaces/ws-1/capabilities", [this](const RecordedRequest& r) {
      std::lock_guard lock(mutex);
      std::string bearer = r.header("authorization").value_or("").substr(7);
      if (!valid.count(bearer)) return ScriptedReply::json(401, R"({"error":"Session expired"})");
      Json caps = capabilities_for(c);
      caps.update(extra);
      return ScriptedReply::json(200, caps.dump());
    });
    host.route("POST", "/v1/workspaces/ws-1/session/renew", [this](const RecordedRequest& r) {
      {
        std::lock_guard lock(mutex);
        ++renewals;
        valid.insert(Json::parse(r.body)["sessionToken"].get<std::string>());
      }
      if (renew_after_requests)
        wait_until([this] { return requests("/v1/workspaces/ws-1/capabilities").size() >= renew_after_requests; });
      return ScriptedReply::json(200, R"({"workspaceId":"ws-1","userId":"user-1","deviceId":"device-1"})");
    });
    host.route("POST", "/v1/workspaces/ws-1/session", ScriptedReply::json(200, "{}"));
  }
  std::string identity() const { return wp::renewal_identity(c); }
  void set_record(const Json& record) { ASSERT_TRUE(store().set(c.credential_ref + "-renewal", record.dump())); }
  Json record() { return Json::parse(store().peek(c.credential_ref + "-renewal").value_or("null")); }
  std::vector<RecordedRequest> requests(const std::string& path) {
    std::vector<RecordedRequest> out;
    for (auto& r : host.requests())
      if (r.path == path) out.push_back(r);
    return out;
  }
};

TEST_F(Capabilities, TheDocumentMustDescribeThisWorkspaceUserAndTaskArea) {
  valid.insert("old");
  const std::string unsupported = "This host does not support the expected task workspace or identity";
  struct Case {
    Json patch;
    std::string error;
  };
  const Case cases[] = {
      {Json::object(), ""},
      {{{"version", 2}}, unsupported},
      {{{"version", 1.0}}, unsupported},
      {{{"workspaceId", "ws-2"}}, unsupported},
      {{{"userId", "user-2"}}, unsupported},
      {{{"enrollment", "true"}}, unsupported},
      {{{"areas", {{"tasks", true}}}}, unsupported},
      {{{"areas", {"crm"}}}, unsupported},
      {{{"customerBinding", {{"accountId", "a"}}}}, "This saved connection requires verified customer account metadata"},
  };
  for (const auto& k : cases) {
    extra = k.patch;
    auto got = wp::capabilities(c, "old");
    if (k.error.empty()) EXPECT_TRUE(got) << k.patch.dump() << got.error();
    else EXPECT_EQ(got ? std::string("ok") : got.error(), k.error) << k.patch.dump();
  }
}

TEST_F(Capabilities, TwoCallersMeetingA401MakeOneRenewal) {
  set_record({{"identity", identity()}, {"ready", true}, {"refreshToken", "r0"}});
  renew_after_requests = 2;  // the second caller meets the 401 meanwhile
  Result<Json> results[2];
  std::thread threads[2];
  for (int i = 0; i < 2; ++i)
    threads[i] = std::thread([&, i] {
      auto scope = boundary::enter();
      results[i] = wp::connected_capabilities(c);
    });
  for (auto& t : threads) t.join();
  for (auto& r : results) EXPECT_TRUE(r) << r.error();
  EXPECT_EQ(renewals, 1);
  auto sent = Json::parse(requests("/v1/workspaces/ws-1/session/renew").at(0).body);
  EXPECT_EQ(sent["refreshToken"], "r0");
  EXPECT_EQ(store().peek(c.credential_ref), sent["sessionToken"].get<std::string>());
  EXPECT_EQ(record(), Json({{"identity", identity()}, {"ready", true}, {"refreshToken", sent["nextRefreshToken"]}}));
}

TEST_F(Capabilities, AnInterruptedRenewalResumesWithTheSavedTokens) {
  // Phase 1 was saved but its request was lost: the same tokens go again.
  set_record({{"identity", identity()}, {"ready", true}, {"refreshToken", "r0"}, {"pendingSession", "p1"},
              {"pendingRefresh", "r1"}});
  ASSERT_TRUE(wp::connected_capabilities(c));
  EXPECT_EQ(Json::parse(requests("/v1/workspaces/ws-1/session/renew").at(0).body),
            Json({{"nextRefreshToken", "r1"}, {"refreshToken", "r0"}, {"sessionToken", "p1"}}));
  EXPECT_EQ(store().peek(c.credential_ref), "p1");

  // Phase 2 stored the session but not the record: no renewal request, and
  // a host offering renewal gets the record finished.
  set_record({{"identity", identity()}, {"ready", true}, {"refreshToken", "r1"}, {"pendingSession", "p1"},
              {"pendingRefresh", "r2"}});
  extra = {{"deviceRenewal", true}};
  ASSERT_TRUE(wp::connected_capabilities(c));
  EXPECT_EQ(renewals, 1);
  EXPECT_EQ(record(), Json({{"identity", identity()}, {"ready", true}, {"refreshToken", "r2"}}));
}

TEST_F(Capabilities, RegistrationIsSavedBeforeItsRequestAndARecordOfAnotherIdentityIsIgnored) {
  valid.insert("old");
  extra = {{"deviceRenewal", true}};
  set_record({{"identity", "elsewhere|ws|u|d"}, {"ready", true}, {"refreshToken", "stale"}});
  ASSERT_TRUE(wp::connected_capabilities(c));
  auto registered = requests("/v1/workspaces/ws-1/session");
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].header("authorization"), "Bearer old");
  auto token = Json::parse(registered[0].body)["refreshToken"];
  EXPECT_EQ(token.get<std::string>().size(), 43u);
  EXPECT_EQ(record(), Json({{"identity", identity()}, {"ready", true}, {"refreshToken", token}}));
  ASSERT_TRUE(wp::connected_capabilities(c));  // fast path: no second registration
  EXPECT_EQ(requests("/v1/workspaces/ws-1/session").size(), 1u);
}

TEST_F(Capabilities, TheStatusDocumentClassifiesFailures) {
  valid.insert("old");
  auto connected = wp::state(c);
  EXPECT_EQ(connected["status"], "connected");
  EXPECT_EQ(connected.begin().key(), "capabilities");
  host.route("GET", "/v1/workspaces/ws-1/capabilities", ScriptedReply::json(403, R"({"error":"Removed"})"));
  set_record({{"identity", identity()}, {"ready", true}, {"refreshToken", "r0"}});
  auto denied = wp::state(c);
  EXPECT_EQ(denied.dump(), OrderedJson({{"connection", wp::connection_value(c)}, {"error", "403: Removed"},
                                        {"status", "access-denied"}})
                               .dump());
  EXPECT_EQ(renewals, 0);
  host.stop();
  EXPECT_EQ(wp::state(c)["status"], "offline");
}

TEST_F(Capabilities, SigningOutWhileAHostRequestStallsEndsItWithTheDenialAndWritesNothing) {
  valid.insert("old");
  extra = {{"deviceRenewal", true}};
  // The host answers only once the user has signed out (or at the bound), so
  // the sign-out comes while the request stalls on any machine.
  std::atomic<bool> signed_out{false};
  host.route("GET", "/v1/workspaces/ws-1/capabilities", [this, &signed_out](const RecordedRequest&) {
    wait_until([&] { return signed_out.load(); });
    return ScriptedReply::json(200, capabilities_for(c).dump());
  });
  std::thread sign_out([this, &signed_out] {
    wait_until([this] { return !requests("/v1/workspaces/ws-1/capabilities").empty(); });  // while it stalls
    EXPECT_TRUE(boundary::lock());
    signed_out = true;
  });
  auto scope = boundary::enter();
  ASSERT_TRUE(scope);
  auto writes_before = store().calls().size();
  auto got = wp::connected_capabilities(c);
  sign_out.join();
  EXPECT_EQ(got.error(), std::string(boundary::kDenied));
  for (std::size_t i = writes_before; i < store().calls().size(); ++i)
    EXPECT_FALSE(store().calls()[i].starts_with("set:")) << store().calls()[i];
  EXPECT_FALSE(store().peek(c.credential_ref + "-renewal"));
}

}  // namespace
}  // namespace korv::test
