// The tunnel as a new user on a Linux desktop meets it: HOME only (no
// APPDATA, USERPROFILE or ProgramData), cloudflared where a Linux install
// puts it, our bridge child (the real node running the stand-in's
// "bridge-server") on a loopback port, and the stand-in cloudflared, which
// prints the real one's log lines and forwards requests as the public
// traffic would.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "dispatch/command_table.hpp"
#include "bridge/admin_client.hpp"
#include "bridge/bridge_server.hpp"
#include "core/exit_gate.hpp"
#include "crash/exit_cleanup.hpp"
#include "platform/crypto.hpp"
#include "platform/secrets/memory_secret_store.hpp"
#include "platform/secrets/secret_store.hpp"
#include "support/child_run.hpp"
#include "support/cloudflared_stand_in.hpp"
#include "support/https_server.hpp"
#include "support/loopback_port.hpp"
#include "support/node_stand_in/node_stand_in.hpp"
#include "support/program_home.hpp"
#include "support/run_temp_folder.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"
#include "support/wait_until.hpp"
#include "support/skipped_row.hpp"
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

// Before main, while the program has one thread: a desktop's environment,
// and a working folder of the program's own.
const fs::path home =
    program_home("korv-tunnel-desktop", {"APPDATA", "USERPROFILE", "LOCALAPPDATA", "ProgramData", "KORV_BRIDGE_PORT"});
const fs::path places = [] {
  fs::path root = program_folder("korv-tunnel-places");
  fs::create_directories(root / "work");
  if (::chdir((root / "work").c_str()) != 0) std::abort();
  return root;
}();

const fs::path data_dir = home / ".korv";
const fs::path own_copy = data_dir / "bin" / "cloudflared";
constexpr const char* kNotFound = "cloudflared not found — use tunnel_download first";
constexpr const char* kMobileRequest =
    "GET /api/chat HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer mobile-app-token\r\n\r\n";

Json err(std::string text) { return Json{{"stream", "err"}, {"text", std::move(text)}}; }

// cloudflared's log of a quick tunnel, as it writes it to standard error.
Json quick_tunnel_lines(const std::string& address) {
  return Json::array(
      {err("2026-01-01T00:00:00Z INF Thank you for trying Cloudflare Tunnel. Doing so, without a Cloudflare account, "
           "is a quick way to experiment and try it out. However, be aware that these account-less Tunnels have no "
           "uptime guarantee, are subject to the Cloudflare Online Services Terms of Use "
           "(https://www.cloudflare.com/website-terms/), and Cloudflare reserves the right to investigate your use "
           "of Tunnels for violations of such terms."),
       err("2026-01-01T00:00:00Z INF Requesting new quick Tunnel on trycloudflare.com..."),
       err("2026-01-01T00:00:01Z INF +--------------------------------------------------------------------------------------------+"),
       err("2026-01-01T00:00:01Z INF |  Your quick Tunnel has been created! Visit it at (it may take some time to be reachable):  |"),
       err(fmt::format("2026-01-01T00:00:01Z INF |  {:<90}|", address)),
       err("2026-01-01T00:00:01Z INF +--------------------------------------------------------------------------------------------+"),
       err("2026-01-01T00:00:01Z INF Cannot determine default configuration path. No file [config.yml config.yaml] in "
           "[~/.cloudflared ~/.cloudflare-warp ~/cloudflare-warp /etc/cloudflared /usr/local/etc/cloudflared]"),
       err("2026-01-01T00:00:01Z INF Version 2025.8.1 (Checksum 0f3c…)"),
       err("2026-01-01T00:00:02Z INF Registered tunnel connection connIndex=0 connection=5b0c8a5e event=0 "
           "ip=198.41.192.7 location=ams01 protocol=quic")});
}

// cloudflared's log of a named tunnel.
Json named_tunnel_lines() {
  return Json::array({err("2026-01-01T00:00:00Z INF Starting tunnel tunnelID=6ff42ae2-765d-4adf-8112-31c55c1551ef"),
                      err("2026-01-01T00:00:00Z INF Version 2025.8.1 (Checksum 0f3c…)"),
                      err("2026-01-01T00:00:00Z INF Initial protocol quic"),
                      err("2026-01-01T00:00:01Z INF Registered tunnel connection connIndex=0 connection=8d1a "
                          "event=0 ip=198.41.200.13 location=fra08 protocol=quic")});
}

