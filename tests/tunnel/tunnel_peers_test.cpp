// What the tunnel hands to others on this machine: the bridge port it
// publishes (only while our bridge child serves it) and the URL file (never
// through another user's link or folder). The bridge is the real node running
// the stand-in's "bridge-server", cloudflared the stand-in under APPDATA;
// another local user is played by "nobody".
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <fstream>

#include "app/command_table.hpp"
#include "bridge/admin_client.hpp"
#include "bridge/bridge_server.hpp"
#include "core/files.hpp"
#include "platform/secrets/memory_secret_store.hpp"
#include "platform/secrets/secret_store.hpp"
#include "support/loopback_port.hpp"
#include "support/node_stand_in/node_stand_in.hpp"
#include "support/other_user_listener.hpp"
#include "support/temp_dir.hpp"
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

constexpr const char* kMobileRequest = "GET /api/chat HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer mobile-app-token\r\n\r\n";

class TunnelPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    for (const char* f : {"calls.jsonl", "script.json", "cloudflared.exe", "forwarded", "go"}) fs::remove(cloudflared_dir() / f, ec);
    fs::create_directories(cloudflared_dir());
    fs::copy_file(fs::path(KORV_BINARY_DIR) / "tests" / "korv_cloudflared_stand_in", cloudflared_dir() / "cloudflared.exe");
    tunnel::testing::set_time_scale(0.2);
    bridge::testing::set_settle_delay(std::chrono::milliseconds(0));
    node_.reset();
    // The hook that ties the tunnel to the bridge, as the program sets it.
    bridge::register_commands(table_);
    tunnel::register_commands(table_);
  }
  void TearDown() override {
    (void)tunnel::tunnel_stop();
    bridge::bridge_stop();
    bridge::testing::accept_own_listener(false);
    bridge::testing::reset_port();
    std::error_code ec;
    fs::remove_all(url_folder(), ec);
  }

  static fs::path cloudflared_dir() { return fs::path(std::getenv("APPDATA")) / "Korvane"; }
  static fs::path url_folder() { return tunnel::tunnel_url_file().parent_path(); }
  void script(const Json& doc) { std::ofstream(cloudflared_dir() / "script.json") << json::dump(doc); }
  static Json quick_tunnel(const char* name) {
    return Json{{"lines", {{{"stream", "err"}, {"text", fmt::format("INF https://{}.trycloudflare.com", name)}}}}};
  }
  int cloudflared_pid() {
    std::ifstream in(cloudflared_dir() / "calls.jsonl");
    std::string line, last;
    while (std::getline(in, line))
      if (!line.empty()) last = line;
    // (A line the stand-in is still writing does not count yet.)
    Json call = Json::parse(last, nullptr, false);
    return call.is_object() && call.contains("pid") ? call["pid"].get<int>() : -1;
  }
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

// The bridge stopped by command, or dying on its own: either way the tunnel
// goes with it, and whoever binds the port next gets no public traffic.
TEST_F(TunnelPeers, TheTunnelEndsWithTheBridgeAndAnotherUserOnThePortGetsNothing) {
  if (auto why = other_user_unavailable()) GTEST_SKIP() << *why;
  for (const bool stopped : {true, false}) {
    SCOPED_TRACE(stopped ? "bridge_stop" : "bridge died");
    const std::uint16_t port = start_bridge();
    Json doc = quick_tunnel("mobile");
    doc["forward"] = {{"text", kMobileRequest}, {"every_ms", 20}};
    script(doc);
    auto started = tunnel::tunnel_start();
    ASSERT_TRUE(started) << started.error();
    ASSERT_EQ((*started)["running"], true);
    const int cloudflared = cloudflared_pid();
    ASSERT_GT(cloudflared, 0);

    if (stopped) {
      bridge::bridge_stop();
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

// The watchdog keeps the rule too, on each of its passes: with the tunnel
// started in front of a listener we count as our bridge, taking that away
// ends the tunnel without any status call. The watchdog's thread ends only
// with its program, so this runs in a child program of its own.
TEST_F(TunnelPeers, TheWatchdogEndsATunnelWhoseBridgeIsGone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        tunnel::testing::set_time_scale(0.02);
        bridge::testing::accept_own_listener(true);
        bridge::testing::reset_port();
        script(quick_tunnel("watched"));
        auto started = tunnel::tunnel_start();
        if (!started) {
          std::fprintf(stderr, "start failed: %s\n", started.error().c_str());
          std::_Exit(2);
        }
        const int cloudflared = cloudflared_pid();
        tunnel::start_tunnel_watchdog();
        bridge::testing::accept_own_listener(false);
        const bool ended = wait_until_dead(cloudflared);
        if (!ended) std::fputs("the watchdog left the tunnel running\n", stderr);
        std::_Exit(ended ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The URL file's folder may sit in a shared working folder: a link there, or
// a folder that is another user's or that others can write, takes no write.
TEST_F(TunnelPeers, TheUrlFileGoesThroughNoLinkAndIntoNoFolderOfOthers) {
  bridge::testing::accept_own_listener(true);
  bridge::testing::reset_port();
  TempDir elsewhere("korv-tunnel-elsewhere");
  const fs::path precious = elsewhere.path() / "precious";
  const fs::path file = tunnel::tunnel_url_file();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool written;  // the URL file holds the URL afterwards
  };
  const std::vector<Case> cases = {
      {"a link at the file", [&] { fs::create_symlink(precious, file); }, true},
      {"the folder a link", [&] { fs::remove(url_folder()); fs::create_directory_symlink(elsewhere.path(), url_folder()); }, false},
      {"the folder another user's", [&] { ASSERT_EQ(::chown(url_folder().c_str(), 65534, 65534), 0); }, false},
      {"the folder writable by others", [&] { ASSERT_EQ(::chmod(url_folder().c_str(), 0777), 0); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(url_folder(), ec);
    ASSERT_TRUE(files::create_dirs(url_folder()));
    ASSERT_TRUE(files::write_atomic(precious, "root's own"));
    // The other user acts while the tunnel comes up: after the start has
    // cleared the old file, before the address is known.
    for (const char* f : {"go", "calls.jsonl"}) fs::remove(cloudflared_dir() / f, ec);
    Json doc = quick_tunnel("linked");
    doc["lines"][0]["wait_for"] = "go";
    script(doc);
    auto start = std::async(std::launch::async, [] { return tunnel::tunnel_start(); });
    ASSERT_TRUE(wait_until([&] { return cloudflared_pid() > 0; }));
    c.arrange();
    std::ofstream(cloudflared_dir() / "go") << "";
    auto started = start.get();
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ((*started)["url"], "https://linked.trycloudflare.com");
    EXPECT_EQ(*files::read_file(precious), "root's own");
    EXPECT_FALSE(fs::exists(elsewhere.path() / "tunnel-url.txt"));
    struct stat st {};
    const bool exists = ::lstat(file.c_str(), &st) == 0;
    if (c.written) {
      ASSERT_TRUE(exists);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_EQ(*files::read_file(file), "https://linked.trycloudflare.com");
    } else if (exists) {
      EXPECT_NE(*files::read_file(file), "https://linked.trycloudflare.com");
    }
    ASSERT_TRUE(tunnel::tunnel_stop());
    EXPECT_EQ(*files::read_file(precious), "root's own");
    fs::remove(url_folder(), ec);  // a link
  }
}

}  // namespace
}  // namespace korv::test
