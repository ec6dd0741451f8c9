// What each child the program starts finds around it, with the program
// started from a shared folder (as from a terminal in /tmp) that holds another
// user's stand-ins (a module edge_tts.py, a folder "C:\KorvMobile", node, npx
// and the other programs' names), and a PATH whose first entries are a 1777
// folder, the other user's folder, the other user's link, "" and "." (each
// holding the same stand-ins), then a folder of recorders and the system's.
// A recorder is a script of the user's run by "#!/usr/bin/env node": it
// writes where it started and its PATH, so a child's own look-up of node
// goes through the PATH it was given. No stand-in may ever run; each child
// starts in a folder of ours and gets only judged PATH entries.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "bridge/admin_client.hpp"
#include "bridge/bridge_server.hpp"
#include "bridge/mobile_update.hpp"
#include "core/exit_gate.hpp"
#include "core/files.hpp"
#include "core/process/unique_fd.hpp"
#include "core/json.hpp"
#include "core/trusted_programs.hpp"
#include "hardware/ollama_local.hpp"
#include "hardware/ollama_service.hpp"
#include "node/changelog_commands.hpp"
#include "node/node_api.hpp"
#include "platform/opener.hpp"
#include "support/node_stand_in/node_stand_in.hpp"
#include "support/other_users.hpp"
#include "support/program_home.hpp"
#include "support/wait_until.hpp"
#include "trading/wallet_tool.hpp"
#include "tunnel/tunnel.hpp"
#include "voice/synthesis.hpp"
#include "voice/voice_commands.hpp"

namespace korv::test::child_surroundings {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Before main, while the program has one thread (the home folder is the one
// this test program made for itself).
const fs::path places = program_folder("korv-children-places");
const fs::path calls = places / "calls.log";
NodeStandIn& node_stand_in = NodeStandIn::shared();

// Every name a child is started by, or looks up itself.
constexpr const char* kNames[] = {"node", "npx", "python3", "git", "xdg-open", "ollama", "cloudflared", "cmd", "where"};

// The other user's stand-ins in `folder`: each says it ran.
void their_stand_ins(const fs::path& folder, uid_t folder_owner, mode_t mode) {
  owned_folder(folder, folder_owner, mode);
  for (const char* name : kNames)
    owned_file(folder / name, "#!/bin/sh\necho \"STAND-IN " + std::string(name) + " ran\" >> '" + calls.string() + "'\n",
               kUser, 0755);
}

// A recorder of the user's: one JSON line (its name, working folder, PATH,
// arguments). `then` is more of its script (JavaScript).
void recorder(const fs::path& file, const std::string& name, const std::string& then = "") {
  owned_file(file,
             "#!/usr/bin/env node\n"
             "require('fs').appendFileSync(" + Json(calls.string()).dump() + ", JSON.stringify({name: " +
                 Json(name).dump() + ", cwd: process.cwd(), path: process.env.PATH || null, "
                 "argv: process.argv.slice(2)}) + '\\n');\n" + then,
             kRoot, 0755);
}

// A loopback listener of this process, for the bridge's port (the tunnel
// publishes only a port our own bridge listens on).
process::UniqueFd listener(std::uint16_t& port) {
  process::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), 8) != 0 || ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
    return {};
  port = ntohs(address.sin_port);
  return fd;
}

std::vector<Json> recorded() {
  std::vector<Json> out;
  std::ifstream in(calls);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("{")) out.push_back(Json::parse(line));
  }
  return out;
}

