// Backup and restore through the real command table and dispatcher, on real
// folders, with a dialog service that answers as the user would and libzip
// (and the zip tools) reading the archives back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <zip.h>

#include <map>
#include <regex>
#include <set>

#include "dispatch/command_table.hpp"
#include "dispatch/dispatcher.hpp"
#include "backup/backup.hpp"
#include "backup/folder_modes.hpp"
#include "backup/staging_folder.hpp"
#include "core/dialogs.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "data/data_folder.hpp"
#include "data/pending_saves.hpp"
#include "support/child_run.hpp"
#include "support/deep_tree.hpp"
#include "support/dispatch_call.hpp"
#include "support/answering_dialogs.hpp"
#include "support/fake_app.hpp"
#include "support/killed_at_rename.hpp"
#include "support/name_swapper.hpp"
#include "support/openat_hold.hpp"
#include "support/other_users.hpp"
#include "support/syscall_hold.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"
#include "restorer_child.hpp"
#include "zip_fixture.hpp"

namespace korv::backup {
void register_commands(CommandTable&);
}

namespace korv {
namespace {

namespace fs = std::filesystem;
using test::Entry;
using test::kManifest;
using test::read_zip;
using test::write_zip;

// Every regular file below `dir` by its relative path, with its content.
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file() && !e.is_symlink()) out[e.path().lexically_relative(dir).string()] = test::read_file(e.path());
  return out;
}

class Backup : public ::testing::Test {
 protected:
  Backup() : home_scope_(home_.path()) {
    backup::register_commands(table_);
  }

  std::string call(const std::string& command) {
    auto r = test::dispatch_and_wait(dispatcher_, command);
    return r ? *r : "error: " + r.error();
  }
  Json value(const std::string& command) {
    auto text = call(command);
    return text.starts_with("error: ") ? Json(text) : Json::parse(text);
  }
  void answer(std::optional<fs::path> path) { dialogs_.answer(std::move(path)); }
  fs::path data() const { return home_ / ".korv"; }

  test::TempDir home_;
  data::ScopedHomeFolder home_scope_;
  test::AnsweringDialogs dialogs_;
  test::FakeApp app_;
  CommandTable table_;
  dispatch::Dispatcher dispatcher_{table_, app_};
};

TEST_F(Backup, ArchiveLayoutExclusionsLinksAndTheArchiveNeverInsideItself) {
  const fs::path d = data();
  test::write_file(d / "config.json", "{\"a\":1}");
  test::write_file(d / "businesses/default/dist/app.js", "kept: not top-level");
  test::write_file(d / "businesses/default/build.lock", "no");
  test::write_file(d / "notes/x.tmp", "no");
  test::write_file(d / "cache.tmp/inside.txt", "no");
  test::write_file(d / "dist-ui/index.html", "no");
  test::write_file(d / "targets.json", "no");
  test::write_file(d / "node_modules/m/index.js", "no");
  test::write_file(d / "back\\slash.txt", "slash");
  test::write_file(d / "pending-saves/0123456789ab.new", "no: the staging copy of a save under way");
  fs::create_directories(d / "empty/inner");
  fs::create_symlink(d / "config.json", d / "config-link.json");
  fs::create_symlink(d / "notes", d / "notes-link");
  fs::create_symlink(d, d / "notes/loop");  // back to a folder on the walk path
  fs::create_symlink(d / "missing", d / "dangling");
  // The program's own folders are 0700, which a restore gives without a folder entry.
  for (const auto& e : fs::recursive_directory_iterator(d))
    if (e.is_directory() && !e.is_symlink()) fs::permissions(e.path(), fs::perms::owner_all);
  answer(d / "saved.zip");  // inside the data folder

  Json r = value("backup_create");
  ASSERT_TRUE(r.is_object()) << r;
  EXPECT_EQ(r.dump(), Json({{"path", (d / "saved.zip").string()},
                            {"size_bytes", fs::file_size(d / "saved.zip")},
                            {"file_count", 4}})
                          .dump());
  EXPECT_EQ(fs::status(d / "saved.zip").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  auto stored = read_zip(d / "saved.zip");
  ASSERT_EQ(stored.size(), 5u);
  EXPECT_EQ(stored[0].name, "_korv_backup_manifest.json");
  std::map<std::string, std::string> files;
  for (std::size_t i = 1; i < stored.size(); ++i) files[stored[i].name] = stored[i].content;
  EXPECT_EQ(files, (std::map<std::string, std::string>{{"config.json", "{\"a\":1}"},
                                                        {"config-link.json", "{\"a\":1}"},
                                                        {"businesses/default/dist/app.js", "kept: not top-level"},
                                                        {"back\\slash.txt", "slash"}}));
  for (const auto& s : stored) {
    EXPECT_EQ(s.method, ZIP_CM_DEFLATE) << s.name;
    EXPECT_EQ(s.mtime, stored[0].mtime) << s.name;
  }
  // The manifest: pretty, keys in order, UTC with a numeric offset.
  EXPECT_TRUE(std::regex_match(stored[0].content,
                               std::regex("\\{\n  \"app\": \"korvane\",\n  \"version\": 1,\n  \"created_at\": "
                                          "\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+\\+00:00\",\n  \"app_version\": \"0.5.3\"\n\\}")))
      << stored[0].content;
  // The save dialog: a dated default name and the one filter.
  ASSERT_EQ(dialogs_.requests().size(), 1u);
  const auto q = dialogs_.requests()[0];
  EXPECT_EQ(q.kind, dialogs::Kind::SaveFile);
  EXPECT_TRUE(std::regex_match(q.file_name, std::regex("korv-backup-[0-9]{4}-[0-9]{2}-[0-9]{2}-[0-9]{6}\\.zip"))) << q.file_name;
  ASSERT_EQ(q.filters.size(), 1u);
  EXPECT_EQ(q.filters[0].name, "ZIP archive");
  EXPECT_EQ(q.filters[0].extensions, std::vector<std::string>{"zip"});
  // The standard tool reads it.
  auto check = process::run({.program = "unzip", .args = {"-tq", (d / "saved.zip").string()}});
  ASSERT_TRUE(check);
  EXPECT_TRUE(check->status.success()) << check->out << check->err;

  // Saved again over the existing archive: still not inside itself.
  Json again = value("backup_create");
  EXPECT_EQ(again["file_count"], 4) << again;
}

TEST_F(Backup, RestoreGivesTheSameTreeAndSetsTheOldDataAside) {
  const fs::path d = data();
  test::write_file(d / "config.json", "{}");
  test::write_file(d / "businesses/default/notes/ünïcode.md", std::string(300000, 'x') + "end");
  test::write_file(d / "a/b/c/deep.bin", std::string("\0\1\2", 3));
  const auto before = tree(d);
  answer(home_ / "backup.zip");
  ASSERT_TRUE(value("backup_create").is_object());

  test::write_file(d / "config.json", "{\"changed\":true}");
  test::write_file(d / "later.txt", "made after the backup");
  const auto changed = tree(d);
  Json r = value("backup_restore");
  ASSERT_TRUE(r.is_object()) << r;
  EXPECT_EQ(r["restored_from"], (home_ / "backup.zip").string());
  EXPECT_EQ(r["file_count"], 3);
  const std::string aside = r["backup_of_existing"].get<std::string>();
  EXPECT_TRUE(std::regex_match(aside, std::regex(".*/\\.korv\\.pre-restore-[0-9]{4}-[0-9]{2}-[0-9]{2}-[0-9]{6}"))) << aside;
  EXPECT_EQ(tree(d), before);
  EXPECT_EQ(tree(aside), changed);
  EXPECT_EQ(dialogs_.requests().back().kind, dialogs::Kind::OpenFile);

  // A second restore onto the same pre-restore name is refused, even when
  // that folder is empty, and the data folder stays.
  fs::create_directory(home_ / "taken");
  auto again = backup::restore_archive(home_ / "backup.zip", d, home_ / "taken");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().starts_with("Could not move existing data aside: ")) << again.error();
  EXPECT_EQ(tree(d), before);

  // Without a data folder nothing is set aside.
  fs::remove_all(d);
  Json fresh = value("backup_restore");
  EXPECT_TRUE(fresh["backup_of_existing"].is_null()) << fresh;
  EXPECT_EQ(tree(d), before);
}

