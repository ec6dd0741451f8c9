// The places the surroundings name, in each form another local user can make
// them take: the shared folder itself, a relative name (below a shared
// working folder), a link of theirs, and a folder of the user's own with a
// FIFO at each file's name. Nothing of the other user's is read, used, run or
// removed, the reset empties only the owner's own data folders, and a FIFO
// is answered at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <regex>

#include "bridge/bridge_server.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "data/data_folder.hpp"
#include "heartbeat/active_hours.hpp"
#include "node/dev_backup_commands.hpp"
#include "support/other_users.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "trading/wallet_tool.hpp"
#include "tunnel/tunnel_setup.hpp"

namespace korv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What another user leaves for each variable, below the place it names.
const std::map<std::string, std::string> kTheirFiles = {
    {".korv/bridge-admin-token", "theirs-token"},                     // APPDATA
    {"npm/node_modules/awal/dist/index.js", "// theirs"},             // APPDATA
    {"awal-nodejs/Data/server/node_modules/electron/dist/electron.exe", "#!/bin/sh\n"},  // LOCALAPPDATA
    {"awal-nodejs/Data/server/bundle-electron.js", "// theirs"},      // LOCALAPPDATA
    {"Korvane/Connections/control/desktop.json", R"({"mobilePublicUrl": "https://theirs.example"})"},  // ProgramData
    {".korv/config.json", R"({"availableFrom": "01:00", "availableTo": "01:01"})"},  // USERPROFILE
};

void lay_out(const fs::path& root, uid_t owner, bool fifos, bool skip_korv = false) {
  for (const auto& [rel, content] : kTheirFiles) {
    if (skip_korv && rel.starts_with(".korv/")) continue;
    const fs::path file = root / rel;
    for (fs::path at = file.parent_path(); at != root; at = at.parent_path()) {
      if (!fs::exists(at)) {
        fs::create_directories(at);
      }
    }
    for (fs::path at = file.parent_path(); at != root; at = at.parent_path()) test::owned_folder(at, owner, 0755);
    if (fifos) {
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0) << file;
    } else {
      test::owned_file(file, content, owner, rel.ends_with(".exe") ? 0755 : 0644);
    }
  }
}

// Names, kinds and contents below `root`, FIFOs never opened.
std::string tree(const fs::path& root) {
  std::string out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    out += e.path().lexically_relative(root).string();
    if (e.is_symlink()) out += " -> " + fs::read_symlink(e.path()).string();
    else if (e.is_regular_file()) out += " = " + test::read_file(e.path());
    out += "\n";
  }
  return out;
}

// What each reader took, as one line each.
std::string what_was_taken() {
  std::string out;
  auto token = bridge::bridge_admin_token();
  out += "token " + (token ? *token : "ERR:" + token.error()) + "\n";
  std::string args;
  for (const auto& a : trading::wallet_tool::awal_cmd().spawn.args) args += a + " ";
  out += "tool " + args + "\n";
  auto companion = trading::wallet_tool::find_awal_companion();
  out += "companion " + (companion ? companion->executable : std::string("none")) + "\n";
  out += "mobile " + tunnel::managed_mobile_url().value_or("none") + "\n";
  const bool theirs_hours = heartbeat::is_within_active_hours(std::nullopt, {.weekday = 1, .hour = 1, .minute = 0});
  out += std::string("hours ") + (theirs_hours ? "theirs" : "the owner's") + "\n";
  return out;
}

