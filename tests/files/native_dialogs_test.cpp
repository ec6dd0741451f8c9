// The dialog, avatar, folder and crash-log commands through the real command
// table and dispatcher, with a dialog service that answers as the user would.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/utf8_text.hpp"
#include "data/data_folder.hpp"
#include "files_ipc.hpp"
#include "platform/crypto.hpp"
#include "support/answering_dialogs.hpp"
#include "support/other_users.hpp"
#include "support/temp_dir.hpp"

namespace korv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each test sends commands by name through ipc_ and compares the JSON that comes back; a refusal
// arrives there as a string starting "error: ". dialogs_ plays the user: a test sets the answer
// first, then reads requests() to see what the command asked the dialog for. home_ and home_scope_
// give each test its own home folder, so the data-folder, documents and crash-log commands work on
// files that the test itself lays out.
class NativeDialogs : public ::testing::Test {
 protected:
  // An inherited XDG_CONFIG_HOME could send the search for user-dirs.dirs elsewhere; with it
  // unset, the .config folder below the test's home is the one that counts.
  NativeDialogs() : home_scope_(home_.path()) { ::unsetenv("XDG_CONFIG_HOME"); }
  // Must be declared before home_scope_: members are built in this order, and the scope is built
  // from this folder's path. They are destroyed in reverse, so the scope ends while the folder
  // still exists.
  test::TempDir home_;
  data::ScopedHomeFolder home_scope_;
  test::AnsweringDialogs dialogs_;
  test::FilesIpc ipc_;
};

TEST_F(NativeDialogs, PickersPassTheirSettingsAndAnswerThePathOrNull) {
  // The optional folder tells "no folder" from "an empty one": a missing or null defaultPath must
  // give nullopt, while "" is passed on as an empty path. The explicit length 12 keeps the NUL
  // inside "/srv/keep\0/x"; without it the string would end at "/srv/keep". A filter appears only
  // when extensions are given: filterName alone yields none, and an empty list yields one with the
  // name "Files".
  struct Case {
    const char* command;
    json args;
    dialogs::Kind kind;
    std::string title;
    std::optional<std::string> folder;
    std::vector<dialogs::Filter> filters;
  } cases[] = {
      {"pick_folder_dialog", json::object(), dialogs::Kind::PickFolder, "", std::nullopt, {}},
      {"pick_folder_dialog", {{"defaultPath", ""}}, dialogs::Kind::PickFolder, "", "", {}},
      {"pick_folder_dialog", {{"defaultPath", nullptr}}, dialogs::Kind::PickFolder, "", std::nullopt, {}},
      // A starting folder that names nothing is not handed on, cut short.
      {"pick_folder_dialog", {{"defaultPath", std::string("/srv/keep\0/x", 12)}}, dialogs::Kind::PickFolder, "", std::nullopt, {}},
      {"pick_file_dialog", {{"defaultPath", std::string("/srv/keep\0/x", 12)}}, dialogs::Kind::OpenFile, "", std::nullopt, {}},
      {"pick_file_dialog", {{"filterName", "Docs"}}, dialogs::Kind::OpenFile, "", std::nullopt, {}},
      {"pick_file_dialog", {{"extensions", json::array()}}, dialogs::Kind::OpenFile, "", std::nullopt, {{"Files", {}}}},
      {"pick_file_dialog",
       {{"title", "Open notes"}, {"filterName", "Text"}, {"extensions", {"md", "TXT"}}, {"defaultPath", "/srv/work"}},
       dialogs::Kind::OpenFile, "Open notes", "/srv/work", {{"Text", {"md", "TXT"}}}},
  };
  // The byte 0xFF is not valid UTF-8, which JSON text has to be, so the answer is expected to
  // carry U+FFFD (EF BF BD) in its place while the valid "ünï" stays whole.
  dialogs_.answer(fs::path("/work/ünï\xff.md"));
  for (const auto& c : cases) {
    EXPECT_EQ(ipc_.value(c.command, c.args), "/work/ünï\xEF\xBF\xBD.md") << c.args;
    const auto r = dialogs_.requests().back();
    EXPECT_EQ(r.kind, c.kind) << c.args;
    EXPECT_EQ(r.title, c.title) << c.args;
    EXPECT_EQ(r.folder ? std::optional(r.folder->string()) : std::nullopt, c.folder) << c.args;
    // Stops the test when the counts differ, since the loop below indexes both lists by the same
    // number.
    ASSERT_EQ(r.filters.size(), c.filters.size()) << c.args;
    for (std::size_t i = 0; i < r.filters.size(); ++i) {
      EXPECT_EQ(r.filters[i].name, c.filters[i].name);
      EXPECT_EQ(r.filters[i].extensions, c.filters[i].extensions);
    }
  }
  // nullopt stands for a dialog closed without a choice, which all three pickers must report as
  // JSON null and not as an error.
  dialogs_.answer(std::nullopt);
  for (const char* command : {"pick_folder_dialog", "pick_file_dialog", "pick_avatar_image"})
    EXPECT_TRUE(ipc_.value(command, json::object()).is_null()) << command;
}

