// The tunnel with a stand-in cloudflared (a program of the test build placed
// as Korvane/cloudflared.exe under the test APPDATA, where the variable is
// set), on a scaled clock. The tunnel on a desktop without APPDATA and
// USERPROFILE, and the download: tests/tunnel_desktop.
#include <gtest/gtest.h>

#include <atomic>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "dispatch/command_table.hpp"
#include "dispatch/dispatcher.hpp"
#include "bridge/admin_client.hpp"
#include "bridge/bridge_server.hpp"
#include "core/exit_gate.hpp"
#include "data/config_store.hpp"
#include "platform/secrets/memory_secret_store.hpp"
#include "platform/secrets/secret_store.hpp"
#include "support/dispatch_call.hpp"
#include "support/file_reads.hpp"
#include "support/fake_app.hpp"
#include "support/node_stand_in/node_stand_in.hpp"
#include "support/program_home.hpp"
#include "support/temp_dir.hpp"
#include "tunnel/tunnel.hpp"
#include "tunnel/tunnel_setup.hpp"
#include "support/test_paths.hpp"
#include "support/wait_until.hpp"

namespace korv::tunnel {
void register_commands(CommandTable&);
}
namespace korv::data {
void register_commands(CommandTable&);
}

namespace korv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Before main, while the program has one thread.
struct ProcessSetup {
  fs::path root = program_folder("korv-tunnel");
  std::uint16_t bridge_port = 0;
  ProcessSetup() {
    for (const char* d : {"home", "appdata/Korvane", "profile", "work"}) fs::create_directories(root / d);
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("APPDATA", (root / "appdata").c_str(), 1);
    ::setenv("USERPROFILE", (root / "profile").c_str(), 1);
    // The bridge port: a listener of this process, counted as our bridge by
    // the tests that want one.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 8) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      std::abort();
    bridge_port = ntohs(address.sin_port);
    ::setenv("KORV_BRIDGE_PORT", std::to_string(bridge_port).c_str(), 1);
    ::unsetenv("ProgramData");
    ::chdir((root / "work").c_str());
  }
};
const ProcessSetup& setup() {
  static ProcessSetup* s = new ProcessSetup();
  return *s;
}
const ProcessSetup& setup_at_start = setup();

fs::path korvane_dir() { return setup().root / "appdata" / "Korvane"; }
fs::path stand_in_exe() { return fs::path(KORV_BINARY_DIR) / "tests" / "korv_cloudflared_stand_in"; }

std::vector<Json> calls() {
  std::vector<Json> out;
  std::ifstream in(korvane_dir() / "calls.jsonl");
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(Json::parse(line));
  return out;
}

