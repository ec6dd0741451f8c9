// Backup and restore through the real program: the page's IPC, the real GTK
// file dialogs on the desktop portal, answered by the stand-in portal on the
// test's session bus.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <set>

#include "backup/backup.hpp"
#include "support/child_run.hpp"
#include "support/e2e_test.hpp"
#include "support/other_users.hpp"
#include "support/stand_in_portal.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"
#include "restorer_child.hpp"
#include "zip_fixture.hpp"

namespace korv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(BackupE2e, PickersBackupAndRestoreThroughThePortalDialogs) {
  if (auto why = test::e2e_unavailable(/*needs_session_bus=*/true)) GTEST_SKIP() << *why;
  test::StandInPortal portal;
  ASSERT_TRUE(portal.ready());

  test::TempDir home;
  const fs::path d = home / ".korv";
  test::write_file(d / "businesses/default/notes.md", "# Notes\n");
  test::write_file(d / "businesses/default/dist/site.js", "kept");
  test::write_file(d / "dist/out.js", "left out");
  test::write_file(d / "run.lock", "left out");
  fs::create_directories(d / "empty");
  test::E2eApp app({.home = home.path(), .env = {{"GTK_USE_PORTAL", "1"}}});
  ASSERT_TRUE(app.started()) << app.started().error();

  portal.answer("cancel");
  EXPECT_EQ(app.invoke("backup_create").error(), "Backup cancelled") << app.stderr_text();
  EXPECT_TRUE(app.invoke("pick_folder_dialog").value_or("failed").is_null());

  // The pickers' settings reach the portal; the chosen path comes back.
  portal.answer((home / "notes.md").string());
  auto file = app.invoke("pick_file_dialog", {{"title", "Open notes"}, {"filterName", "Text"},
                                              {"extensions", {"md", "txt"}}, {"defaultPath", home.path().string()}});
  EXPECT_EQ(file.value_or("failed"), (home / "notes.md").string());
  const std::string expected = "OpenFile\tOpen notes\t{'handle_token'";
  EXPECT_NE(portal.requests().find(expected), std::string::npos) << portal.requests();
  EXPECT_NE(portal.requests().find("'filters': <[('Text', [(uint32 0, '*.md'), (0, '*.txt')])]>, 'current_folder': <b'" +
                                   home.path().string() + "'>"),
            std::string::npos)
      << portal.requests();
  portal.answer(home.path().string());
  EXPECT_EQ(app.invoke("pick_folder_dialog").value_or("failed"), home.path().string());
  EXPECT_NE(portal.requests().find("'directory': <true>"), std::string::npos) << portal.requests();

  const fs::path archive = home / "saved" / "backup.zip";
  fs::create_directories(archive.parent_path());
  portal.answer(archive.string());
  auto created = app.invoke("backup_create", Json::object(), 60s);
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ((*created)["path"], archive.string());
  EXPECT_EQ((*created)["size_bytes"], fs::file_size(archive));
  // The save dialog: the dated name and the one filter reach the portal.
  EXPECT_TRUE(std::regex_search(portal.requests(), std::regex("SaveFile\t\t.*'current_name': <'korv-backup-[0-9-]{17}\\.zip'>")))
      << portal.requests();
  EXPECT_NE(portal.requests().find("('ZIP archive', [(uint32 0, '*.zip')])"), std::string::npos) << portal.requests();

