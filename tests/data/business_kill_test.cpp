// A new business killed at each step of its making: the next start leaves a
// business folder only where the list names it, and the list as the kill
// left it.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <set>
#include <string>

#include "core/json.hpp"
#include "data/businesses.hpp"
#include "data/save_record.hpp"
#include "data_fixture.hpp"
#include "startup/stale_temporaries.hpp"
#include "support/child_run.hpp"

namespace korv::test {
namespace {

namespace fs = std::filesystem;

// This test program started again with KORV_CREATE_BUSINESS_HOME set makes
// one business "Shop" in that home folder before main runs, then ends: a
// program to kill at a chosen system call.
constexpr const char* kCreateHome = "KORV_CREATE_BUSINESS_HOME";
[[maybe_unused]] const bool creator_child = [] {
  if (const char* home = std::getenv(kCreateHome)) {
    data::ScopedHomeFolder scope(fs::path{home});
    std::_Exit(data::create_business("Shop") ? 0 : 3);
  }
  return false;
}();

class BusinessKilled : public DataTest {};

std::set<std::string> listed_ids(const std::string& registry) {
  std::set<std::string> ids;
  auto list = json::parse(registry);
  if (!list || !list->is_array()) return ids;
  for (const auto& entry : *list) ids.insert(entry.value("id", std::string()));
  return ids;
}

// The record as a release that noted no lifetimes wrote it: each entry that
// notes an identity in its earlier form, without its last two fields.
void as_an_earlier_release_wrote(const fs::path& record) {
  using data::save_record::Kind;
  std::string text;
  for (auto e : data::save_record::decode(read_file(record))) {
    char earlier = 0;
    switch (e.kind) {
      case Kind::Folder: earlier = 'D'; break;
      case Kind::Made: earlier = 'M'; break;
      case Kind::MadeInside: earlier = 'I'; break;
      case Kind::KeptOnceReplaced: earlier = 'K'; break;
      default: break;
    }
    if (earlier) e.fields.resize(e.fields.size() - data::save_record::kLifetimeFields);
    text += data::save_record::encode(earlier ? static_cast<Kind>(earlier) : e.kind, e.fields);
  }
  write_file(record, text);
}

TEST_F(BusinessKilled, TheNextStartLeavesOnlyTheFoldersTheListNames) {
  if (!rename_tracer_installed()) GTEST_SKIP() << "no strace to kill at a chosen call";
  struct Case {
    std::string name;
    std::string call;  // the call killed as it is entered, "" for none
    int nth;
    bool listed;  // the list names the new business after the kill
    bool linked = false;  // "businesses.json" is a link to the list's file
    bool earlier_release = false;  // the record was written by a release that noted no lifetimes
    bool users_file_put_in = false;  // the user put a file of their own in the new folder since
  };
  const Case cases[] = {
      {"at the profile's rename", "rename", 1, false},
      {"at the list's rename", "rename", 2, false},
      {"after the list took it, at the record's removal", "unlink", 1, true},
      {"not killed", "", 0, true},
      {"the list behind a link, at the list's rename", "rename", 2, false, true},
      {"the list behind a link, at the record's removal", "unlink", 1, true, true},
      {"under an earlier release, at the profile's rename", "rename", 1, false, false, true},
      // Known by device and inode alone, a folder holding more than the save
      // made is left, and the line says it is the record that is older.
      {"under an earlier release, a file of the user's put in since", "rename", 1, false, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data());
    put("businesses/default/business-profile.md", "# mine\n");
    const std::string list = R"([{"createdAt":"2024-01-01T00:00:00+00:00","id":"default","name":"My Business"}])";
    if (c.linked) {
      put("lists/businesses.json", list);
      fs::create_symlink("lists/businesses.json", data() / "businesses.json");
    } else {
      put("businesses.json", list);
    }
    const std::set<std::string> before{"default"};
    ASSERT_EQ(entry_names(data() / "businesses"), before);

    if (c.call.empty()) {
      ASSERT_TRUE(data::create_business("Shop"));
    } else {
      auto status = run_self_killed_at(c.call, c.nth, {{kCreateHome, home().string()}});
      ASSERT_TRUE(status) << status.error();
      ASSERT_EQ(status->signal, SIGKILL) << status->describe();
    }
    const auto listed = listed_ids(get("businesses.json"));
    ASSERT_EQ(listed.size(), c.listed ? 2u : 1u) << get("businesses.json");
    ASSERT_EQ(entry_names(data() / "businesses").size(), 2u) << "the kill came before the folder was made";

    if (c.earlier_release)
      for (const auto& record : entry_names(data() / "pending-saves")) as_an_earlier_release_wrote(data() / "pending-saves" / record);
    auto stays = listed;
    if (c.users_file_put_in)
      for (const auto& id : entry_names(data() / "businesses"))
        if (!listed.contains(id)) {
          put("businesses/" + id + "/notes.txt", "the user's");
          stays.insert(id);
        }

    TempDir temp("korv-business-tmp");
    testing::internal::CaptureStderr();
    startup::remove_stale_temporaries(data(), temp.path());
    const std::string said = testing::internal::GetCapturedStderr();
    if (c.users_file_put_in) {
      EXPECT_NE(said.find("was left as it is: a save cut short made a folder there, but its record, written by an "
                          "earlier release, notes no birth time or generation"),
                std::string::npos)
          << said;
      EXPECT_EQ(said.find("this file system keeps no"), std::string::npos) << said;
    } else {
      EXPECT_EQ(said, "") << "a start that removes what the kill left says nothing";
    }
    EXPECT_EQ(entry_names(data() / "businesses"), stays) << "a folder that no entry names stays, or a named one went";
    if (c.linked) {
      EXPECT_TRUE(fs::is_symlink(data() / "businesses.json")) << "the link was replaced by the list";
    }
    EXPECT_EQ(listed_ids(get("businesses.json")), listed);
    EXPECT_EQ(get("businesses/default/business-profile.md"), "# mine\n");
    for (const auto& id : listed) {
      if (id == "default") continue;
      EXPECT_NE(get("businesses/" + id + "/business-profile.md").find("# Shop Business Profile"), std::string::npos);
    }
    EXPECT_EQ(entry_names(data() / "pending-saves"), std::set<std::string>{});
  }
}

}  // namespace
}  // namespace korv::test