std::vector<Json> calls_in(const fs::path& folder) {
  std::vector<Json> out;
  std::ifstream in(folder / "calls.jsonl");
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(Json::parse(line));
  return out;
}

std::string text_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A start's or a download's answer as text, for comparisons that say what came.
std::string shown(const Result<Json>& r) { return r ? "ok " + json::dump(*r) : "error " + r.error(); }

class DesktopTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(std::getenv("APPDATA"), nullptr);
    ASSERT_EQ(std::getenv("USERPROFILE"), nullptr);
    tunnel::testing::set_time_scale(0.2);
    exit_gate::testing::reopen();
    APP_EXITING = false;
    node_.reset();
    std::error_code ec;
    fs::remove_all(data_dir, ec);
    fs::remove_all(places / "path", ec);
    fs::create_directories(places / "path" / "empty");
    // The machine's own PATH may hold a cloudflared: each test names its own.
    tunnel::testing::set_search_path((places / "path" / "empty").string());
    bridge::register_commands(table_);
    tunnel::register_commands(table_);
  }
  void TearDown() override {
    // A watchdog ends only at exit: close the gate and wait for it to end.
    if (tunnel::testing::watchdog_running()) exit_gate::begin_exit();
    EXPECT_TRUE(wait_until([] { return !tunnel::testing::watchdog_running(); })) << "the watchdog kept running";
    exit_gate::testing::reopen();
    APP_EXITING = false;
    (void)tunnel::tunnel_stop();
    bridge::bridge_stop();
    bridge::testing::reset_port();
    tunnel::testing::set_search_path(std::nullopt);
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
  // The stand-in where the vendor's package puts cloudflared: a root-owned
  // folder of PATH.
  static fs::path path_bin() { return places / "path" / "usr-bin"; }
  void install_on_path() {
    fs::create_directories(path_bin());
    ASSERT_EQ(::chmod(path_bin().c_str(), 0755), 0);
    install_cloudflared_stand_in(path_bin(), "cloudflared");
    tunnel::testing::set_search_path((places / "path" / "empty").string() + ":" + path_bin().string());
  }

  NodeStandIn& node_ = NodeStandIn::shared();
  std::shared_ptr<secrets::MemorySecretStore> store_ = std::make_shared<secrets::MemorySecretStore>();
  secrets::ScopedSecretStore installed_{store_};
  CommandTable table_;
};