class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    fs::remove_all(setup().root / "home" / ".korv", ec);
    for (const char* f : {"calls.jsonl", "script.json", "cloudflared.exe", "flooded"}) fs::remove(korvane_dir() / f, ec);
    fs::copy_file(stand_in_exe(), korvane_dir() / "cloudflared.exe");
    tunnel::testing::set_time_scale(0.2);
    bridge::testing::accept_own_listener(true);
  }
  void TearDown() override {
    // A watchdog ends only at exit: close the gate, wait for it to end, and
    // open the gate again for the tests after this one.
    if (tunnel::testing::watchdog_running()) exit_gate::begin_exit();
    EXPECT_TRUE(wait_until([] { return !tunnel::testing::watchdog_running(); })) << "the watchdog kept running";
    tunnel::testing::set_watchdog_decided_hook(nullptr);
    tunnel::stop_tunnel_child_for_exit();
    exit_gate::testing::reopen();
    bridge::testing::accept_own_listener(false);
  }

  void script(const Json& doc) { std::ofstream(korvane_dir() / "script.json") << json::dump(doc); }
  static Json err_line(std::string text, int delay_ms = 0) {
    return Json{{"stream", "err"}, {"text", std::move(text)}, {"delay_ms", delay_ms}};
  }
  std::string url_file() const {
    std::ifstream in(setup().root / "profile" / ".korv" / "tunnel-url.txt", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool url_file_exists() const { return fs::exists(setup().root / "profile" / ".korv" / "tunnel-url.txt"); }

  std::shared_ptr<secrets::MemorySecretStore> store_ = std::make_shared<secrets::MemorySecretStore>();
  secrets::ScopedSecretStore installed_{store_};
};

TEST(TunnelText, AddressesUrlsAndCapturedOutput) {
  struct Address {
    const char* line;
    std::optional<std::string> address;
  } addresses[] = {
      {"INF |  https://quiet-fox.trycloudflare.com  |", "https://quiet-fox.trycloudflare.com"},
      {"see https://abc.cfargotunnel.com\tnext", "https://abc.cfargotunnel.com"},
      {"INF https://www.cloudflare.com/website-terms/", std::nullopt},
      {"http://x.trycloudflare.com", std::nullopt},
      {"first https://example.com then https://y.trycloudflare.com", std::nullopt},
  };
  for (const auto& a : addresses) EXPECT_EQ(tunnel::tunnel_address_in(a.line), a.address) << a.line;

  struct Url {
    const char* in;
    const char* out;
  } urls[] = {{"  mobile.example.com ", "https://mobile.example.com"}, {" http://a.b ", "http://a.b"},
              {"HTTPS://a.b", "https://HTTPS://a.b"},                {" \t ", ""},
              {"https://a.b", "https://a.b"}};
  for (const auto& u : urls) EXPECT_EQ(tunnel::normalize_public_tunnel_url(u.in), u.out) << u.in;

  tunnel::CapturedOutput captured;
  for (int i = 1; i <= 8; ++i) captured.add_line("l" + std::to_string(i));
  EXPECT_EQ(captured.tail(6), "l3 | l4 | l5 | l6 | l7 | l8");
  const std::string long_line(8100, 'x');
  captured.add_line(long_line);
  EXPECT_NE(captured.text().find(long_line + "\n"), std::string::npos) << "a long line stays whole";
  captured.add_line("after");
  EXPECT_EQ(captured.text(), "after\n");
}

TEST_F(TunnelTest, QuickTunnelAnswersItsAddressAndKeepsDrainingItsOutput) {
  script(Json{{"lines",
               {err_line("INF Requesting new quick Tunnel on trycloudflare.com..."),
                err_line("INF |  https://quiet-fox.trycloudflare.com                                     |", 600)}},
              {"flood_bytes", 1 << 20}});
  // At full time the start's deadline is 20 s (which answers the address
  // too): the answer came on the address, long before.
  tunnel::testing::set_time_scale(1.0);
  auto before = std::chrono::steady_clock::now();
  auto started = tunnel::tunnel_start();
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(*started, (Json{{"running", true}, {"url", "https://quiet-fox.trycloudflare.com"}}));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  tunnel::testing::set_time_scale(0.2);
  EXPECT_EQ(url_file(), "https://quiet-fox.trycloudflare.com");
  EXPECT_TRUE(tunnel::get_tunnel_auto_start_enabled());

  auto recorded = calls();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0]["argv"],
            (Json{"tunnel", "--url", "http://127.0.0.1:" + std::to_string(setup().bridge_port), "--no-autoupdate"}));
  EXPECT_EQ(recorded[0]["token"], nullptr);
  const int pid = recorded[0]["pid"].get<int>();

  // A megabyte of log on both streams after the address: drained, so the
  // child reaches its idle wait instead of blocking on a full pipe.
  EXPECT_TRUE(test::wait_until([] { return fs::exists(korvane_dir() / "flooded"); }))
      << "cloudflared stalled on its output";

  // A second start keeps the recorded child.
  EXPECT_EQ(*tunnel::tunnel_start(), (Json{{"running", true}, {"url", "https://quiet-fox.trycloudflare.com"}}));
  EXPECT_EQ(calls().size(), 1u);
  EXPECT_EQ(tunnel::tunnel_status(), (Json{{"running", true}, {"url", "https://quiet-fox.trycloudflare.com"}}));

  ASSERT_TRUE(tunnel::tunnel_stop());
  EXPECT_TRUE(wait_until_dead(pid));
  EXPECT_FALSE(url_file_exists());
  EXPECT_FALSE(tunnel::get_tunnel_auto_start_enabled());
  EXPECT_EQ(tunnel::tunnel_status(), (Json{{"running", false}, {"url", ""}}));
}