// Arguments the toolkit would take seconds over, or that stop GTK's own
// chooser in a modal error box, are refused before any dialog shows; at the
// bounds the dialog still opens.

// A starting folder through another user's link in root's sticky folder is
// not handed to the toolkit, which would open the folder the link leads to;
// the user's own link there is.
TEST_F(NativeDialogs, AStartingFolderThroughAnotherUsersLinkIsNotHandedOn) {
  // Giving a link to another user takes root's right to change owners.
  if (::geteuid() != 0) GTEST_SKIP() << "playing another user needs root";
  test::TempDir tmp{"korv-dialog-start"};
  ::chmod(tmp.path().c_str(), 0755);
  // Both links lead to the same private folder, so the owner of the link is the one thing that
  // separates a refused row from an accepted one.
  const fs::path priv = tmp / "private", share = tmp / "share";
  test::owned_folder(priv / "inner", 0, 0700);
  test::owned_folder(share, 0, 01777);
  test::owned_link(share / "theirs", priv, test::kUser);
  test::owned_link(share / "mine", priv, 0);
  dialogs_.answer(fs::path("/chosen"));
  struct Row {
    std::string command, start;
    bool handed_on;
  };
  const Row rows[] = {
      {"pick_folder_dialog", (share / "theirs" / "inner").string(), false},
      {"pick_file_dialog", (share / "theirs" / "inner").string(), false},
      {"pick_folder_dialog", (share / "theirs").string(), false},
      {"pick_folder_dialog", (share / "mine" / "inner").string(), true},
      {"pick_file_dialog", (share / "mine" / "inner").string(), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command + " " + row.start);
    // A folder that is held back does not fail the command: the dialog still opens, without a
    // starting folder, and the user's choice is returned.
    EXPECT_EQ(ipc_.value(row.command, {{"defaultPath", row.start}}), "/chosen");
    const auto r = dialogs_.requests().back();
    EXPECT_EQ(r.folder ? std::optional(r.folder->string()) : std::nullopt,
              row.handed_on ? std::optional(row.start) : std::nullopt);
  }
}

