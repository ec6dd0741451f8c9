// Every command that reads or writes at a place its caller names, in every
// subsystem, where another user (nobody) may write root's sticky folder on
// the way: that user's link there to the user's private folder leads no
// command into it. Each is refused with its own text, naming the link and
// its owner; the user's own link there, and that user's link in a folder
// that is not sticky, lead each command where it leads. The user is root,
// the test's own ids.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/dispatch.hpp"
#include "chat/agent_turns.hpp"
#include "chat/skills.hpp"
#include "data/data_folder.hpp"
#include "data/documents.hpp"
#include "files/file_ops.hpp"
#include "files/listing.hpp"
#include "heartbeat/heartbeat_store.hpp"
#include "node/changelog_commands.hpp"
#include "node/diagnostics_commands.hpp"
#include "node/node_api.hpp"
#include "platform/opener.hpp"
#include "support/fake_node.hpp"
#include "support/other_users.hpp"
#include "support/temp_dir.hpp"

namespace korv::test {
namespace {

namespace fs = std::filesystem;

// What a command answered: its error text ("" on success) and its value as text.
struct Answer {
  std::string error;
  std::string value;
};

template <typename T>
Answer answer_of(const Result<T>& r, const std::function<std::string(const T&)>& text) {
  if (!r) return {r.error(), ""};
  return {"", text(*r)};
}
Answer answer_of(const Status& r) { return {r ? "" : r.error(), ""}; }
Answer answer_of(const Result<std::string>& r) { return {r ? "" : r.error(), r ? *r : ""}; }

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += i + "\n";
  return out;
}
std::string paths_of(const std::vector<file_browser::FsEntry>& entries) {
  std::string out;
  for (const auto& e : entries) out += e.path + "\n";
  return out;
}

// heartbeat_init on `folder`: its error and the checks it loaded.
Answer heartbeat_checks_in(const fs::path& folder) {
  heartbeat::HeartbeatStore store;
  auto r = heartbeat::heartbeat_init(folder.string(), store);
  auto inner = store.lock();
  std::string checks;
  if (inner)
    for (const auto& c : (*inner)->checks) checks += c.text;
  return Answer{r ? "" : r.error(), checks};
}

bool is_there(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

class RecordingOpener : public opener::Opener {
 public:
  Status open(std::string_view target) override {
    opened.emplace_back(target);
    return {};
  }
  Status start(std::string_view target) override { return open(target); }
  std::vector<std::string> opened;
};

class CallerPlaces : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "playing another user needs root";
    ::chmod(tmp.path().c_str(), 0755);
    fs::create_directories(home / ".korv");
    home_folder.emplace(home);
    // A repository with one commit, copied behind the link for each row.
    fs::create_directories(repo_template);
    const std::string git = "git -C '" + repo_template.string() +
                            "' -c user.name=t -c user.email=t@t.invalid -c init.defaultBranch=main";
    ASSERT_EQ(std::system((git + " init -q && " + git + " commit -q --allow-empty -m PRIVATE-COMMIT").c_str()), 0);
  }

  // The user's private folder, fresh for each row, and the shared folder
  // with the link `docs` to it.
  void lay_out(mode_t share_mode, uid_t link_owner) {
    for (const fs::path& p : {priv, share, mine}) fs::remove_all(p);
    owned_folder(priv, kRoot, 0700);
    write_file(priv / "notes.txt", "PRIVATE-NOTES");
    write_file(priv / "HEARTBEAT.md", "- [ ] PRIVATE-CHECK\n");
    write_file(priv / "business-profile.md", "PRIVATE-PROFILE");
    write_file(priv / "image.png", "\x89PNG-PRIVATE");
    write_file(priv / "media.mp4", "PRIVATE-MEDIA");
    write_file(priv / "sub" / "secret-name.txt", "s");
    fs::create_directories(priv / "project");
    fs::copy(repo_template, priv / "repo", fs::copy_options::recursive);
    owned_folder(mine, kRoot, 0755);
    write_file(mine / "a.txt", "mine");
    owned_folder(share, kRoot, share_mode);
    owned_link(docs, priv, link_owner);
  }

  TempDir tmp{"korv-caller-places"};
  const fs::path home = tmp / "home", priv = tmp / "private", share = tmp / "share", mine = tmp / "mine";
  const fs::path docs = share / "docs", repo_template = tmp / "repo-template";
  std::optional<data::ScopedHomeFolder> home_folder;
};