// Where cloudflared is, what tunnel_check answers, and whether tunnel_start
// runs it: it gets the tunnel's token, so only a copy that no one but root
// and this user could have put there counts.
TEST_F(DesktopTunnel, CloudflaredIsFoundOnlyWhereNoOtherUserCouldHavePutIt) {
  const bool root = ::geteuid() == 0;
  const fs::path p = places / "path";
  struct Row {
    const char* name;
    std::function<void()> arrange;
    std::string search_path;
    std::optional<fs::path> found;  // what tunnel_check names; nothing: {"found": false}
    fs::path runs_from;             // the stand-in's folder
    bool needs_root = false;
    std::string passed_over;  // the reason tunnel_check gives when nothing is found; "" for none
  };
  // The reason names the item on the way that others may change.
  auto passed = [&](const fs::path& at, const std::string& why) {
    return "Passed over " + (at / "cloudflared").string() + ": " + why;
  };
  auto written_by_others = [](const fs::path& f) { return f.string() + " may be written by others"; };
  auto folder = [](const fs::path& f, mode_t mode, uid_t owner = 0) {
    fs::create_directories(f);
    ASSERT_EQ(::chmod(f.c_str(), mode), 0);
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(f.c_str(), owner, owner), 0);
    }
  };
  const std::vector<Row> rows = {
      {"the data folder's bin, before PATH",
       [&] {
         install_cloudflared_stand_in(own_copy.parent_path(), "cloudflared");
         folder(p / "usr-bin", 0755);
         install_cloudflared_stand_in(p / "usr-bin", "cloudflared");
       },
       (p / "empty").string() + ":" + (p / "usr-bin").string(), own_copy, own_copy.parent_path()},
      {"a root-owned PATH folder, after an empty one",
       [&] {
         folder(p / "usr-bin", 0755);
         install_cloudflared_stand_in(p / "usr-bin", "cloudflared");
       },
       (p / "empty").string() + ":" + (p / "usr-bin").string(), p / "usr-bin" / "cloudflared", p / "usr-bin"},
      {"a PATH folder reached through a link in a root-owned folder (as /bin -> usr/bin)",
       [&] {
         folder(p / "usr-bin", 0755);
         install_cloudflared_stand_in(p / "usr-bin", "cloudflared");
         fs::create_directory_symlink("usr-bin", p / "bin");
       },
       (p / "bin").string(), p / "bin" / "cloudflared", p / "usr-bin"},
      {"a PATH folder that others may write",
       [&] {
         folder(p / "open", 0777);
         install_cloudflared_stand_in(p / "open", "cloudflared");
       },
       (p / "open").string(), std::nullopt, p / "open", false, passed(p / "open", written_by_others(p / "open"))},
      {"a sticky PATH folder that others may write (as /tmp)",
       [&] {
         folder(p / "sticky", 01777);
         install_cloudflared_stand_in(p / "sticky", "cloudflared");
       },
       (p / "sticky").string(), std::nullopt, p / "sticky", false,
       passed(p / "sticky", (p / "sticky").string() + " is a folder everyone may write")},
      {"a PATH folder that its group may write",
       [&] {
         folder(p / "group", 0775);
         install_cloudflared_stand_in(p / "group", "cloudflared");
       },
       (p / "group").string(), std::nullopt, p / "group", false, passed(p / "group", written_by_others(p / "group"))},
      {"a root-owned PATH folder below one that others may write",
       [&] {
         folder(p / "open", 0777);
         folder(p / "open" / "bin", 0755);
         install_cloudflared_stand_in(p / "open" / "bin", "cloudflared");
       },
       (p / "open" / "bin").string(), std::nullopt, p / "open" / "bin", false,
       passed(p / "open" / "bin", written_by_others(p / "open"))},
      {"a link to a root-owned folder, lying in one that others may write",
       [&] {
         folder(p / "usr-bin", 0755);
         install_cloudflared_stand_in(p / "usr-bin", "cloudflared");
         folder(p / "open", 0777);
         fs::create_directory_symlink(p / "usr-bin", p / "open" / "bin");
       },
       (p / "open" / "bin").string(), std::nullopt, p / "usr-bin", false,
       passed(p / "open" / "bin", written_by_others(p / "open"))},
      {"cloudflared itself writable by others",
       [&] {
         folder(p / "usr-bin", 0755);
         install_cloudflared_stand_in(p / "usr-bin", "cloudflared");
         ASSERT_EQ(::chmod((p / "usr-bin" / "cloudflared").c_str(), 0777), 0);
       },
       (p / "usr-bin").string(), std::nullopt, p / "usr-bin", false,
       passed(p / "usr-bin", "it may be written by others")},
      {"a PATH folder of another user",
       [&] {
         folder(p / "theirs", 0755, 1);
         install_cloudflared_stand_in(p / "theirs", "cloudflared");
       },
       (p / "theirs").string(), std::nullopt, p / "theirs", true,
       passed(p / "theirs", (p / "theirs").string() + " belongs to another user (daemon)")},
      {"the working folder, through empty, \".\" and relative PATH entries",
       [&] { install_cloudflared_stand_in(places / "work", "cloudflared"); },
       ":.:./:../work", std::nullopt, places / "work", false,
       "Passed over the PATH entry \"\": it names the working folder; "
       "Passed over the PATH entry \".\": it names the working folder; "
       "Passed over the PATH entry \".\": it names the working folder; "
       "Passed over the PATH entry \"../work\": it names the working folder"},
      {"empty, \".\" and relative PATH entries where the working folder holds none", [] {}, ":.:../work",
       std::nullopt, places / "work"},
      {"nowhere", [] {}, (p / "empty").string(), std::nullopt, p / "empty"},
  };

  start_bridge();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.needs_root && !root) {
      test::skipped_row(row.name, "making another user's folder needs root");
      continue;
    }
    std::error_code ec;
    fs::remove_all(data_dir, ec);
    fs::remove_all(p, ec);
    fs::remove(places / "work" / "cloudflared", ec);
    fs::remove(places / "work" / "calls.jsonl", ec);
    fs::create_directories(p / "empty");
    row.arrange();
    script_cloudflared(row.runs_from, Json{{"lines", quick_tunnel_lines("https://table-fox.trycloudflare.com")}});
    tunnel::testing::set_search_path(row.search_path);

    const Json check = tunnel::tunnel_check();
    auto started = tunnel::tunnel_start();
    const auto calls = calls_in(row.runs_from);
    if (row.found) {
      EXPECT_EQ(check, (Json{{"found", true}, {"path", row.found->string()}}));
      ASSERT_TRUE(started) << started.error();
      EXPECT_EQ(*started, (Json{{"running", true}, {"url", "https://table-fox.trycloudflare.com"}}));
      EXPECT_EQ(calls.size(), 1u) << "the stand-in found did not run";
    } else {
      Json not_found{{"found", false}};
      if (!row.passed_over.empty()) not_found["reason"] = row.passed_over;
      EXPECT_EQ(check, not_found);
      EXPECT_EQ(shown(started), "error " + std::string(kNotFound));
      EXPECT_TRUE(calls.empty()) << "a cloudflared that others could have put there ran";
    }
    ASSERT_TRUE(tunnel::tunnel_stop());
  }
}