  auto stored = test::read_zip(archive);
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored[0].name, "_korv_backup_manifest.json");
  std::set<std::string> names;
  std::size_t folders = 0;
  for (const auto& s : stored) {
    names.insert(s.name);
    EXPECT_EQ(s.mtime, stored[0].mtime) << s.name;
    // A folder has an entry only to carry bits other than the 0700 a
    // restore gives.
    if (s.name.ends_with("/")) {
      ++folders;
      EXPECT_NE(fs::status(d / s.name).permissions() & fs::perms::all, fs::perms::owner_all) << s.name;
      continue;
    }
    EXPECT_EQ(s.method, ZIP_CM_DEFLATE) << s.name;
  }
  EXPECT_TRUE(names.count("businesses/default/notes.md"));
  EXPECT_TRUE(names.count("businesses/default/dist/site.js"));
  EXPECT_FALSE(names.count("dist/out.js"));
  EXPECT_FALSE(names.count("run.lock"));
  EXPECT_EQ((*created)["file_count"], stored.size() - 1 - folders);

  // The restore brings the tree back and sets the changed one aside.
  test::write_file(d / "businesses/default/notes.md", "changed");
  portal.answer(archive.string());
  auto restored = app.invoke("backup_restore", Json::object(), 60s);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ((*restored)["file_count"], stored.size() - 1 - folders);
  EXPECT_EQ(test::read_file(d / "businesses/default/notes.md"), "# Notes\n");
  const fs::path aside = (*restored)["backup_of_existing"].get<std::string>();
  EXPECT_EQ(test::read_file(aside / "businesses/default/notes.md"), "changed");
  EXPECT_NE(portal.requests().find("OpenFile\t\t"), std::string::npos);

  // An archive that reaches outside changes nothing.
  for (const auto& [label, entry] : {std::pair<std::string, test::Entry>{"parent", {"../x", "evil"}},
                                     {"absolute", {(home / "y").string(), "evil"}},
                                     {"link", {"escape", home.path().string(), true}}}) {
    const fs::path bad = home / (label + ".zip");
    test::write_zip(bad, {{"_korv_backup_manifest.json", test::kManifest}, {"first.txt", "1"}, entry});
    portal.answer(bad.string());
    auto refused = app.invoke("backup_restore");
    ASSERT_FALSE(refused) << label;
    EXPECT_TRUE(refused.error().starts_with("Refusing ")) << label << ": " << refused.error();
    EXPECT_FALSE(fs::exists(home / "x") || fs::exists(home / "y")) << label;
    EXPECT_FALSE(fs::exists(d / "first.txt")) << label;
    EXPECT_EQ(test::read_file(d / "businesses/default/notes.md"), "# Notes\n") << label;
  }
  // A damaged entry, and a file against a folder of the same name, fail
  // part of the way through: the data folder is as it was.
  const test::Entry manifest{"_korv_backup_manifest.json", test::kManifest};
  test::write_zip(home / "damaged.zip", {manifest, {"first.txt", "1"}, {"big.txt", test::noisy_text(200000)}, {"last.txt", "2"}});
  test::flip_entry_bytes(home / "damaged.zip", "big.txt");
  test::write_zip(home / "clash.zip", {manifest, {"first.txt", "1"}, {"x", "file"}, {"x/y", "under a file"}});
  // The earlier restore's set-aside folder is named to the second: moved
  // out of the way meanwhile, so these fail on their archives even within
  // that second.
  fs::path earlier, held = home / "held-pre-restore";
  for (const auto& e : fs::directory_iterator(home.path()))
    if (e.path().filename().string().starts_with(".korv.pre-restore-")) earlier = e.path();
  ASSERT_FALSE(earlier.empty());
  fs::rename(earlier, held);
  for (const char* name : {"damaged.zip", "clash.zip"}) {
    portal.answer((home / name).string());
    auto failed = app.invoke("backup_restore");
    ASSERT_FALSE(failed) << name;
    EXPECT_TRUE(failed.error().ends_with("Nothing was restored: the data folder is as it was.")) << name << ": " << failed.error();
    EXPECT_FALSE(fs::exists(d / "first.txt")) << name;
    EXPECT_EQ(test::read_file(d / "businesses/default/notes.md"), "# Notes\n") << name;
  }
  fs::rename(held, earlier);
  int set_aside = 0;
  for (const auto& e : fs::directory_iterator(home.path())) set_aside += e.path().filename().string().starts_with(".korv.pre-restore-");
  EXPECT_EQ(set_aside, 1);
}