TEST_F(Backup, UnsafeOrForeignArchivesChangeNothing) {
  const fs::path d = data();
  test::write_file(d / "config.json", "{\"keep\":1}");
  const Entry manifest{"_korv_backup_manifest.json", kManifest};
  struct Case {
    const char* label;
    std::vector<Entry> entries;
    std::string error;
  } cases[] = {
      {"parent", {manifest, {"ok.txt", "1"}, {"../x", "evil"}}, "Refusing unsafe path in archive: ../x"},
      {"absolute", {manifest, {"/tmp/korv-x", "evil"}}, "Refusing unsafe path in archive: /tmp/korv-x"},
      {"parent inside", {manifest, {"a/../../x", "evil"}}, "Refusing unsafe path in archive: a/../../x"},
      {"name too long", {manifest, {"ok/" + std::string(256, 'n'), "1"}},
       "Refusing a name longer than 255 bytes in archive: ok/" + std::string(256, 'n')},
      {"link", {manifest, {"escape", "/etc", true}, {"escape/passwd", "evil"}}, "Refusing symbolic link in archive: escape"},
      {"nested manifest only", {{"sub/_korv_backup_manifest.json", kManifest}}, "Not a Korvane backup (manifest missing)"},
      {"other app", {{"_korv_backup_manifest.json", R"({"app":"Korvane","version":1,"created_at":"","app_version":""})"}},
       "Backup file is not from Korvane"},
      {"newer", {{"_korv_backup_manifest.json", R"({"app":"korvane","version":2,"created_at":"","app_version":""})"}},
       "Backup was created by a newer version (manifest v2). Update the app and try again."},
      {"repeated key", {{"_korv_backup_manifest.json", R"({"app":"korvane","app":"korvane","version":1,"created_at":"","app_version":""})"}},
       "Parse manifest: "},
  };
  for (const auto& c : cases) {
    const fs::path archive = home_ / (std::string(c.label) + ".zip");
    write_zip(archive, c.entries);
    answer(archive);
    std::string got = call("backup_restore");
    EXPECT_TRUE(got.starts_with("error: " + c.error)) << c.label << ": " << got;
    EXPECT_EQ(tree(d), (std::map<std::string, std::string>{{"config.json", "{\"keep\":1}"}})) << c.label;
    EXPECT_FALSE(fs::exists(home_ / "x")) << c.label;
  }
  for (const auto& e : fs::directory_iterator(home_.path()))
    EXPECT_EQ(e.path().filename().string().find("pre-restore"), std::string::npos) << e.path();
  EXPECT_FALSE(fs::exists("/tmp/korv-x"));

  // Version 0 is accepted; a nested manifest beside the real one is a file;
  // a name ending in a backslash is a folder unless recorded as a Unix file.
  write_zip(home_ / "v0.zip", {{"_korv_backup_manifest.json", R"({"app":"korvane","version":0,"created_at":"","app_version":""})"},
                               {"sub/_korv_backup_manifest.json", "plain"},
                               {"folder/", ""},
                               {"dos-folder\\", "", false, false, true}});
  answer(home_ / "v0.zip");
  Json r = value("backup_restore");
  EXPECT_EQ(r["file_count"], 1) << r;
  EXPECT_EQ(test::read_file(d / "sub/_korv_backup_manifest.json"), "plain");
  EXPECT_TRUE(fs::is_directory(d / "folder"));
  EXPECT_TRUE(fs::is_directory(d / "dos-folder\\"));

  test::write_file(home_ / "not.zip", "plain text");
  answer(home_ / "not.zip");
  EXPECT_TRUE(call("backup_restore").starts_with("error: Read ZIP failed: "));
  answer(home_ / "absent.zip");
  EXPECT_TRUE(call("backup_restore").starts_with("error: Open ZIP failed: "));
}

// A damaged archive, or one whose names clash, fails part of the way
// through its entries: the user's data folder is the same folder with the
// same files afterwards, nothing is left beside it, and the text says so.
TEST_F(Backup, RestoreThatFailsPartWayLeavesTheDataFolderAsItWas) {
  const fs::path d = data();
  for (int i = 0; i < 40; ++i) test::write_file(d / "notes" / (std::to_string(i) + ".md"), "note " + std::to_string(i));
  test::write_file(d / "businesses/default/big.md", test::noisy_text(400000));
  answer(home_ / "real.zip");
  ASSERT_TRUE(value("backup_create").is_object());
  fs::copy_file(home_ / "real.zip", home_ / "flipped.zip");
  test::flip_entry_bytes(home_ / "flipped.zip", "businesses/default/big.md");

  test::write_file(d / "config.json", "{\"current\":true}");
  const auto before = tree(d);
  const Entry manifest{"_korv_backup_manifest.json", kManifest};
  const std::string noisy = test::noisy_text(100000);
  write_zip(home_ / "stored.zip", {manifest, {"first.txt", "1"}, {"raw.bin", noisy, false, true}, {"last.txt", "2"}});
  test::flip_entry_bytes(home_ / "stored.zip", "raw.bin");
  struct Case {
    const char* archive;
    std::vector<Entry> entries;  // none: the archive is there already
    std::string error;
  } cases[] = {
      {"flipped.zip", {}, "Read businesses/default/big.md: "},
      {"stored.zip", {}, "Read raw.bin: "},
      {"file-then-folder.zip", {manifest, {"a.txt", "1"}, {"x", "file"}, {"x/y", "under a file"}}, "mkdir " + (d / "x").string() + ": "},
      {"folder-then-file.zip", {manifest, {"x/y", "1"}, {"x", "over a folder"}}, "Create " + (d / "x").string() + ": "},
      {"folder-entry-then-file.zip", {manifest, {"x/", ""}, {"x", "over a folder"}}, "Create " + (d / "x").string() + ": "},
  };
  struct stat was{};
  ASSERT_EQ(::stat(d.c_str(), &was), 0);
  for (const auto& c : cases) {
    if (!c.entries.empty()) write_zip(home_ / c.archive, c.entries);
    answer(home_ / c.archive);
    const std::string got = call("backup_restore");
    EXPECT_TRUE(got.starts_with("error: " + c.error)) << c.archive << ": " << got;
    EXPECT_TRUE(got.ends_with(". Nothing was restored: the data folder is as it was.")) << c.archive << ": " << got;
    struct stat now{};
    ASSERT_EQ(::stat(d.c_str(), &now), 0) << c.archive;
    EXPECT_EQ(now.st_ino, was.st_ino) << c.archive;
    EXPECT_EQ(tree(d), before) << c.archive;
    for (const auto& e : fs::directory_iterator(home_.path()))
      EXPECT_TRUE(e.path() == d || e.path().extension() == ".zip") << c.archive << " left " << e.path();
  }

  // Without a data folder, a failure leaves none behind.
  fs::remove_all(d);
  answer(home_ / "flipped.zip");
  EXPECT_TRUE(call("backup_restore").starts_with("error: Read businesses/default/big.md: "));
  EXPECT_FALSE(fs::exists(d));
  // The undamaged archive restores.
  answer(home_ / "real.zip");
  Json r = value("backup_restore");
  ASSERT_TRUE(r.is_object()) << r;
  EXPECT_EQ(r["file_count"], 41);
  EXPECT_EQ(test::read_file(d / "businesses/default/big.md"), test::noisy_text(400000));
}

