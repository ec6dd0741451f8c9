// What the page stores (local storage, IndexedDB, caches) is as private as
// the data folder: nothing under the webview's folders is readable by
// another local user, also what an earlier run left with open modes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/e2e_app.hpp"
#include "support/temp_dir.hpp"

namespace korv::test {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

// Whether user nobody can open `path` (a file to read, a folder to list).
bool nobody_can_open(const fs::path& path) {
  const std::string text = path.string();
  const int flags = fs::is_directory(path) ? O_RDONLY | O_DIRECTORY : O_RDONLY;
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    ::_exit(::open(text.c_str(), flags | O_NONBLOCK) >= 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Without root: no permission for others on the entry, or on a folder on
// its way from the top.
bool others_have_a_way(const fs::path& path, const fs::path& top) {
  for (fs::path at = path;; at = at.parent_path()) {
    const auto perms = fs::symlink_status(at).permissions();
    const bool needed = at == path ? (perms & fs::perms::others_read) != fs::perms::none
                                   : (perms & fs::perms::others_exec) != fs::perms::none;
    if (!needed) return false;
    if (at == top || at == at.parent_path()) return true;
  }
}

TEST(E2ePageData, NothingThePageStoresIsReadableByOthers) {
  if (!fs::exists(E2eApp::default_program())) GTEST_SKIP() << "korvane_e2e is not built";
  TempDir home;
  // A home folder others may pass through, as most are.
  fs::create_directories(home.path() / ".cache");
  for (const auto& p : {home.path(), home.path() / ".local", home.path() / ".local/share", home.path() / ".cache"}) {
    fs::create_directories(p);
    fs::permissions(p, fs::perms(0755));
  }
  // What an earlier run left, with the usual modes.
  const fs::path old_data = home.path() / ".local/share/korvane/webview/localstorage";
  fs::create_directories(old_data);
  std::ofstream(old_data / "old.sqlite3") << "earlier";
  for (const auto& p : {home.path() / ".local/share/korvane", home.path() / ".local/share/korvane/webview", old_data})
    fs::permissions(p, fs::perms(0755));
  fs::permissions(old_data / "old.sqlite3", fs::perms(0644));

  {
    E2eApp app({.home = home.path()});
    ASSERT_TRUE(app.started()) << app.started().error();
    auto stored = app.eval(R"(
      localStorage.setItem('owner-note', 'private');
      await new Promise((resolve, reject) => {
        const open = indexedDB.open('notes', 1);
        open.onupgradeneeded = () => open.result.createObjectStore('notes');
        open.onerror = () => reject(open.error);
        open.onsuccess = () => {
          const tx = open.result.transaction('notes', 'readwrite');
          tx.objectStore('notes').put('private', 'k');
          tx.oncomplete = () => { open.result.close(); resolve(); };
          tx.onerror = () => reject(tx.error);
        };
      });
      return localStorage.getItem('owner-note');)");
    ASSERT_EQ(stored, Json("private"));
    // An orderly exit writes local storage out.
    ASSERT_TRUE(app.close_main_window());
    ASSERT_EQ(app.wait_exit(30s), 0) << app.stderr_text();
  }

  std::size_t files = 0;
  for (const fs::path& top : {home.path() / ".local/share/korvane", home.path() / ".cache/korvane"}) {
    ASSERT_TRUE(fs::is_directory(top)) << top;
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_symlink()) continue;
      if (it->is_regular_file()) ++files;
      if (::geteuid() == 0)
        EXPECT_FALSE(nobody_can_open(it->path())) << it->path();
      else
        EXPECT_FALSE(others_have_a_way(it->path(), top)) << it->path();
    }
  }
  EXPECT_GT(files, 1u) << "the page stored nothing on disk";
}

}  // namespace
}  // namespace korv::test
