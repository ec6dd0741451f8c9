// The real program and its window on a desktop's environment (HOME only, no
// APPDATA, USERPROFILE or ProgramData) with its own copy of cloudflared (the
// stand-in) in the data folder: the mobile app's remote access comes up in
// front of our bridge, and cloudflared ends with the program, whether it
// closes or is killed.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/cloudflared_stand_in.hpp"
#include "support/e2e_test.hpp"
#include "support/loopback_port.hpp"
#include "support/node_stand_in/node_stand_in.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace korv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<Json> stand_in_calls(const fs::path& folder) {
  std::vector<Json> out;
  std::ifstream in(folder / "calls.jsonl");
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(Json::parse(line));
  return out;
}

TEST(DesktopTunnelE2e, RemoteAccessComesUpAndCloudflaredEndsWithTheProgram) {
  if (auto why = e2e_unavailable()) GTEST_SKIP() << *why;
  NodeStandIn node;
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "the program killed" : "the window closed");
    // A fresh home per round, so the call count and URL file of the first cannot pass for the
    // second's. Declared before the app, it is also destroyed after it.
    TempDir home("korv-tunnel-e2e-home");
    const fs::path bin = home.path() / ".korv" / "bin";
    install_cloudflared_stand_in(bin, "cloudflared");
    // The first line names trycloudflare.com but holds no address; the real one follows 300 ms
    // later, so tunnel_start must wait for it.
    script_cloudflared(
        bin, Json{{"lines",
                   {{{"stream", "err"}, {"text", "2026-01-01T00:00:00Z INF Requesting new quick Tunnel on trycloudflare.com..."}},
                    {{"stream", "err"},
                     {"text", "2026-01-01T00:00:01Z INF |  https://desk-fox.trycloudflare.com                 |"},
                     {"delay_ms", 300}}}}});
    // Chosen here rather than by the app, so the test knows which port to probe and to expect in
    // cloudflared's --url.
    const std::uint16_t port = free_loopback_port();
    E2eApp app({.home = home.path(),
                .env = {{"KORV_BRIDGE_PORT", std::to_string(port)}},
                .unset_env = {"APPDATA", "USERPROFILE", "LOCALAPPDATA", "ProgramData"},
                .resource_dir = node.resource_dir()});
    ASSERT_TRUE(app.started()) << app.started().error();

    EXPECT_EQ(app.invoke("tunnel_check"), Result<Json>(Json{{"found", true}, {"path", (bin / "cloudflared").string()}}));
    ASSERT_TRUE(app.invoke("bridge_start"));
    ASSERT_TRUE(wait_until([&] { return loopback_port_listening(port); })) << "the bridge never listened";
    const Json up = {{"running", true}, {"url", "https://desk-fox.trycloudflare.com"}};
    auto started = app.invoke("tunnel_start");
    ASSERT_TRUE(started) << started.error() << "\n" << app.stderr_text();
    EXPECT_EQ(*started, up) << app.stderr_text();
    EXPECT_EQ(app.invoke("tunnel_status"), Result<Json>(up));
    const fs::path url_file = home.path() / ".korv" / "tunnel-url.txt";
    EXPECT_EQ(read_file(url_file), "https://desk-fox.trycloudflare.com");
    const auto calls = stand_in_calls(bin);
    // Exactly one run, so entry 0 is the live child and its pid the one to watch.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["argv"], (Json{"tunnel", "--url", "http://127.0.0.1:" + std::to_string(port), "--no-autoupdate"}));
    const int cloudflared = calls[0]["pid"].get<int>();

    if (killed) {
      ASSERT_EQ(::kill(app.pid(), SIGKILL), 0);
      // SIGKILL is 9, so 137. It cannot be caught: no exit code of the program runs to stop the
      // child, and the URL file is checked only after a normal close.
      EXPECT_EQ(app.wait_exit(30s), std::optional<int>(128 + SIGKILL));
      EXPECT_TRUE(wait_until_dead(cloudflared)) << "cloudflared outlived the killed program";
    } else {
      ASSERT_TRUE(app.close_main_window());
      EXPECT_EQ(app.wait_exit(30s), std::optional<int>(0));
      EXPECT_TRUE(wait_until_dead(cloudflared)) << "cloudflared outlived the program";
      EXPECT_FALSE(fs::exists(url_file));
    }
  }
}

}  // namespace
}  // namespace korv::test