// The last step alone: a pre-restore name taken after the early check puts
// the data folder back, and the staged tree goes.
TEST_F(Backup, SwapThatCannotSetTheOldDataAsideUndoesItself) {
  const fs::path d = data();
  test::write_file(d / "config.json", "old");
  auto staged = backup::StagingFolder::create(d, "b.zip");
  ASSERT_TRUE(staged) << staged.error();
  const fs::path staging = staged->path();
  EXPECT_EQ(staging.parent_path(), home_.path());
  EXPECT_EQ(fs::status(staging).permissions() & fs::perms::all, fs::perms::owner_all);
  test::write_file(staging / "config.json", "new");
  fs::create_directory(home_ / "taken");
  {
    auto moved = std::move(*staged);
    auto swapped = moved.swap_in(d, home_ / "taken");
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error(), "Could not move existing data aside: File exists. Nothing was restored: the data folder is as it was.");
    EXPECT_EQ(test::read_file(d / "config.json"), "old");
    EXPECT_TRUE(fs::is_empty(home_ / "taken"));
    EXPECT_EQ(test::read_file(staging / "config.json"), "new");
  }
  EXPECT_FALSE(fs::exists(staging));

  auto again = backup::StagingFolder::create(d, "b.zip");
  ASSERT_TRUE(again);
  test::write_file(again->path() / "config.json", "new");
  auto swapped = again->swap_in(d, home_ / "aside");
  ASSERT_TRUE(swapped) << swapped.error();
  EXPECT_EQ(*swapped, (home_ / "aside").string());
  EXPECT_EQ(test::read_file(d / "config.json"), "new");
  EXPECT_EQ(test::read_file(home_ / "aside/config.json"), "old");
}

TEST_F(Backup, CancelledMissingDialogAndMissingDataFolder) {
  EXPECT_EQ(call("backup_create"), "error: No data directory to back up at " + data().string());
  fs::create_directories(data());
  answer(std::nullopt);
  EXPECT_EQ(call("backup_create"), "error: Backup cancelled");
  EXPECT_EQ(call("backup_restore"), "error: Restore cancelled");
  dialogs::install(nullptr);
  EXPECT_TRUE(call("backup_create").starts_with("error: Dialog channel: "));
  // Only empty folders: the manifest alone.
  fs::create_directories(data() / "empty/inner");
  auto r = backup::create_archive(data(), home_ / "b.zip", std::chrono::system_clock::now());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->file_count, 0u);
  EXPECT_EQ(read_zip(home_ / "b.zip").size(), 1u);
}

// A file system that takes no more bytes (a file size limit stands in for a
// full disk): the failing write names the entry whose bytes it was writing.
TEST_F(Backup, AWriteFailureOfTheArchiveNamesTheEntry) {
  std::string noise(1 << 20, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : noise) {  // incompressible, so the entry's bytes pass the limit
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  test::write_file(data() / "small.txt", "small");
  ASSERT_TRUE(backup::create_archive(data(), home_ / "b.zip", std::chrono::system_clock::now()));
  const std::string earlier = test::read_file(home_ / "b.zip");
  test::write_file(data() / "big.bin", noise);
  auto previous_signal = ::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit limited = saved;
  limited.rlim_cur = 256 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  auto r = backup::create_archive(data(), home_ / "b.zip", std::chrono::system_clock::now());
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous_signal);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "zip write big.bin: File too large");
  // The earlier archive is whole, and nothing of the new one is left.
  EXPECT_EQ(test::read_file(home_ / "b.zip"), earlier);
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(home_.path()))
    if (e.path() != home_ / "b.zip" && e.path() != data()) left.push_back(e.path());
  EXPECT_EQ(left, std::vector<fs::path>{});
}

// Names and permission bits come back as they were: dots inside a name are
// no parent, a backslash is a byte of a name (no folder, beside the folder it
// is not, at the end of a name too), a name that is not UTF-8 keeps its bytes
// (two that differ only there stay two; one of 255 bytes stays within the
// limit), so does one with control characters, and programs stay executable.
TEST_F(Backup, NamesAndPermissionBitsSurviveTheRoundTrip) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, mode_t>> files;
  } cases[] = {
      {"dots inside names", {{"v1..v2 changes.md", 0600}, {"notes/a..b/..hidden", 0600}, {"x../y", 0600}}},
      {"a backslash beside a file of the first part's name", {{"notes", 0600}, {"notes\\draft.md", 0600}}},
      {"a backslash beside a folder of the first part's name", {{"notes/draft.md", 0600}, {"notes\\draft.md", 0640}}},
      {"backslashes at the ends of names", {{"draft\\", 0600}, {"\\", 0600}, {"in\\/\\lead", 0600}}},
      {"permission bits", {{"ollama/bin/ollama", 0755}, {"ollama/lib/libengine.so", 0644}, {"run.sh", 0700}, {"ro.txt", 0400}}},
      {"names differing only in undecodable bytes", {{"note-\xff.md", 0600}, {"note-\xfe.md", 0600}, {"dir-\xe9/\xe9", 0600}}},
      {"a 255-byte undecodable name", {{std::string(255, '\xe9'), 0600}, {"f/" + std::string(254, '\xff') + "x", 0640}}},
      {"control characters",
       {{"n\x01l", 0600}, {"tab\there\r\n", 0600}, {"dir\x1f/\x02x", 0600}, {"caf\xc3\xa9\x1b[0m", 0600}, {"del\x7f", 0600}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path d = data();
    fs::create_directories(d);
    for (const auto& [name, mode] : c.files) {
      test::write_file(d / name, "content of " + name);
      fs::permissions(d / name, static_cast<fs::perms>(mode));
    }
    const auto before = test::read_tree(d);
    ASSERT_EQ(before.size(), c.files.size());
    [&] {
      auto made = backup::create_archive(d, home_ / "round.zip", std::chrono::system_clock::now());
      ASSERT_TRUE(made) << made.error();
      EXPECT_EQ(made->file_count, c.files.size());
      auto restored = backup::restore_archive(home_ / "round.zip", d, home_ / "aside");
      ASSERT_TRUE(restored) << restored.error();
      EXPECT_EQ(restored->file_count, c.files.size());
      const auto after = test::read_tree(d);
      EXPECT_EQ(after.size(), before.size());
      for (const auto& [name, file] : before) {
        auto it = after.find(name);
        if (it == after.end()) {
          ADD_FAILURE() << "not restored: " << name;
          continue;
        }
        EXPECT_EQ(it->second.content, file.content) << name;
        EXPECT_EQ(it->second.mode, file.mode) << name;
      }
    }();
    fs::remove_all(d);
    fs::remove_all(home_ / "aside");
  }
}

// Each entry is stored with its file's permission bits, and the manifest,
// which no file of the user's gives bits to, with the owner's alone (0600)
// rather than the library's 0666.
TEST_F(Backup, EveryEntryHoldsItsFilesBitsAndTheManifestTheOwnersAlone) {
  const fs::path d = data();
  const std::pair<const char*, mode_t> files[] = {{"shared.txt", 0644}, {"private.txt", 0600}, {"run.sh", 0755}};
  for (const auto& [name, mode] : files) {
    test::write_file(d / name, name);
    ASSERT_EQ(::chmod((d / name).c_str(), mode), 0);
  }
  ASSERT_TRUE(backup::create_archive(d, home_ / "b.zip", std::chrono::system_clock::now()));
  int err = 0;
  zip_t* za = zip_open((home_ / "b.zip").c_str(), ZIP_RDONLY, &err);
  ASSERT_NE(za, nullptr);
  std::map<std::string, mode_t> stored;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    ASSERT_EQ(zip_file_get_external_attributes(za, static_cast<zip_uint64_t>(i), 0, &opsys, &attributes), 0);
    EXPECT_EQ(opsys, ZIP_OPSYS_UNIX);
    stored[zip_get_name(za, static_cast<zip_uint64_t>(i), 0)] = (attributes >> 16) & 07777;
  }
  zip_close(za);
  EXPECT_EQ(stored[std::string(backup::kManifestName)], 0600u);
  for (const auto& [name, mode] : files) EXPECT_EQ(stored[name], mode) << name;
}

