// The folders a business-profile save makes are the user's alone, and a new
// profile is 0600; a folder that was there keeps its bits.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "data/data_folder.hpp"
#include "data/documents.hpp"
#include "support/temp_dir.hpp"

namespace korv::test {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(BusinessProfileModes, MadeFoldersAreTheUsersAloneAndFoldersThereKeepTheirBits) {
  TempDir tmp{"korv-profile-modes"};
  data::ScopedHomeFolder scope{tmp / "home"};
  const mode_t umask_before = ::umask(022);  // a usual umask, which leaves 0755 for an ordinary folder
  fs::create_directories(tmp / "shared");
  fs::permissions(tmp / "shared", static_cast<fs::perms>(0755));
  const fs::path target = tmp / "shared/profiles/acme";
  const auto saved = data::save_business_profile("# Acme", std::nullopt, target.string());
  ::umask(umask_before);
  ASSERT_EQ(saved, Result<std::string>("Business profile saved"));
  EXPECT_EQ(mode_of(tmp / "shared"), 0755u) << "a folder that was there";
  EXPECT_EQ(mode_of(tmp / "shared/profiles"), 0700u);
  EXPECT_EQ(mode_of(target), 0700u);
  EXPECT_EQ(mode_of(target / "business-profile.md"), 0600u);
}

}  // namespace
}  // namespace korv::test