// A start sent while another (the watchdog's) still waits for its child's
// address answers that address too, not a tunnel without one; where that
// child fails before it has one, the start beside it answers a failure too,
// never "running" with no address.
TEST_F(TunnelTest, AStartBesideOneUnderWayAnswersItsAddress) {
  struct Row {
    const char* name;
    Json script;
    bool up;  // both starts answer the tunnel running at the address
  };
  const Row rows[] = {
      {"its child gives its address", Json{{"lines", {err_line("INF |  https://twin-elk.trycloudflare.com  |", 1500)}}},
       true},
      {"its child fails first",
       Json{{"lines", {err_line("ERR failed to request quick Tunnel: 500 Internal Server Error", 1500)}}, {"exit", 1}},
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    (void)tunnel::tunnel_stop();
    script(row.script);
    const std::size_t before = calls().size();
    tunnel::testing::set_time_scale(1.0);
    auto first = std::async(std::launch::async, [] { return tunnel::tunnel_start(); });
    ASSERT_TRUE(wait_until([&] { return calls().size() == before + 1; })) << "the first start ran no child";
    auto second = tunnel::tunnel_start();
    tunnel::testing::set_time_scale(0.2);
    auto first_answer = first.get();
    if (row.up) {
      const Json up = {{"running", true}, {"url", "https://twin-elk.trycloudflare.com"}};
      ASSERT_TRUE(second) << second.error();
      EXPECT_EQ(*second, up);
      ASSERT_TRUE(first_answer) << first_answer.error();
      EXPECT_EQ(*first_answer, up);
      EXPECT_EQ(calls().size(), before + 1);
    } else {
      ASSERT_FALSE(first_answer) << json::dump(*first_answer);
      EXPECT_TRUE(first_answer.error().starts_with("Cloudflare tunnel failed to start: ")) << first_answer.error();
      ASSERT_FALSE(second) << "the start beside a failed one answered " << json::dump(*second);
      EXPECT_TRUE(second.error().starts_with("Cloudflare tunnel failed to start: ")) << second.error();
      EXPECT_EQ(tunnel::tunnel_status(), (Json{{"running", false}, {"url", ""}}));
    }
  }
}

// A start is long work: once its child runs it waits for the address
// holding nothing back, so the settings, the PIN and the businesses are read
// and saved meanwhile (its wait, 10 s here, would hold them otherwise).
TEST_F(TunnelTest, AStartWaitingForItsAddressHoldsNoSettingsBack) {
  script(Json{{"lines", {err_line("INF |  https://slow-owl.trycloudflare.com  |", 60'000)}}});
  tunnel::testing::set_time_scale(0.5);
  CommandTable table;
  tunnel::register_commands(table);
  data::register_commands(table);
  FakeApp app;
  dispatch::Dispatcher dispatcher(table, app);
  const std::size_t before = calls().size();
  auto started = dispatch_later(dispatcher, "tunnel_start");
  ASSERT_TRUE(wait_until([&] { return calls().size() == before + 1; })) << "the start ran no child";
  for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
           {"get_config", Json::object()},
           {"save_config", {{"config", {{"aiName", "Quay"}}}}},
           {"has_pin", Json::object()},
           {"list_businesses", Json::object()}}) {
    auto answer = dispatch_later(dispatcher, command, args);
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready) << command << " waited for the tunnel's start";
    EXPECT_TRUE(answer.get()) << command;
  }
  EXPECT_NE(started.wait_for(0s), std::future_status::ready) << "the start ended before the calls beside it";
  ASSERT_EQ(started.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(started.get());
}

// A stop sent while a start is under way stops what that start records, and
// a status sent after it sees nothing running.
TEST_F(TunnelTest, StartStopAndStatusTakeEffectInTheOrderSent) {
  script(Json{{"lines", {err_line("INF |  https://late-owl.trycloudflare.com  |", 300)}}});
  CommandTable table;
  tunnel::register_commands(table);
  FakeApp app;
  dispatch::Dispatcher dispatcher(table, app);
  auto started = dispatch_later(dispatcher, "tunnel_start");
  auto stopped = dispatch_later(dispatcher, "tunnel_stop");
  auto status = dispatch_later(dispatcher, "tunnel_status");
  for (auto* answer : {&started, &stopped, &status}) ASSERT_EQ(answer->wait_for(60s), std::future_status::ready);
  auto start_answer = started.get();
  ASSERT_TRUE(start_answer) << start_answer.error();
  EXPECT_TRUE(stopped.get());
  EXPECT_EQ(Json::parse(*status.get()), (Json{{"running", false}, {"url", ""}}));
  const auto recorded = calls();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_TRUE(wait_until_dead(recorded[0]["pid"].get<int>())) << "the start outlived the stop sent after it";
  EXPECT_FALSE(tunnel::get_tunnel_auto_start_enabled());
}

TEST_F(TunnelTest, NamedTunnelGetsTheTrimmedTokenAndTheSavedAddress) {
  ASSERT_TRUE(store_->set("cloudflare_tunnel_token", "  tok-123 \n"));
  // No public URL yet: refused before any child starts.
  auto refused = tunnel::tunnel_start();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Named tunnel is configured but no public URL is saved.")) << refused.error();
  EXPECT_TRUE(calls().empty());

  ASSERT_TRUE(tunnel::tunnel_save_named_public_url(" mobile.example.com "));
  script(Json{{"lines", {err_line("INF Registered tunnel connection connIndex=0")}}});
  auto started = tunnel::tunnel_start();
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(*started, (Json{{"running", true}, {"url", "https://mobile.example.com"}}));
  EXPECT_EQ(url_file(), "https://mobile.example.com");
  auto recorded = calls();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0]["argv"], (Json{"tunnel", "run"}));
  EXPECT_EQ(recorded[0]["token"], "tok-123");

  // At exit the child dies and auto start stays on for the next run.
  const int pid = recorded[0]["pid"].get<int>();
  tunnel::stop_tunnel_child_for_exit();
  EXPECT_TRUE(wait_until_dead(pid));
  EXPECT_TRUE(tunnel::get_tunnel_auto_start_enabled());
  EXPECT_FALSE(url_file_exists());
}

TEST_F(TunnelTest, FailedStartsReportWhatTheChildSaid) {
  ASSERT_TRUE(store_->set("cloudflare_tunnel_token", "tok"));
  ASSERT_TRUE(tunnel::tunnel_save_named_public_url("mobile.example.com"));
  Json lines = Json::array();
  for (int i = 1; i <= 8; ++i) {
    lines.push_back(err_line("ERR line " + std::to_string(i)));
    // A line that is not UTF-8 is skipped: the failure text stays valid text.
    if (i == 6) lines.push_back({{"stream", "err"}, {"text", "ERR bad "}, {"text_bytes", {0xC3, 0x28, 0x80, 0xFF}}});
  }
  script(Json{{"lines", lines}, {"exit", 1}});
  auto failed = tunnel::tunnel_start();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "Cloudflare tunnel failed to start: ERR line 3 | ERR line 4 | ERR line 5 | ERR line 6 | ERR line 7 | ERR line 8");
  EXPECT_FALSE(url_file_exists());

  script(Json{{"exit", 1}});
  failed = tunnel::tunnel_start();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "Cloudflare named tunnel failed to start. Verify your token in Settings and ensure the tunnel is configured "
            "in Cloudflare Zero Trust.");
  EXPECT_EQ(tunnel::tunnel_status(), (Json{{"running", false}, {"url", ""}}));
}

