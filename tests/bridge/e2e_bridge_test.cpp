// The bridge and the tunnel through the real program and its window: the
// stand-in Node program's bridge server run by the real node, the stand-in
// cloudflared under the test APPDATA, all in one launch.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/e2e_test.hpp"
#include "support/loopback_port.hpp"
#include "support/node_stand_in/node_stand_in.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

namespace korv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<Json> json_lines(const fs::path& file) {
  std::vector<Json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(Json::parse(line));
  return out;
}

// Polls until the lines of the file satisfy `done` (at most 10 s).
template <class Done>
std::vector<Json> wait_lines(const fs::path& file, Done done) {
  auto lines = json_lines(file);
  for (int i = 0; i < 1000 && !done(lines); ++i, lines = json_lines(file)) std::this_thread::sleep_for(10ms);
  return lines;
}

TEST(BridgeE2e, BridgeAlertsNoticesAndTunnelThroughTheRealWindow) {
  if (auto why = test::e2e_unavailable()) GTEST_SKIP() << *why;

  NodeStandIn node;
  node.set_script(Json{
      {"record_env", {"COMSPEC", "SystemRoot"}},
      {"methods",
       {{"bridge-status", {{"reply", {{"success", true}, {"data", {{"running", false}, {"connectedClients", 2}}}}}}},
        {"chat-append", {{"reply", {{"success", true}}}}}}}});
  const fs::path requests_file = node.resource_dir() / "stand-in" / "bridge-requests.jsonl";

  // cloudflared announces its quick-tunnel address only after a while, so a
  // start that held the window's thread would hold every other call too.
  TempDir root("korv-bridge-e2e");
  const fs::path korvane = root.path() / "appdata" / "Korvane";
  fs::create_directories(korvane);
  fs::create_directories(root.path() / "profile");
  fs::copy_file(fs::path(KORV_BINARY_DIR) / "tests" / "korv_cloudflared_stand_in", korvane / "cloudflared.exe");
  write_file(korvane / "script.json",
             json::dump(Json{{"lines",
                              {{{"stream", "err"}, {"text", "INF Requesting new quick Tunnel on trycloudflare.com..."}},
                               {{"stream", "err"},
                                {"text", "INF |  https://e2e-fox.trycloudflare.com   |"},
                                {"delay_ms", 1500}}}}}));
  const fs::path url_file = root.path() / "profile" / ".korv" / "tunnel-url.txt";

  const std::uint16_t port = free_loopback_port();
  E2eApp app({.env = {{"KORV_BRIDGE_PORT", std::to_string(port)},
                      {"APPDATA", (root.path() / "appdata").string()},
                      {"USERPROFILE", (root.path() / "profile").string()}},
              .unset_env = {"ProgramData"},
              .resource_dir = node.resource_dir()});
  ASSERT_TRUE(app.started()) << app.started().error();

  // Start and status, merged with the Node program's own status.
  auto token = app.invoke("bridge_admin_token");
  ASSERT_TRUE(token && token->is_string()) << (token ? token->dump() : token.error());
  const Json status = {{"connectedClients", 2}, {"running", true}};
  EXPECT_EQ(app.invoke("bridge_start"), Result<Json>(status));
  EXPECT_EQ(app.invoke("get_bridge_port"), Result<Json>(port));
  bool listening = false;
  for (int i = 0; i < 500 && !(listening = loopback_port_listening(port)); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(listening) << "the bridge server never listened on " << port;
  EXPECT_EQ(app.invoke("bridge_status"), Result<Json>(status));

  // An alert and a chat notice reach our bridge with the admin token.
  EXPECT_EQ(app.invoke("bridge_broadcast_alert", {{"alertType", "system"}, {"title", "Approve"}, {"body", "Pay?"}}),
            Result<Json>(nullptr));
  EXPECT_EQ(app.invoke("append_chat_message",
                       {{"projectId", "proj"}, {"topicId", "topic"}, {"role", "user"}, {"content", "hello"}}),
            Result<Json>(nullptr));
  auto requests = wait_lines(requests_file, [](const auto& l) { return l.size() >= 2; });
  ASSERT_EQ(requests.size(), 2u);
  std::map<std::string, Json> bodies;
  for (const auto& r : requests) {
    EXPECT_EQ(r["headers"]["x-korv-admin-token"], *token);
    EXPECT_TRUE(r["authorized"].get<bool>());
    bodies[r["url"].get<std::string>()] = Json::parse(r["body"].get<std::string>());
  }
  EXPECT_EQ(bodies["/admin/broadcast-alert"], (Json{{"alertType", "system"},
                                                    {"title", "Approve"},
                                                    {"alertBody", "Pay?"},
                                                    {"jobId", nullptr},
                                                    {"data", nullptr}}));
  EXPECT_EQ(bodies["/admin/notify-history-updated"], (Json{{"projectId", "proj"}, {"topicId", "topic"}}));

  // The tunnel start waits for the address off the window's thread, and once
  // its child runs it holds nothing back: a call that skips the order and a
  // read of the bridge are answered while it waits.
  auto raced = app.eval(R"(
    const k = window.__KORV__, order = [];
    const tunnel = k.invoke('tunnel_start').then((v) => { order.push('tunnel_start'); return v; });
    const port = k.invoke('get_bridge_port').then((v) => { order.push('get_bridge_port'); return v; });
    await k.invoke('get_home_dir');
    order.push('get_home_dir');
    return { order, port: await port, tunnel: await tunnel };
  )");
  ASSERT_TRUE(raced) << raced.error();
  const Json tunnel = {{"running", true}, {"url", "https://e2e-fox.trycloudflare.com"}};
  ASSERT_EQ((*raced)["order"].size(), 3u) << raced->dump();
  EXPECT_EQ((*raced)["order"][2], "tunnel_start") << raced->dump();
  EXPECT_EQ((*raced)["port"], port);
  EXPECT_EQ((*raced)["tunnel"], tunnel);
  EXPECT_EQ(app.invoke("tunnel_status"), Result<Json>(tunnel));
  EXPECT_EQ(read_file(url_file), "https://e2e-fox.trycloudflare.com");
  auto tunnels = json_lines(korvane / "calls.jsonl");
  ASSERT_EQ(tunnels.size(), 1u);
  EXPECT_EQ(tunnels[0]["argv"],
            (Json{"tunnel", "--url", "http://127.0.0.1:" + std::to_string(port), "--no-autoupdate"}));
  const int tunnel_pid = tunnels[0]["pid"].get<int>();

  // The program's own start 1.5 s after setup asks for the status too (our
  // start and status asked twice); with a second start of ours, still one child.
  EXPECT_EQ(node.wait_for_records("bridge-status", 3).size(), 3u) << "the start after setup never ran";
  EXPECT_EQ(app.invoke("bridge_start"), Result<Json>(status));
  auto servers = node.wait_for_records("bridge-server", 1);
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0]["argv"], (Json{"bridge-server", std::to_string(port)}));
  const Json& env = servers[0]["env"];
  EXPECT_EQ(env["KV_BRIDGE_ADMIN_TOKEN"], *token);
  EXPECT_EQ(env["COMSPEC"], "C:\\Windows\\System32\\cmd.exe");
  EXPECT_EQ(env["SystemRoot"], "C:\\Windows");
  EXPECT_TRUE(env.contains("KV_CREDENTIAL_IPC_PORT"));
  EXPECT_EQ(env.value("KV_CREDENTIAL_IPC_TOKEN", "").size(), 32u);
  const int bridge_pid = servers[0]["pid"].get<int>();

  // Closing the window stops both children; auto start stays on for the next run.
  ASSERT_TRUE(app.close_main_window());
  EXPECT_EQ(app.wait_exit(30s), std::optional<int>(0));
  EXPECT_TRUE(wait_until_dead(bridge_pid));
  EXPECT_TRUE(wait_until_dead(tunnel_pid));
  EXPECT_FALSE(fs::exists(url_file));
  auto config = Json::parse(read_file(app.home() / ".korv" / "config.json"));
  EXPECT_EQ(config["cloudflareTunnelAutoStart"], true);
}

}  // namespace
}  // namespace korv::test
