// Publishing a mobile update with a stand-in npx on the PATH (it records its
// arguments and working folder) and a project folder of the fixed name in the
// working folder, and the command table of the bridge and the tunnel.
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
};

// "C:\KorvMobile" is a Windows drive's folder: a folder of that name in the
// working folder (which may be a shared one), with a project whose settings
// would run scripts, is never taken for it, whatever the message.
TEST_F(MobileUpdateTest, AFolderOfThatNameInTheWorkingFolderIsNeverTheProject) {
  write_file(project() / ".npmrc", "script-shell=/bin/false\n");
  write_file(project() / "package.json", "{}");
  for (const std::string message : {"Fix login", "", "Say \"hi\" & touch hacked"}) {
    SCOPED_TRACE(message);
    EXPECT_EQ(bridge::publish_mobile_update(message),
              Result<Json>(fail("KorvMobile directory not found at C:\\KorvMobile")));
    EXPECT_FALSE(fs::exists(bin() / "args")) << "the tool ran: " << read_file(bin() / "cwd");
  }
  fs::remove_all(project());
  write_file(project(), "a file, not a folder");
  EXPECT_EQ(bridge::publish_mobile_update("m"), Result<Json>(fail("KorvMobile directory not found at C:\\KorvMobile")));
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