// A path the format cannot name (its length is kept in 16 bits) fails the
// backup, naming the file, rather than storing it cut short under another
// name; the earlier archive stays.
TEST_F(Backup, APathTooLongForAnArchiveFailsTheBackupNamingIt) {
  test::TempDir home("korv-long", test::deep_tree_parent());
  const fs::path d = home / ".korv";
  fs::create_directories(d);
  test::write_file(d / "config.json", "{}");
  ASSERT_TRUE(backup::create_archive(d, home / "b.zip", std::chrono::system_clock::now()));
  const std::string earlier = test::read_file(home / "b.zip");
  const std::string name(250, 'n');
  constexpr std::size_t kDepth = 262;  // 65,762 bytes down to the file
  test::make_chain(d, kDepth, name, [&](int fd, std::size_t level) {
    if (level == kDepth) test::write_file_at(fd, "deepest.md", "far down");
  });
  auto made = backup::create_archive(d, home / "b.zip", std::chrono::system_clock::now());
  ASSERT_FALSE(made) << "stored " << made->file_count << " files";
  std::string entry;
  for (std::size_t i = 0; i < kDepth; ++i) entry += name + "/";
  EXPECT_EQ(made.error(), "zip start_file " + entry + "deepest.md: a path longer than 65535 bytes, which an archive cannot name");
  EXPECT_EQ(test::read_file(home / "b.zip"), earlier);
  EXPECT_TRUE(test::remove_deep(d));
}

// Trees that paths cannot name, walked and restored with the usual limit of
// open files: every file is stored and comes back.
TEST_F(Backup, DeepAndLongTreesAreStoredWholeUnderADescriptorLimit) {
  struct Case {
    const char* label;
    std::size_t depth;
    std::string name;
  } cases[] = {
      {"a path past PATH_MAX", 200, std::string(40, 'p')},  // 8,200 bytes deep
      {"1,500 deep", 1500, "d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::TempDir home("korv-deep", test::deep_tree_parent());
    const fs::path d = home / ".korv";
    fs::create_directories(d);
    test::write_file(d / "config.json", "{}");
    test::make_chain(d, c.depth, c.name, [&](int fd, std::size_t level) {
      if (level % 100 == 0 || level == c.depth) test::write_file_at(fd, "f" + std::to_string(level), "at " + std::to_string(level), 0750);
    });
    const auto before = test::read_tree(d);
    const std::string report = test::in_child([&]() -> std::string {
      rlimit limit{1024, 1024};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return "setrlimit failed";
      auto made = backup::create_archive(d, home / "deep.zip", std::chrono::system_clock::now());
      if (!made) return "backup: " + made.error();
      if (made->file_count != before.size())
        return "backup: file_count " + std::to_string(made->file_count) + " of " + std::to_string(before.size());
      auto restored = backup::restore_archive(home / "deep.zip", d, home / "aside");
      if (!restored) return "restore: " + restored.error();
      if (restored->file_count != before.size()) return "restore: file_count " + std::to_string(restored->file_count);
      return "";
    });
    EXPECT_EQ(report, "");
    if (report.empty()) {
      EXPECT_EQ(test::read_tree(d), before);
      EXPECT_EQ(test::read_tree(home / "aside"), before);
    }
    EXPECT_TRUE(test::remove_deep(d));
    EXPECT_TRUE(test::remove_deep(home / "aside"));
  }
}

// A backup saved over an earlier one: a kill while the new one is written
// leaves the earlier archive whole; once complete, the new one is the
// user's alone whatever the file it replaced allowed.
TEST_F(Backup, SavingOverAnEarlierArchiveReplacesItOnlyWhenComplete) {
  const fs::path d = data();
  test::write_file(d / "config.json", "{\"first\":true}");
  const fs::path archive = home_ / "korv-backup.zip";
  ASSERT_TRUE(backup::create_archive(d, archive, std::chrono::system_clock::now()));
  fs::permissions(archive, static_cast<fs::perms>(0644));
  const std::string earlier = test::read_file(archive);
  for (int i = 0; i < 24; ++i) test::write_file(d / ("big" + std::to_string(i) + ".bin"), test::noisy_text(2 << 20));

  // Killed once the new archive's bytes are on their way to the disk.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)backup::create_archive(d, archive, std::chrono::system_clock::now());
    ::_exit(0);
  }
  // The new archive is written in a folder of its own beside the earlier one.
  auto is_work_folder = [](const fs::path& p) { return p.filename().string().starts_with(".korv-backup-"); };
  auto writing = [&] {
    if (test::read_file(archive) != earlier) return true;  // the earlier one touched
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home_.path()))
      if (is_work_folder(e.path()))
        for (fs::directory_iterator it(e.path(), ec), end; !ec && it != end; it.increment(ec))
          if (it->is_regular_file(ec) && it->file_size(ec) > (1 << 20)) return true;
    return false;
  };
  const bool seen = test::wait_until(writing, test::kBusyMachineWait, std::chrono::milliseconds(1));
  // Nobody else can reach the archive being written either.
  int work_folders = 0;
  for (const auto& e : fs::directory_iterator(home_.path())) {
    if (!is_work_folder(e.path())) continue;
    ++work_folders;
    EXPECT_EQ(e.status().permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none) << e.path();
  }
  EXPECT_EQ(work_folders, 1);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(seen);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the backup ended before the kill";
  EXPECT_EQ(test::read_file(archive), earlier);
  EXPECT_EQ(read_zip(archive).size(), 2u);

  auto made = backup::create_archive(d, archive, std::chrono::system_clock::now());
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->file_count, 25u);
  EXPECT_EQ(fs::status(archive).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_zip(archive).size(), 26u);
}

