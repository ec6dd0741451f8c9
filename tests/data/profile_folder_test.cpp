// USERPROFILE, read by one rule wherever the program reads it: an absolute
// path, else the home folder. Its readers here are real: the agents' staging
// (written), the heartbeat's availability in `.korv/config.json` (read) and
// the tunnel's address file (written). The working folder is a shared
// folder that holds another user's `.korv`; another user's link there leads
// to a private folder of the owner's.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "agents/staging.hpp"
#include "data/data_folder.hpp"
#include "heartbeat/active_hours.hpp"
#include "support/scoped_env.hpp"
#include "support/other_users.hpp"
#include "support/temp_dir.hpp"
#include "tunnel/tunnel.hpp"

namespace korv {
namespace {

namespace fs = std::filesystem;

// The availability window of a config.json.
std::string window(const char* from, const char* to) {
  return std::string("{\"availableFrom\": \"") + from + "\", \"availableTo\": \"" + to + "\"}";
}

// Which config.json the availability came from, by the three times at which
// only one of the windows below is open. Nothing read counts as inside at
// every time.
std::string availability_read() {
  auto inside = [](unsigned hour, unsigned minute) {
    return heartbeat::is_within_active_hours(std::nullopt, {.weekday = 1, .hour = hour, .minute = minute});
  };
  const bool home = inside(19, 0), profile = inside(5, 15), others = inside(1, 0);
  if (home && profile && others) return "none";
  std::string read;
  if (home) read += "home ";
  if (profile) read += "profile ";
  if (others) read += "another user's or through the link ";
  return read;
}

// Every entry below `folder`, for a before-and-after look.
std::string tree(const fs::path& folder) {
  std::string out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    out += it->path().lexically_relative(folder).string() + "\n";
  return out;
}

TEST(ProfileFolder, NothingIsReadOrWrittenBelowTheWorkingFolderOrThroughAnotherUsersLink) {
  if (::geteuid() != 0) GTEST_SKIP() << "playing another user needs root";
  test::TempDir tmp{"korv-profile"};
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  const fs::path home = tmp / "home", profile = tmp / "profile", priv = tmp / "private", share = tmp / "share";
  test::owned_folder(home, 0, 0700);
  test::owned_folder(profile, 0, 0700);
  test::owned_folder(priv, 0, 0700);
  test::owned_folder(share, 0, 01777);
  test::write_file(home / ".korv" / "config.json", window("18:30", "19:30"));
  test::write_file(profile / ".korv" / "config.json", window("05:00", "05:30"));
  test::write_file(priv / ".korv" / "config.json", window("01:00", "01:01"));
  // Another user's `.korv` in the shared working folder, open to all.
  test::owned_folder(share / ".korv", test::kUser, 0777);
  test::owned_folder(share / ".korv" / "dispatch-staging", test::kUser, 0777);
  test::owned_file(share / ".korv" / "config.json", window("01:00", "01:01"), test::kUser, 0666);
  test::owned_link(share / "theirs", priv, test::kUser);
  const std::string share_before = tree(share), private_before = tree(priv);

  test::ScopedEnv profile_value("USERPROFILE", std::nullopt);
  test::ScopedEnv no_data_dir("KORV_DATA_DIR", std::nullopt);
  test::ScopedCwd in_share(share);
  data::ScopedHomeFolder scoped_home(home);

  struct Row {
    const char* name;
    std::optional<std::string> value;  // USERPROFILE; none: unset
    std::string read;                  // whose config.json the availability came from
    std::optional<fs::path> written;   // where the staging and the address file land; none: nowhere
  };
  const Row rows[] = {
      {"unset", std::nullopt, "home ", home},
      {"empty", "", "home ", home},
      {"relative", ".", "home ", home},
      {"relative, a name", ".korv/..", "home ", home},
      // Passed over: the place of another user's link counts as unset.
      {"another user's link in a shared folder", (share / "theirs").string(), "home ", home},
      {"an absolute shared folder", share.string(), "home ", home},
      {"an absolute private folder", profile.string(), "profile ", profile},
  };
  const std::string url = "https://profile-fox.trycloudflare.com";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    profile_value.set(row.value);

    EXPECT_EQ(availability_read(), row.read);

    auto staged = agents::stash_large_arg(std::string(9000, 's'), "profile");
    tunnel::persist_tunnel_url(url);
    if (row.written) {
      ASSERT_TRUE(staged.file);
      EXPECT_EQ(staged.file->parent_path(), *row.written / ".korv" / "dispatch-staging");
      EXPECT_TRUE(staged.file->is_absolute());
      EXPECT_EQ(test::read_file(*staged.file), std::string(9000, 's'));
      EXPECT_EQ(test::read_file(*row.written / ".korv" / "tunnel-url.txt"), url);
      fs::remove(*staged.file);
    } else {
      EXPECT_FALSE(staged.file);
      EXPECT_EQ(staged.arg, std::string(9000, 's'));
    }
    tunnel::clear_tunnel_url_file();
    std::error_code ec;
    for (const fs::path& at : {home, profile}) fs::remove(at / ".korv" / "tunnel-url.txt", ec);
    EXPECT_EQ(tree(share), share_before);
    EXPECT_EQ(tree(priv), private_before);
  }
}

}  // namespace
}  // namespace korv