TEST_F(TunnelTest, DeadRecordedChildIsReplaced) {
  script(Json{{"lines", {err_line("INF https://one.trycloudflare.com")}}});
  ASSERT_TRUE(tunnel::tunnel_start());
  const int first = calls().at(0)["pid"].get<int>();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(wait_until_dead(first));
  auto again = tunnel::tunnel_start();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(calls().size(), 2u);
  EXPECT_NE(calls().at(1)["pid"].get<int>(), first);
}

TEST_F(TunnelTest, StartsOnlyInFrontOfOurOwnBridge) {
  // Whoever holds the bridge port when our bridge child does not (here: a
  // listener that is not the bridge) would get the public traffic.
  bridge::testing::accept_own_listener(false);
  script(Json{{"lines", {err_line("INF https://squat.trycloudflare.com")}}});
  for (bool named : {false, true}) {
    if (named) {
      ASSERT_TRUE(store_->set("cloudflare_tunnel_token", "tok"));
      ASSERT_TRUE(tunnel::tunnel_save_named_public_url("https://mobile.example.com"));
    }
    auto started = tunnel::tunnel_start();
    ASSERT_FALSE(started) << (named ? "named" : "quick");
    EXPECT_EQ(started.error(), fmt::format("Mobile bridge is not serving port {}: start the bridge first",
                                           setup().bridge_port));
    EXPECT_TRUE(calls().empty()) << "cloudflared was started";
    EXPECT_EQ(tunnel::tunnel_status(), (Json{{"running", false}, {"url", ""}}));
  }
}

