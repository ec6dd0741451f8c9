/*
 * Runs the plugin catalog's functions against a temporary home folder, an in-memory secret store
 * and a test catalog, then checks the result on disk. An install starts from a package folder
 * (plugin.json and SKILL.md), and leaves a skill folder with a marker file plus an entry in
 * registry.json; listing joins manifests, registry and secrets, and removal relies on the marker.
 * The tests damage one of these pieces, replace it with a FIFO or link, or kill the installer
 * midway, and check what the next call makes of it. The kill test starts this same program again,
 * and a static initializer does the install in that child.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/resource_dir.hpp"
#include "data/data_folder.hpp"
#include "platform/secrets/memory_secret_store.hpp"
#include "plugins/catalog_plugins.hpp"
#include "plugins/plugin_registry.hpp"
#include "support/child_run.hpp"
#include "support/fifo_reader.hpp"
#include "support/resource_fixture.hpp"
#include "support/temp_dir.hpp"

namespace korv::plugins {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// The manifest body without braces and without an id. It leaves out "connectionFields" and
// "platforms", so a test can append either without creating a duplicate key.
const char* const kManifestBase =
    R"("schemaVersion": 1, "name": "N", "description": "d", "version": "2.0", "category": "c", "icon": "i",
       "publisher": "p", "verified": false, "featured": false, "permissions": [], "credentials": [], "tags": [])";

// This test program started again with KORV_PLUGIN_INSTALL_RESOURCES set
// installs the catalog's "mailer" from that resource folder into $HOME
// before main runs, then ends: an installer to kill at a chosen rename.
constexpr const char* kInstallResources = "KORV_PLUGIN_INSTALL_RESOURCES";
// Initialized only for its side effect: the lambda runs before main, so the child never reaches
// the test runner. The variable itself is not read, hence the attribute.
[[maybe_unused]] const bool installer_child = [] {
  if (const char* resources = std::getenv(kInstallResources)) {
    // The folder has to be set before the install, which looks the catalog up in it.
    resources::set_resource_dir(resources);
    // Ends the process at once, without static destructors or exit handlers. Code 0 means
    // installed and 3 means the install returned an error.
    std::_Exit(install_catalog_plugin("mailer") ? 0 : 3);
  }
  return false;
}();

// Each test gets a fresh fixture, so no installed plugin, registry or secret passes from one test
// to the next. Members are built in the order they are declared and destroyed in reverse, and
// later ones use earlier ones.
class Plugins : public ::testing::Test {
 protected:
  // Must stay above scoped_home, data and registry_file, whose initializers use its path. Being
  // destroyed last, it outlives the scope that points at it.
  test::TempDir home{"korv-plugins-home"};
  data::ScopedHomeFolder scoped_home{home.path()};
  // Shared with scoped_store, so a secret that a test sets here is seen by the code under test.
  std::shared_ptr<secrets::MemorySecretStore> store = std::make_shared<secrets::MemorySecretStore>();
  secrets::ScopedSecretStore scoped_store{store};
  fs::path catalog = test::install_resource("plugins-catalog");
  fs::path data = home.path() / ".korv";
  fs::path registry_file = data / "plugins" / "registry.json";

  fs::path skill(const std::string& id) const { return data / "skills" / id; }
  // Parses the file anew at each call and does not go through read_registry, so a check sees what
  // is on disk and not what the reader makes of it.
  Json registry_json() const { return Json::parse(test::read_file(registry_file)); }
  // A catalog folder with this manifest text and a SKILL.md.
  fs::path package(const std::string& folder, const std::string& manifest) {
    fs::path dir = catalog / folder;
    test::write_file(dir / "plugin.json", manifest);
    test::write_file(dir / "SKILL.md", "# skill\n");
    return dir;
  }
  // Joins id, base and extra as plain text with no escaping. The extra part must bring its own
  // leading comma: manifest("twice", R"(, "id": "twice")") gives an object with two "id" keys,
  // which a JSON object type could not express.
  std::string manifest(const std::string& id, const std::string& extra = "") {
    return "{\"id\": \"" + id + "\", " + kManifestBase + extra + "}";
  }
};

TEST_F(Plugins, ManifestReadingRules) {
  struct Case {
    std::string folder;
    std::string text;
    std::string error;  // empty: read
  };
  const std::string bad_prefix = "Invalid plugin manifest ";
  // Some rows break two rules to pin the order of the checks. "v2" has both version 2 and the id
  // "Bad Id" and must fail on the version; "upper" holds the id "Upper", which is malformed and
  // also differs from its folder, and must fail on the id. Its version is changed by replace(17,
  // 1, "2"): the quoted key fills offsets 0 to 14, then come a colon and a space, so the digit is
  // at 17. Optional lists may be absent but not null.
  const Case cases[] = {
      {"lower-1", manifest("lower-1"), ""},
      {"-", manifest("-"), ""},
      {"extra", manifest("extra", R"(, "unknown": {"x": 1})"), ""},
      {"null-platforms", manifest("null-platforms", R"(, "platforms": null)"), bad_prefix},
      {"null-fields", manifest("null-fields", R"(, "connectionFields": null)"), bad_prefix},
      {"twice", manifest("twice", R"(, "id": "twice")"), "duplicate field `id`"},
      {"no-tags", R"({"id": "no-tags", "schemaVersion": 1})", "missing field `name`"},
      {"neg", R"({"schemaVersion": -1})", bad_prefix},
      {"frac", R"({"schemaVersion": 1.5})", bad_prefix},
      {"v2", "{\"id\": \"Bad Id\", " + std::string(kManifestBase).replace(17, 1, "2") + "}",
       "Plugin Bad Id uses an unsupported manifest version."},
      {"upper", manifest("Upper"), "Plugin id 'Upper' is invalid."},
      {"under", manifest("a_b"), "Plugin id 'a_b' is invalid."},
      {"dot", manifest("a.b"), "Plugin id 'a.b' is invalid."},
      {"space", manifest("a b"), "Plugin id 'a b' is invalid."},
      {"empty", manifest(""), "Plugin id '' is invalid."},
      {"Case", manifest("case"), "Plugin folder and manifest id do not match for case."},
  };
  for (const auto& c : cases) {
    // The packages stay in the catalog after their round; "extra" is read again below.
    auto read = read_manifest(package(c.folder, c.text));
    if (c.error.empty()) {
      EXPECT_TRUE(read) << c.folder << ": " << read.error();
    } else {
      // Stops the test here, because a successful result has no error to look at in the next
      // check.
      ASSERT_FALSE(read) << c.folder;
      EXPECT_NE(read.error().find(c.error), std::string::npos) << c.folder << ": " << read.error();
    }
  }
  fs::path no_skill = package("no-skill", manifest("no-skill"));
  fs::remove(no_skill / "SKILL.md");
  // A folder named SKILL.md exists as a path but is no payload, so a bare existence check would
  // not be enough to pass this.
  fs::create_directory(no_skill / "SKILL.md");
  EXPECT_EQ(read_manifest(no_skill).error(), "Plugin no-skill has no SKILL.md payload.");
  EXPECT_TRUE(read_manifest(catalog / "missing").error().starts_with("Failed to read "));

  // The marker holds all fifteen keys in order, absent lists as empty ones, no unknown key.
  auto m = read_manifest(catalog / "extra");
  ASSERT_TRUE(m);
  // The source text of "extra" starts with its id, yet schemaVersion comes first here: the order
  // is set by marker_text and not by the input. The text is compared byte for byte, including the
  // final line feed.
  EXPECT_EQ(marker_text(*m),
            "{\n  \"schemaVersion\": 1,\n  \"id\": \"extra\",\n  \"name\": \"N\",\n  \"description\": \"d\",\n"
            "  \"version\": \"2.0\",\n  \"category\": \"c\",\n  \"icon\": \"i\",\n  \"publisher\": \"p\",\n"
            "  \"verified\": false,\n  \"featured\": false,\n  \"permissions\": [],\n  \"credentials\": [],\n"
            "  \"connectionFields\": [],\n  \"platforms\": [],\n  \"tags\": []\n}\n");
}

TEST_F(Plugins, RegistryReadsDamagedFilesAsEmptyAndKeepsTheirBytes) {
  struct Case {
    const char* text;  // nullptr: no file
    std::uint32_t version;
    std::size_t plugins;
  };
  // An unreadable file gives version 1 and no plugins. A newer version number, 3, is kept as read
  // and not reset to 1. One entry lacking installedAt is enough to lose it, while the last row
  // shows that the agent fields may be absent.
  const Case cases[] = {
      {nullptr, 1, 0},
      {"", 1, 0},
      {"[]", 1, 0},
      {R"({"version": 3, "plugins": {}})", 3, 0},
      {R"({"version": 1, "plugins": {"a": {"version": "1", "enabled": true}}})", 1, 0},  // no installedAt
      {R"({"version": 1, "plugins": {"a": {"version": "1", "installedAt": 5, "enabled": true}}})", 1, 1},
  };
  for (const auto& c : cases) {
    // Clears the previous row's file, so the nullptr row really finds none. Removing a file that
    // does not exist is no error.
    fs::remove(registry_file);
    if (c.text) test::write_file(registry_file, c.text);
    PluginRegistry r = read_registry();
    EXPECT_EQ(r.version, c.version) << (c.text ? c.text : "missing");
    EXPECT_EQ(r.plugins.size(), c.plugins) << (c.text ? c.text : "missing");
  }
  // The last row's file is still in place. Its entry names no agent fields, so these are the
  // defaults: access for "all" and an empty name list.
  PluginRegistry r = read_registry();
  EXPECT_EQ(r.plugins.at("a").agent_access, "all");
  EXPECT_EQ(r.plugins.at("a").agent_names, Names{});

  // Version 3 is written back as 3; the file ends in a line feed and leaves no temporary file.
  test::write_file(registry_file, R"({"version": 3, "plugins": {}})");
  ASSERT_TRUE(write_registry(read_registry()));
  EXPECT_EQ(test::read_file(registry_file), "{\n  \"version\": 3,\n  \"plugins\": {}\n}\n");
  // This also shows that replacing a readable registry sets no ".unreadable" copy aside.
  for (const auto& entry : fs::directory_iterator(registry_file.parent_path()))
    EXPECT_EQ(entry.path().filename(), "registry.json");

  // Each damaged file's bytes survive the write that replaces it, under a
  // name of their own.
  const std::string damaged[] = {
      R"({"version": 1, "plugins": {"kept": {"version": "1", "installedAt": 1, "enabled": tru)",
      "second damage",
      "[third]",
  };
  // From the second round on, the skill folder and its marker are already there while the registry
  // reads as empty, so the install must also restore a lost entry.
  for (const auto& text : damaged) {
    test::write_file(registry_file, text);
    ASSERT_TRUE(install_catalog_plugin("analytics"));
    EXPECT_TRUE(registry_json()["plugins"].contains("analytics"));
  }
  // The first file set aside takes the plain suffix, and later ones count from 2 because the
  // earlier names are taken. Damaged bytes are thus never overwritten by newer damaged bytes.
  EXPECT_EQ(test::read_file(registry_file.string() + ".unreadable"), damaged[0]);
  EXPECT_EQ(test::read_file(registry_file.string() + ".unreadable (2)"), damaged[1]);
  EXPECT_EQ(test::read_file(registry_file.string() + ".unreadable (3)"), damaged[2]);
}

// A FIFO in the registry's place reads as an empty registry without waiting
// for a writer, and an install moves it aside like any damaged file.
TEST_F(Plugins, ARegistryThatIsNotARegularFileIsNeverWaitedOn) {
  fs::create_directories(registry_file.parent_path());
  ASSERT_EQ(::mkfifo(registry_file.c_str(), 0600), 0);
  // Both variables start with values that the checks below reject, so a callback that never ran
  // cannot pass as a success.
  std::size_t listed = 1;
  Status installed = fail("not called");
  // A plain open of a FIFO for reading blocks until some process opens it for writing. The reader
  // and the install both go through this path, so both run under the guard.
  EXPECT_TRUE(test::returns_without_a_writer(registry_file, [&] {
    listed = read_registry().plugins.size();
    installed = install_catalog_plugin("analytics");
  })) << "the registry's reader waited for a writer of the FIFO";
  EXPECT_EQ(listed, 0u);
  EXPECT_EQ(installed, Status());
  EXPECT_TRUE(registry_json()["plugins"].contains("analytics"));
  struct stat st {};
  // Looks at the entry itself without opening it, since reading a FIFO back would block. That it
  // is still a FIFO shows it was moved aside and not copied.
  ASSERT_EQ(::lstat((registry_file.string() + ".unreadable").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(Plugins, ListMergesManifestsWithRegistryAndCredentials) {
  // Secrets are looked up as "skill_cred_" plus the credential's name. A value of only white space
  // must count as missing, which the third row checks below.
  ASSERT_TRUE(store->set("skill_cred_SPACE_KEY", " \t "));
  testing::internal::CaptureStderr();
  auto list = list_catalog_plugins();
  // The capture ends before the first assertion that can leave the test, so standard error is not
  // left redirected on failure.
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(list) << list.error();
  // One bad package is reported on standard error and left out, and the listing as a whole still
  // succeeds.
  EXPECT_NE(err.find("Skipping invalid plugin package: Invalid plugin manifest "), std::string::npos) << err;
  EXPECT_EQ(err.find("README"), std::string::npos);

  Names ids;
  for (const auto& row : *list) ids.push_back(row["id"]);
  EXPECT_EQ(ids, (Names{"analytics", "mailer", "basic", "mac-only"}));  // featured first, then by name bytes

  const OrderedJson& analytics = (*list)[0];
  Names keys;
  for (const auto& [key, value] : analytics.items()) keys.push_back(key);
  // The fifteen manifest keys come first, in the marker's order, followed by nine computed ones.
  // OrderedJson keeps insertion order, so this comparison covers the order as well as the names.
  EXPECT_EQ(keys, (Names{"schemaVersion", "id", "name", "description", "version", "category", "icon", "publisher",
                         "verified", "featured", "permissions", "credentials", "connectionFields", "platforms", "tags",
                         "installed", "installedVersion", "enabled", "compatible", "compatibilityNotes", "connected",
                         "missingCredentials", "agentAccess", "agentNames"}));
  EXPECT_EQ(analytics["connectionFields"][0]["secret"], true);
  EXPECT_EQ(analytics["installed"], false);
  // A plugin that is not installed still has the key, with null as its value.
  EXPECT_EQ(analytics["installedVersion"], nullptr);
  EXPECT_EQ(analytics["agentAccess"], "all");
  EXPECT_EQ(analytics["connected"], true);
  EXPECT_EQ(analytics["compatibilityNotes"], OrderedJson({"Compatible with linux"}));

  const OrderedJson& mailer = (*list)[1];
  EXPECT_FALSE(mailer.contains("extra"));
  EXPECT_EQ(mailer["compatible"], true);
  // A credential that is named twice is reported twice; the list is not reduced to distinct names.
  // Storing the one secret later satisfies both.
  EXPECT_EQ(mailer["missingCredentials"], OrderedJson({"MAIL_KEY", "MAIL_KEY"}));
  EXPECT_EQ(mailer["connected"], false);
  EXPECT_EQ((*list)[2]["missingCredentials"], OrderedJson({"SPACE_KEY"}));  // stored as white space
  EXPECT_EQ((*list)[3]["compatible"], false);
  // The list contains "Linux", yet the row is incompatible on linux: platform names are matched
  // with case, and the note repeats the manifest's spelling.
  EXPECT_EQ((*list)[3]["compatibilityNotes"], OrderedJson({"Requires macos, windows, Linux"}));

  ASSERT_TRUE(store->set("skill_cred_MAIL_KEY", "k"));
  ASSERT_TRUE(install_catalog_plugin("mailer"));
  auto again = list_catalog_plugins();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[1]["connected"], true);
  EXPECT_EQ((*again)[1]["installed"], true);
  EXPECT_EQ((*again)[1]["installedVersion"], "1.0.0");
  EXPECT_EQ((*again)[1]["enabled"], true);
}

TEST_F(Plugins, InstallAgentAccessReinstallAndRemove) {
  // Cut down to whole seconds, the unit of installedAt, so an install within the same second still
  // passes the "not earlier" checks.
  auto before = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  ASSERT_TRUE(install_catalog_plugin("mailer"));
  EXPECT_EQ(test::read_file(skill("mailer") / "SKILL.md"), test::read_file(catalog / "mailer" / "SKILL.md"));
  auto marker = parse_manifest(test::read_file(skill("mailer") / ".korv-plugin.json"));
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->platforms, (Names{"linux", "macos"}));
  Json entry = registry_json()["plugins"]["mailer"];
  EXPECT_EQ(entry["version"], "1.0.0");
  EXPECT_GE(entry["installedAt"].get<std::int64_t>(), before.count());
  EXPECT_EQ(entry["enabled"], true);
  EXPECT_EQ(entry["agentAccess"], "all");

  // Names are trimmed and blank ones dropped, but order and duplicates stay: these five become
  // "Ada", "Bob", "Bob".
  ASSERT_TRUE(set_catalog_plugin_agent_access("mailer", "selected", {" Ada ", "", "  ", "Bob", "Bob"}));
  EXPECT_EQ(registry_json()["plugins"]["mailer"]["agentNames"], Json({"Ada", "Bob", "Bob"}));

  // Reinstalling renews version, time and enabled but keeps the assignment.
  Json changed = registry_json();
  // Each value is set to one that a fresh install would not write, so a field left unrenewed shows
  // up. With the old time kept instead of 1, the time check below would pass without any renewal.
  changed["plugins"]["mailer"]["enabled"] = false;
  changed["plugins"]["mailer"]["installedAt"] = 1;
  changed["plugins"]["mailer"]["version"] = "0.9";
  test::write_file(registry_file, changed.dump());
  // A file of the user's does not block a reinstall while the marker is present. The remove below
  // deletes the whole folder, this file included.
  test::write_file(skill("mailer") / "notes.txt", "user notes");
  ASSERT_TRUE(install_catalog_plugin("mailer"));
  entry = registry_json()["plugins"]["mailer"];
  EXPECT_EQ(entry["version"], "1.0.0");
  EXPECT_GE(entry["installedAt"].get<std::int64_t>(), before.count());
  EXPECT_EQ(entry["enabled"], true);
  EXPECT_EQ(entry["agentAccess"], "selected");
  EXPECT_EQ(entry["agentNames"], Json({"Ada", "Bob", "Bob"}));

  ASSERT_TRUE(remove_catalog_plugin("mailer"));
  EXPECT_FALSE(fs::exists(skill("mailer")));
  EXPECT_FALSE(registry_json()["plugins"].contains("mailer"));
  // Without a marker the folder cannot be shown to come from the catalog, so a second remove is
  // refused and does not count as a success.
  EXPECT_EQ(remove_catalog_plugin("mailer").error(), "Korvane will only remove plugins installed through the catalog.");
  EXPECT_EQ(set_catalog_plugin_agent_access("mailer", "all", {}).error(),
            "Install the plugin before assigning it to agents.");
}

TEST_F(Plugins, RefusalsLeaveEverythingInPlace) {
  // Each entry point checks the id for itself, before anything else. As ids become folder names,
  // "../x" would otherwise lead out of the skills folder.
  for (const char* id : {"", "Mailer", "a/b", "../x", "a b"}) {
    EXPECT_EQ(install_catalog_plugin(id).error(), "Invalid plugin id.") << id;
    EXPECT_EQ(remove_catalog_plugin(id).error(), "Invalid plugin id.") << id;
    EXPECT_EQ(set_catalog_plugin_agent_access(id, "all", {}).error(), "Invalid plugin id.") << id;
  }
  // The plugin is not installed at this point, yet the error is about the access value: that value
  // is checked first, and with case.
  EXPECT_EQ(set_catalog_plugin_agent_access("mailer", "All", {}).error(), "Agent access must be 'all' or 'selected'.");
  EXPECT_EQ(install_catalog_plugin("nope").error(), "Plugin 'nope' was not found in the catalog.");
  EXPECT_EQ(install_catalog_plugin("mac-only").error(), "Mac Only is not compatible with this operating system.");
  EXPECT_TRUE(install_catalog_plugin("broken").error().starts_with("Invalid plugin manifest "));
  // None of the refused installs got as far as creating the skills folder.
  EXPECT_FALSE(fs::exists(data / "skills"));

  // A skill the user made is neither replaced nor removed.
  test::write_file(skill("basic") / "SKILL.md", "mine");
  EXPECT_EQ(install_catalog_plugin("basic").error(),
            "A custom skill named 'basic' already exists. Rename it before installing this plugin.");
  EXPECT_EQ(remove_catalog_plugin("basic").error(), "Korvane will only remove plugins installed through the catalog.");
  EXPECT_EQ(test::read_file(skill("basic") / "SKILL.md"), "mine");

  // A marker naming another plugin, or one that does not read, removes nothing.
  ASSERT_TRUE(install_catalog_plugin("analytics"));
  std::string marker = test::read_file(skill("analytics") / ".korv-plugin.json");
  // A well-formed marker, but with the id of another plugin than its folder, so it does not prove
  // ownership of this one.
  test::write_file(skill("analytics") / ".korv-plugin.json", manifest("mailer"));
  EXPECT_EQ(remove_catalog_plugin("analytics").error(),
            "The plugin ownership marker does not match; no files were removed.");
  test::write_file(skill("analytics") / ".korv-plugin.json", "{");
  EXPECT_EQ(remove_catalog_plugin("analytics").error(), "The plugin ownership marker is invalid; no files were removed.");
  EXPECT_TRUE(fs::exists(skill("analytics") / "SKILL.md"));
  EXPECT_TRUE(registry_json()["plugins"].contains("analytics"));

  // A half-installed plugin (marker, no entry) is completed by install and removed by remove.
  test::write_file(skill("analytics") / ".korv-plugin.json", marker);
  test::write_file(registry_file, R"({"version": 1, "plugins": {}})");
  // Agent access is stored in the registry entry, so a marker alone is not enough here, whereas
  // remove needs only the marker.
  EXPECT_EQ(set_catalog_plugin_agent_access("analytics", "all", {}).error(),
            "Install the plugin before assigning it to agents.");
  ASSERT_TRUE(remove_catalog_plugin("analytics"));
  EXPECT_FALSE(fs::exists(skill("analytics")));
}

// A first install that was killed leaves at most an empty skill folder, our
// own unheld temporaries in it, and its build folder beside it: the next
// install takes the place over, and remove then works.
TEST_F(Plugins, AnInstallAfterAKilledOneInstallsAndRemoveThenWorks) {
  struct Leftover {
    const char* what;
    std::vector<std::string> in_folder;  // temporaries of a killed writer in skills/<id>
    bool build_folder;                   // a killed install's folder beside it
  };
  // A temporary is named with a dot, the target's name, another dot and six characters. The
  // marker's own name already starts with a dot, so its temporary starts with two.
  const std::vector<Leftover> leftovers = {
      {"an empty folder", {}, false},
      {"the skill's temporary", {".SKILL.md.a1B2c3"}, false},
      {"both temporaries and a build folder", {".SKILL.md.a1B2c3", "..korv-plugin.json.Zz9Yy8"}, true},
  };
  for (const auto& left : leftovers) {
    SCOPED_TRACE(left.what);
    // Each round ends with a remove, so this folder is new every time and holds only the leftovers
    // of its own row.
    fs::create_directories(skill("mailer"));
    for (const auto& name : left.in_folder) test::write_file(skill("mailer") / name, "part");
    if (left.build_folder) test::write_file(data / "skills" / ".mailer.install" / "SKILL.md", "part");

    auto installed = install_catalog_plugin("mailer");
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(test::read_file(skill("mailer") / "SKILL.md"), test::read_file(catalog / "mailer" / "SKILL.md"));
    EXPECT_TRUE(parse_manifest(test::read_file(skill("mailer") / ".korv-plugin.json")));
    EXPECT_TRUE(registry_json()["plugins"].contains("mailer"));
    Names names;
    for (const auto& e : fs::directory_iterator(data / "skills")) names.push_back(e.path().filename().string());
    // The iterator also returns names that start with a dot, so a remaining ".mailer.install"
    // would fail this check.
    EXPECT_EQ(names, Names{"mailer"}) << "nothing of the killed install is left";
    names.clear();
    for (const auto& e : fs::directory_iterator(skill("mailer"))) names.push_back(e.path().filename().string());
    // Directory order is unspecified. Sorted by bytes, the dot comes before "S".
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (Names{".korv-plugin.json", "SKILL.md"}));

    auto removed = remove_catalog_plugin("mailer");
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_FALSE(fs::exists(skill("mailer")));
    EXPECT_FALSE(registry_json()["plugins"].contains("mailer"));
  }
  // A folder that holds anything else is still the user's own skill.
  test::write_file(skill("mailer") / ".SKILL.md.a1B2c3", "part");
  test::write_file(skill("mailer") / "notes.txt", "mine");
  EXPECT_EQ(install_catalog_plugin("mailer").error(),
            "A custom skill named 'mailer' already exists. Rename it before installing this plugin.");
  EXPECT_EQ(test::read_file(skill("mailer") / "notes.txt"), "mine");
  EXPECT_TRUE(fs::exists(skill("mailer") / ".SKILL.md.a1B2c3"));
}

// The same with real kills: an installer killed by the tracer at each of
// its renames in turn (the skill document, the marker, the folder, the
// registry) leaves nothing that stops the next install or the remove.
TEST_F(Plugins, AnInstallerKilledAtEachRenameLeavesInstallAndRemoveWorking) {
  if (!test::rename_tracer_installed()) GTEST_SKIP() << "no strace to kill the installer at its renames";
  const auto resources = resources::resource_dir();
  ASSERT_TRUE(resources);
  // Counts renames from 1. Should the installer gain or lose a rename, this bound and the order
  // given above the test must follow.
  for (int moment = 1; moment <= 4; ++moment) {
    SCOPED_TRACE("killed at rename " + std::to_string(moment));
    // The child has no fixture, so the home and resource folders reach it through its environment.
    auto status = test::run_self_killed_at_rename(
        moment, {{"HOME", home.path().string()}, {kInstallResources, resources->string()}});
    ASSERT_TRUE(status) << status.error();
    // The tracer ends as its tracee did.
    ASSERT_EQ(status->signal, SIGKILL) << "the tracer did not stop the installer at that rename: "
                                        << status->describe();
    // The registry is renamed last and the kill comes before that rename takes effect, so no entry
    // may exist at any of the four moments.
    ASSERT_FALSE(read_registry().plugins.contains("mailer")) << "the installer went past that rename";

    auto installed = install_catalog_plugin("mailer");
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(test::read_file(skill("mailer") / "SKILL.md"), test::read_file(catalog / "mailer" / "SKILL.md"));
    // Besides being checked, this clears the plugin away, so the next child again performs a first
    // install.
    auto removed = remove_catalog_plugin("mailer");
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_FALSE(fs::exists(skill("mailer")));
  }
}

TEST_F(Plugins, InstallReplacesLinksInsteadOfWritingThroughThem) {
  test::TempDir elsewhere("korv-plugins-elsewhere");
  fs::path target = elsewhere.path() / "precious.md";
  fs::path marker_target = elsewhere.path() / "marker.json";
  ASSERT_TRUE(install_catalog_plugin("basic"));
  test::write_file(target, "precious");
  // The linked marker holds the real marker's text. With an unreadable one, the folder could be
  // refused as not belonging to the catalog before any file was replaced.
  test::write_file(marker_target, test::read_file(skill("basic") / ".korv-plugin.json"));
  // The real files have to go first, because creating a link fails when the name is taken.
  fs::remove(skill("basic") / "SKILL.md");
  fs::remove(skill("basic") / ".korv-plugin.json");
  fs::create_symlink(target, skill("basic") / "SKILL.md");
  fs::create_symlink(marker_target, skill("basic") / ".korv-plugin.json");
  std::string marker_before = test::read_file(marker_target);
  // New text in the catalog makes a write through the link visible: the target would then read "#
  // Basic v2" and not "precious".
  test::write_file(catalog / "basic" / "SKILL.md", "# Basic v2\n");

  ASSERT_TRUE(install_catalog_plugin("basic"));
  EXPECT_EQ(test::read_file(target), "precious");
  EXPECT_EQ(test::read_file(marker_target), marker_before);
  EXPECT_FALSE(fs::is_symlink(skill("basic") / "SKILL.md"));
  EXPECT_EQ(test::read_file(skill("basic") / "SKILL.md"), "# Basic v2\n");
}

TEST_F(Plugins, MissingCatalog) {
  // Takes away the catalog that the fixture set up. The id used below is valid, so the error
  // concerns the catalog as a whole and not one plugin.
  test::install_resource("plugins-catalog", false);
  EXPECT_EQ(list_catalog_plugins().error(), "The bundled plugin catalog could not be found.");
  EXPECT_EQ(install_catalog_plugin("mailer").error(), "The bundled plugin catalog could not be found.");
}

}  // namespace
}  // namespace korv::plugins