// What a chooser answers is a caller's place: found on the resolver's walk
// and opened from the folder found, a regular file only. Another user's link
// in a shared folder leads no command to the owner's private file, and
// another user's FIFO there is refused at once, not waited on for a writer;
// the user's own file is read. The real program, its real GTK dialogs, the
// stand-in portal answering.
TEST(BackupE2e, TheChoosersAnswerIsOpenedOnTheWalkARegularFileOnly) {
  if (auto why = test::e2e_unavailable(/*needs_session_bus=*/true)) GTEST_SKIP() << *why;
  if (::geteuid() != 0) GTEST_SKIP() << "playing another user needs root";
  test::StandInPortal portal;
  ASSERT_TRUE(portal.ready());

  test::TempDir home, tmp{"korv-chooser"};
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  const fs::path d = home / ".korv", priv = tmp / "private", share = tmp / "share";
  test::owned_folder(priv, 0, 0700);
  test::owned_folder(share, 0, 01777);
  test::write_file(d / "config.json", "{\"aiName\": \"Current\"}");
  // The owner's private old backup and picture, and their own copies.
  test::TempDir old_data, own_data;
  test::write_file(old_data / "config.json", "{\"aiName\": \"Private old\"}");
  test::write_file(own_data / "config.json", "{\"aiName\": \"Own\"}");
  ASSERT_TRUE(backup::create_archive(old_data.path(), priv / "old.zip", std::chrono::system_clock::now()));
  ASSERT_TRUE(backup::create_archive(own_data.path(), home / "mine.zip", std::chrono::system_clock::now()));
  test::write_file(priv / "face.png", "private face");
  test::write_file(home / "mine.png", "own face");
  test::write_file(priv / "kept.zip", "the owner's own file");
  // Nobody's links to them and FIFOs, in the shared folder.
  test::owned_link(share / "theirs.zip", priv / "old.zip", test::kUser);
  test::owned_link(share / "theirs.png", priv / "face.png", test::kUser);
  test::owned_link(share / "save.zip", priv / "kept.zip", test::kUser);
  for (const char* fifo : {"pipe.zip", "pipe.png"}) {
    ASSERT_EQ(::mkfifo((share / fifo).c_str(), 0666), 0);
    ASSERT_EQ(::lchown((share / fifo).c_str(), test::kUser, test::kUser), 0);
  }
  test::E2eApp app({.home = home.path(), .env = {{"GTK_USE_PORTAL", "1"}}});
  ASSERT_TRUE(app.started()) << app.started().error();

  const std::string nobody = test::name_of(test::kUser);
  auto link_refused = [&](const char* name) {
    return (share / name).string() + " is a link of another user (" + nobody + ") in a shared folder";
  };
  struct Row {
    std::string command, answer, expected;  // expected: the error, or "ok"
  };
  const std::vector<Row> rows = {
      {"backup_restore", (share / "theirs.zip").string(), "Open ZIP failed: " + link_refused("theirs.zip")},
      {"backup_restore", (share / "pipe.zip").string(), "Open ZIP failed: Not a regular file"},
      {"pick_avatar_image", (share / "theirs.png").string(), "Failed to read image: " + link_refused("theirs.png")},
      {"pick_avatar_image", (share / "pipe.png").string(), "Failed to read image: Not a regular file"},
      {"backup_create", (share / "save.zip").string(), "Create file failed: " + link_refused("save.zip")},
      {"pick_avatar_image", (home / "mine.png").string(), "ok"},
      {"backup_restore", (home / "mine.zip").string(), "ok"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command + " " + row.answer);
    portal.answer(row.answer);
    const auto before = std::chrono::steady_clock::now();
    auto answered = app.invoke(row.command, Json::object(), 60s);
    // At once: a blocking open of the FIFO would wait for a writer for ever;
    // the bound leaves room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 20s);
    if (row.expected != "ok") {
      EXPECT_EQ(answered ? answered->dump() : answered.error(), row.expected);
    } else {
      ASSERT_TRUE(answered) << answered.error();
      if (row.command == "pick_avatar_image") {
        EXPECT_EQ(*answered, "data:image/png;base64,b3duIGZhY2U=");
      }
    }
  }
  // Nothing of the owner's private files went anywhere, nor was changed.
  EXPECT_EQ(test::read_file(d / "config.json"), "{\"aiName\": \"Own\"}");
  EXPECT_EQ(test::read_file(priv / "kept.zip"), "the owner's own file");
  EXPECT_FALSE(fs::exists(priv / ".korv"));
}

// A backup under way when the user quits is waited for, within the road
// out's bound, like a save: the archive lands whole. One cut at the bound is
// named at the next start, which says that the backup was not made.
TEST(BackupE2e, ABackupUnderWayAtAQuitIsFinishedOrNamedAtTheNextStart) {
  if (auto why = test::e2e_unavailable(/*needs_session_bus=*/true)) GTEST_SKIP() << *why;
  test::StandInPortal portal;
  ASSERT_TRUE(portal.ready());
  test::TempDir home;
  const fs::path d = home / ".korv";
  // Data that does not compress, so that the archive takes a while.
  std::mt19937_64 random(69);
  for (int i = 0; i < 12; ++i) {
    std::string bytes(10 << 20, '\0');
    for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
      const std::uint64_t v = random();
      std::memcpy(bytes.data() + at, &v, 8);
    }
    test::write_file(d / "businesses/default/media" / fmt::format("clip-{}.bin", i), bytes);
  }
  const fs::path archive = home / "saved" / "backup.zip";
  fs::create_directories(archive.parent_path());
  {
    test::E2eApp app({.home = home.path(), .env = {{"GTK_USE_PORTAL", "1"}}});
    ASSERT_TRUE(app.started()) << app.started().error();
    portal.answer(archive.string());
    ASSERT_TRUE(app.eval("window.__KORV__.invoke('backup_create').catch(() => {}); return null;"));
    // Under way: its work folder is there, the archive not yet.
    const auto working = [&] {
      for (const auto& e : fs::directory_iterator(archive.parent_path()))
        if (e.path().filename().string().starts_with(".korv-backup-")) return true;
      return false;
    };
    ASSERT_TRUE(test::wait_until(working, 60s)) << app.stderr_text();
    ASSERT_FALSE(fs::exists(archive)) << "the backup ended before the quit";
    ::kill(app.pid(), SIGTERM);
    EXPECT_EQ(app.wait_exit(60s), 128 + SIGTERM);
    if (app.stderr_text().find("calls still unanswered: backup_create") == std::string::npos) {
      ASSERT_TRUE(fs::exists(archive)) << "the backup under way at the quit was dropped\n" << app.stderr_text();
      auto stored = test::read_zip(archive);
      std::set<std::string> names;
      for (const auto& e : stored) names.insert(e.name);
      for (int i = 0; i < 12; ++i)
        EXPECT_TRUE(names.count(fmt::format("businesses/default/media/clip-{}.bin", i))) << i;
      return;
    }
  }
  test::E2eApp again({.home = home.path()});
  ASSERT_TRUE(again.started()) << again.started().error();
  ::kill(again.pid(), SIGTERM);
  ASSERT_TRUE(again.wait_exit(30s));
  EXPECT_NE(again.stderr_text().find("[Backup] The backup to " + archive.string() +
                                     " was cut short when the program ended: it was not made\n"),
            std::string::npos)
      << again.stderr_text();
}

