// The owner's host port after the host has gone: another local user who
// binds it (played by "nobody") gets no call, no control token and no
// session token, and the old control token opens nothing on the new host.
#include <gtest/gtest.h>

#include <signal.h>

#include "core/files.hpp"
#include "pilot_fixture.hpp"
#include "support/killed_at_end.hpp"
#include "support/node_stand_in/node_stand_in.hpp"
#include "support/other_user_listener.hpp"
#include "support/test_paths.hpp"
#include "workspace_pilot/capabilities.hpp"
#include "workspace_pilot/host_http.hpp"
#include "workspace_pilot/local_host.hpp"

namespace korv::test {
namespace {

namespace wp = workspace_pilot;
namespace fs = std::filesystem;

class HostPortOwner : public PilotTest {
 protected:
  NodeStandIn& node = NodeStandIn::shared();
  // Hosts keep serving after a start: every one a test started ends with it.
  KilledAtEnd hosts_ended_{[this] { return node_pids(node, "workspace-pilot-host"); }, "workspace-pilot-host"};

  void SetUp() override {
    if (auto why = other_user_unavailable()) GTEST_SKIP() << *why;
    PilotTest::SetUp();
    node.reset();
    node.add_handlers(fs::path(KORV_TEST_SUPPORT_DIR) / ".." / "workspace_pilot" / "workspace_handlers.js");
  }
  void TearDown() override {
    if (!IsSkipped()) PilotTest::TearDown();
  }
  // Ends the newest host as a reboot would, and answers the port it held.
  std::uint16_t end_host() {
    auto hosts = node.records_for("workspace-pilot-host");
    if (hosts.empty()) return 0;
    int pid = hosts.back()["pid"].get<int>();
    auto port = Json::parse(*files::read_file(data_folder() / "workspace-hosts" / "shop" / "host.json"))["port"];
    ::kill(pid, SIGKILL);
    EXPECT_TRUE(wait_until_dead(pid));
    return port.get<std::uint16_t>();
  }
  std::string control() { return store().peek("workspace-pilot-control-shop").value_or(""); }
  std::string session() { return store().peek("workspace-pilot-session-shop").value_or(""); }
};

TEST_F(HostPortOwner, AnotherUserOnTheSavedPortGetsNothingAndTheNewHostANewControlToken) {
  auto first = wp::start("shop", "token");
  ASSERT_TRUE(first) << first.error();
  const std::string old_control = control();
  ASSERT_FALSE(old_control.empty());

  OtherUserListener squatter(end_host());
  ASSERT_TRUE(squatter.listening());
  auto again = wp::start("shop", "token");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["status"], "connected");
  EXPECT_EQ(node.records_for("workspace-pilot-host").size(), 2u);
  const std::string endpoint = (*again)["connection"]["endpoint"].get<std::string>();
  EXPECT_NE(endpoint, fmt::format("http://127.0.0.1:{}", squatter.port()));

  EXPECT_EQ(squatter.connections(), 0);
  const std::string seen = squatter.received();
  EXPECT_EQ(seen, "");
  EXPECT_EQ(seen.find(old_control), std::string::npos);
  EXPECT_EQ(seen.find(session()), std::string::npos);

  // The token that the old port's holder could have kept opens nothing on
  // the new host; the one the new host was given does.
  EXPECT_NE(control(), old_control);
  EXPECT_EQ(error_of(wp::http(endpoint, "/v1/host/reconnect", "POST", old_control, Json{{"sessionToken", "theirs"}})),
            "401: Control token refused");
  EXPECT_TRUE(wp::http(endpoint, "/v1/host/reconnect", "POST", control(), Json{{"sessionToken", "ours"}}));
}

// Every later call to the host carries the session token: once another user
// holds the port, none of them is made.
TEST_F(HostPortOwner, SessionCallsToAPortOfAnotherUserAreNotMade) {
  ASSERT_TRUE(wp::start("shop", "token"));
  auto saved = wp::load_connection("shop");
  ASSERT_TRUE(saved && *saved);
  const std::string token = session();
  ASSERT_TRUE(wp::capabilities(**saved, token));

  OtherUserListener squatter(end_host());
  ASSERT_TRUE(squatter.listening());
  EXPECT_EQ(error_of(wp::capabilities(**saved, token)), wp::kHostUnavailable);
  EXPECT_EQ(error_of(wp::http((*saved)->endpoint, "/v1/host/reconnect", "POST", control(), Json::object())),
            wp::kHostUnavailable);
  EXPECT_EQ(squatter.connections(), 0);
  EXPECT_EQ(squatter.received(), "");
}

}  // namespace
}  // namespace korv::test