TEST_F(CallerPlaces, AnotherUsersLinkInASharedFolderLeadsNoCommandToThePrivateFolder) {
  auto opener = std::make_shared<RecordingOpener>();
  opener::ScopedOpener scoped_opener(opener);
  // The Node program's stand-in records what it was handed.
  std::vector<std::string> node_args;
  node::ScopedNodeRunner node([&](const std::vector<std::string>& args) -> Result<std::string> {
    node_args = test::read_node_args(args);
    return R"({"success":true,"data":{"message":"seen"}})";
  });
  auto d = [&](const std::string& rel) { return (docs / rel).string(); };
  // A refusal before the Node program ran; what Node answered is its own.
  auto before_node = [&](const auto& r) { return Answer{!r && node_args.empty() ? r.error() : "", ""}; };
  auto node_saw = [&](const std::string& text) {
    return std::any_of(node_args.begin(), node_args.end(),
                       [&](const std::string& a) { return a.find(text) != std::string::npos; });
  };
  struct Row {
    std::string command;
    std::string failure;  // the command's words before the refusal; "-" when it never refuses
    std::function<Answer()> run;
    std::function<bool(const Answer&)> reached;  // whether it read or acted in the private folder
  };
  const std::vector<Row> rows = {
      // Readers.
      {"fs_read_text_file", "Cannot read file: ", [&] { return answer_of(file_browser::fs_read_text_file(d("notes.txt"))); },
       [](const Answer& a) { return a.value == "PRIVATE-NOTES"; }},
      {"fs_read_image_data_url", "Failed to read image: ",
       [&] { return answer_of(file_browser::fs_read_image_data_url(d("image.png"))); },
       [](const Answer& a) { return a.value.starts_with("data:image/png;base64,"); }},
      {"fs_list_dir", "Cannot read directory: ",
       [&] { return answer_of<std::vector<file_browser::FsEntry>>(file_browser::fs_list_dir(docs.string()), paths_of); },
       [](const Answer& a) { return a.value.find("notes.txt") != std::string::npos; }},
      {"fs_list_dir (the link an entry of the listed folder)", "-",
       [&] {
         // The entry as the listing shows it: its target's kind and time
         // where the link is followed.
         std::string shown;
         auto listed = file_browser::fs_list_dir(share.string());
         if (!listed) return Answer{listed.error(), ""};
         for (const auto& e : *listed)
           if (e.name == "docs") shown = fmt::format("folder {} time {}", e.is_dir, e.modified_unix.has_value());
         return Answer{"", shown};
       },
       [](const Answer& a) { return a.value == "folder true time true"; }},
      {"list_project_folders", "Failed to read workspace dir: ",
       [&] { return answer_of<std::vector<std::string>>(file_browser::list_project_folders(docs.string()), joined); },
       [](const Answer& a) { return a.value.find("project") != std::string::npos; }},
      {"fs_search (the link as its root)", "-",
       [&] { return Answer{"", paths_of(file_browser::fs_search(docs.string(), "secret"))}; },
       [](const Answer& a) { return a.value.find("secret-name.txt") != std::string::npos; }},
      {"fs_search (the link inside its tree)", "-",
       [&] { return Answer{"", paths_of(file_browser::fs_search(share.string(), "secret"))}; },
       [](const Answer& a) { return a.value.find("secret-name.txt") != std::string::npos; }},
      {"fs_copy_file (its source)", "Copy failed: ",
       [&] { return answer_of(file_browser::fs_copy_file(d("notes.txt"), mine.string())); },
       [&](const Answer&) { return is_there(mine / "notes.txt"); }},
      {"heartbeat_init", "Failed to read HEARTBEAT.md: ",
       [&] { return heartbeat_checks_in(docs); },
       [](const Answer& a) { return a.value == "PRIVATE-CHECK"; }},
      {"get_business_profile", "Failed to read business profile: ",
       [&] { return answer_of(data::get_business_profile(std::nullopt, docs.string())); },
       [](const Answer& a) { return a.value == "PRIVATE-PROFILE"; }},
      {"scan_updates_source (a file)", "",
       [&] { return answer_of<std::vector<std::string>>(node::scan_updates_source(d("notes.txt")), joined); },
       [](const Answer& a) { return a.value == "PRIVATE-NOTES\n"; }},
      {"scan_updates_source (a repository)", "",
       [&] { return answer_of<std::vector<std::string>>(node::scan_updates_source(d("repo")), joined); },
       [](const Answer& a) { return a.value == "PRIVATE-COMMIT\n"; }},
      {"git_get_changelog", "",
       [&] { return answer_of<std::vector<std::string>>(node::git_get_changelog(d("repo")), joined); },
       [](const Answer& a) { return a.value == "PRIVATE-COMMIT\n"; }},
      {"agent_dispatch_structured_with_images", "Failed to read reference image " + d("image.png") + ": ",
       [&] {
         node_args.clear();
         return answer_of(agents::agent_dispatch_structured_with_images("a1", "Look", {d("image.png")}));
       },
       [&](const Answer&) { return node_saw("__KV_IMAGES__"); }},
      {"reveal_media_file", "Could not open the media folder: ",
       [&] {
         opener->opened.clear();
         return answer_of(node::reveal_media_file(d("media.mp4")));
       },
       [&](const Answer&) { return opener->opened == std::vector<std::string>{priv.string()}; }},
      // Folders handed to the Node program as their text.
      {"list_skills", "",
       [&] {
         node_args.clear();
         return before_node(chat::list_skills(d("project")));
       },
       [&](const Answer&) { return node_saw(docs.string()); }},
      {"get_skill", "",
       [&] {
         node_args.clear();
         return before_node(chat::get_skill("x", d("project")));
       },
       [&](const Answer&) { return node_saw(docs.string()); }},
      {"skill_rag_query", "",
       [&] {
         node_args.clear();
         return before_node(chat::skill_rag_query("m", d("project")));
       },
       [&](const Answer&) { return node_saw(docs.string()); }},
      {"skill_rag_init", "",
       [&] {
         node_args.clear();
         return before_node(chat::skill_rag_init(d("project")));
       },
       [&](const Answer&) { return node_saw(docs.string()); }},
      {"send_agent_message", "",
       [&] {
         node_args.clear();
         return before_node(chat::send_agent_message("p", "t", "m", d("project")));
       },
       [&](const Answer&) { return node_saw(docs.string()); }},
      // Writers.
      {"fs_write_text_file", "Cannot write file: ",
       [&] { return answer_of(file_browser::fs_write_text_file(d("notes.txt"), "NEW")); },
       [&](const Answer&) { return read_file(priv / "notes.txt") == "NEW"; }},
      {"fs_write_binary_file", "Cannot create folder: ",
       [&] { return answer_of(file_browser::fs_write_binary_file(d("new.bin"), Bytes{{'N'}})); },
       [&](const Answer&) { return is_there(priv / "new.bin"); }},
      {"fs_create_folder", "Failed to create folder: ",
       [&] { return answer_of(file_browser::fs_create_folder(docs.string(), "made")); },
       [&](const Answer&) { return is_there(priv / "made"); }},
      {"fs_delete_item", "Failed to delete file: ", [&] { return answer_of(file_browser::fs_delete_item(d("notes.txt"))); },
       [&](const Answer&) { return !is_there(priv / "notes.txt"); }},
      {"fs_rename_item", "Rename failed: ",
       [&] { return answer_of(file_browser::fs_rename_item(d("notes.txt"), "renamed.txt")); },
       [&](const Answer&) { return is_there(priv / "renamed.txt"); }},
      {"fs_move_item", "Move failed: ",
       [&] { return answer_of(file_browser::fs_move_item(d("notes.txt"), mine.string())); },
       [&](const Answer&) { return !is_there(priv / "notes.txt"); }},
      {"fs_copy_file (its destination)", "Copy failed: ",
       [&] { return answer_of(file_browser::fs_copy_file((mine / "a.txt").string(), docs.string())); },
       [&](const Answer&) { return is_there(priv / "a.txt"); }},
      {"scaffold_project", "Failed to create notes: ",
       [&] { return answer_of(file_browser::scaffold_project(docs.string(), "proj")); },
       [&](const Answer&) { return is_there(priv / "proj"); }},
      {"save_business_profile", "Failed to create business directory: ",
       [&] { return answer_of(data::save_business_profile("NEW", std::nullopt, docs.string())); },
       [&](const Answer&) { return read_file(priv / "business-profile.md") == "NEW"; }},
  };
  struct Case {
    std::string name;
    mode_t share_mode;
    uid_t link_owner;
    bool refused;
  };
  const Case cases[] = {
      {"nobody's link in root's sticky folder", 01777, kUser, true},
      {"the user's own link there", 01777, kRoot, false},
      {"nobody's link in a folder that is not sticky", 0777, kUser, false},
  };
  const std::string refusal = docs.string() + " is a link of another user (" + name_of(kUser) + ") in a shared folder";
  for (const auto& row : rows) {
    for (const auto& c : cases) {
      SCOPED_TRACE(row.command + ", " + c.name);
      lay_out(c.share_mode, c.link_owner);
      const Answer got = row.run();
      if (c.refused) {
        EXPECT_EQ(got.error, row.failure == "-" ? "" : row.failure + refusal);
        EXPECT_FALSE(row.reached(got)) << got.value;
        EXPECT_EQ(read_file(priv / "notes.txt"), "PRIVATE-NOTES");
      } else {
        EXPECT_EQ(got.error, "");
        EXPECT_TRUE(row.reached(got)) << got.value;
      }
    }
  }
}

