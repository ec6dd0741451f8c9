// Starting the owner's host: the real node running the stand-in's host mode.
#include <gtest/gtest.h>

#include <signal.h>

#include "core/files.hpp"
#include "pilot_fixture.hpp"
#include "support/https_server.hpp"
#include "support/killed_at_end.hpp"
#include "support/node_stand_in/node_stand_in.hpp"
#include "workspace_pilot/local_host.hpp"
#include "support/test_paths.hpp"
#include "support/wait_until.hpp"

namespace korv::test {
namespace {

namespace wp = workspace_pilot;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class LocalHost : public PilotTest {
 protected:
  NodeStandIn& node = NodeStandIn::shared();
  // Hosts keep serving after a start: every one a test started ends with it.
  KilledAtEnd hosts_ended_{[this] { return node_pids(node, "workspace-pilot-host"); }, "workspace-pilot-host"};

  void SetUp() override {
    PilotTest::SetUp();
    node.reset();
    node.add_handlers(fs::path(KORV_TEST_SUPPORT_DIR) / ".." / "workspace_pilot" / "workspace_handlers.js");
  }
  void TearDown() override {
    wp::testing::set_host_start_limit(0ms);
    PilotTest::TearDown();
  }
  int last_host_pid() {
    auto hosts = node.records_for("workspace-pilot-host");
    if (hosts.empty()) return -1;
    return hosts.back()["pid"].get<int>();
  }
  fs::path host_dir() const { return data_folder() / "workspace-hosts" / "shop"; }
};

TEST_F(LocalHost, ASilentHostIsKilledAfterTwentySeconds) {
  node.script("workspace-pilot-host", {{"silent", true}});
  auto begun = std::chrono::steady_clock::now();
  auto started = wp::start("shop", "token");
  auto waited = std::chrono::steady_clock::now() - begun;
  EXPECT_EQ(started.error(), "Host startup failed; check the local host log");
  EXPECT_GE(waited, 20s);
  EXPECT_LT(waited, 30s);
  EXPECT_TRUE(wait_until_dead(last_host_pid()));
}

// A host that does not announce itself: only silence or a first line that
// cannot be read kills it; a line that can be read but is no ready line
// leaves it running. Nothing is saved either way.
TEST_F(LocalHost, AHostWithoutAReadyLineFailsTheStart) {
  struct Case {
    const char* name;
    Json knobs;
    const char* error;
    bool left_running;
  };
  const std::vector<Case> cases = {
      {"silent", {{"silent", true}}, "Host startup failed; check the local host log", false},
      // (U+00FF goes out as the single byte 0xFF.)
      {"invalid UTF-8", {{"first_line", "\u00ff"}}, "Host startup failed; check the local host log", false},
      {"exits without a line", {{"exit_silently", true}}, "Host did not start; check the local host log", false},
      {"not JSON", {{"first_line", "starting..."}}, "Host did not start; check the local host log", true},
      {"no endpoint", {{"first_line", R"({"workspaceId":"w"})"}}, "Host address missing", true},
      {"no workspace", {{"first_line", R"({"endpoint":"http://127.0.0.1:1"})"}}, "Workspace identity missing",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    node.clear_records();
    node.script("workspace-pilot-host", c.knobs);
    // A shorter wait for the silent host only, counted from the moment it
    // has its start line, so that a busy machine's slow start of node
    // itself is not taken for silence: the others answer at once and must
    // not be cut short.
    const bool silent = c.knobs.contains("silent");
    auto begun = std::chrono::steady_clock::now();
    if (silent) {
      wp::testing::set_host_start_limit(3s, [&] {
        wait_until([&] { return fs::exists(host_dir() / "start-line.txt"); });
        begun = std::chrono::steady_clock::now();
      });
    } else {
      wp::testing::set_host_start_limit(0ms);
    }
    EXPECT_EQ(error_of(wp::start("shop", "token")), c.error);
    auto waited = std::chrono::steady_clock::now() - begun;
    EXPECT_LT(waited, 10s);
    if (silent) {
      EXPECT_GE(waited, 3s);
    }
    int pid = last_host_pid();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(fs::exists(host_dir() / "start-line.txt"));  // it ran and got the line
    if (c.left_running) {
      EXPECT_TRUE(process_alive(pid));
    } else {
      EXPECT_TRUE(wait_until_dead(pid));
    }
    EXPECT_FALSE(fs::exists(pilots() / "shop.json"));
    EXPECT_EQ(store().peek("workspace-pilot-session-shop"), std::nullopt);
    EXPECT_TRUE(store().peek("workspace-pilot-control-shop"));
    // The next case starts from an empty folder: a host left running has
    // written its host.json there, and would be re-attached.
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(wait_until_dead(pid));
    fs::remove_all(host_dir());
  }
}

TEST_F(LocalHost, ARunningHostIsReattachedAGoneOneReplacedAndARefusalReported) {
  auto first = wp::start("shop", "token");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["status"], "connected");
  int pid = last_host_pid();
  Json identity = Json::parse(*files::read_file(host_dir() / "host.json"));

  auto again = wp::start("shop", "token");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(node.records_for("workspace-pilot-host").size(), 1u);
  EXPECT_EQ((*again)["connection"], (*first)["connection"]);

  // A host that answers but refuses the control token keeps its folder: no
  // second host is started beside it.
  auto control = store().peek("workspace-pilot-control-shop");
  ASSERT_TRUE(store().set("workspace-pilot-control-shop", "not-the-token"));
  EXPECT_EQ(wp::start("shop", "token").error(), "401: Control token refused");
  EXPECT_EQ(node.records_for("workspace-pilot-host").size(), 1u);
  ASSERT_TRUE(store().set("workspace-pilot-control-shop", *control));

  // A store that cannot be read does not replace the control token.
  store().fail_next(secrets::MemorySecretStore::Op::Get, 1);
  EXPECT_EQ(wp::start("shop", "token").error(), "Protected credential storage unavailable");
  EXPECT_EQ(store().peek("workspace-pilot-control-shop"), control);

  // Gone: a new host in the same folder, keeping its device and workspace.
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(wait_until_dead(pid));
  auto restarted = wp::start("shop", "token");
  ASSERT_TRUE(restarted) << restarted.error();
  EXPECT_EQ(node.records_for("workspace-pilot-host").size(), 2u);
  EXPECT_EQ((*restarted)["connection"]["deviceId"], identity["deviceId"]);
  EXPECT_EQ((*restarted)["connection"]["workspaceId"], identity["workspaceId"]);

  auto log = wp::host_log("shop");
  ASSERT_TRUE(log) << log.error();
  EXPECT_NE(log->find("POST /v1/host/reconnect"), std::string::npos) << *log;
}

// After a reboot another program may hold the old host's port: only a
// refusal in the host's own form keeps a new host from starting. The other
// program's port is its own from the start (a port freed by the host could be
// taken by anyone before the test bound it) and becomes the saved one.
TEST_F(LocalHost, AnotherProgramOnTheOldPortDoesNotBlockANewHost) {
  struct Case {
    const char* name;
    ScriptedReply reply;
  };
  const Case cases[] = {
      {"HTML 404", ScriptedReply::text(404, "<html><body>Not Found</body></html>", "text/html")},
      {"JSON 404 of another form", ScriptedReply::json(404, R"({"detail":"Not Found"})")},
      {"JSON error that is no text", ScriptedReply::json(500, R"({"error":{"code":500}})")},
      {"not JSON", ScriptedReply::text(503, "Service Unavailable")},
  };
  ASSERT_TRUE(wp::start("shop", "token"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int pid = last_host_pid();
    LoopbackServer other(LoopbackServer::Scheme::Http);
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(wait_until_dead(pid));
    // The host's record and the owner's saved connection both name it.
    auto host = Json::parse(*files::read_file(host_dir() / "host.json"));
    host["port"] = other.port();
    ASSERT_TRUE(files::write_file(host_dir() / "host.json", json::dump(host)));
    auto saved = Json::parse(*files::read_file(pilots() / "shop.json"));
    saved["endpoint"] = other.origin();
    ASSERT_TRUE(files::write_file(pilots() / "shop.json", json::dump(saved)));
    other.fallback([&](const RecordedRequest&) { return c.reply; });
    const std::size_t hosts = node.records_for("workspace-pilot-host").size();

    auto started = wp::start("shop", "token");
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ((*started)["status"], "connected");
    ASSERT_EQ(other.requests().size(), 1u);
    EXPECT_EQ(other.requests()[0].path, "/v1/host/reconnect");
    EXPECT_EQ(node.records_for("workspace-pilot-host").size(), hosts + 1);
    EXPECT_NE((*started)["connection"]["endpoint"], other.origin());
  }
}

TEST_F(LocalHost, HostedAndJoinedBusinessesAreToldApart) {
  auto joined = connection("shop", "https://host.example");
  save(joined);
  EXPECT_EQ(wp::start("shop", "t").error(), "This business already connects to another host");
  EXPECT_EQ(wp::host_log("shop").error(), "This computer does not host this business");
  EXPECT_TRUE(node.records_for("workspace-pilot-host").empty());
  EXPECT_EQ(wp::host_log("personal").error(), "Personal stays local; select a business");
  fs::remove(pilots() / "shop.json");
  EXPECT_EQ(wp::host_log("shop").error(), "No saved host for this business");

  // No saved connection, but the folder of another owner's host.
  fs::create_directories(host_dir());
  ASSERT_TRUE(files::write_file(host_dir() / "host.json",
                                R"({"businessId":"shop","ownerUserId":"someone-else","port":1,"workspaceId":"w","deviceId":"d"})"));
  EXPECT_EQ(wp::start("shop", "t").error(), "Saved host identity does not match this business and operator");
  auto device = *wp::device();
  for (std::string port : {"\"4000\"", "0", "65536", "1.5"}) {
    Json host = {{"businessId", "shop"}, {"ownerUserId", device["userId"]}, {"workspaceId", "w"}, {"deviceId", "d"}};
    host["port"] = Json::parse(port);
    ASSERT_TRUE(files::write_file(host_dir() / "host.json", host.dump()));
    EXPECT_EQ(wp::start("shop", "t").error(), "Invalid saved host port") << port;
  }
}

}  // namespace
}  // namespace korv::test