TEST_F(TunnelTest, ManagedModeRunsNoChild) {
  const fs::path control = setup().root / "programdata" / "Korvane" / "Connections" / "control";
  write_file(control / "desktop.json", "\xEF\xBB\xBF{\"mobilePublicUrl\":\"https://desk.example.net\"}");
  ::setenv("ProgramData", (setup().root / "programdata").c_str(), 1);
  auto started = tunnel::tunnel_start();
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(*started, (Json{{"managedExternally", true}, {"running", true}, {"url", "https://desk.example.net"}}));
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(url_file(), "https://desk.example.net");
  EXPECT_EQ(read_file(control / "mobile.json"), R"({"enabled":true})");
  EXPECT_EQ(tunnel::tunnel_status(), (Json{{"managedExternally", true}, {"remoteHealth", "unverified"}, {"running", true},
                                           {"url", "https://desk.example.net"}}));
  EXPECT_EQ(tunnel::tunnel_get_named_config(), (Json{{"autoStart", true}, {"hasToken", true}, {"managedExternally", true},
                                                     {"publicUrl", "https://desk.example.net"}}));
  ASSERT_TRUE(tunnel::tunnel_stop());
  EXPECT_EQ(read_file(control / "mobile.json"), R"({"enabled":false})");
  EXPECT_EQ(tunnel::tunnel_status()["running"], false);

  // An http address is not managed.
  write_file(control / "desktop.json", R"({"mobilePublicUrl":"http://desk.example.net"})");
  EXPECT_EQ(tunnel::tunnel_get_named_config()["managedExternally"], false);
  ::unsetenv("ProgramData");
}

TEST_F(TunnelTest, NamedSettings) {
  EXPECT_FALSE(tunnel::tunnel_save_named_token(" \t ").has_value());
  EXPECT_EQ(tunnel::tunnel_save_named_token(" \t ").error(), "Token is empty. Paste the Cloudflare tunnel token from the dashboard.");
  auto saved = tunnel::tunnel_save_named_token("  abc  ");
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["hasToken"], true);
  EXPECT_EQ(tunnel::get_named_tunnel_token(), "abc");
  EXPECT_EQ(tunnel::tunnel_clear_named_token()["hasToken"], false);
  EXPECT_EQ(tunnel::tunnel_clear_named_token()["hasToken"], false);
  auto url = tunnel::tunnel_save_named_public_url("   ");
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, (Json{{"autoStart", false}, {"hasToken", false}, {"managedExternally", false}, {"publicUrl", ""}}));
}