// A quick tunnel in front of our bridge: the address read from cloudflared's
// log, the URL file in the data folder, the public traffic reaching the
// bridge, and the child gone on every road out.
TEST_F(DesktopTunnel, AQuickTunnelPublishesOurBridgeAndEndsOnEveryRoadOut) {
  install_on_path();
  struct Road {
    const char* name;
    std::function<void()> take;
  };
  const std::vector<Road> roads = {
      {"tunnel_stop", [] { ASSERT_TRUE(tunnel::tunnel_stop()); }},
      {"the program's exit", [] { exit_cleanup::run_stop_sequence(exit_cleanup::StopSequence::CloseMain); }},
      {"bridge_stop", [] { bridge::bridge_stop(); }},
      {"the bridge's death",
       [] {
         auto child = bridge::live_bridge_child();
         ASSERT_TRUE(child);
         ASSERT_TRUE(child->kill());
         ASSERT_TRUE(wait_until_reapable(child->pid()));
         EXPECT_EQ(tunnel::tunnel_status(), (Json{{"running", false}, {"url", ""}}));
       }},
  };
  const fs::path url_file = data_dir / "tunnel-url.txt";
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    exit_gate::testing::reopen();
    APP_EXITING = false;
    const std::uint16_t port = bridge::live_bridge_child() ? bridge::bridge_port() : start_bridge();
    std::error_code ec;
    fs::remove(path_bin() / "calls.jsonl", ec);
    fs::remove(node_.bridge_request_file(), ec);
    Json doc = {{"lines", quick_tunnel_lines("https://quiet-fox.trycloudflare.com")}};
    doc["forward"] = {{"text", kMobileRequest}, {"every_ms", 20}};
    script_cloudflared(path_bin(), doc);

    auto started = tunnel::tunnel_start();
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(*started, (Json{{"running", true}, {"url", "https://quiet-fox.trycloudflare.com"}}));
    EXPECT_EQ(text_of(url_file), "https://quiet-fox.trycloudflare.com");
    EXPECT_FALSE(fs::exists(places / "work" / ".korv")) << "the working folder got a .korv";
    const auto calls = calls_in(path_bin());
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["argv"], (Json{"tunnel", "--url", fmt::format("http://127.0.0.1:{}", port), "--no-autoupdate"}));
    EXPECT_EQ(calls[0]["token"], nullptr);
    EXPECT_TRUE(wait_until([&] { return node_.bridge_requests_to("/api/chat") >= 2; })) << "no public request reached our bridge";
    EXPECT_EQ(tunnel::tunnel_status(), (Json{{"running", true}, {"url", "https://quiet-fox.trycloudflare.com"}}));

    const int pid = calls[0]["pid"].get<int>();
    road.take();
    EXPECT_TRUE(wait_until_dead(pid)) << "cloudflared outlived " << road.name;
    EXPECT_FALSE(fs::exists(url_file));
  }
}