// A data folder that is a link to a folder elsewhere (here on another file
// system where there is one): a restore puts the new data behind the link
// and keeps the link, the previous data set aside beside the real folder;
// a restore killed there is finished there at the next start.
TEST_F(Backup, ALinkedDataFolderKeepsItsLinkAndGetsTheNewData) {
  test::TempDir disk("korv-other-disk", test::deep_tree_parent());
  const fs::path real = disk / "korv-data";
  const fs::path d = data();
  test::write_file(real / "config.json", "{\"backed\":\"up\"}");
  test::write_file(real / "notes/a.md", "a");
  fs::create_symlink(real, d);
  const auto before = tree(real);
  answer(home_ / "b.zip");
  ASSERT_TRUE(value("backup_create").is_object());
  test::write_file(real / "config.json", "{\"changed\":true}");
  const auto changed = tree(real);

  Json r = value("backup_restore");
  ASSERT_TRUE(r.is_object()) << r;
  ASSERT_TRUE(fs::is_symlink(fs::symlink_status(d))) << "the link was replaced";
  EXPECT_EQ(fs::read_symlink(d), real);
  EXPECT_EQ(tree(real), before);
  const fs::path aside = r["backup_of_existing"].get<std::string>();
  EXPECT_EQ(aside.parent_path(), disk.path());
  EXPECT_TRUE(aside.filename().string().starts_with(".korv.pre-restore-")) << aside;
  EXPECT_EQ(tree(aside), changed);
  std::vector<fs::path> at_home;
  for (const auto& e : fs::directory_iterator(home_.path())) at_home.push_back(e.path().filename());
  std::sort(at_home.begin(), at_home.end());
  EXPECT_EQ(at_home, (std::vector<fs::path>{".korv", "b.zip"}));

  // Killed after the swap and before the previous data had its name, and
  // killed while staging.
  test::write_file(disk / "korv-data.restore-Ab12Cd/config.json", "previous");
  test::write_file(disk / "korv-data.restore-Ef34Gh" / std::string(backup::kStagedMarker), "");
  test::write_file(real / std::string(backup::kStagedMarker), "");
  auto named = backup::finish_interrupted_restores(d, [&] { return home_ / ".korv.pre-restore-2026-01-01-000000"; });
  EXPECT_EQ(named, std::vector<fs::path>{disk / ".korv.pre-restore-2026-01-01-000000"});
  EXPECT_FALSE(fs::exists(disk / "korv-data.restore-Ab12Cd"));
  EXPECT_FALSE(fs::exists(disk / "korv-data.restore-Ef34Gh"));
  EXPECT_EQ(tree(real), before);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(d)));
}

// What a restore killed part-way leaves is put right at the next start: the
// previous data set aside by the swap gets its pre-restore name, a staged
// tree that never went in goes, and a restore still at work is left alone.
TEST_F(Backup, AnInterruptedRestoreIsFinishedAtTheNextStart) {
  const fs::path d = data();
  test::write_file(d / "config.json", "restored");
  test::write_file(d / std::string(backup::kStagedMarker), "");  // swapped in just before the kill
  test::write_file(home_ / ".korv.restore-Ab12Cd/config.json", "previous");
  test::write_file(home_ / ".korv.restore-Ef34Gh/config.json", "half extracted");
  test::write_file(home_ / ".korv.restore-Ef34Gh" / std::string(backup::kStagedMarker), "");
  fs::create_directories(home_ / ".korv.restore-Ij56Kl");
  test::write_file(home_ / ".korv.restore-Mn78Op/config.json", "another copy's restore");
  const int held = ::open((home_ / ".korv.restore-Mn78Op").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  test::write_file(home_ / ".korv.pre-restore-2026-01-01-000000/config.json", "an older restore");

  auto named = backup::finish_interrupted_restores(d, [&] { return home_ / ".korv.pre-restore-2026-01-01-000000"; });
  ::close(held);
  ASSERT_EQ(named, std::vector<fs::path>{home_ / ".korv.pre-restore-2026-01-01-000000-2"});
  EXPECT_EQ(test::read_file(named[0] / "config.json"), "previous");
  EXPECT_EQ(test::read_file(home_ / ".korv.pre-restore-2026-01-01-000000/config.json"), "an older restore");
  EXPECT_EQ(tree(d), (std::map<std::string, std::string>{{"config.json", "restored"}}));
  EXPECT_FALSE(fs::exists(home_ / ".korv.restore-Ab12Cd"));
  EXPECT_FALSE(fs::exists(home_ / ".korv.restore-Ef34Gh"));
  EXPECT_FALSE(fs::exists(home_ / ".korv.restore-Ij56Kl"));
  EXPECT_EQ(test::read_file(home_ / ".korv.restore-Mn78Op/config.json"), "another copy's restore");
  fs::remove_all(home_ / ".korv.restore-Mn78Op");

  // A restore that completes leaves no marker and no staging folder.
  answer(home_ / "b.zip");
  ASSERT_TRUE(value("backup_create").is_object());
  Json r = value("backup_restore");
  ASSERT_TRUE(r.is_object()) << r;
  EXPECT_EQ(tree(d), (std::map<std::string, std::string>{{"config.json", "restored"}}));
  EXPECT_TRUE(backup::finish_interrupted_restores(d, [&] { return home_ / "unused"; }).empty());
}

// A restore the program ended in the middle of (a kill, a quit past its
// bound) was never answered, so its user may believe it was made: the start
// that removes its staged tree, half extracted or whole and marked
// complete, says which restore was not made.
TEST_F(Backup, AStagedTreeTheNextStartRemovesIsNamedAsARestoreNotMade) {
  const fs::path d = data();
  test::write_file(d / "config.json", "as it was");
  struct Row {
    const char* folder;
    const char* archive;  // what the staged marker holds
    bool complete;
    const char* said;
  };
  const Row rows[] = {
      {".korv.restore-Ab12Cd", "/home/u/saved/whole.zip", true,
       "[Backup] The restore from /home/u/saved/whole.zip was cut short when the program ended: it was not made, "
       "and the data folder is as it was\n"},
      {".korv.restore-Ef34Gh", "/home/u/saved/half.zip", false,
       "[Backup] The restore from /home/u/saved/half.zip was cut short when the program ended: it was not made, "
       "and the data folder is as it was\n"},
      {".korv.restore-Ij56Kl", "", true,  // staged by a release that noted no archive
       "[Backup] A restore was cut short when the program ended: it was not made, and the data folder is as it "
       "was\n"},
  };
  for (const Row& row : rows) {
    test::write_file(home_ / row.folder / "config.json", "from the archive");
    test::write_file(home_ / row.folder / std::string(backup::kStagedMarker), row.archive);
    if (row.complete)
      test::write_file(home_ / row.folder / std::string(backup::kCompleteMarker),
                       (home_ / ".korv.pre-restore-2026-01-01-000000").string());
  }
  ::testing::internal::CaptureStderr();
  const auto named = backup::finish_interrupted_restores(d, [&] { return home_ / "unused"; });
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(named.empty());
  EXPECT_EQ(tree(d), (std::map<std::string, std::string>{{"config.json", "as it was"}}));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.folder);
    EXPECT_FALSE(fs::exists(home_ / row.folder));
    EXPECT_NE(said.find(row.said), std::string::npos) << said;
  }

  // The marker of a real restore names its archive as the user chose it.
  auto staged = backup::StagingFolder::create(d, "/home/u/Backups/korv.zip");
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(test::read_file(staged->path() / std::string(backup::kStagedMarker)), "/home/u/Backups/korv.zip");
}