class ChildSurroundings : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "another user's folders and programs need root";
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    saved_cwd_ = fs::current_path();
    node_stand_in.reset();
    hardware::testing::set_engine_search(std::vector<fs::path>{}, std::nullopt);
    hardware::testing::set_version_check_limit(5s);
    voice::testing::set_executable_dir(places / "empty");
    trading::wallet_tool::set_wait_scale_for_testing(0.01);
  }
  void TearDown() override {
    if (::geteuid() != 0) return;
    ::setenv("PATH", saved_path_.c_str(), 1);
    ::unsetenv("LOCALAPPDATA");
    fs::current_path(saved_cwd_);
    hardware::testing::set_engine_search(std::nullopt, std::nullopt);
    voice::testing::reset_python_for_tts();
    voice::testing::set_executable_dir(std::nullopt);
    trading::wallet_tool::set_wait_scale_for_testing(1);
    tunnel::stop_tunnel_child_for_exit();
    if (tunnel::testing::watchdog_running()) exit_gate::begin_exit();
    EXPECT_TRUE(wait_until([] { return !tunnel::testing::watchdog_running(); })) << "the watchdog kept running";
    exit_gate::testing::reopen();
    bridge::testing::accept_own_listener(false);
    ::unsetenv("KORV_BRIDGE_PORT");
    bridge::testing::reset_port();
  }
  std::string saved_path_;
  fs::path saved_cwd_;
};

