// Publishing a mobile update with a stand-in npx on the PATH (it records its
// arguments and working folder and prints what the test puts beside it), and
// the command table of the bridge and the tunnel.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "bridge/mobile_update.hpp"
#include "dispatch/command_table.hpp"
#include "support/command_rows.hpp"
#include "support/program_home.hpp"
#include "support/temp_dir.hpp"

namespace korv::bridge {
void register_commands(CommandTable&);
}
namespace korv::tunnel {
void register_commands(CommandTable&);
}

namespace korv::test {
namespace {

namespace fs = std::filesystem;

// Before main, while the program has one thread: the stand-in npx first on
// the PATH, and a working folder of our own (the project folder is a name
// below it).
struct NpxSetup {
  fs::path root = program_folder("korv-mobile-update");
  NpxSetup() {
    fs::create_directories(root / "bin");
    fs::create_directories(root / "work");
    const std::string bin = (root / "bin").string();
    std::ofstream npx(root / "bin" / "npx");
    npx << "#!/bin/sh\n"
           "d='" << bin << "'\n"
           "printf '%s\\0' \"$@\" > \"$d/args\"\n"
           "pwd > \"$d/cwd\"\n"
           "[ -f \"$d/out\" ] && cat \"$d/out\"\n"
           "[ -f \"$d/err\" ] && cat \"$d/err\" >&2\n"
           "exit \"$(cat \"$d/exit\" 2>/dev/null || echo 0)\"\n";
    npx.close();
    fs::permissions(root / "bin" / "npx", fs::perms::owner_all);
    put_first_on_path(bin);
    if (::chdir((root / "work").c_str()) != 0) std::abort();
  }
};
const NpxSetup& npx_setup() {
  static NpxSetup* s = new NpxSetup();
  return *s;
}
const NpxSetup& npx_setup_at_start = npx_setup();

class MobileUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* f : {"args", "cwd", "out", "err", "exit"}) fs::remove(bin() / f);
    fs::remove_all(project());
    fs::create_directory(project());
  }
  void TearDown() override { fs::remove_all(project()); }

  static fs::path bin() { return npx_setup().root / "bin"; }
  static fs::path project() { return npx_setup().root / "work" / bridge::kMobileProjectFolder; }
  static std::vector<std::string> tool_args() {
    const std::string raw = read_file(bin() / "args");
    std::vector<std::string> out;
    for (std::size_t at = 0; at < raw.size();) {
      const std::size_t nul = raw.find('\0', at);
      out.push_back(raw.substr(at, nul - at));
      at = nul + 1;
    }
    return out;
  }
};

TEST_F(MobileUpdateTest, TheMessageReachesTheToolAsOneArgumentExactlyAsTyped) {
  struct Case {
    std::string message, sent;
  } cases[] = {
      {"  Fix login\n", "Fix login"},
      {" \t\n ", "Update"},
      {"", "Update"},
      {"\u3000Caf\u00e9\u00a0", "Caf\u00e9"},
      {R"(Say "hi" & echo pwned > hacked | more < in ^ %PATH% $(touch hacked) `touch hacked`; touch hacked)",
       R"(Say "hi" & echo pwned > hacked | more < in ^ %PATH% $(touch hacked) `touch hacked`; touch hacked)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = bridge::publish_mobile_update(c.message);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (Json{{"ok", true}, {"output", ""}}));
    EXPECT_EQ(tool_args(), (std::vector<std::string>{"eas-cli", "update", "--branch", "preview", "--message", c.sent,
                                                     "--non-interactive"}));
    EXPECT_EQ(read_file(bin() / "cwd"), fs::canonical(project()).string() + "\n");
  }
  EXPECT_FALSE(fs::exists(npx_setup().root / "work" / "hacked"));
  EXPECT_FALSE(fs::exists(project() / "hacked"));
}

TEST_F(MobileUpdateTest, TheToolsOutcomeIsTheAnswer) {
  struct Case {
    std::string out, err, exit;
    Json expected;
  } cases[] = {
      {"  Published update group 1\n", "", "0", {{"ok", true}, {"output", "Published update group 1"}}},
      {"Checking\n", "warn: \xff bad byte\n\n", "0", {{"ok", true}, {"output", "Checking\nwarn: \xef\xbf\xbd bad byte"}}},
      {"", "Error: not logged in\n", "1", {{"ok", false}, {"output", "Error: not logged in"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out + c.err);
    write_file(bin() / "out", c.out);
    write_file(bin() / "err", c.err);
    write_file(bin() / "exit", c.exit);
    EXPECT_EQ(bridge::publish_mobile_update("m"), Result<Json>(c.expected));
  }
}

TEST_F(MobileUpdateTest, NoProjectFolderOrNoWayToRunTheTool) {
  fs::remove_all(project());
  EXPECT_EQ(bridge::publish_mobile_update("m"), Result<Json>(fail("KorvMobile directory not found at C:\\KorvMobile")));
  EXPECT_FALSE(fs::exists(bin() / "args")) << "the tool must not run";

  write_file(project(), "a file, not a folder");
  EXPECT_EQ(bridge::publish_mobile_update("m"), Result<Json>(fail("Failed to run eas update: Not a directory")));
  EXPECT_FALSE(fs::exists(bin() / "args"));
}

// The commands that wait on a child, the network or the keyring run off the
// window's thread.
TEST(BridgeCommands, TheTableHoldsEachCommandWithItsKeysAndMode) {
  using enum CommandMode;
  const std::vector<CommandRow> rows = {
      {"get_bridge_port", Sync, {}},
      {"bridge_admin_token", Sync, {}, true},
      {"bridge_start", Sync, {"port"}, true},
      {"bridge_stop", Sync, {}, true},
      {"bridge_status", Async, {}},
      {"bridge_regenerate_token", Sync, {}, true},
      {"bridge_broadcast_alert", Sync, {"alertType", "title", "body", "jobId", "data"}, true},
      {"tunnel_check", Sync, {}, true},
      {"tunnel_download", Sync, {}, true},
      {"tunnel_get_named_config", Sync, {}, true},
      {"tunnel_save_named_token", Sync, {"token"}, true},
      {"tunnel_clear_named_token", Sync, {}, true},
      {"tunnel_save_named_public_url", Sync, {"publicUrl"}, true},
      {"tunnel_start", Sync, {}, true},
      {"tunnel_stop", Sync, {}, true},
      {"tunnel_status", Sync, {}, true},
      {"publish_mobile_update", Sync, {"message"}, true},
  };
  CommandTable table;
  bridge::register_commands(table);
  tunnel::register_commands(table);
  expect_commands(table, rows, {.placement = true});
}

}  // namespace
}  // namespace korv::test
