// The tunnel in front of the bridge: our bridge child (the real node running
// the stand-in's "bridge-server") and the stand-in cloudflared under an
// APPDATA of this file's own, which forwards requests as the public traffic
// would. Another local user is played by "nobody".
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "bridge/admin_client.hpp"
#include "bridge/bridge_server.hpp"
#include "core/exit_gate.hpp"
#include "dispatch/command_table.hpp"
#include "platform/secrets/memory_secret_store.hpp"
#include "platform/secrets/secret_store.hpp"
#include "support/cloudflared_stand_in.hpp"
#include "support/loopback_port.hpp"
#include "support/node_stand_in/node_stand_in.hpp"
#include "support/other_user_listener.hpp"
#include "support/program_home.hpp"
#include "support/test_paths.hpp"
#include "support/wait_until.hpp"
#include "tunnel/tunnel.hpp"
#include "tunnel/tunnel_setup.hpp"

namespace korv::bridge {
void register_commands(CommandTable&);
}
namespace korv::tunnel {
void register_commands(CommandTable&);
}

namespace korv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Before main, while the program has one thread: where cloudflared and the
// URL file are. (This file's initialiser runs after the one of the bridge
// tests that clears APPDATA.)
const fs::path tunnel_root = [] {
  fs::path root = program_folder("korv-bridge-tunnel");
  fs::create_directories(root / "appdata" / "Korvane");
  ::setenv("APPDATA", (root / "appdata").c_str(), 1);
  ::setenv("USERPROFILE", (root / "profile").c_str(), 1);
  return root;
}();

constexpr const char* kMobileRequest =
    "GET /api/chat HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer mobile-app-token\r\n\r\n";

class BridgeTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(std::getenv("APPDATA"), (tunnel_root / "appdata").string()) << "APPDATA was changed after this file set it";
    install_cloudflared_stand_in(cloudflared_dir());
    tunnel::testing::set_time_scale(0.2);
    // An earlier test of this program may have played the shutdown.
    APP_EXITING = false;
    node_.reset();
    // The hook that ties the tunnel to the bridge, as the program sets it.
    bridge::register_commands(table_);
    tunnel::register_commands(table_);
  }
  void TearDown() override {
    (void)tunnel::tunnel_stop();
    bridge::bridge_stop();
    bridge::testing::reset_port();
  }

  static fs::path cloudflared_dir() { return tunnel_root / "appdata" / "Korvane"; }
  void script(const Json& doc) { script_cloudflared(cloudflared_dir(), doc); }
  int cloudflared_pid() { return last_cloudflared_pid(cloudflared_dir()); }

  // The mobile requests that reached our bridge child.
  std::size_t bridge_received() { return node_.bridge_requests_to("/api/chat"); }
  std::size_t forwarded() {
    std::ifstream in(cloudflared_dir() / "forwarded");
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  // Our bridge child on a port of its own, listening.
  std::uint16_t start_bridge() {
    const std::uint16_t port = free_loopback_port();
    auto started = bridge::bridge_start(port);
    EXPECT_TRUE(started) << started.error();
    auto child = bridge::live_bridge_child();
    EXPECT_TRUE(child && wait_until([&] { return bridge::listens_on(child->pid(), port); }));
    return port;
  }

  NodeStandIn& node_ = NodeStandIn::shared();
  std::shared_ptr<secrets::MemorySecretStore> store_ = std::make_shared<secrets::MemorySecretStore>();
  secrets::ScopedSecretStore installed_{store_};
  CommandTable table_;
};

// A bridge whose child takes 1.5 s to listen: the start answers once it
// does, so a tunnel started right after comes up.
TEST_F(BridgeTunnel, ATunnelStartedRightAfterASlowBridgeStartComesUp) {
  node_.script("bridge-server", {{"delay_ms", 1500}});
  script({{"lines", {{{"stream", "err"}, {"text", "INF https://slow-start.trycloudflare.com"}}}}});
  auto bridge = bridge::bridge_start(free_loopback_port());
  ASSERT_TRUE(bridge) << bridge.error();
  EXPECT_EQ((*bridge)["running"], true);
  auto started = tunnel::tunnel_start();
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ((*started)["running"], true);
  EXPECT_EQ((*started)["url"], "https://slow-start.trycloudflare.com");
}