// A backup the program ended in the middle of (a kill, a quit past its bound)
// is named at the next start as not made, unless its finished archive had
// already taken the chosen name: then it was made, and nothing is said.
TEST_F(Backup, ABackupCutShortIsSaidNotMadeOnlyWhenItsArchiveHadNotTakenItsName) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the hold at a rename is written for x86-64";
#else
  const fs::path d = data();
  test::write_file(d / "config.json", "{\"a\":1}");
  struct Row {
    const char* name;
    test::KillAt when;
    bool made;
  };
  const Row rows[] = {
      {"killed before the rename", test::KillAt::BeforeTheRename, false},
      {"killed right after the rename", test::KillAt::AfterTheRename, true},
  };
  const fs::path archive = home_ / "b.zip";
  const std::string not_made =
      "[Backup] The backup to " + archive.string() + " was cut short when the program ended: it was not made";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(archive);
    // The archive's rename out of its work folder to the chosen name.
    const int status = test::killed_at_rename_to("b.zip", row.when, [&] {
      (void)backup::create_archive(d, archive, std::chrono::system_clock::now());
    });
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    ::testing::internal::CaptureStderr();
    data::remove_stale_pending_saves(d);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(said.find(not_made) != std::string::npos, !row.made) << said;
    EXPECT_EQ(fs::exists(archive), row.made);
    if (row.made) {
      EXPECT_GT(read_zip(archive).size(), 0u);
    }
    for (const auto& e : fs::directory_iterator(home_.path()))
      EXPECT_FALSE(e.path().filename().string().starts_with(".korv-backup-")) << e.path();
  }
#endif
}

// A restore on a file system without the exchange rename moves the old data
// aside, then the staged tree in. Killed at any point of that, the next
// start has the restored data or the old, never an empty data folder, and
// the old data keeps its pre-restore folder once the new tree is in.
TEST_F(Backup, ARestoreWithoutTheExchangeKilledAtEachRenameStartsWithOneWholeTree) {
  if (!test::rename_tracer_installed()) GTEST_SKIP() << "no strace to kill the restore at its renames";
  const fs::path d = data();
  const fs::path archive = home_ / "b.zip";
  const fs::path aside = home_ / ".korv.pre-restore-2026-01-01-000000";
  test::write_file(d / "config.json", "restored");
  test::write_file(d / "notes/kept.md", "from the backup");
  const auto restored = tree(d);
  ASSERT_TRUE(backup::create_archive(d, archive, std::chrono::system_clock::now()));
  struct Row {
    const char* when;
    const char* syscall;  // the call killed as it is entered, "" for none
    int nth;
    bool data_moved_before_kill;
    bool new_tree_expected;
  };
  // The calls: the refused exchange, data → aside, staging → data; then the
  // markers' removal.
  const std::vector<Row> rows = {
      {"killed before the first rename", "renameat2", 2, false, false},
      {"killed between the renames", "renameat2", 3, true, true},
      {"killed after both renames", "unlinkat", 1, true, true},
      {"not killed", "", 0, true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.when);
    fs::remove_all(d);
    fs::remove_all(aside);
    test::write_file(d / "config.json", "old");
    test::write_file(d / "old-only.txt", "made after the backup");
    const auto old = tree(d);
    const auto env = test::restorer_env(archive, d, aside);
    if (*row.syscall) {
      auto status = test::run_self_killed_at(row.syscall, row.nth, env);
      ASSERT_TRUE(status) << status.error();
      ASSERT_EQ(status->signal, SIGKILL) << status->describe();
    } else {
      auto ran = process::run({.program = fs::read_symlink("/proc/self/exe"), .args = {"--gtest_filter=-*"},
                               .env = {.set = env}});
      ASSERT_TRUE(ran) << ran.error();
      ASSERT_TRUE(ran->status.success()) << ran->status.describe() << ran->err;
    }
    ASSERT_EQ(fs::exists(aside), row.data_moved_before_kill);

    // The start's own recovery, over the home folder the program would use.
    backup::finish_interrupted_restores();
    ASSERT_TRUE(fs::is_directory(d)) << "no data folder after the restart";
    EXPECT_EQ(tree(d), row.new_tree_expected ? restored : old);
    if (row.data_moved_before_kill) {
      EXPECT_EQ(tree(aside), old);
    }
    std::vector<std::string> at_home;
    for (const auto& e : fs::directory_iterator(home_.path())) at_home.push_back(e.path().filename());
    std::sort(at_home.begin(), at_home.end());
    std::vector<std::string> expected_home = {".korv", "b.zip"};
    if (row.data_moved_before_kill) expected_home.insert(expected_home.begin() + 1, aside.filename());
    EXPECT_EQ(at_home, expected_home) << "a staging folder or another pre-restore folder left";
    for (const auto marker : {backup::kStagedMarker, backup::kCompleteMarker})
      EXPECT_FALSE(fs::exists(d / std::string(marker))) << marker;
  }
}

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Killed after its swap and before the folders got their bits (at the first
// folder's chmod, after the files' own): the next start gives them the bits
// the archive holds. A restore that ended leaves nothing for a start to set
// again, so bits the user changed since stay.
TEST_F(Backup, FolderBitsARestoreKilledBeforeThemLeftAreSetAtTheNextStart) {
  if (!test::rename_tracer_installed()) GTEST_SKIP() << "no strace to kill the restore at its chmod";
  const fs::path d = data();
  const fs::path archive = home_ / "b.zip";
  const fs::path aside = home_ / ".korv.pre-restore-2026-01-01-000000";
  test::write_file(d / "ctl/desktop.json", "{}");
  test::write_file(d / "keys/k.pem", "key");
  fs::permissions(d / "ctl", static_cast<fs::perms>(0755));
  fs::permissions(d / "keys", static_cast<fs::perms>(0750));
  const auto restored = tree(d);
  ASSERT_TRUE(backup::create_archive(d, archive, std::chrono::system_clock::now()));
  for (bool killed : {true, false}) {
    SCOPED_TRACE(killed ? "killed before the bits" : "not killed");
    fs::remove_all(d);
    fs::remove_all(aside);
    test::write_file(d / "config.json", "old");
    const auto env = test::restorer_env(archive, d, aside);
    if (killed) {
      auto status = test::run_self_killed_at("fchmod", 3, env);  // two files, then the first folder
      ASSERT_TRUE(status) << status.error();
      ASSERT_EQ(status->signal, SIGKILL) << status->describe();
      ASSERT_TRUE(fs::exists(d / "ctl/desktop.json")) << "not killed after the swap";
      ASSERT_EQ(mode_of(d / "ctl"), 0700u) << "not killed before the bits";
    } else {
      auto ran = process::run({.program = fs::read_symlink("/proc/self/exe"), .args = {"--gtest_filter=-*"},
                               .env = {.set = env}});
      ASSERT_TRUE(ran) << ran.error();
      ASSERT_TRUE(ran->status.success()) << ran->status.describe() << ran->err;
      EXPECT_EQ(mode_of(d / "ctl"), 0755u);
      fs::permissions(d / "ctl", static_cast<fs::perms>(0700));  // the user's own change since
    }
    backup::finish_interrupted_restores();
    EXPECT_EQ(mode_of(d / "ctl"), killed ? 0755u : 0700u);
    EXPECT_EQ(mode_of(d / "keys"), 0750u);
    EXPECT_EQ(tree(d), restored);
    EXPECT_FALSE(fs::exists(d / std::string(backup::kFolderModesFile)));
  }
}

// An ordinary user's restore: a folder whose bits keep its owner out (no
// search bit) gets them only after the folders below it got theirs; a 0500
// one, searchable, never stood in the way.
TEST_F(Backup, AnOrdinaryUsersRestoreSetsFolderBitsDeepestFirst) {
  if (::geteuid() != 0) GTEST_SKIP() << "playing an ordinary user needs root";
  constexpr uid_t kNobody = 65534;
  for (mode_t above : {mode_t{0500}, mode_t{0400}}) {
    SCOPED_TRACE(fmt::format("{:o} above 0750", above));
    const fs::path d = data();
    fs::remove_all(d);
    fs::remove_all(home_ / "aside");
    test::write_file(d / "a/b/x.txt", "x");
    fs::permissions(d / "a/b", static_cast<fs::perms>(0750));
    fs::permissions(d / "a", static_cast<fs::perms>(above));
    ASSERT_TRUE(backup::create_archive(d, home_ / "b.zip", std::chrono::system_clock::now()));
    fs::permissions(d / "a", fs::perms::owner_all);
    fs::remove_all(d);
    fs::create_directories(d);
    for (const fs::path& p : {home_.path(), d, home_ / "b.zip"}) ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
    const std::string report = test::in_child([&]() -> std::string {
      if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0)
        return "cannot become nobody";
      auto r = backup::restore_archive(home_ / "b.zip", d, home_ / "aside");
      return r ? "" : r.error();
    });
    EXPECT_EQ(report, "");
    EXPECT_EQ(mode_of(d / "a/b"), 0750u);
    EXPECT_EQ(mode_of(d / "a"), above);
    fs::permissions(d / "a", fs::perms::owner_all);
  }
}