TEST_F(NativeDialogs, PickersRefuseArgumentsPastTheirBounds) {
  const std::string long_path = "/" + std::string(4 * 1024 * 1024, 'd');
  const json many = json(std::vector<std::string>(100'000, "txt"));
  // 4,095 bytes, no name longer than 255.
  std::string longest_path;
  // 15 parts of 256 bytes (slash and name) make 3,840; the last part adds 1 + 254, which gives
  // 4,095, one byte under the path limit.
  for (int i = 0; i < 15; ++i) longest_path += "/" + std::string(255, 'd');
  longest_path += "/" + std::string(254, 'd');
  ASSERT_EQ(longest_path.size(), 4095u);
  const std::string longest_name(255, 'd');
  const std::string too_long_path = "error: defaultPath is too long: a path of 4096 bytes or more names nothing";
  const std::string too_long_name = "error: defaultPath is too long: a name of more than 255 bytes names nothing";
  const std::string too_long_filter = "error: filterName is too long: at most 255 bytes";
  // The length of the whole path is judged before its names: "/" plus 4,095 bytes is 4,096 long
  // and gets the path message although its name is too long as well, while 4,095 bytes without the
  // slash get the name message. An empty extensions list still has its filterName checked.
  const std::vector<std::pair<std::pair<const char*, json>, std::string>> refused = {
      {{"pick_folder_dialog", {{"defaultPath", long_path}}}, too_long_path},
      {{"pick_file_dialog", {{"defaultPath", long_path}}}, too_long_path},
      {{"pick_folder_dialog", {{"defaultPath", "/" + std::string(4095, 'd')}}}, too_long_path},
      {{"pick_folder_dialog", {{"defaultPath", "/" + std::string(256, 'd')}}}, too_long_name},
      {{"pick_folder_dialog", {{"defaultPath", std::string(4095, 'd')}}}, too_long_name},
      {{"pick_file_dialog", {{"defaultPath", "/srv/" + std::string(256, 'd') + "/work"}}}, too_long_name},
      {{"pick_file_dialog", {{"defaultPath", "/srv/work/" + std::string(3000, 'd')}}}, too_long_name},
      {{"pick_file_dialog", {{"extensions", many}}}, "error: Too many extensions: a filter holds at most 256"},
      {{"pick_file_dialog", {{"extensions", {"md", std::string(256, 'x')}}}},
       "error: An extension is too long: at most 255 bytes"},
      {{"pick_file_dialog", {{"filterName", std::string(256, 'F')}, {"extensions", {"md"}}}}, too_long_filter},
      {{"pick_file_dialog", {{"filterName", std::string(4 * 1024 * 1024, 'F')}, {"extensions", json::array()}}},
       too_long_filter},
  };
  // An answer is ready even though no dialog should open, so a call that slipped through would
  // return this path instead of the expected error.
  dialogs_.answer(fs::path("/work/chosen"));
  for (const auto& [call, text] : refused) {
    // The arguments run to megabytes, so a failure message shows just their first 80 bytes.
    EXPECT_EQ(ipc_.value(call.first, call.second), text) << call.first << " " << call.second.dump().substr(0, 80);
    EXPECT_TRUE(dialogs_.requests().empty()) << call.first << ": a dialog was shown";
  }
  struct Allowed {
    const char* command;
    json args;
    std::optional<std::string> folder;
    std::vector<dialogs::Filter> filters;
  };
  const std::vector<Allowed> at_bounds = {
      {"pick_folder_dialog", {{"defaultPath", longest_path}}, longest_path, {}},
      // Empty names between slashes count for nothing.
      {"pick_folder_dialog", {{"defaultPath", "/srv//" + longest_name + "/"}}, "/srv//" + longest_name + "/", {}},
      {"pick_file_dialog",
       {{"filterName", std::string(255, 'F')},
        {"extensions", json(std::vector<std::string>(256, std::string(255, 'x')))},
        {"defaultPath", longest_path}},
       longest_path,
       {{std::string(255, 'F'), std::vector<std::string>(256, std::string(255, 'x'))}}},
      // No extensions: no filter, so its name is not looked at.
      {"pick_file_dialog", {{"filterName", std::string(4 * 1024 * 1024, 'F')}}, std::nullopt, {}},
  };
  for (const auto& c : at_bounds) {
    EXPECT_EQ(ipc_.value(c.command, c.args), "/work/chosen") << c.command;
    // back() on an empty list is undefined, so the test stops here if no dialog was shown.
    ASSERT_FALSE(dialogs_.requests().empty()) << c.command;
    const auto r = dialogs_.requests().back();
    EXPECT_EQ(r.folder ? std::optional(r.folder->string()) : std::nullopt, c.folder) << c.command;
    ASSERT_EQ(r.filters.size(), c.filters.size()) << c.command;
    for (std::size_t i = 0; i < r.filters.size(); ++i) {
      EXPECT_EQ(r.filters[i].name, c.filters[i].name);
      EXPECT_EQ(r.filters[i].extensions, c.filters[i].extensions);
    }
  }
  // One request for each allowed call, which also confirms that the refused calls added none.
  EXPECT_EQ(dialogs_.requests().size(), at_bounds.size());
}

TEST_F(NativeDialogs, AvatarIsADataUrlByExtensionUpToTwoMebibytes) {
  // The same bytes go into every file, whatever its name, so the expected type can only come from
  // the extension.
  const std::string bytes = "\x89PNG\r\n";
  // Case is ignored in the extension, and a missing or unreadable one ("face", "x.\xff") falls
  // back to image/jpeg.
  struct Case {
    const char* name;
    const char* mime;
  } cases[] = {{"face.PNG", "image/png"}, {"a.gif", "image/gif"}, {"a.webp", "image/webp"}, {"a.Bmp", "image/bmp"},
               {"face.jpeg", "image/jpeg"}, {"face.JPG", "image/jpeg"}, {"face", "image/jpeg"}, {"x.\xff", "image/jpeg"}};
  for (const auto& c : cases) {
    test::write_file(home_ / c.name, bytes);
    dialogs_.answer(home_ / c.name);
    EXPECT_EQ(ipc_.value("pick_avatar_image", json::object()),
              std::string("data:") + c.mime + ";base64," + crypto::base64_encode(bytes))
        << c.name;
  }
  const auto r = dialogs_.requests().back();
  EXPECT_EQ(r.title, "Choose avatar image");
  ASSERT_EQ(r.filters.size(), 1u);
  EXPECT_EQ(r.filters[0].name, "Images");
  EXPECT_EQ(r.filters[0].extensions, (std::vector<std::string>{"jpg", "jpeg", "png", "webp", "gif", "bmp"}));

  // Exactly 2,097,152 bytes is still accepted and one byte more is refused. The prefix ends in
  // "eHh4", the base64 form of the first three bytes, "xxx".
  test::write_file(home_ / "limit.png", std::string(2 * 1024 * 1024, 'x'));
  dialogs_.answer(home_ / "limit.png");
  EXPECT_TRUE(ipc_.value("pick_avatar_image", json::object()).get<std::string>().starts_with("data:image/png;base64,eHh4"));
  test::write_file(home_ / "over.png", std::string(2 * 1024 * 1024 + 1, 'x'));
  dialogs_.answer(home_ / "over.png");
  EXPECT_EQ(ipc_.value("pick_avatar_image", json::object()), "error: Image is too large (max 2 MB)");
  dialogs_.answer(home_ / "gone.png");
  EXPECT_EQ(ipc_.value("pick_avatar_image", json::object()), "error: Failed to read image: No such file or directory");
}

TEST_F(NativeDialogs, DocumentsAndDataFolders) {
  // No user-dirs.dirs exists in the fresh home yet, so there is nothing to name the folder.
  EXPECT_EQ(ipc_.value("get_documents_dir", json::object()),
            "error: Documents folder could not be located; choose a working folder.");
  struct Case {
    std::string settings;
    std::string answer;
  } cases[] = {
      {"# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"$HOME/My Papers\"\n",
       (home_ / "My Papers").string()},
      {"XDG_DOCUMENTS_DIR=\"/data/docs\"\n", "/data/docs"},
      {"XDG_DOCUMENTS_DIR=\"$HOME\"\n", home_.path().string()},
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", "error: Documents folder could not be located; choose a working folder."},
  };
  // The settings file is replaced on each round, so the command has to read it afresh each time
  // and not keep an earlier answer.
  for (const auto& c : cases) {
    test::write_file(home_ / ".config/user-dirs.dirs", c.settings);
    EXPECT_EQ(ipc_.value("get_documents_dir", json::object()), c.answer) << c.settings;
  }
  EXPECT_EQ(ipc_.value("get_runtime_profile_dir", json::object()), (home_ / ".korv").string());
  // Asking for the profile folder only names it; it must not be created as a side effect.
  EXPECT_FALSE(fs::exists(home_ / ".korv"));
  // Overrides the fixture's home until the test ends. Without a home, reading the crash log still
  // answers with empty text, while the other two commands report an error.
  data::ScopedHomeFolder no_home(std::nullopt);
  EXPECT_EQ(ipc_.value("get_runtime_profile_dir", json::object()), "error: Home directory unavailable");
  EXPECT_EQ(ipc_.value("clear_crash_log", json::object()), "error: No home dir");
  EXPECT_EQ(ipc_.value("get_crash_log", json::object()), "");
}

TEST_F(NativeDialogs, CrashLogTailAndClear) {
  EXPECT_EQ(ipc_.value("get_crash_log", json::object()), "");
  // Clearing does not create the missing .korv folder, so it fails; once the folder exists, the
  // same call succeeds and leaves an empty log.
  EXPECT_EQ(ipc_.value("clear_crash_log", json::object()), "error: No such file or directory");
  EXPECT_FALSE(fs::exists(home_ / ".korv"));
  fs::create_directory(home_ / ".korv");
  EXPECT_TRUE(ipc_.value("clear_crash_log", json::object()).is_null());
  EXPECT_EQ(fs::file_size(home_ / ".korv/crash.log"), 0u);

  // 120,000 bytes where a two-byte character straddles the cut.
  std::string log = std::string(120'000 - 50'000 - 1, 'a') + "\xC3\xA9" + std::string(50'000 - 1, 'b');
  // The log is 69,999 "a", the two bytes of "é" at offsets 69,999 and 70,000, then 49,999 "b".
  // Keeping the last 50,000 bytes would start at offset 70,000, on the second byte of "é".
  ASSERT_EQ(log.size(), 120'000u);
  test::write_file(home_ / ".korv/crash.log", log);
  std::string tail = ipc_.value("get_crash_log", json::object());
  // Together these checks leave one possible result: a full 50,000 bytes would begin with half a
  // character and fail the UTF-8 check, so the tail has to be the 49,999 "b".
  EXPECT_LE(tail.size(), 50'000u);
  EXPECT_TRUE(utf8::is_valid_utf8(tail));
  EXPECT_TRUE(log.ends_with(tail));
  EXPECT_GE(tail.size(), 50'000u - 1);
  test::write_file(home_ / ".korv/crash.log", "short\n");
  EXPECT_EQ(ipc_.value("get_crash_log", json::object()), "short\n");
  // An invalid byte within the log itself is treated differently from a character split by the
  // cut: the whole answer becomes empty.
  test::write_file(home_ / ".korv/crash.log", "bad \xff");
  EXPECT_EQ(ipc_.value("get_crash_log", json::object()), "");
  EXPECT_TRUE(ipc_.value("clear_crash_log", json::object()).is_null());
  EXPECT_EQ(fs::file_size(home_ / ".korv/crash.log"), 0u);
}

}  // namespace
}  // namespace korv
