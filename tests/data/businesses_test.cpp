// The business registry, the business folders and the selection.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "data/businesses.hpp"
#include "data_fixture.hpp"

namespace korv::test {
namespace {

using namespace data;

// Exercises the list of businesses, their folders and the selection by calling the data functions
// and then reading the files they leave. The list is a JSON array in businesses.json, each
// business has a folder named by its id under businesses/, and the selection is activeBusinessId
// in config.json. A test seeds files with put, makes a call, and compares the whole Result, so
// error texts are pinned as well as values. registry() dereferences the parsed list unchecked, so
// call it only once a list that parses is on disk.
class Businesses : public DataTest {
 protected:
  Json registry() const { return *json::parse(get("businesses.json")); }
};

TEST_F(Businesses, WithoutARegistryTheListIsTheDefaultBusinessAndNothingIsWritten) {
  auto first = list_businesses();
  ASSERT_TRUE(first) << first.error();
  auto list = *json::parse(*first);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "default");
  EXPECT_EQ(list[0]["name"], "My Business");
  // The raw text is compared as well as the parsed value, because parsing would hide the order of
  // the keys and the compact form.
  EXPECT_TRUE(first->starts_with(R"([{"createdAt":")")) << *first;
  EXPECT_FALSE(exists("businesses.json"));
  // No stored entry holds a time, so the default business gets a new createdAt at each call. Two
  // differing answers show that the first call kept nothing.
  auto second = list_businesses();
  EXPECT_NE((*json::parse(*second))[0]["createdAt"], list[0]["createdAt"]);
}

TEST_F(Businesses, AnExistingRegistryIsAnsweredAsStored) {
  // The stored text comes back byte for byte, even when it is empty or is not JSON. The third text
  // has odd spacing, which a parse and dump would lose.
  for (std::string text : {"", "not json", "[ {\"id\" : \"x\"} ]"}) {
    put("businesses.json", text);
    EXPECT_EQ(list_businesses(), Result<std::string>(text));
  }
}

TEST_F(Businesses, CreatingMakesTheFolderAndProfileBeforeTheEntry) {
  auto created = create_business("Bakery");
  ASSERT_TRUE(created) << created.error();
  // The answer is compact with its keys in order, and the id is biz_ followed by digits. The file
  // holds the same entry indented, which is checked further down.
  EXPECT_TRUE(std::regex_match(*created, std::regex(R"(\{"createdAt":"[^"]+","id":"biz_[0-9]+","name":"Bakery"\})")))
      << *created;
  auto entry = *json::parse(*created);
  const std::string id = entry["id"];
  EXPECT_EQ(get("businesses/" + id + "/business-profile.md"),
            "# Bakery Business Profile\n\nEdit this profile in Settings to describe your business.\n");
  auto list = registry();
  // The first creation also writes down the default business, which until then was only made up
  // for the answer. The list therefore goes from no file to two entries, with the new one last,
  // and no folder is made for the default.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], "default");
  EXPECT_EQ(list[1], entry);
  EXPECT_FALSE(exists("businesses/default"));
  EXPECT_TRUE(get("businesses.json").starts_with("[\n  {\n    \"createdAt\": "));
  // Creating does not select.
  EXPECT_FALSE(exists("config.json"));

  ASSERT_TRUE(create_business(""));
  // Index 2 follows the default and Bakery. An empty name is accepted and leaves the two spaces of
  // the heading side by side.
  const std::string empty_id = registry()[2]["id"];
  EXPECT_TRUE(get("businesses/" + empty_id + "/business-profile.md").starts_with("#  Business Profile\n"));
}

// A list kept elsewhere behind a link at its name stays there: a new
// business and a rename write the file the link names, and the link stays.
// A plain list is replaced as before.
TEST_F(Businesses, AListBehindALinkStaysALinkAndTheFileItNamesTakesTheChange) {
  namespace fs = std::filesystem;
  // This folder is a sibling of the data folder, so clearing one does not clear the other. Both
  // are removed in each round, so the plain round sees nothing of the linked one.
  const fs::path elsewhere = data().parent_path() / "kept-elsewhere";
  for (bool linked : {true, false}) {
    SCOPED_TRACE(linked ? "a link at the name" : "a plain file");
    fs::remove_all(data());
    fs::remove_all(elsewhere);
    fs::create_directories(data());
    fs::create_directories(elsewhere);
    const std::string old_list = R"([{"createdAt":"2024-01-01T00:00:00Z","id":"default","name":"My Business"}])";
    // In the linked round this is the link's target, in the plain round the list itself. Reading
    // through it later shows the file that really took the change.
    const fs::path list_file = linked ? elsewhere / "list.json" : data() / "businesses.json";
    write_file(list_file, old_list);
    if (linked) fs::create_symlink(list_file, data() / "businesses.json");
    auto created = create_business("Bakery");
    ASSERT_TRUE(created) << created.error();
    const std::string id = (*json::parse(*created))["id"];
    ASSERT_TRUE(rename_business(id, "Bakery & Co"));
    // Writing a new file and renaming it over the name would replace the link with a plain file.
    // Reading by name would still give the right list then, so the link itself has to be checked.
    EXPECT_EQ(fs::is_symlink(data() / "businesses.json"), linked);
    auto list = *json::parse(read_file(list_file));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1]["id"], id);
    EXPECT_EQ(list[1]["name"], "Bakery & Co");
    EXPECT_EQ(*json::parse(get("businesses.json")), list);
    EXPECT_TRUE(exists("businesses/" + id + "/business-profile.md"));
  }
}

TEST_F(Businesses, BusinessesCreatedInTheSameMillisecondGetTheirOwnIds) {
  std::set<std::string> ids;
  // Creations in a tight loop can fall in the same millisecond, where an id made from the clock
  // alone would repeat. A repeat would leave the set with fewer than 20 ids; the list has 21
  // entries because the default is stored too.
  for (int i = 0; i < 20; ++i) {
    auto created = create_business(fmt::format("b{}", i));
    ASSERT_TRUE(created) << created.error();
    ids.insert((*json::parse(*created))["id"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), 20u);
  EXPECT_EQ(registry().size(), 21u);
  // A folder left by another process is not reused either.
  auto next_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch()).count() + 1;
  // Fifty folder names are taken, from the next millisecond on, so an id read from the clock
  // during the coming call is likely to meet one. None of them is in the list, so checking the
  // list alone would not find the clash.
  for (int i = 0; i < 50; ++i) std::filesystem::create_directories(data() / "businesses" / fmt::format("biz_{}", next_ms + i));
  auto created = create_business("later");
  ASSERT_TRUE(created);
  std::string id = (*json::parse(*created))["id"];
  // The name stands at offset 2, right after "# ", so the profile in this folder was written for
  // this business.
  EXPECT_EQ(get("businesses/" + id + "/business-profile.md").find("later"), 2u);
}

TEST_F(Businesses, ARegistryThatDoesNotParseIsNeverReplaced) {
  // The texts are an array cut short, a valid object where an array is needed, and a byte order
  // mark before a valid array. Unlike config.json, the list is not read past such a mark. Each one
  // must survive, since a new list written over it would lose the businesses it names.
  for (std::string text : {"[{\"id\":\"default\"},", "{\"id\":\"default\"}", "\xEF\xBB\xBF[]"}) {
    SCOPED_TRACE(text);
    put("businesses.json", text);
    auto created = create_business("x");
    ASSERT_FALSE(created);
    EXPECT_TRUE(created.error().starts_with("Failed to parse businesses.json: ")) << created.error();
    EXPECT_EQ(get("businesses.json"), text);
  }
}

TEST_F(Businesses, RenamingChangesTheFirstMatchingEntryOnly) {
  EXPECT_EQ(rename_business("default", "x"), Result<std::string>(fail("businesses.json not found")));
  // Two entries share the id "one", a bare string sits among the objects, and "two" has no name
  // yet. A rename has to step over the string without failing or dropping it.
  const std::string hand_written =
      R"([{"name":"A","id":"one","createdAt":"t","extra":1},"junk",{"id":"two"},{"id":"one","name":"B"}])";
  put("businesses.json", hand_written);
  EXPECT_EQ(rename_business("three", "x"), Result<std::string>(fail("Business 'three' not found")));
  EXPECT_EQ(get("businesses.json"), hand_written);

  EXPECT_EQ(rename_business("one", ""), Result<std::string>("Renamed"));
  EXPECT_EQ(rename_business("two", "Two"), Result<std::string>("Renamed"));
  // Only the first "one" gets the empty name, and the later one keeps "B". The entry without a
  // name gains one, while the bare string and the unknown member "extra" come through the rewrite.
  EXPECT_EQ(registry(), Json::parse(R"([{"createdAt":"t","extra":1,"id":"one","name":""},"junk",)"
                                    R"({"id":"two","name":"Two"},{"id":"one","name":"B"}])"));
  EXPECT_TRUE(get("businesses.json").starts_with("[\n  {\n    \"createdAt\": \"t\",\n    \"extra\": 1,"));

  // A damaged list is reported here with a shorter prefix than create_business uses, so the two
  // texts cannot be matched as one.
  put("businesses.json", "\xEF\xBB\xBF[]");
  auto parsed = rename_business("one", "x");
  ASSERT_FALSE(parsed);
  EXPECT_TRUE(parsed.error().starts_with("Failed to parse: ")) << parsed.error();
}

TEST_F(Businesses, TheSelectionPicksTheFolderThatHasNoArgument) {
  std::filesystem::create_directories(data());
  put("config.json", R"({"pinHash":"h","mcpServers":{"a":1}})");
  // The id is not looked up in the list: no businesses.json exists here and the selection is still
  // taken.
  EXPECT_EQ(set_active_business("biz_unregistered"), Result<std::string>("Active business set"));
  auto config = *json::parse(get("config.json"));
  EXPECT_EQ(config, Json::parse(R"({"activeBusinessId":"biz_unregistered","pinHash":"h","mcpServers":{"a":1}})"));
  EXPECT_EQ(mode_of(config_file()), 0600u);
  // Called without an id, get_business_dir follows the selection just stored, and it makes the
  // folder as part of answering.
  EXPECT_EQ(get_business_dir(), Result<std::filesystem::path>(data() / "businesses" / "biz_unregistered"));
  EXPECT_TRUE(std::filesystem::is_directory(data() / "businesses" / "biz_unregistered"));
}

TEST_F(Businesses, TheSelectionRefusesWhatItCannotKeep) {
  // No data folder yet: the selection does not make one.
  auto no_folder = set_active_business("biz_1");
  EXPECT_EQ(no_folder, Result<std::string>(fail("Failed to write config: No such file or directory")));
  EXPECT_FALSE(exists(""));
  // The text ends right after a colon, so the parser runs out of input where a value should be.
  // The selection is refused and the file stays as it was, with whatever else can be recovered
  // from it.
  const std::string damaged = R"({"activeBusinessId":"biz_1","pinHash":)";
  put("config.json", damaged);
  auto refused = set_active_business("biz_2");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("EOF while parsing a value")) << refused.error();
  EXPECT_EQ(get("config.json"), damaged);
  put("config.json", "[]");
  EXPECT_EQ(set_active_business("biz_2"), Result<std::string>(fail("config.json does not hold a JSON object")));
  // The length of 3 keeps the NUL inside the id; from a plain literal the string would stop at
  // "a". The file still holds "[]" here, yet the answer is about the id, so the id is checked
  // before the content of the config.
  for (const std::string& id : std::vector<std::string>{"..", ".", "../x", "a/b", std::string("a\0b", 3)}) {
    EXPECT_EQ(set_active_business(id), Result<std::string>(fail("Invalid business"))) << id;
  }
  EXPECT_EQ(get("config.json"), "[]");
}

TEST_F(Businesses, TheBusinessFolderComesFromTheIdTheSelectionOrDefault) {
  // An empty config means no file is written, and an empty id means the call gets none. folder
  // holds either the name expected below businesses/ or the error expected instead.
  struct Case {
    std::string name;
    std::optional<std::string> config;
    std::optional<std::string> id;
    Result<std::string> folder;  // below businesses/
  };
  const std::string bom = "\xEF\xBB\xBF";
  // A non-empty id wins, then a non-empty string selection, then "default". A config that is
  // damaged or holds another type falls back quietly, but a name that could leave businesses/ is
  // an error from either source and never falls back.
  const std::vector<Case> cases = {
      {"no config, no id", std::nullopt, std::nullopt, "default"},
      {"an id", R"({"activeBusinessId":"sel"})", "given", "given"},
      {"an empty id", R"({"activeBusinessId":"sel"})", "", "sel"},
      {"marks before the config", bom + bom + R"({"activeBusinessId":"sel"})", std::nullopt, "sel"},
      {"an empty selection", R"({"activeBusinessId":""})", std::nullopt, "default"},
      {"a number", R"({"activeBusinessId":7})", std::nullopt, "default"},
      {"a damaged config", R"({"activeBusinessId":"sel")", std::nullopt, "default"},
      {"..", std::nullopt, "..", fail("Invalid business")},
      {".", std::nullopt, ".", fail("Invalid business")},
      {"a slash", std::nullopt, "a/b", fail("Invalid business")},
      {"up and out", std::nullopt, "../x", fail("Invalid business")},
      {"a selection that climbs", R"({"activeBusinessId":"../../x"})", std::nullopt, fail("Invalid business")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data());
    if (c.config) put("config.json", *c.config);
    auto dir = get_business_dir(c.id);
    if (c.folder) {
      EXPECT_EQ(dir, Result<std::filesystem::path>(data() / "businesses" / *c.folder));
      EXPECT_TRUE(std::filesystem::is_directory(data() / "businesses" / *c.folder));
    } else {
      EXPECT_EQ(dir, Result<std::filesystem::path>(fail(c.folder.error())));
      EXPECT_FALSE(exists("businesses")) << "no folder is made";
      // Joined to businesses/, "../../x" climbs two levels and leaves the data folder, so looking
      // inside that folder alone would miss a stray one.
      EXPECT_FALSE(std::filesystem::exists(home() / "x"));
    }
  }
}

TEST_F(Businesses, MigrationCopiesTheLegacyFilesOnce) {
  put("agents.json", "legacy agents");
  put("business-profile.md", "legacy profile");
  put("agent-history/a/1.json", "one");
  // This file is already at the destination, so the migration neither overwrites nor counts it:
  // three sources give "2 items" and agents.json is not named.
  put("businesses/default/agents.json", "already here");
  auto migrated = migrate_to_businesses();
  EXPECT_EQ(migrated, Result<std::string>("Migrated 2 items: business-profile.md, agent-history/"));
  EXPECT_EQ(get("businesses/default/agents.json"), "already here");
  EXPECT_EQ(get("businesses/default/business-profile.md"), "legacy profile");
  EXPECT_EQ(get("businesses/default/agent-history/a/1.json"), "one");
  // The old files are copied, not moved, so the source is still there afterwards.
  EXPECT_EQ(get("agents.json"), "legacy agents");
  EXPECT_TRUE(get("businesses/default/.migrated").starts_with("Migrated 2 files on "));
  EXPECT_EQ((*json::parse(get("businesses.json")))[0]["name"], "My Business");
  // The .migrated file written by the first run is what makes the second stop early.
  EXPECT_EQ(migrate_to_businesses(), Result<std::string>("Already migrated"));
}

TEST_F(Businesses, MigrationWithNothingToCopyStillMarksAndRegisters) {
  EXPECT_EQ(migrate_to_businesses(), Result<std::string>("Migrated 0 items: "));
  EXPECT_TRUE(exists("businesses/default/.migrated"));
  EXPECT_TRUE(exists("businesses.json"));
  put("businesses.json", "kept");
  // Without the marker the migration runs in full again. The list now holds "kept", which is not
  // even JSON, and it is left alone because a file is there.
  std::filesystem::remove(data() / "businesses/default/.migrated");
  EXPECT_EQ(migrate_to_businesses(), Result<std::string>("Migrated 0 items: "));
  EXPECT_EQ(get("businesses.json"), "kept");
}

TEST(CreationTime, ShowsAFractionOnlyWhenThereIsOne) {
  using std::chrono::nanoseconds;
  const std::chrono::system_clock::time_point base(std::chrono::seconds(1'700'000'000));
  struct Case {
    std::int64_t ns;
    std::string text;
  };
  // The fraction takes three, six or nine digits, the fewest that lose nothing. Half a second
  // gives .500 rather than .5, and 1'000 ns, one microsecond, needs six digits: .000001.
  for (const auto& c : std::vector<Case>{{0, "2023-11-14T22:13:20+00:00"},
                                         {500'000'000, "2023-11-14T22:13:20.500+00:00"},
                                         {1'000, "2023-11-14T22:13:20.000001+00:00"},
                                         {123'456'789, "2023-11-14T22:13:20.123456789+00:00"}}) {
    EXPECT_EQ(rfc3339_utc(base + nanoseconds(c.ns)), c.text);
  }
}

}  // namespace
}  // namespace korv::test