// cloudflared gets the token in its environment, which ends a text at a NUL:
// a save refuses such a token and keeps the one it had. (One saved before
// saves refused it fails the start: tests/tunnel_desktop.)
TEST_F(TunnelTest, ATokenHoldingANulIsRefusedBySaving) {
  using namespace std::string_literals;
  ASSERT_TRUE(tunnel::tunnel_save_named_token("tok-ok"));
  auto refused = tunnel::tunnel_save_named_token(" tun\0nel "s);
  EXPECT_EQ(refused, Result<Json>(fail("Invalid tunnel token: it holds a NUL byte")));
  EXPECT_EQ(store_->peek("cloudflare_tunnel_token"), "tok-ok");
}

TEST_F(TunnelTest, WatchdogKeepsTheTunnelUpWhileAutoStartIsOn) {
  tunnel::testing::set_time_scale(0.02);
  script(Json{{"lines", {err_line("INF https://dog.trycloudflare.com")}}});
  ASSERT_TRUE(tunnel::set_tunnel_auto_start_enabled(true));
  tunnel::start_tunnel_watchdog();
  auto wait_for_calls = [](std::size_t n) {
    test::wait_until([&] { return calls().size() >= n; });
    return calls().size();
  };
  ASSERT_EQ(wait_for_calls(1), 1u);
  const int first = calls()[0]["pid"].get<int>();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_EQ(wait_for_calls(2), 2u) << "a dead tunnel is started again";
  const int second = calls()[1]["pid"].get<int>();
  // The watchdog reads the auto-start setting on every pass: three more
  // reads after the stop mean that a pass which saw it off has ended.
  auto config = data::get_config_path();
  ASSERT_TRUE(config) << config.error();
  test::FileReads setting_reads(*config);
  ASSERT_TRUE(tunnel::tunnel_stop());  // auto start off: no more starts
  const auto stopped = setting_reads.count();
  EXPECT_TRUE(wait_until_dead(second));
  ASSERT_TRUE(setting_reads.wait_for(stopped + 3));
  EXPECT_EQ(calls().size(), 2u);
}

// A stop that comes after the watchdog saw auto-start on, but before its
// start, stays a stop: no tunnel, auto-start off.
TEST_F(TunnelTest, AStopBetweenTheWatchdogsLookAndItsStartStaysAStop) {
  tunnel::testing::set_time_scale(0.02);
  script(Json{{"lines", {err_line("INF https://late.trycloudflare.com")}}});
  ASSERT_TRUE(tunnel::set_tunnel_auto_start_enabled(true));
  std::atomic<int> decisions{0};
  tunnel::testing::set_watchdog_decided_hook([&] {
    if (decisions++ == 0) {
      EXPECT_TRUE(tunnel::tunnel_stop());
    }
  });
  auto config = data::get_config_path();
  ASSERT_TRUE(config) << config.error();
  test::FileReads setting_reads(*config);
  tunnel::start_tunnel_watchdog();
  ASSERT_TRUE(test::wait_until([&] { return decisions.load() == 1; }));
  // Three more reads of the setting: the pass that met the stop has ended.
  const auto after_stop = setting_reads.count();
  ASSERT_TRUE(setting_reads.wait_for(after_stop + 3));
  EXPECT_EQ(calls().size(), 0u) << "the watchdog started a tunnel after the stop";
  EXPECT_FALSE(tunnel::get_tunnel_auto_start_enabled());
}

}  // namespace
}  // namespace korv::test
