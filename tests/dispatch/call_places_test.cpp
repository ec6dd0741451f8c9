// Where a file command's call works, read from its arguments, and which
// data-folder stores that reaches: the order keeps such a call in turn with
// the store's own commands only when the owner found is the true one.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/json.hpp"
#include "data/data_folder.hpp"
#include "dispatch/call_places.hpp"
#include "dispatch/command_table.hpp"
#include "support/fake_app.hpp"
#include "support/temp_dir.hpp"

namespace korv {
namespace file_browser {
void register_commands(CommandTable&);
}
namespace {

namespace fs = std::filesystem;

TEST(CallPlaces, AFileCommandInTheDataFolderIsOrderedAsTheStoreThatOwnsWhatItNames) {
  test::TempDir top{"korv-places"};
  const fs::path real = fs::canonical(top.path()) / "real-home";
  fs::create_directories(real / ".korv");
  // The home as the program names it is a link: its data folder resolves
  // elsewhere.
  fs::create_directory_symlink(real, top / "home");
  data::ScopedHomeFolder home(top / "home");
  const fs::path named = top / "home/.korv";
  const fs::path resolved = real / ".korv";
  CommandTable table;
  file_browser::register_commands(table);
  test::FakeApp app;

  const struct Row {
    const char* what;
    const char* command;
    std::string path;
    StoreSet owners;
    std::string place;  // "" when it is `path` as given
  } rows[] = {
      {"businesses.json saved as a file", "fs_write_text_file", (named / "businesses.json").string(),
       Store::Businesses},
      {"a copy kept beside the settings", "fs_read_text_file", (named / "config.json.1").string(), Store::Config},
      {"a business's own file", "fs_write_text_file", (named / "businesses/b1/profile.md").string(),
       Store::BusinessFiles},
      {"the data folder named by its resolved path", "fs_write_text_file", (resolved / "config.json").string(),
       Store::Config},
      {"a place written with a trailing \"/\"", "fs_list_dir", (named / "projects").string() + "/", Store::Chat,
       (named / "projects").string()},
      {"the data folder itself, listed", "fs_list_dir", named.string() + "//", StoreSet::all(), named.string()},
      {"a place outside the data folder", "fs_write_text_file", (top / "elsewhere/a.txt").string(), StoreSet()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const Command* command = table.find(row.command);
    ASSERT_NE(command, nullptr);
    Json args = {{"path", row.path}};
    if (std::string_view(row.command) == "fs_write_text_file") args["content"] = "x";
    IpcCall call{row.command, json::dump(args)};
    const auto places = dispatch::call_places(*command, call, app);
    ASSERT_TRUE(places);
    EXPECT_EQ(places->owners, row.owners) << places->owners.names();
    ASSERT_EQ(places->paths.size(), 1u);
    EXPECT_EQ(places->paths[0], row.place.empty() ? row.path : row.place);
  }
}

}  // namespace
}  // namespace korv