// The bridge stopped by command, or dying on its own: either way the tunnel
// goes with it, and whoever binds the port next gets no public traffic.
TEST_F(BridgeTunnel, TheTunnelEndsWithTheBridgeAndAnotherUserOnThePortGetsNothing) {
  if (auto why = other_user_unavailable()) GTEST_SKIP() << *why;
  for (const bool stopped : {true, false}) {
    SCOPED_TRACE(stopped ? "bridge_stop" : "bridge died");
    const std::uint16_t port = start_bridge();
    Json doc = {{"lines", {{{"stream", "err"}, {"text", "INF https://mobile.trycloudflare.com"}}}}};
    doc["forward"] = {{"text", kMobileRequest}, {"every_ms", 20}};
    script(doc);
    auto started = tunnel::tunnel_start();
    ASSERT_TRUE(started) << started.error();
    ASSERT_EQ((*started)["running"], true);
    const int cloudflared = cloudflared_pid();
    ASSERT_GT(cloudflared, 0);

    if (stopped) {
      bridge::bridge_stop();
      // The stop ends the tunnel itself: no look at the status comes first.
      EXPECT_FALSE(process_alive(cloudflared)) << "cloudflared outlived bridge_stop";
      EXPECT_FALSE(fs::exists(tunnel::tunnel_url_file()));
    } else {
      auto child = bridge::live_bridge_child();
      ASSERT_TRUE(child);
      ASSERT_TRUE(child->kill());
      ASSERT_TRUE(wait_until_reapable(child->pid()));
    }
    // A status is the first look after a death; a stop needs none.
    EXPECT_EQ(tunnel::tunnel_status(), (Json{{"running", false}, {"url", ""}}));
    EXPECT_FALSE(process_alive(cloudflared)) << "cloudflared outlived the bridge";
    EXPECT_FALSE(fs::exists(tunnel::tunnel_url_file()));

    OtherUserListener squatter(port);
    ASSERT_TRUE(squatter.listening());
    // A tunnel still running would have forwarded twice more by now.
    if (process_alive(cloudflared)) {
      const std::size_t before = forwarded();
      EXPECT_TRUE(wait_until([&] { return forwarded() >= before + 2; }));
    }
    EXPECT_EQ(squatter.received(), "");
    EXPECT_TRUE(tunnel::get_tunnel_auto_start_enabled()) << "the bridge's end switched auto start off";
    (void)tunnel::tunnel_stop();
  }
}

// The quick tunnel's origin is the address our bridge binds. Another user on
// [::1] of the bridge port (where a client resolving "localhost" connects
// first) neither stops the tunnel nor receives any public request.
TEST_F(BridgeTunnel, TheQuickTunnelForwardsToTheBridgesAddressNotToAnotherUserOnIpv6) {
  if (auto why = other_user_unavailable()) GTEST_SKIP() << *why;
  std::error_code ec;
  fs::remove(node_.bridge_request_file(), ec);
  const std::uint16_t port = start_bridge();
  OtherUserListener squatter(port, "::1");
  ASSERT_TRUE(squatter.listening());
  Json doc = {{"lines", {{{"stream", "err"}, {"text", "INF https://mobile.trycloudflare.com"}}}}};
  doc["forward"] = {{"text", kMobileRequest}, {"every_ms", 20}};
  script(doc);

  auto started = tunnel::tunnel_start();
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(*started, (Json{{"running", true}, {"url", "https://mobile.trycloudflare.com"}}));
  std::ifstream calls(cloudflared_dir() / "calls.jsonl");
  std::string call;
  ASSERT_TRUE(std::getline(calls, call));
  EXPECT_EQ(Json::parse(call)["argv"],
            (Json{"tunnel", "--url", "http://127.0.0.1:" + std::to_string(port), "--no-autoupdate"}));

  // Three requests at our bridge: any sent to the other user came before.
  EXPECT_TRUE(wait_until([&] { return bridge_received() >= 3; })) << "our bridge got " << bridge_received();
  EXPECT_EQ(squatter.connections(), 0);
  EXPECT_EQ(squatter.received(), "");
  EXPECT_EQ(tunnel::tunnel_status(), (Json{{"running", true}, {"url", "https://mobile.trycloudflare.com"}}));
}

}  // namespace
}  // namespace korv::test