TEST_F(ChildSurroundings, NoStandInRunsAndEachChildStartsInAFolderOfOursWithOnlyJudgedPathEntries) {
  const fs::path share = places / "share", recorders = places / "recorders", work = places / "work";
  const fs::path data = *files::home_dir() / ".korv";
  owned_folder(data, kRoot, 0700);
  owned_folder(places / "empty", kRoot, 0755);
  owned_folder(work, kRoot, 0755);
  // The shared working folder: the other user's module, project folder and programs.
  their_stand_ins(share, kRoot, 01777);
  owned_file(share / "edge_tts.py", "open('" + calls.string() + "', 'a').write('STAND-IN edge_tts.py ran\\n')\n", kUser,
             0644);
  owned_folder(share / bridge::kMobileProjectFolder, kUser, 0755);
  owned_file(share / bridge::kMobileProjectFolder / "package.json", "{}", kUser, 0644);
  their_stand_ins(places / "sticky", kRoot, 01777);
  their_stand_ins(places / "theirs", kUser, 0755);
  their_stand_ins(places / "linked", kUser, 0755);
  owned_link(places / "their-link", places / "linked", kUser);
  // The user's own programs, and the real Python behind its name.
  owned_folder(recorders, kRoot, 0755);
  for (const char* name : {"npx", "git", "xdg-open", "ollama", "cloudflared", "cmd", "where"})
    recorder(recorders / name, name);
  recorder(recorders / "python3", "python3",
           "const r = require('child_process').spawnSync('/usr/bin/python3', process.argv.slice(2), "
           "{stdio: 'inherit'});\nprocess.exit(r.status === null ? 1 : r.status);\n");
  // The wallet tool's companion, installed where LOCALAPPDATA says.
  const fs::path server = places / "local" / "awal" / "Data" / "server";
  owned_folder(places / "local", kRoot, 0755);
  owned_folder(server / "node_modules" / "electron" / "dist", kRoot, 0755);
  recorder(server / "node_modules" / "electron" / "dist" / "electron.exe", "electron.exe");
  owned_file(server / "bundle-electron.js", "", kRoot, 0644);
  // cloudflared, where remote access looks first, and our bridge's port.
  owned_folder(data / "bin", kRoot, 0755);
  recorder(data / "bin" / "cloudflared", "cloudflared");
  std::uint16_t bridge_port = 0;
  const auto bridge = listener(bridge_port);
  ASSERT_TRUE(bridge.valid());
  ASSERT_EQ(::setenv("KORV_BRIDGE_PORT", std::to_string(bridge_port).c_str(), 1), 0);
  bridge::testing::reset_port();
  bridge::testing::accept_own_listener(true);
  tunnel::testing::set_time_scale(0.05);

  const std::string judged = recorders.string() + ":/usr/bin:/bin";
  const std::string path = (places / "sticky").string() + ":" + (places / "theirs").string() + ":" +
                           (places / "their-link").string() + "::.:" + judged;
  ASSERT_EQ(::setenv("PATH", path.c_str(), 1), 0);
  ASSERT_EQ(::setenv("LOCALAPPDATA", (places / "local").c_str(), 1), 0);
  fs::current_path(share);
  node_stand_in.set_script({{"record", true}, {"record_env", {"PATH"}}});

  struct Row {
    const char* child;
    std::function<void()> start;
    const char* recorder;  // the recorder it runs, or nothing: a Node record, or nothing runs
    fs::path folder;       // where it must start
  };
  const std::vector<Row> rows = {
      {"Node one-shot", [] { (void)node::run_node_api({"children-probe", "a text"}); }, nullptr, data},
      {"Node worker", [] { (void)node::run_node_api({"agent-list"}); }, nullptr, data},
      {"speech", [] { (void)voice::preview_voice("en-US-JennyNeural", "hello"); }, "python3", data},
      {"git", [&] { (void)node::git_get_changelog(work.string()); }, "git", work},
      {"the opener", [] { (void)opener::DesktopOpener().open("https://example.invalid/"); }, "xdg-open", data},
      {"the opener's hand-off", [] { (void)opener::DesktopOpener().start("https://example.invalid/"); }, "xdg-open",
       data},
      {"the engine", [] { (void)hardware::is_ollama_installed(); }, "ollama", data},
      {"cloudflared", [] { (void)tunnel::tunnel_start(); }, "cloudflared", data},
      {"the wallet tool's companion", [] { (void)trading::wallet_tool::awal_check_auth(); }, "electron.exe", server},
      {"npx (a mobile update)", [] {
         EXPECT_EQ(bridge::publish_mobile_update("m"),
                   Result<Json>(fail("KorvMobile directory not found at C:\\KorvMobile")));
       }, nullptr, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.child);
    std::error_code ec;
    fs::remove(calls, ec);
    node_stand_in.clear_records();
    voice::testing::reset_python_for_tts();
    row.start();
    if (row.recorder) {
      ASSERT_TRUE(wait_until([&] {
        for (const auto& r : recorded())
          if (r["name"] == row.recorder) return true;
        return false;
      })) << "the user's " << row.recorder << " did not run:\n" << read_file(calls);
      for (const auto& r : recorded()) {
        EXPECT_EQ(r["cwd"], row.folder.string()) << r.dump();
        EXPECT_EQ(r["path"], judged) << r.dump();
      }
    } else if (!row.folder.empty()) {
      const auto records = node_stand_in.records();
      ASSERT_FALSE(records.empty()) << "the Node child did not run";
      for (const auto& r : records) {
        EXPECT_EQ(r["cwd"], row.folder.string()) << r.dump();
        EXPECT_EQ(r["env"]["PATH"], judged) << r.dump();
      }
    } else {
      EXPECT_TRUE(recorded().empty()) << read_file(calls);
    }
    EXPECT_EQ(read_file(calls).find("STAND-IN"), std::string::npos) << "another user's stand-in ran:\n"
                                                                     << read_file(calls);
  }
}

// The PATH a child gets: absolute entries of folders only root or the user
// may change, each once; the system's folders when none is left.
TEST(ChildSearchPath, HoldsOnlyJudgedEntriesEachOnce) {
  const fs::path own = program_folder("korv-children-path");
  fs::create_directories(own / "bin");
  fs::create_directories(own / "open");
  fs::permissions(own / "open", fs::perms::all);
  const std::string bin = (own / "bin").string();
  struct Case {
    std::string given, child_gets;
  } cases[] = {
      {bin + ":/usr/bin", bin + ":/usr/bin"},
      {"::.:relative:" + bin + ":" + bin, bin},
      {(own / "open").string() + ":" + (own / "missing").string() + ":/usr/bin", "/usr/bin"},
      {"", "/bin:/usr/bin"},
      {".:", "/bin:/usr/bin"},
  };
  for (const auto& c : cases) EXPECT_EQ(programs::judged_search_path(c.given), c.child_gets) << c.given;
}

}  // namespace
}  // namespace korv::test::child_surroundings