#if defined(__x86_64__)
// Another user who can rename entries of the folder the archive is saved
// in (a root-owned 0777 folder, or a sticky folder of that user's) swaps
// the backup's work folder for a link to a folder of its own while the
// backup works (held at its first open of the work folder, or in the middle
// of the notes): it gets nothing, and the backup either ends whole at the
// chosen name or fails leaving nothing there.
TEST_F(Backup, AWorkFolderSwappedForALinkGivesAnotherUserNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "playing another user needs root";
  const fs::path d = data();
  test::write_file(d / "secret.txt", "the user's secret");
  for (int i = 0; i < 2000; ++i) test::write_file(d / fmt::format("notes/n{}.md", i), std::string(512, 'a' + i % 26));
  for (const auto& row : test::kSwapRows) {
    SCOPED_TRACE(row.label);
    const fs::path share = home_ / "share";
    ASSERT_EQ(::chmod(home_.path().c_str(), 0755), 0);  // the other user reaches the share
    fs::remove_all(share);
    fs::create_directory(share);
    ASSERT_EQ(::chmod(share.c_str(), row.mode), 0);
    ASSERT_EQ(::chown(share.c_str(), row.owner, row.owner), 0);
    auto swapper = test::NameSwapper::start(share, ".", 1);
    ASSERT_TRUE(swapper) << swapper.error();
    const std::string report = test::in_child_held_at_openat(
        row.under_way ? ".md" : ".korv-backup-", row.under_way ? 1000 : 1, [&] { swapper->swap(); },
        [&]() -> std::string {
          auto made = backup::create_archive(d, share / "b.zip", std::chrono::system_clock::now());
          if (!made) return made.error();
          return made->file_count == 2001u ? "made" : fmt::format("made with {} files", made->file_count);
        });
    EXPECT_TRUE(swapper->swapped()) << "the other user never swapped the work folder";
    EXPECT_EQ(test::files_below(swapper->thief()), 0u) << "the other user's folder received the archive";
    const bool made = report == "made";
    if (made) {
      EXPECT_EQ(fs::status(share / "b.zip").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
      auto stored = read_zip(share / "b.zip");
      EXPECT_EQ(stored.size(), 2002u + 1u) << "the manifest, the notes folder's entry and every file";
    } else {
      EXPECT_TRUE(report.starts_with("Create file failed: ")) << report;
      EXPECT_FALSE(fs::exists(fs::symlink_status(share / "b.zip")));
    }
    // What the backup made and lost to the other user's rename holds nothing.
    EXPECT_EQ(test::files_below(share), made ? 1u : 0u);
  }
}
#endif

#if defined(__x86_64__)
// Another user who renames the work folder away just before the finished
// archive leaves it (the backup held at that rename): the archive still
// reaches the chosen name through the folder's descriptor, the folder left
// at that user's name holds nothing, and a line names where it is.
TEST_F(Backup, AWorkFolderMovedAwayIsLeftEmptyAndNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "playing another user needs root";
  const fs::path d = data();
  test::write_file(d / "config.json", R"({"secret":"s"})");
  const fs::path share = home_ / "share";
  ASSERT_EQ(::chmod(home_.path().c_str(), 0755), 0);  // the other user reaches the share
  test::owned_folder(share, test::kRoot, 0777);
  test::SyscallHold hold([](const greg_t* regs) -> long {
    return ::syscall(SYS_renameat2, regs[REG_RDI], regs[REG_RSI], regs[REG_RDX], regs[REG_R10], 0);
  });
  testing::internal::CaptureStderr();
  const pid_t child = ::fork();
  if (child == 0) {
    if (!test::SyscallHold::arm(__NR_renameat)) ::_exit(2);
    const bool made = backup::create_archive(d, share / "b.zip", std::chrono::system_clock::now()).has_value();
    hold.done();
    ::_exit(made ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  const bool held = hold.wait_held();
  fs::path work;
  for (const auto& e : fs::directory_iterator(share))
    if (e.path().filename().string().starts_with(".korv-backup-")) work = e.path();
  const fs::path taken = share / "taken";
  const std::string renamed = test::in_child([&]() -> std::string {
    if (!test::become_user()) return "cannot become the other user";
    return ::rename(work.c_str(), taken.c_str()) == 0 ? "" : "rename failed";
  });
  hold.release();
  int status = 0;
  ::waitpid(child, &status, 0);
  const std::string said = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(held) << "the backup never reached its rename";
  ASSERT_EQ(renamed, "");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const auto stored = read_zip(share / "b.zip");
  EXPECT_TRUE(std::any_of(stored.begin(), stored.end(), [](const auto& e) { return e.name == "config.json"; }));
  EXPECT_TRUE(fs::is_directory(taken) && fs::is_empty(taken));
  EXPECT_NE(said.find("the backup's work folder, emptied, is left at " + taken.string()), std::string::npos) << said;
}
#endif

// A chosen name of 255 bytes: the work folder and the archive in it have
// short names of their own.
TEST_F(Backup, AChosenNameOf255BytesBacksUpAndRestores) {
  const fs::path d = data();
  test::write_file(d / "config.json", "{}");
  const fs::path archive = home_ / (std::string(251, 'n') + ".zip");
  auto made = backup::create_archive(d, archive, std::chrono::system_clock::now());
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->path, archive.string());
  EXPECT_EQ(made->size_bytes, fs::file_size(archive));
  auto restored = backup::restore_archive(archive, d, home_ / "aside");
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(tree(d), (std::map<std::string, std::string>{{"config.json", "{}"}}));
  std::vector<std::string> at_home;
  for (const auto& e : fs::directory_iterator(home_.path())) at_home.push_back(e.path().filename());
  std::sort(at_home.begin(), at_home.end());
  EXPECT_EQ(at_home, (std::vector<std::string>{".korv", "aside", archive.filename()}));
}

// Folders come back with the bits they had (a program's 0755 folder, a
// 0500 one still filled), files with theirs; a folder of the usual 0700
// needs no entry of its own.
TEST_F(Backup, FoldersKeepTheirPermissionBitsThroughARestore) {
  const fs::path d = data();
  const std::vector<std::pair<std::string, mode_t>> folders = {
      {"ctl", 0755}, {"keys", 0750}, {"keys/ro", 0500}, {"plain", 0700}, {"deep", 0711}, {"deep/er", 0700}, {"deep/er/est", 0755}};
  test::write_file(d / "ctl/desktop.json", "{}");
  test::write_file(d / "keys/ro/k.pem", "key");
  test::write_file(d / "plain/p.txt", "p");
  test::write_file(d / "deep/er/est/x.txt", "x");
  for (const auto& [name, mode] : folders) fs::permissions(d / name, static_cast<fs::perms>(0700));
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) fs::permissions(d / it->first, static_cast<fs::perms>(it->second));
  ASSERT_TRUE(backup::create_archive(d, home_ / "b.zip", std::chrono::system_clock::now()));
  // Made again with other bits, so only the archive can bring them back.
  fs::permissions(d / "keys/ro", fs::perms::owner_all);
  fs::remove_all(d);
  test::write_file(d / "other.txt", "other");
  auto restored = backup::restore_archive(home_ / "b.zip", d, home_ / "aside");
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(restored->file_count, 4u);
  for (const auto& [name, mode] : folders) {
    struct stat st{};
    ASSERT_EQ(::stat((d / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, mode) << name;
  }
  EXPECT_EQ(test::read_file(d / "keys/ro/k.pem"), "key");
  EXPECT_EQ(test::read_file(d / "deep/er/est/x.txt"), "x");
  std::set<std::string> folder_entries;
  for (const auto& e : read_zip(home_ / "b.zip"))
    if (e.name.ends_with('/')) folder_entries.insert(e.name);
  EXPECT_EQ(folder_entries, (std::set<std::string>{"ctl/", "keys/", "keys/ro/", "deep/", "deep/er/est/"}));
  fs::permissions(d / "keys/ro", fs::perms::owner_all);
}

// A file system that takes no renameat2 flag at all: the restore moves the
// old data aside and the staged tree in with plain renames.
TEST_F(Backup, ARestoreWithEveryRenameFlagRefusedSucceeds) {
  const fs::path d = data();
  test::write_file(d / "config.json", "restored");
  test::write_file(d / "notes/kept.md", "from the backup");
  const auto restored = tree(d);
  ASSERT_TRUE(backup::create_archive(d, home_ / "b.zip", std::chrono::system_clock::now()));
  fs::remove_all(d);
  test::write_file(d / "config.json", "old");
  const std::string report = test::in_child([&]() -> std::string {
    if (!test::refuse_rename_flags()) return "cannot refuse the flags";
    if (::renameat2(AT_FDCWD, "/nonexistent-a", AT_FDCWD, "/nonexistent-b", RENAME_NOREPLACE) == 0 || errno != EINVAL)
      return "the filter lets RENAME_NOREPLACE through";
    auto r = backup::restore_archive(home_ / "b.zip", d, home_ / "aside");
    if (!r) return r.error();
    return r->backup_of_existing == (home_ / "aside").string() ? "" : "no pre-restore folder named";
  });
  EXPECT_EQ(report, "");
  EXPECT_EQ(tree(d), restored);
  EXPECT_EQ(tree(home_ / "aside"), (std::map<std::string, std::string>{{"config.json", "old"}}));
}

// A restore killed between its two renames (a file system without the
// exchange), then two copies of the program starting at once: the one that
// finishes the restore holds the data folder's place, the other waits, and
// the restored data is what both start with; a data folder that a copy made
// meanwhile never costs the restored tree.
TEST_F(Backup, ARestoreKilledBetweenItsRenamesThenTwoStartsAtOnceStartsWithTheRestoredData) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the hold at a rename is written for x86-64";
#else
  if (!test::rename_tracer_installed()) GTEST_SKIP() << "no strace to kill the restore at its renames";
  const fs::path d = data();
  const fs::path archive = home_ / "b.zip";
  const fs::path aside = home_ / ".korv.pre-restore-2026-01-01-000000";
  test::write_file(d / "config.json", "restored");
  const auto restored = tree(d);
  ASSERT_TRUE(backup::create_archive(d, archive, std::chrono::system_clock::now()));
  fs::remove_all(d);
  test::write_file(d / "config.json", "old");
  // The refused exchange, data → aside, then killed at staging → data.
  auto killed = test::run_self_killed_at("renameat2", 3, test::restorer_env(archive, d, aside));
  ASSERT_TRUE(killed) << killed.error();
  ASSERT_EQ(killed->signal, SIGKILL) << killed->describe();
  ASSERT_FALSE(fs::exists(d));

  // The first start is held at its rename of the staged tree into place.
  test::SyscallHold hold([](const greg_t* regs) -> long {
    const int from = static_cast<int>(regs[REG_RDI]), to = static_cast<int>(regs[REG_RDX]);
    const auto* old_name = reinterpret_cast<const char*>(regs[REG_RSI]);
    const auto* new_name = reinterpret_cast<const char*>(regs[REG_R10]);
    struct stat st{};
    if ((regs[REG_R8] & RENAME_NOREPLACE) && ::fstatat(to, new_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      errno = EEXIST;
      return -1;
    }
    return ::syscall(SYS_renameat, from, old_name, to, new_name);
  });
  const auto start = [&] {
    backup::finish_interrupted_restores();
    (void)files::create_dirs(d);  // what the rest of a start does first
  };
  const pid_t first = ::fork();
  ASSERT_GE(first, 0);
  if (first == 0) {
    if (!test::SyscallHold::arm(__NR_renameat2)) ::_exit(2);
    start();
    hold.done();
    ::_exit(0);
  }
  const bool held = hold.wait_held();
  const pid_t second = ::fork();
  ASSERT_GE(second, 0);
  if (second == 0) {
    start();
    ::_exit(0);
  }
  // The second start has made its data folder, or waits for the first.
  ASSERT_TRUE(test::wait_until([&] {
    int status = 0;
    if (::waitpid(second, &status, WNOHANG) == second) return true;
    std::string call = test::read_file(fmt::format("/proc/{}/syscall", second));
    return call.starts_with(std::to_string(__NR_flock) + " ") || call.starts_with(std::to_string(__NR_nanosleep) + " ") ||
           call.starts_with(std::to_string(__NR_clock_nanosleep) + " ");
  }, std::chrono::seconds(20)));
  hold.release();
  int status = 0;
  ::waitpid(first, &status, 0);
  EXPECT_TRUE(held) << "the first start never renamed the staged tree";
  ::waitpid(second, &status, 0);
  // The next start, and what it finds.
  backup::finish_interrupted_restores();
  EXPECT_EQ(tree(d), restored);
  EXPECT_EQ(tree(aside), (std::map<std::string, std::string>{{"config.json", "old"}}));
  for (const auto& e : fs::directory_iterator(home_.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".korv.restore-")) << e.path();
#endif
}

}  // namespace
}  // namespace korv