// With auto start on, the watchdog brings the tunnel up with the cloudflared
// of PATH, and again after it died.
TEST_F(DesktopTunnel, TheWatchdogConnectsAndReconnectsWithTheCloudflaredItFinds) {
  install_on_path();
  start_bridge();
  tunnel::testing::set_time_scale(0.02);
  script_cloudflared(path_bin(), Json{{"lines", quick_tunnel_lines("https://watched-fox.trycloudflare.com")}});
  ASSERT_TRUE(tunnel::set_tunnel_auto_start_enabled(true));
  tunnel::start_tunnel_watchdog();
  ASSERT_TRUE(wait_until([] { return calls_in(path_bin()).size() == 1; })) << "the watchdog started no tunnel";
  ASSERT_TRUE(wait_until([] { return tunnel::tunnel_status()["url"] == "https://watched-fox.trycloudflare.com"; }));
  EXPECT_EQ(text_of(data_dir / "tunnel-url.txt"), "https://watched-fox.trycloudflare.com");
  const int first = calls_in(path_bin())[0]["pid"].get<int>();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(wait_until([] { return calls_in(path_bin()).size() == 2; })) << "a dead tunnel was not started again";
  const int second = calls_in(path_bin())[1]["pid"].get<int>();
  EXPECT_NE(second, first);
  ASSERT_TRUE(tunnel::tunnel_stop());
  EXPECT_TRUE(wait_until_dead(second));
}

// A named tunnel gets its token in cloudflared's environment; a stored
// token that cannot get there (it holds a NUL byte, saved before saves
// refused one) fails the start, and the tunnel does not quietly become a
// quick one at an address the user never chose.
TEST_F(DesktopTunnel, ANamedTunnelRunsWithItsTokenAndAnUnusableTokenFailsTheStart) {
  using namespace std::string_literals;
  // The program's own copy, as the download leaves it.
  install_cloudflared_stand_in(own_copy.parent_path(), "cloudflared");
  const fs::path bin = own_copy.parent_path();
  start_bridge();
  ASSERT_TRUE(tunnel::tunnel_save_named_token("  eyJhIjoiYWJjIn0  "));
  ASSERT_TRUE(tunnel::tunnel_save_named_public_url("mobile.example.com"));
  script_cloudflared(bin, Json{{"lines", named_tunnel_lines()}});
  auto started = tunnel::tunnel_start();
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(*started, (Json{{"running", true}, {"url", "https://mobile.example.com"}}));
  EXPECT_EQ(text_of(data_dir / "tunnel-url.txt"), "https://mobile.example.com");
  auto calls = calls_in(bin);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["argv"], (Json{"tunnel", "run"}));
  EXPECT_EQ(calls[0]["token"], "eyJhIjoiYWJjIn0");
  ASSERT_TRUE(tunnel::tunnel_stop());
  EXPECT_TRUE(wait_until_dead(calls[0]["pid"].get<int>()));

  ASSERT_TRUE(store_->set("cloudflare_tunnel_token", "eyJh\0IjoiYWJjIn0"s));
  EXPECT_EQ(tunnel::tunnel_get_named_config(), (Json{{"autoStart", false},
                                                     {"hasToken", true},
                                                     {"managedExternally", false},
                                                     {"publicUrl", "https://mobile.example.com"}}));
  script_cloudflared(bin, Json{{"lines", quick_tunnel_lines("https://random-words.trycloudflare.com")}});
  EXPECT_EQ(shown(tunnel::tunnel_start()), "error " + std::string(tunnel::kUnusableToken));
  EXPECT_EQ(calls_in(bin).size(), 1u) << "cloudflared was started";
  EXPECT_EQ(tunnel::tunnel_status(), (Json{{"running", false}, {"url", ""}}));
  EXPECT_FALSE(fs::exists(data_dir / "tunnel-url.txt"));
  EXPECT_TRUE(tunnel::tunnel_get_named_config()["hasToken"]);
  EXPECT_TRUE(tunnel::get_tunnel_auto_start_enabled()) << "the watchdog would not try again";
}