TEST(SurroundingPlaces, NothingOfAnotherUsersIsTakenFromAPlaceVariableAndTheResetStaysInTheOwnersFolders) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's files need root";
  test::TempDir tmp{"korv-places"};
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  const fs::path share = tmp / "share", theirs = tmp / "theirs", own = tmp / "own", priv = tmp / "private",
                 home = tmp / "home";
  test::owned_folder(share, test::kRoot, 01777);
  test::owned_folder(theirs, test::kOther, 0755);
  test::owned_folder(own, test::kRoot, 0700);
  test::owned_folder(priv, test::kRoot, 0700);
  test::write_file(priv / "letter.txt", "private");
  test::write_file(priv / "folder" / "inside.txt", "private too");
  // The shared folder: their files, and their `.korv` a link to the owner's
  // private folder (what a reset there would empty).
  lay_out(share, test::kOther, false, true);
  test::owned_link(share / ".korv", priv, test::kOther);
  // Below the shared working folder, a relative name's folder of theirs.
  test::owned_folder(share / "rel", test::kOther, 0755);
  lay_out(share / "rel", test::kOther, false);
  lay_out(theirs, test::kOther, false);
  test::owned_link(share / "link", theirs, test::kOther);
  lay_out(own, test::kRoot, true);
  const std::string share_before = tree(share), theirs_before = tree(theirs), priv_before = tree(priv);

  data::ScopedHomeFolder scoped_home(home);
  test::ScopedCwd in_share(share);
  test::ScopedEnv no_runtime("XDG_RUNTIME_DIR", std::nullopt);
  std::vector<std::unique_ptr<test::ScopedEnv>> variables;
  for (const char* name : {"APPDATA", "LOCALAPPDATA", "ProgramData", "USERPROFILE"})
    variables.push_back(std::make_unique<test::ScopedEnv>(name, std::nullopt));

  struct Form {
    const char* name;
    std::string value;
    bool fifos = false;  // the owner's own folder: only the FIFOs are judged
  };
  const Form forms[] = {
      {"the shared folder itself", share.string()},
      {"relative", "rel"},
      {"a Windows-form name", "C:\\rel"},
      {"another user's link", (share / "link").string()},
      {"a FIFO at each file's name", own.string(), true},
  };
  for (const auto& [form, value, fifos] : forms) {
    SCOPED_TRACE(form);
    for (auto& v : variables) v->set(value);
    test::write_file(home / ".korv" / "notes.txt", "the owner's");
    test::write_file(home / ".korv" / "config.json", R"({"availableFrom": "18:30", "availableTo": "19:30"})");
    test::write_file(home / ".korv" / "dev-backup" / "kept.txt", "kept");

    auto reading = std::async(std::launch::async, what_was_taken);
    if (reading.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "a reader waits on a FIFO";
      // Each reader held is let go in turn, so that the test ends.
      for (int round = 0; round < 200 && reading.wait_for(50ms) != std::future_status::ready; ++round) {
        for (const auto& [rel, content] : kTheirFiles) {
          const int writer = ::open((own / rel).c_str(), O_WRONLY | O_NONBLOCK);
          if (writer >= 0) ::close(writer);
        }
      }
    }
    const std::string taken = reading.get();
    // The token the program made, no file's.
    EXPECT_TRUE(std::regex_search(taken, std::regex("^token [0-9a-f]{32}\n"))) << taken;
    EXPECT_NE(taken.find("mobile none\n"), std::string::npos) << taken;
    if (!fifos) {
      EXPECT_EQ(taken.find("theirs"), std::string::npos) << taken;
      EXPECT_EQ(taken.find(value), std::string::npos) << "a tool or companion from the place: " << taken;
      EXPECT_NE(taken.find("companion none\n"), std::string::npos) << taken;
    }

    ASSERT_TRUE(node::reset_app_data());
    EXPECT_FALSE(fs::exists(home / ".korv" / "notes.txt"));
    EXPECT_TRUE(fs::exists(home / ".korv" / "dev-backup" / "kept.txt"));
    EXPECT_EQ(tree(share), share_before);
    EXPECT_EQ(tree(theirs), theirs_before);
    EXPECT_EQ(tree(priv), priv_before);
  }

  // A relative HOME names the working folder: the account's own folder is taken.
  test::ScopedEnv relative_home("HOME", "rel");
  const auto found = files::home_dir();
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->is_absolute()) << *found;
}

// A child inherits a place variable only when it passes the same rule, so
// no program of ours takes a relative HOME or a shared APPDATA for the user's.
TEST(SurroundingPlaces, AChildInheritsOnlyThePlacesThatPass) {
  test::TempDir tmp{"korv-places-child"};
  const fs::path shared = tmp / "shared", own = tmp / "own";
  fs::create_directories(shared);
  fs::create_directories(own);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(own.c_str(), 0700), 0);
  test::ScopedEnv home("HOME", "rel");
  test::ScopedEnv appdata("APPDATA", shared.string());
  test::ScopedEnv local("LOCALAPPDATA", "C:\\Users\\ann\\AppData\\Local");
  test::ScopedEnv profile("USERPROFILE", own.string());
  test::ScopedEnv config("XDG_CONFIG_HOME", own.string());
  process::SpawnOptions options{.program = "/usr/bin/env"};
  options.env.set["KORV_SET_BY_US"] = "kept";
  auto out = process::run(options);
  ASSERT_TRUE(out) << out.error();
  const std::string env = "\n" + out->out;
  for (const char* gone : {"\nAPPDATA=", "\nLOCALAPPDATA="}) EXPECT_EQ(env.find(gone), std::string::npos) << gone;
  // HOME refused: the account's own folder, as this program takes it.
  EXPECT_NE(env.find("\nHOME=" + files::home_dir().value().native() + "\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("\nHOME=rel\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nUSERPROFILE=" + own.string() + "\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nXDG_CONFIG_HOME=" + own.string() + "\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nKORV_SET_BY_US=kept\n"), std::string::npos) << env;
}

}  // namespace
}  // namespace korv