// The same where nobody's link stands at the file's own name in root's sticky
// folder: each reader of a file is refused with its own text, naming that
// link; the user's own link there is read.
TEST_F(CallerPlaces, AnotherUsersLinkAtTheFilesNameIsNotReadThrough) {
  auto opener = std::make_shared<RecordingOpener>();
  opener::ScopedOpener scoped_opener(opener);
  std::vector<std::string> node_args;
  node::ScopedNodeRunner node([&](const std::vector<std::string>& args) -> Result<std::string> {
    node_args = test::read_node_args(args);
    return R"({"success":true,"data":{"message":"seen"}})";
  });
  struct Row {
    std::string command, file, failure;
    std::function<Answer()> run;
    std::function<bool(const Answer&)> reached;
  };
  auto s = [&](const std::string& name) { return (share / name).string(); };
  const std::vector<Row> rows = {
      {"fs_read_text_file", "notes.txt", "Cannot read file: ",
       [&] { return answer_of(file_browser::fs_read_text_file(s("notes.txt"))); },
       [](const Answer& a) { return a.value == "PRIVATE-NOTES"; }},
      {"fs_read_image_data_url", "image.png", "Failed to read image: ",
       [&] { return answer_of(file_browser::fs_read_image_data_url(s("image.png"))); },
       [](const Answer& a) { return !a.value.empty(); }},
      {"heartbeat_init", "HEARTBEAT.md", "Failed to read HEARTBEAT.md: ",
       [&] { return heartbeat_checks_in(share); },
       [](const Answer& a) { return a.value == "PRIVATE-CHECK"; }},
      {"get_business_profile", "business-profile.md", "Failed to read business profile: ",
       [&] { return answer_of(data::get_business_profile(std::nullopt, share.string())); },
       [](const Answer& a) { return a.value == "PRIVATE-PROFILE"; }},
      {"scan_updates_source", "notes.txt", "",
       [&] { return answer_of<std::vector<std::string>>(node::scan_updates_source(s("notes.txt")), joined); },
       [](const Answer& a) { return a.value == "PRIVATE-NOTES\n"; }},
      {"agent_dispatch_structured_with_images", "image.png",
       "Failed to read reference image " + (share / "image.png").string() + ": ",
       [&] {
         node_args.clear();
         return answer_of(agents::agent_dispatch_structured_with_images("a1", "Look", {s("image.png")}));
       },
       [&](const Answer&) { return !node_args.empty(); }},
      {"reveal_media_file", "media.mp4", "Could not open the media folder: ",
       [&] {
         opener->opened.clear();
         return answer_of(node::reveal_media_file(s("media.mp4")));
       },
       [&](const Answer&) { return !opener->opened.empty(); }},
  };
  for (const auto& row : rows) {
    for (const uid_t owner : {kUser, kRoot}) {
      SCOPED_TRACE(row.command + (owner == kUser ? ", nobody's link" : ", the user's own link"));
      lay_out(01777, kRoot);
      owned_link(share / row.file, priv / row.file, owner);
      const Answer got = row.run();
      if (owner == kUser) {
        EXPECT_EQ(got.error, row.failure + (share / row.file).string() + " is a link of another user (" +
                                 name_of(kUser) + ") in a shared folder");
        EXPECT_FALSE(row.reached(got)) << got.value;
      } else {
        EXPECT_EQ(got.error, "");
        EXPECT_TRUE(row.reached(got)) << got.value;
      }
    }
  }
}

}  // namespace
}  // namespace korv::test