// The watchdog's retry line names the same reason. Its thread ends only
// with its program, so this runs in a program of its own.
TEST_F(DesktopTunnel, TheWatchdogSaysWhyAnUnusableTokenKeepsTheTunnelDown) {
  using namespace std::string_literals;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        install_on_path();
        start_bridge();
        tunnel::testing::set_time_scale(0.02);
        (void)store_->set("cloudflare_tunnel_token", "eyJh\0IjoiYWJjIn0"s);
        (void)tunnel::tunnel_save_named_public_url("mobile.example.com");
        (void)tunnel::set_tunnel_auto_start_enabled(true);
        // The watchdog's lines go to a file until it has retried twice.
        const fs::path said = run_temp_folder() / "watchdog-said";
        const int out = ::dup(2);
        const int file = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out < 0 || file < 0 || ::dup2(file, 2) < 0) std::_Exit(2);
        tunnel::start_tunnel_watchdog();
        const std::string line = "[Tunnel] Auto-connect retry failed: ";
        const bool retried = wait_until([&] {
          const std::string text = text_of(said);
          const auto first = text.find(line);
          return first != std::string::npos && text.find(line, first + 1) != std::string::npos;
        });
        ::dup2(out, 2);
        const std::string text = text_of(said);
        (void)!::write(2, text.data(), text.size());
        std::_Exit(retried && calls_in(path_bin()).empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      "\\[Tunnel\\] Auto-connect retry failed: The saved named-tunnel token holds a NUL byte and cannot be used\\. "
      "Save the token again in Settings\\.\n");
}

