// Backup and restore through the real command table and dispatcher, on real
// folders, with a dialog service that answers as the user would and libzip
// (and the zip tools) reading the archives back.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <zip.h>

#include <map>
#include <regex>

#include "app/command_table.hpp"
#include "app/dispatcher.hpp"
#include "backup/backup.hpp"
#include "core/dialogs.hpp"
#include "core/process.hpp"
#include "data/data_folder.hpp"
#include "support/dispatch_call.hpp"
#include "support/answering_dialogs.hpp"
#include "support/fake_app.hpp"
#include "support/temp_dir.hpp"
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
  app::Dispatcher dispatcher_{table_, app_};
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
  fs::create_directories(d / "empty/inner");
  fs::create_symlink(d / "config.json", d / "config-link.json");
  fs::create_symlink(d / "notes", d / "notes-link");
  fs::create_symlink(d, d / "notes/loop");  // back to a folder on the walk path
  fs::create_symlink(d / "missing", d / "dangling");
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
                                                        {"back/slash.txt", "slash"}}));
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
      {"dots in a name", {manifest, {"notes..txt", "1"}}, "Refusing unsafe path in archive: notes..txt"},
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

  // Version 0 is accepted; a nested manifest beside the real one is a file.
  write_zip(home_ / "v0.zip", {{"_korv_backup_manifest.json", R"({"app":"korvane","version":0,"created_at":"","app_version":""})"},
                               {"sub/_korv_backup_manifest.json", "plain"},
                               {"folder/", ""}});
  answer(home_ / "v0.zip");
  Json r = value("backup_restore");
  EXPECT_EQ(r["file_count"], 1) << r;
  EXPECT_EQ(test::read_file(d / "sub/_korv_backup_manifest.json"), "plain");
  EXPECT_TRUE(fs::is_directory(d / "folder"));

  test::write_file(home_ / "not.zip", "plain text");
  answer(home_ / "not.zip");
  EXPECT_TRUE(call("backup_restore").starts_with("error: Read ZIP failed: "));
  answer(home_ / "absent.zip");
  EXPECT_TRUE(call("backup_restore").starts_with("error: Open ZIP failed: "));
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

}  // namespace
}  // namespace korv