// A restore killed between its swap and setting the old data aside leaves
// that data under the staging folder's random name: the next start gives it
// its pre-restore name.
TEST(BackupE2e, TheNextStartNamesThePreviousDataOfAKilledRestore) {
  if (auto why = test::e2e_unavailable()) GTEST_SKIP() << *why;
  test::TempDir home;
  test::write_file(home / ".korv/businesses/default/notes.md", "restored");
  test::write_file(home / ".korv/.korv-restore-staged", "");
  test::write_file(home / ".korv.restore-Ab12Cd/businesses/default/notes.md", "previous");
  test::E2eApp app({.home = home.path()});
  ASSERT_TRUE(app.started()) << app.started().error();
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(home.path()))
    if (e.path().filename().string().starts_with(".korv.pre-restore-")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(test::read_file(aside[0] / "businesses/default/notes.md"), "previous");
  EXPECT_FALSE(fs::exists(home / ".korv.restore-Ab12Cd"));
  EXPECT_FALSE(fs::exists(home / ".korv/.korv-restore-staged"));
  EXPECT_EQ(test::read_file(home / ".korv/businesses/default/notes.md"), "restored");
}

// A restore on a file system without the exchange rename, killed after the
// old data went aside and before the staged tree took its place, leaves no
// data folder: the program then starts with the restored data, before a
// leftover legacy folder could take the empty name, and the old data keeps
// its pre-restore folder.
TEST(BackupE2e, TheProgramStartsWithTheRestoredDataAfterARestoreKilledBetweenItsRenames) {
  if (auto why = test::e2e_unavailable()) GTEST_SKIP() << *why;
  if (!test::rename_tracer_installed()) GTEST_SKIP() << "no strace to kill the restore at its renames";
  test::TempDir home;
  const fs::path d = home / ".korv";
  const fs::path aside = home / ".korv.pre-restore-2026-01-01-000000";
  test::write_file(d / "config.json", "{\"aiName\": \"Restored\"}");
  ASSERT_TRUE(backup::create_archive(d, home / "b.zip", std::chrono::system_clock::now()));
  test::write_file(d / "config.json", "{\"aiName\": \"Old\"}");
  test::write_file(home / ".quib/config.json", "{\"aiName\": \"Legacy\"}");
  // The calls: the refused exchange, data → aside, then staging → data.
  auto killed = test::run_self_killed_at("renameat2", 3, test::restorer_env(home / "b.zip", d, aside));
  ASSERT_TRUE(killed) << killed.error();
  ASSERT_EQ(killed->signal, SIGKILL) << killed->describe();
  ASSERT_FALSE(fs::exists(d));

  test::E2eApp app({.home = home.path()});
  ASSERT_TRUE(app.started()) << app.started().error();
  auto config = app.invoke("get_config");
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ((*config)["aiName"], "Restored") << *config;
  EXPECT_EQ(test::read_file(aside / "config.json"), "{\"aiName\": \"Old\"}");
  EXPECT_EQ(test::read_file(home / ".quib/config.json"), "{\"aiName\": \"Legacy\"}");
  for (const auto& e : fs::directory_iterator(home.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".korv.restore-")) << e.path();
}

}  // namespace
}  // namespace korv