// tunnel_download from the release that the resource folder pins, served on
// loopback: the body is checked against the pinned digest before it takes
// its name, and only then can the tunnel run it.
TEST_F(DesktopTunnel, TheDownloadLandsOnlyTheVerifiedReleaseAsTheProgramsOwnCopy) {
  const std::string binary = text_of(fs::path(KORV_BINARY_DIR) / "tests" / "korv_cloudflared_stand_in");
  ASSERT_GT(binary.size(), 1000u);
  LoopbackServer server{LoopbackServer::Scheme::Http};
  server.route("GET", "/releases/cloudflared-linux-amd64", ScriptedReply{.body = binary});
  const fs::path release_file = node_.resource_dir() / "cloudflared-release.json";
  auto pin = [&](const std::string& path, const std::string& sha256) {
    write_file(release_file, json::dump(Json{{"url", server.url(path)}, {"sha256", sha256}}));
  };
  std::string digest = crypto::sha256_hex(binary);
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto landed = [&] {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(own_copy.parent_path(), ec)) names.push_back(e.path().filename());
    return names;
  };

  // No pinned release: how to install cloudflared, and nothing made.
  std::error_code ec;
  fs::remove(release_file, ec);
  EXPECT_EQ(shown(tunnel::tunnel_download()), "error " + std::string(tunnel::kInstallHint));
  EXPECT_FALSE(fs::exists(data_dir / "bin"));
  EXPECT_FALSE(fs::exists(places / "work" / "Korvane"));

  // A release file that cannot be read says so, and why: never taken for
  // an installation that pins none.
  struct Unreadable {
    const char* name;
    std::string text;
    std::string why;  // how the answer's reason starts
  };
  const Unreadable unreadable[] = {
      {"a typo", R"({"url": ")" + server.url("/releases/cloudflared-linux-amd64") + R"(", "sha256": })", ""},
      {"a digest cut short", json::dump(Json{{"url", server.url("/x")}, {"sha256", digest.substr(1)}}),
       "its sha256 is not 64 hexadecimal digits"},
      {"another scheme", json::dump(Json{{"url", "ftp://example.invalid/cloudflared"}, {"sha256", digest}}),
       "its url is neither https nor http to a loopback address"},
  };
  for (const auto& u : unreadable) {
    SCOPED_TRACE(u.name);
    write_file(release_file, u.text);
    const std::string answer = shown(tunnel::tunnel_download());
    EXPECT_TRUE(answer.starts_with("error " + release_file.string() + " cannot be read: " + u.why)) << answer;
    EXPECT_NE(answer, "error " + release_file.string() + " cannot be read: ") << "no reason given";
    EXPECT_FALSE(fs::exists(data_dir / "bin"));
  }
  // A FIFO in its place answers at once, unread.
  fs::remove(release_file);
  ASSERT_EQ(::mkfifo(release_file.c_str(), 0600), 0);
  EXPECT_EQ(shown(tunnel::tunnel_download()), "error " + release_file.string() + " cannot be read: Not a regular file");
  fs::remove(release_file);

  // Bytes other than the pinned ones, and an error answer, land nothing.
  pin("/releases/cloudflared-linux-amd64", std::string(64, '0'));
  EXPECT_EQ(shown(tunnel::tunnel_download()), "error " + std::string("Download failed: checksum mismatch"));
  EXPECT_EQ(landed(), std::vector<std::string>{});
  pin("/releases/missing", digest);
  EXPECT_EQ(shown(tunnel::tunnel_download()), "error " + std::string("Download failed: HTTP 404 Not Found"));
  EXPECT_EQ(landed(), std::vector<std::string>{});
  EXPECT_EQ(tunnel::tunnel_check(), (Json{{"found", false}}));
  // Nor into a data folder that others may write: the copy would never run.
  ASSERT_EQ(::chmod(data_dir.c_str(), 0777), 0);
  pin("/releases/cloudflared-linux-amd64", digest);
  EXPECT_EQ(shown(tunnel::tunnel_download()),
            fmt::format("error Download failed: other users may change {}, and cloudflared is not run from there",
                        own_copy.parent_path().string()));
  EXPECT_EQ(landed(), std::vector<std::string>{});
  ASSERT_EQ(::chmod(data_dir.c_str(), 0700), 0);
  // The bytes are flushed before they take the name: a flush that fails
  // lands nothing.
  EXPECT_EQ(in_child([&]() -> std::string {
              if (!fail_syscall(__NR_fsync, EIO)) return "no filter";
              return shown(tunnel::tunnel_download());
            }),
            "error Download failed: Input/output error");
  EXPECT_EQ(landed(), std::vector<std::string>{});

  // The pinned bytes (the digest may be written in capitals): bin/cloudflared,
  // the owner's alone, which the tunnel then runs.
  pin("/releases/cloudflared-linux-amd64", upper);
  auto done = tunnel::tunnel_download();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, (Json{{"path", own_copy.string()}, {"success", true}}));
  EXPECT_EQ(landed(), std::vector<std::string>{"cloudflared"});
  struct stat st {};
  ASSERT_EQ(::lstat(own_copy.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(text_of(own_copy), binary);
  EXPECT_EQ(tunnel::tunnel_check(), (Json{{"found", true}, {"path", own_copy.string()}}));
  start_bridge();
  script_cloudflared(own_copy.parent_path(), Json{{"lines", quick_tunnel_lines("https://fetched.trycloudflare.com")}});
  EXPECT_EQ(shown(tunnel::tunnel_start()), "ok " + json::dump(Json{{"running", true}, {"url", "https://fetched.trycloudflare.com"}}));
  EXPECT_EQ(calls_in(own_copy.parent_path()).size(), 1u);
  ASSERT_TRUE(tunnel::tunnel_stop());

  // A later download that fails keeps the copy there.
  pin("/releases/cloudflared-linux-amd64", std::string(64, 'a'));
  EXPECT_EQ(shown(tunnel::tunnel_download()), "error " + std::string("Download failed: checksum mismatch"));
  EXPECT_EQ(text_of(own_copy), binary);
  fs::remove(release_file, ec);
}

}  // namespace
}  // namespace korv::test
