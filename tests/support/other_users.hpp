#pragma once
// Tests that play local users (they run as root): "nobody" plays the user, in
// a child that takes its ids; uid 1 plays another user, whose folders, files
// and links root makes for it before the child starts.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace korv::test {

inline constexpr uid_t kUser = 65534;  // nobody
inline constexpr uid_t kOther = 1;
inline constexpr uid_t kRoot = 0;

// The login name of `uid`, as the program's refusals give it.
inline std::string name_of(uid_t uid) {
  const passwd* entry = ::getpwuid(uid);
  return entry ? entry->pw_name : std::to_string(uid);
}

// A folder (made when missing), a file and a link of `owner`.
inline void owned_folder(const std::filesystem::path& path, uid_t owner, mode_t mode) {
  std::filesystem::create_directories(path);
  ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}
inline void owned_file(const std::filesystem::path& path, const std::string& content, uid_t owner, mode_t mode) {
  write_file(path, content);
  ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}
inline void owned_link(const std::filesystem::path& path, const std::filesystem::path& to, uid_t owner) {
  std::filesystem::create_symlink(to, path);
  ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0);
}

// In a child: takes the user's ids (umask 022); false when it cannot.
inline bool become_user() {
  ::umask(022);
  return ::setresgid(kUser, kUser, kUser) == 0 && ::setresuid(kUser, kUser, kUser) == 0;
}

}  // namespace korv::test
